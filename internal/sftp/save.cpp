// Saves of text and mode changes reached through the hub: the editor's
// save beside its target (a temporary file renamed into place) or in place,
// and a mode set on the item itself, never through a link.
#include <fmt/format.h>

#include "internal/base/strings.h"

#include "internal/sftp/held.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/hub_internal.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {

namespace {

// Writes bytes into f from the start and cuts what the old content had
// past them (old: its size then, -1 for a file made new).
base::Status writeWhole(const base::Context& ctx, RemoteFile& f, std::string_view bytes, int64_t old) {
  if (!bytes.empty()) {
    if (auto s = f.WriteAt(ctx, bytes, 0); !s) return s;
  }
  if (old > static_cast<int64_t>(bytes.size())) {
    if (auto s = f.Truncate(ctx, static_cast<int64_t>(bytes.size())); !s) return s;
  }
  return f.Close(ctx);
}

// Writes bytes into target itself, when no temporary file can be made
// beside it, by path, for a login that runs no shell: into the regular
// file that a look found there (and that the opened handle shows,
// SameFile), or into a file made new. A link, or anything else, is not
// written through. touched says whether the file's bytes may have changed.
base::Status writeInPlaceByPath(const base::Context& ctx, SFTP& sf, std::string_view target, std::string_view bytes,
                                bool& touched) {
  auto look = sf.Lstat(ctx, target);
  if (!look && !look.error().Is(ErrNoSuchFile)) return base::Fail(look.error());
  if (look && (look->Mode & 0170000) != 0100000) {
    return base::Fail(fmt::format("{}: {}", look->IsLink ? "是符号链接，不直接覆盖" : "不是普通文件，不直接覆盖", target));
  }
  // Nothing there: made new, so that a link put there meanwhile is refused.
  auto f = look ? sf.OpenFile(ctx, target, kOpenWrite, std::nullopt) : sf.CreateFile(ctx, target, std::nullopt);
  if (!f) return base::Fail(f.error());
  if (look) {
    auto opened = (*f)->Stat(ctx);
    if (!opened) return base::Fail(opened.error());
    if (!SameFile(*opened, *look)) return base::Fail(fmt::format("保存时文件被替换，不直接覆盖: {}", target));
  }
  touched = true;
  return writeWhole(ctx, **f, bytes, look ? look->Size : -1);
}

// The same through the folder held: the holder opens the regular file that
// its look found (never a link, never a FIFO), and the write goes to that
// very file; a file that is not there is made new by name in the folder
// held, which refuses anything that came to the name meanwhile.
base::Status writeInPlaceHeld(const base::Context& ctx, SFTP& sf, HeldFolders& held, std::string_view name,
                              std::string_view bytes, bool& touched) {
  auto opened = held.OpenInPlace(ctx, 0, name);
  std::unique_ptr<RemoteFile> f;
  int64_t old = -1;
  if (opened) {
    auto w = sf.OpenWriter(ctx, *opened);
    if (!w) return base::Fail(w.error());
    auto info = (*w)->Stat(ctx);
    if (!info) return base::Fail(info.error());
    old = info->Size;
    f = std::move(*w);
  } else if (opened.error().Is(ErrNoSuchFile)) {
    auto made = sf.CreateFile(ctx, held.Path(0, name), std::nullopt);
    if (!made) return base::Fail(made.error());
    f = std::move(*made);
  } else {
    return base::Fail(opened.error());
  }
  touched = true;
  return writeWhole(ctx, *f, bytes, old);
}

// A make refused by the host (no right to make a file in the folder, the
// name taken, another refusal), as against the walk or the connection. A
// file system without room is no refusal to write elsewhere: the file
// itself would then be cut short in place.
bool noRoom(const base::Error& err) {
  return base::Contains(err.Message(), "磁盘空间不足") || base::Contains(err.Message(), "超出磁盘配额");
}
bool makeRefused(const base::Error& err) {
  if (noRoom(err)) return false;
  return !err.Is(ErrWalkRefused) && !err.Is(ErrHolderEnded) && !IsConnectionError(err) &&
         (err.Is(ErrPermissionDenied) || err.Is(ErrFailure));
}

// A write into the temporary file temp (reached as at) that the host
// refused without a reason (SFTP's plain failure): where its file system
// has no room left for bytes, that is said, and temp named either way.
base::Error writeFailure(const base::Context& ctx, SFTP& sf, const base::Error& err, const std::string& at,
                         const std::string& temp, size_t bytes) {
  if (!err.Is(ErrFailure) || IsConnectionError(err)) return err;
  auto left = sf.SpaceLeft(ctx, at);
  if (left && *left < bytes) return base::Error(fmt::format("磁盘空间不足: {}", temp), err);
  return base::Error(fmt::format("主机未能完成操作: {}", temp), err);
}

// The save through the work folder made beside the target: the file in it
// written through what the holder made (the close right behind the
// writes), then put in place of the target by the job that made it, from
// inside the work folder that nobody else may write.
base::Status saveThroughWork(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry, MadeWork& made,
                             const std::string& target, std::string_view bytes) {
  auto& sf = *entry->sf;
  HeldFolders& held = *made.held;
  auto wrote = hub.Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    auto f = sf.OpenWriter(c, held.MadePath());
    if (!f) {
      if (auto live = held.Live(); !live) return base::Fail(base::Wrap("打开临时文件失败", live.error()));
      return base::Fail(base::Wrap("打开临时文件失败", f.error()));
    }
    auto done = (*f)->WriteAndClose(c, bytes, 0);
    if (!done.written) {
      return base::Fail(base::Wrap("写入临时文件失败",
                                   writeFailure(c, sf, done.written.error(), held.Path(0, ""), made.path, bytes.size())));
    }
    if (!done.closed) return base::Fail(base::Wrap("关闭临时文件失败", done.closed.error()));
    return base::Ok();
  });
  if (!wrote) {
    const base::Error err = held.Speak(wrote.error());
    held.Release();
    (void)hub.RemoveMade(entry, made.path, made.proof);
    return base::Fail(err);
  }
  PlaceOutcome outcome;
  auto placed = hub.Place(ctx, entry, made.path, made.proof, made.file, target, std::nullopt, outcome, &held);
  held.Release();  // the job that held the work folder and the file
  if (outcome.intact) (void)hub.RemoveMade(entry, made.path, made.proof);
  return placed;
}

