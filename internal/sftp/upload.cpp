// The chunked uploads of the hub: a temporary file written by offset and put
// in place at the commit.
#include <vector>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/hub_internal.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {
// ---- uploads ----

base::Result<std::shared_ptr<Upload>> Hub::StartUpload(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                                       std::string_view target, int64_t total) {
  auto tag = base::RandomHex(8);
  auto id = base::RandomHex(16);
  if (!tag) return base::Fail(tag.error());
  if (!id) return base::Fail(id.error());
  auto u = std::make_shared<Upload>();
  u->id = *id;
  u->entry = entry;
  u->final = std::string(target);
  u->temp = HiddenSibling(target, ".uploading-", *tag);
  u->total = total;
  // The temporary file is made in a work folder of the console's own beside
  // the target, which only the login may write (MakeWork), and opened
  // through what the holder made; the commit puts it in place from inside
  // that folder, so that nothing another user puts at a name beside the
  // target is ever renamed in its stead.
  auto made = MakeWork(ctx, entry, u->temp, target);
  if (!made) return base::Fail(made.error());
  if (made->held) {
    u->temp = made->path;
    u->proof = made->proof;
    u->made = made->file;
    auto& held = *made->held;
    auto st = Do(ctx, entry, [&](const base::Context& c) -> base::Status {
      if (auto live = held.Live(); !live) return live;
      auto f = entry->sf->OpenHeldWriter(c, held.MadePath());
      if (!f) return base::Fail(f.error());
      u->f = std::move(*f);
      return base::Ok();
    });
    held.Release();  // the chunks go to the open file; nothing stays held
    if (!st) {
      const base::Error err = held.Speak(Named(st.error(), target));
      (void)RemoveMade(entry, u->temp, u->proof);
      return base::Fail(err);
    }
  } else {
    // A login that runs no shell: made by path, exclusively. Noted before
    // it exists: a console killed right after the open still knows of it.
    journalMade(entry->key, u->temp);
    auto st = Do(ctx, entry, [&](const base::Context& c) -> base::Status {
      auto f = entry->sf->OpenFile(c, u->temp, kOpenWrite | kOpenCreate | kOpenExclusive, kTempMode);
      if (!f) return base::Fail(f.error());
      u->f = std::move(*f);
      return base::Ok();
    });
    if (!st) {
      // An open without an answer may still have made the file.
      TempSettled(entry, u->temp, st);
      // The user chose the target, not the temporary name beside it.
      return base::Fail(Named(st.error(), target));
    }
  }
  bool refused = false;
  {
    std::scoped_lock lock(mu);
    refused = stopping;
    if (!refused) {
      u->lastSeen = base::Clock::now();
      uploads.emplace(u->id, u);
    }
  }
  if (refused) {
    AbortUpload(u);
    return base::Fail(ErrUploadGone);
  }
  return u;
}

std::shared_ptr<Upload> Hub::GetUpload(std::string_view id, std::string_view key) const {
  std::scoped_lock lock(mu);
  auto it = uploads.find(id);
  if (it == uploads.end() || it->second->entry->key != key) return nullptr;
  return it->second;
}

bool Hub::registered(const std::shared_ptr<Upload>& u) const {
  std::scoped_lock lock(mu);
  auto it = uploads.find(u->id);
  return it != uploads.end() && it->second == u;
}

void Hub::forgetUpload(const std::shared_ptr<Upload>& u) {
  std::scoped_lock lock(mu);
  if (auto it = uploads.find(u->id); it != uploads.end() && it->second == u) uploads.erase(it);
}

void Hub::touchUpload(const std::shared_ptr<Upload>& u) {
  std::scoped_lock lock(mu);
  u->lastSeen = base::Clock::now();
}