// The save for a login that runs no shell, by path: the temporary file made
// beside the target, exclusively, and looked at again before it is renamed.
// noTemp: no temporary file could be made there (the fallback in place may
// write the target).
base::Status saveByPath(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry,
                        const std::string& targetPath, const std::string& tempPath, std::string_view bytes,
                        bool& noTemp) {
  auto& sf = *entry->sf;
  base::Status created = base::Ok();
  bool tempMade = false;
  std::string aside;
  // Noted before it exists, so that a console killed in the middle of the
  // save still knows of it at its next start.
  hub.TempMade(entry, tempPath, "");
  auto main = hub.Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    auto replaced = ReplacedTarget(c, sf, targetPath);
    if (!replaced) return base::Fail(replaced.error());
    auto f = sf.CreateFile(c, tempPath, kTempMode);
    if (!f) {
      created = base::Fail(f.error());
      noTemp = !IsConnectionError(f.error());
      return base::Fail(base::Wrap("创建临时文件失败", f.error()));
    }
    tempMade = true;
    if (!bytes.empty()) {
      if (auto s = (*f)->WriteAt(c, bytes, 0); !s) {
        return base::Fail(
            base::Wrap("写入临时文件失败", writeFailure(c, sf, s.error(), PathDir(tempPath), tempPath, bytes.size())));
      }
    }
    auto now = (*f)->Stat(c);
    if (!now) return base::Fail(base::Wrap("校验临时文件失败", now.error()));
    // On the file written, not on its name, which may lead elsewhere by now.
    if (auto s = KeepOwner(c, **f, *now, *replaced); !s) return base::Fail(base::Wrap("设置文件所有者失败", s.error()));
    if (auto s = (*f)->Chmod(c, replaced->mode); !s) return base::Fail(base::Wrap("设置文件权限失败", s.error()));
    auto written = (*f)->Stat(c);
    if (!written) return base::Fail(base::Wrap("校验临时文件失败", written.error()));
    if (auto s = (*f)->Close(c); !s) return base::Fail(base::Wrap("关闭临时文件失败", s.error()));
    if (auto s = StillWritten(c, sf, tempPath, *written, tempPath); !s) {
      tempMade = false;  // what is at the name now is not the console's: left as it is
      return s;
    }
    auto placed = sf.Replace(c, tempPath, targetPath);
    if (!placed) return base::Fail(base::Wrap("替换目标文件失败", placed.error()));
    tempMade = false;
    aside = placed->leftover;
    return Landed(c, sf, targetPath, *written, targetPath);
  });
  hub.RemoveLater(entry, aside);
  if (main) {
    hub.TempSettled(entry, tempPath, main);
    return main;
  }
  if (tempMade) {
    auto removal = hub.Cleanup(entry, [&](const base::Context& c) { return sf.RemoveFile(c, tempPath); });
    // One that could not be removed stays noted, for a later try.
    hub.TempSettled(entry, tempPath, removal);
  } else {
    // Replaced meanwhile (left as it is), or put in place: settled; else as
    // its creation went.
    hub.TempSettled(entry, tempPath, main.error().Is(ErrTempReplaced) ? base::Ok() : created);
  }
  return main;
}

}  // namespace