base::Status Hub::UploadChunk(const base::Context& ctx, const std::shared_ptr<Upload>& u, int64_t offset,
                              const ByteSource& source) {
  if (offset < 0 || offset > u->total) return base::Fail(ErrChunkPastEnd);
  std::shared_lock ulock(u->mu);
  // Ended while this chunk waited for its turn: nothing to write into.
  if (!registered(u)) return base::Fail(ErrUploadGone);
  uint64_t attempt = 0;
  {
    std::scoped_lock lock(u->rangesMu);
    attempt = ++u->attempts;
  }
  // Why the source stopped early; the write itself then fails with a text of
  // its own that no test of the session mistakes for a broken one.
  std::optional<base::Error> stopped;
  const int64_t room = u->total - offset;
  int64_t given = 0;
  ByteSource bounded = [&](std::span<char> buf) -> base::Result<size_t> {
    auto n = source(buf);
    if (n && static_cast<int64_t>(*n) > room - given) n = base::Fail(ErrChunkPastEnd);
    if (!n) {
      stopped = n.error();
      return base::Fail("sftp: chunk source stopped");
    }
    given += static_cast<int64_t>(*n);
    return n;
  };
  int64_t written = 0;
  auto st = Do(ctx, u->entry, [&](const base::Context& c) -> base::Status {
    auto n = u->f->WriteAllFrom(c, offset, bounded);
    if (!n) return base::Fail(n.error());
    written = *n;
    return base::Ok();
  });
  if (!st || stopped) {
    {
      // Some of its bytes may have landed, over what an earlier attempt
      // wrote there: that range counts again only once a chunk covers it
      // whole. What a later attempt wrote whole stays.
      std::scoped_lock lock(u->rangesMu);
      u->written.Remove(offset, offset + given, attempt);
    }
    if (stopped) return base::Fail(*stopped);
    // A broken session says so; otherwise a write that failed because the
    // upload ended meanwhile (a cancel) says that.
    if (!sessionFailed(st.error(), ctx) && !registered(u)) return base::Fail(ErrUploadGone);
    return base::Fail(Named(st.error(), u->final));
  }
  {
    std::scoped_lock lock(u->rangesMu);
    u->written.Add(offset, offset + written, attempt);
  }
  touchUpload(u);
  return base::Ok();
}

base::Status Hub::UploadChunk(const base::Context& ctx, const std::shared_ptr<Upload>& u, int64_t offset,
                              std::string_view bytes) {
  return UploadChunk(ctx, u, offset, SourceOf(bytes));
}

// Removes u's work folder from its folder, held again, and only while its
// proof shows it is the console's; by one request where nothing can be
// held.
base::Status Hub::removeUploadTemp(const base::Context& c, const std::shared_ptr<Upload>& u) {
  if (u->proof.empty()) return u->entry->sf->RemoveFile(c, u->temp);
  auto held = Hold(c, u->entry, {PathDir(u->final)});
  if (!held) return base::Fail(held.error());
  if (!*held) {
    // The login runs no shell now: nothing can show the folder is the one.
    return base::Fail(fmt::format("无法确认 {} 是上传的临时文件夹，没有删除", u->temp));
  }
  return RemoveMadeTemp(c, **held, PathBase(u->temp), u->proof, u->temp, options.cleanupTimeout);
}

bool Hub::removeTemp(const std::shared_ptr<Upload>& u, bool closeFirst) {
  auto st = Cleanup(u->entry, [&](const base::Context& c) -> base::Status {
    if (closeFirst && u->f) (void)u->f->Close(c);
    return removeUploadTemp(c, u);
  });
  return settled(st) || st.error().Is(ErrNoSuchFile);
}

void Hub::AbortUpload(const std::shared_ptr<Upload>& u) {
  forgetUpload(u);
  auto st = Cleanup(u->entry, [&](const base::Context& c) -> base::Status {
    // Ends the chunks still being written at once: their requests never
    // reach the removed file's handle after its close.
    if (u->f) (void)u->f->Close(c);
    return removeUploadTemp(c, u);
  });
  TempSettled(u->entry, u->temp, st, u->proof);
}

void Hub::StopUploads() {
  std::vector<std::shared_ptr<Upload>> all;
  {
    std::scoped_lock lock(mu);
    stopping = true;
    for (auto& [id, u] : uploads) all.push_back(u);
  }
  std::vector<std::jthread> enders;
  enders.reserve(all.size());
  for (auto& u : all) enders.emplace_back([this, u] { AbortUpload(u); });
}