base::Status AtomicWrite(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry,
                         std::string_view target, std::string_view temp, std::string_view bytes) {
  auto& sf = *entry->sf;
  const std::string targetPath(target), tempPath(temp);
  const std::string targetName = PathBase(targetPath), folder = PathDir(targetPath);
  // The temporary file is made in a work folder of the console's own beside
  // the target, which only the login may write, and written through what
  // the holder made; the holder puts it in place from inside that folder,
  // so that nothing another user puts at a name beside the target is ever
  // renamed in its stead.
  bool noTemp = false;
  base::Status main = base::Ok();
  auto made = hub.MakeWork(ctx, entry, tempPath, targetPath);
  if (!made) {
    if (noRoom(made.error())) return base::Fail(base::Wrap("创建临时文件失败", made.error()));
    if (!makeRefused(made.error())) return base::Fail(made.error());
    main = base::Fail(base::Wrap("创建临时文件失败", made.error()));
    noTemp = true;
  } else if (made->held) {
    return saveThroughWork(ctx, hub, entry, *made, targetPath, bytes);
  } else {
    // A login that runs no shell: everything by path.
    main = saveByPath(ctx, hub, entry, targetPath, tempPath, bytes, noTemp);
  }
  // The old file is untouched unless no temporary file could be made at all
  // (a folder the user cannot write, a file the user can): then in place.
  if (!noTemp || ctx.Done()) return main;
  std::unique_ptr<HeldFolders> held;
  bool touched = false;
  base::Status fallback = base::Ok();
  {
    auto h = hub.Hold(ctx, entry, {folder});
    if (!h) return base::Fail(h.error());
    held = std::move(*h);
    auto st = hub.Do(ctx, entry, [&](const base::Context& c) {
      if (!held) return writeInPlaceByPath(c, sf, targetPath, bytes, touched);
      return writeInPlaceHeld(c, sf, *held, targetName, bytes, touched);
    });
    fallback = st || !held ? st : base::Fail(held->Speak(st.error()));
  }
  if (fallback) return fallback;
  // Neither a file beside it nor the file itself may be written: that is
  // all there is to say, about the file the user saves.
  if (!touched && main.error().Is(ErrPermissionDenied) && fallback.error().Is(ErrPermissionDenied)) {
    return fallback;
  }
  return base::Fail(base::Errorf("{}（直接覆盖保存也失败{}: {}）", main.error(),
                                 touched ? "，文件可能不完整" : "", fallback.error()));
}

namespace {

// What the holder's chmod answered (host/holder.sh), for path; nullopt
// where the mode is to be set by its name in the folder held instead (a
// regular file asked of without "open", something else than a file or a
// folder, or one the login could not open or enter).
std::optional<base::Status> modeAnswer(const Holder::Answer& answer, const std::string& path) {
  const std::string word = answer.words.size() == 1 ? answer.words[0] : "";
  if (word == "chmodded") return base::Ok();
  if (word == "link") return base::Fail(fmt::format("是符号链接: {}（不修改它指向的文件的权限）", path));
  if (word == "swapped") return base::Fail(fmt::format("{} 在修改前被替换，没有修改", path));
  if (word == "missing") return base::Fail(base::Error(fmt::format("不存在: {}", path), ErrNoSuchFile));
  if (word == "regular" || word == "other" || word == "unopened") return std::nullopt;
  std::string words(base::TrimSpace(answer.said));
  if (auto refusal = ToolRefusal(words, path)) return base::Fail(*refusal);
  return base::Fail(words.empty() ? fmt::format("修改 {} 的权限失败", path)
                                  : fmt::format("修改 {} 的权限失败: {}", path, words));
}

}  // namespace

base::Status SetMode(const base::Context& ctx, Hub& hub, const std::shared_ptr<Entry>& entry, std::string_view path,
                     uint32_t mode) {
  const std::string trimmed(TrimTrailingSlashes(path)), folder = PathDir(trimmed), name = PathBase(trimmed);
  const std::string modeText = fmt::format("0{:04o}", mode & 07777);
  // Of the item itself, never of what a link there points to. A folder's
  // is set from inside it by the holder, in the one request that walks
  // there; a file's by its name in the folder held, where the server sets
  // a mode without following a link (lsetstat@openssh.com), else on what
  // the holder opened after its look.
  // A regular file's folder stays held by the job that looked at it.
  std::unique_ptr<HeldFolders> kept;
  auto at = hub.At(ctx, entry, folder, "chmod", name, modeText, &kept);
  if (!at) return base::Fail(at.error());
  if (!*at) {
    return hub.Do(ctx, entry, [&](const base::Context& c) { return entry->sf->Chmod(c, path, mode); });
  }
  if (auto answered = modeAnswer(**at, trimmed)) return *answered;
  const std::string first = (*at)->words.size() == 1 ? (*at)->words[0] : "";
  base::Result<std::unique_ptr<HeldFolders>> held = std::move(kept);
  if (!*held) held = hub.Hold(ctx, entry, {folder});
  if (!held) return base::Fail(held.error());
  const auto& h = *held;
  bool unsupported = false;
  auto st = hub.Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    if (!h) return entry->sf->Chmod(c, path, mode);
    if (auto live = h->Live(); !live) return live;
    auto set = entry->sf->LChmod(c, h->Path(0, name), mode);
    unsupported = !set && set.error().Is(ErrOpUnsupported);
    return set;
  });
  if (st || !h) return st;
  if (!unsupported) return base::Fail(h->Speak(st.error()));
  held->reset();
  if (first == "regular") {
    auto opened = hub.At(ctx, entry, folder, "chmod", name, modeText + " open");
    if (!opened) return base::Fail(opened.error());
    if (*opened) {
      if (auto answered = modeAnswer(**opened, trimmed)) return *answered;
    }
  }
  if (first == "other") {
    return base::Fail(fmt::format("不是普通文件或文件夹: {}（这台主机的 SFTP 服务不能只修改它本身的权限）", trimmed));
  }
  return base::Fail(base::Error(fmt::format("权限不足: {}", trimmed), ErrPermissionDenied));
}

}  // namespace varnok::sftp