base::Status Hub::CommitUpload(const base::Context& ctx, const std::shared_ptr<Upload>& u) {
  std::unique_lock ulock(u->mu);
  if (!registered(u)) return base::Fail(ErrUploadGone);
  bool complete = false;
  int64_t received = 0;
  {
    std::scoped_lock lock(u->rangesMu);
    complete = u->written.CoversExactly(u->total);
    received = u->written.Covered();
  }
  if (!complete) {
    auto err = base::Errorf("上传不完整（已接收 {}/{} 字节）", received, u->total);
    AbortUpload(u);
    return base::Fail(err);
  }
  if (!u->proof.empty()) return commitFromWork(ctx, u);
  // A login that runs no shell: by path.
  bool open = true;
  bool placed = false;
  std::string aside;
  auto& sf = *u->entry->sf;
  auto st = Do(ctx, u->entry, [&](const base::Context& c) -> base::Status {
    auto target = ReplacedTarget(c, sf, u->final);
    if (!target) return base::Fail(target.error());
    auto info = u->f->Stat(c);
    if (!info) return base::Fail(base::Wrap("校验临时文件失败", info.error()));
    if (info->Size != u->total) {
      return base::Fail(base::Error(
          fmt::format("{}（期望 {}，实际 {}）", ErrRemoteSizeMismatch.Message(), u->total, info->Size),
          ErrRemoteSizeMismatch));
    }
    // On the file written, not on its name, which may lead elsewhere by now.
    if (auto s = KeepOwner(c, *u->f, *info, *target); !s) return s;
    if (auto s = u->f->Chmod(c, target->mode); !s) return base::Fail(base::Wrap("设置文件权限失败", s.error()));
    auto written = u->f->Stat(c);
    if (!written) return base::Fail(base::Wrap("校验临时文件失败", written.error()));
    if (auto s = u->f->Close(c); !s) return base::Fail(base::Wrap("关闭临时文件失败", s.error()));
    open = false;
    if (auto s = StillWritten(c, sf, u->temp, *written, u->temp); !s) return s;
    auto replaced = sf.Replace(c, u->temp, u->final);
    if (!replaced) return base::Fail(base::Wrap("替换目标文件失败", replaced.error()));
    placed = true;
    aside = replaced->leftover;
    return Landed(c, sf, u->final, *written, u->final);
  });
  if (st) {
    forgetUpload(u);
    journalGone(u->entry->key, u->temp);
    RemoveLater(u->entry, aside);
    return st;
  }
  if (open) {
    auto [cctx, cancel] = base::Context::Background().WithTimeout(options.cleanupTimeout);
    (void)u->f->Close(cctx);
    cancel();
  }
  // What is at the temporary name now is not the console's: left as it is.
  const bool replacedMeanwhile = st.error().Is(ErrTempReplaced);
  if (!placed && !replacedMeanwhile && !removeTemp(u, false)) {
    // Left for the reaper, whose abort tries the removal again.
    touchUpload(u);
    return st;
  }
  forgetUpload(u);
  journalGone(u->entry->key, u->temp);
  if (placed) RemoveLater(u->entry, aside);
  return st;
}

// The commit of an upload whose file lies in a work folder of the
// console's: the file closed, then put in place by the holder from inside
// that folder (Place), which checks its size and gives it the target's
// mode and owner first. A work folder still holding the file is removed;
// where that fails, the upload stays for the reaper, whose abort tries
// again.
base::Status Hub::commitFromWork(const base::Context& ctx, const std::shared_ptr<Upload>& u) {
  auto closed = Do(ctx, u->entry, [&](const base::Context& c) -> base::Status {
    if (auto s = u->f->Close(c); !s) return base::Fail(base::Wrap("关闭临时文件失败", s.error()));
    return base::Ok();
  });
  PlaceOutcome outcome{.placed = false, .intact = true};
  auto st = closed ? Place(ctx, u->entry, u->temp, u->proof, u->made, u->final, u->total, outcome)
                   : base::Fail(Named(closed.error(), u->final));
  if (!outcome.intact || removeTemp(u, false)) {
    forgetUpload(u);
    if (outcome.intact) journalGone(u->entry->key, u->temp);
    return st;
  }
  touchUpload(u);
  return st;
}

}  // namespace varnok::sftp
