#include "internal/sftp/hub.h"

#include <iterator>
#include <optional>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/sftp/hub_internal.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {

namespace {

using Clock = base::Clock;

base::Json credentialJSON(const sshx::Credential& c) {
  base::Json j = base::Json::object();
  j["Host"] = c.Host;
  j["Port"] = c.Port;
  j["Username"] = c.Username;
  j["Password"] = c.Password;
  j["KeyPEM"] = c.KeyPEM.empty() ? base::Json(nullptr) : base::Json(base::Base64Encode(c.KeyPEM));
  if (c.Proxy) {
    base::Json p = base::Json::object();
    p["Type"] = c.Proxy->Type;
    p["Host"] = c.Proxy->Host;
    p["Port"] = c.Proxy->Port;
    p["Username"] = c.Proxy->Username;
    p["Password"] = c.Proxy->Password;
    j["Proxy"] = std::move(p);
  } else {
    j["Proxy"] = nullptr;
  }
  return j;
}

// Temporary files kept for removal per session key; past it the oldest is
// forgotten (and stays on the host, as it would have without the list).
constexpr size_t kMaxLeftovers = 64;

bool deadlinePassed(const base::Context& ctx) {
  auto err = ctx.Err();
  return err && err->Is(base::ErrDeadlineExceeded);
}

// The step failed because of the session, not the request: another session
// may succeed where this one could not.
bool sessionFailed(const base::Error& err, const base::Context& ctx) {
  return IsConnectionError(err) || deadlinePassed(ctx);
}

// A work folder whose script still runs: removed by a later try.
const base::Error errStillInUse = base::Error::Sentinel("仍在使用");

// The one rule for a temporary file after the last step on it: settled
// (removed, put in place, already gone, never made, or refused for good:
// nothing more to try) unless the step's answer never came, which leaves
// the file maybe still on the host, for a later try.
bool settled(const base::Status& step) { return step || !Unanswered(step.error()); }

// What the kind of item found is called.
std::string kindOf(const FileInfo& info) {
  switch (info.Mode & 0170000) {
    case 0100000: return "另一个文件";
    case 0040000: return "文件夹";
    case 0120000: return "符号链接";
    case 0010000: return "命名管道";
    case 0140000: return "套接字";
    default: return "设备文件";
  }
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// ---- placing a file written (hub_internal.h) ----

base::Status StillWritten(const base::Context& ctx, SFTP& sf, const std::string& tempAt, const FileInfo& written,
                          const std::string& temp) {
  auto now = sf.Lstat(ctx, tempAt);
  if (!now && !now.error().Is(ErrNoSuchFile)) return base::Fail(base::Wrap("校验临时文件失败", now.error()));
  if (now && SameFile(written, *now)) return base::Ok();
  return base::Fail(base::Error(
      fmt::format("{}: {}（没有放到目标位置，也没有改动它）", ErrTempReplaced.Message(), temp), ErrTempReplaced));
}

base::Status Landed(const base::Context& ctx, SFTP& sf, const std::string& targetAt, const FileInfo& written,
                    const std::string& target) {
  auto now = sf.Lstat(ctx, targetAt);
  if (now && SameFile(written, *now)) return base::Ok();
  if (!now && !now.error().Is(ErrNoSuchFile)) return base::Fail(base::Wrap("校验目标文件失败", now.error()));
  return base::Fail(base::Error(
      now ? fmt::format("{}: {} 现在是{}，不是写入的内容（写入的内容没有放到那里）", ErrTempReplaced.Message(), target,
                        kindOf(*now))
          : fmt::format("{}: {} 不在了，写入的内容没有放到那里", ErrTempReplaced.Message(), target),
      ErrTempReplaced));
}

// The one rule for removing what the console noted and left on a host (an
// ended upload's or save's temporary file, an item set aside, a copy's work
// folder), at a name in a folder that others may write. Where a command
// can run, the host walks to its folder and removes it only when the proof
// recorded at its making shows it is the one (removeours, held.h): what
// fails it, or has none, stays where it is, and its note goes. Only for a
// login that runs no shell does it go by path: a file or a link by one
// request (a link itself, never what it names; a folder put at the name
// since the look is refused); a folder only when its name is one the
// console gives its own folders (AsidePath, WorkPath), by the walk.
base::Status Hub::removeNoted(const base::Context& hubLife, SFTP& sf, const HostCommand& run,
                              const Noted& noted) const {
  const std::string& path = noted.path;
  if (run) {
    auto tag = base::RandomHex(8);
    if (!tag) return base::Fail(tag.error());
    auto [rctx, rcancel] = hubLife.WithTimeout(options.removeTimeout);
    auto ran = run(rctx, RemoveOursCommand(*tag, path, noted.proof),
                   options.removeTimeout);
    const auto stopped = rctx.Err();
    rcancel();
    if (auto refusal = FindWalkRefusal(ran.output, *tag)) {
      base::Logf("没有删除 {}: {}", path, WalkRefusalText(*refusal));
      return base::Ok();
    }
    if (auto answer = FindRemoval(ran.output, *tag)) {
      switch (answer->what) {
        case Removal::kRemoved:
        case Removal::kGone: return base::Ok();
        case Removal::kNotOurs:
          base::Logf("没有删除 {}: 它不是控制台留下的（或无法证明），留在原处", path);
          return base::Ok();
        case Removal::kBusy: return base::Fail(base::Error(fmt::format("{} 仍在使用", path), errStillInUse));
        case Removal::kHolds:
          base::Logf("没有删除 {}: 其中的 old 是替换前移开的原有内容，替换没有完成，这是它唯一的一份，留在原处", path);
          return base::Ok();
        case Removal::kFailed:
          base::Logf("删除 {} 失败: {}", path, answer->words);
          return base::Ok();
      }
    }
    if (stopped) return base::Fail(*stopped);
    if (!ran.status && Unanswered(ran.status.error())) return base::Fail(ran.status.error());
    if (ran.output.find(fmt::format("<varnok-{} ", *tag)) != std::string::npos) {
      return base::Fail(base::Error(fmt::format("删除 {} 未完成", path), base::ErrCanceled));
    }
    // No shell ran the command: a login for SFTP only, by path.
  }
  auto [ctx, cancel] = hubLife.WithTimeout(options.cleanupTimeout);
  auto info = sf.Lstat(ctx, path);
  base::Status st = base::Ok();
  if (!info) {
    st = base::Fail(info.error());
  } else if (!info->IsDir) {
    st = sf.RemoveFile(ctx, path);
  }
  cancel();
  if (!info || !info->IsDir || (!IsAside(path) && !IsWorkPath(path))) return st;
  return RemoveOnHost(hubLife, sf, nullptr, path, options.removeTimeout);
}

HostCommand Hub::CommandsFor(const sshx::Credential& cred) const {
  if (!options.run) return nullptr;
  return [run = options.run, cred](const base::Context& ctx, std::string_view command, base::Clock::duration timeout) {
    return run(ctx, cred, command, timeout);
  };
}

std::string ServerKeyPrefix(int64_t serverID) { return fmt::format("srv:{}:", serverID); }
std::string GuestKeyPrefix(std::string_view token) { return "quick:" + std::string(token); }

std::string SessionKey(std::string_view prefix, const sshx::Credential& cred) {
  return std::string(prefix) + crypto::Sha256Hex(base::EncodeJSONCompact(credentialJSON(cred)));
}

Hub::Hub(DialFunc d, HubOptions o) : dial(std::move(d)), options(o) {
  reaper = std::jthread([this](std::stop_token st) { reapLoop(st); });
  cleaner = std::jthread([this](std::stop_token st) { cleanLoop(st); });
}

Hub::~Hub() {
  life.second();  // a clean-up job still dialling or removing gives up
  reaper.request_stop();
  cleaner.request_stop();
  reaper = {};
  cleaner = {};
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::scoped_lock lock(mu);
    for (auto& [k, e] : sessions) all.push_back(e);
    sessions.clear();
    uploads.clear();
  }
  for (auto& e : all) e->sf->Close();
}

void Hub::reapLoop(std::stop_token st) {
  std::unique_lock lk(mu);
  while (!st.stop_requested()) {
    wake.wait_for(lk, st, options.reapEvery, [] { return false; });
    if (st.stop_requested()) return;
    lk.unlock();
    Reap(Clock::now());
    lk.lock();
  }
}

void Hub::cleanLoop(std::stop_token st) {
  std::unique_lock lk(jobsMu);
  for (;;) {
    if (!jobsChanged.wait(lk, st, [&] { return !jobs.empty(); })) return;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    jobRunning = true;
    lk.unlock();
    job(life.first);
    lk.lock();
    jobRunning = false;
    jobsChanged.notify_all();
  }
}

void Hub::later(std::function<void(const base::Context& hubLife)> job) {
  {
    std::scoped_lock lock(jobsMu);
    jobs.push_back(std::move(job));
  }
  jobsChanged.notify_all();
}

void Hub::WaitForCleanup() {
  std::unique_lock lk(jobsMu);
  jobsChanged.wait(lk, [&] { return jobs.empty() && !jobRunning; });
}

void Hub::journalMade(const std::string& key, const std::string& path, const std::string& proof) {
  if (options.journal) options.journal->Made(key, path, proof);
}

void Hub::journalGone(const std::string& key, const std::string& path) {
  if (options.journal) options.journal->Gone(key, path);
}

base::Result<std::shared_ptr<Entry>> Hub::Acquire(const base::Context& ctx, std::string_view prefix,
                                                  const sshx::Credential& cred) {
  std::string key = SessionKey(prefix, cred);
  {
    std::scoped_lock lock(mu);
    if (auto it = sessions.find(key); it != sessions.end()) {
      it->second->lastUsed = Clock::now();
      return it->second;
    }
  }
  auto sf = dial(ctx, cred, options.dialTimeout);
  if (!sf) return base::Fail(sf.error());
  auto entry = std::make_shared<Entry>();
  entry->key = key;
  entry->sf = std::move(*sf);
  entry->lastUsed = Clock::now();
  std::shared_ptr<Entry> kept;
  bool cleanUp = false;
  {
    std::scoped_lock lock(mu);
    auto [it, inserted] = sessions.emplace(key, entry);
    if (!inserted) kept = it->second;
    cleanUp = inserted && leftovers.contains(key);
  }
  if (kept) {
    entry->sf->Close();  // lost the race: the stored session serves
    return kept;
  }
  // Beside the request that dialled, not in its way.
  if (cleanUp) {
    later([this, entry, cred](const base::Context& hubLife) { removeLeftovers(entry, cred, hubLife); });
  }
  return entry;
}

base::Status Hub::Do(const base::Context& ctx, const std::shared_ptr<Entry>& entry, const Step& step) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto st = step(ctx);
  if (!st && sessionFailed(st.error(), ctx)) Kill(entry);
  return st;
}

base::Status Hub::Cleanup(const std::shared_ptr<Entry>& entry, const Step& step) {
  auto [ctx, cancel] = life.first.WithTimeout(options.cleanupTimeout);
  auto st = step(ctx);
  cancel();
  if (!st && IsConnectionError(st.error())) Kill(entry);
  return st;
}

void Hub::Touch(const std::shared_ptr<Entry>& entry) {
  std::scoped_lock lock(mu);
  entry->lastUsed = Clock::now();
}

void Hub::Kill(const std::shared_ptr<Entry>& entry) {
  std::vector<std::shared_ptr<Upload>> ended;
  {
    std::scoped_lock lock(mu);
    if (auto it = sessions.find(entry->key); it != sessions.end() && it->second == entry) sessions.erase(it);
    std::erase_if(uploads, [&](auto& kv) {
      if (kv.second->entry != entry) return false;
      ended.push_back(kv.second);
      return true;
    });
  }
  for (auto& u : ended) AbortUpload(u);
  entry->sf->Close();
}

void Hub::ClosePrefix(std::string_view prefix) {
  closeMatching([&](const std::string& key) { return key.starts_with(prefix); });
}

void Hub::CloseGuest(std::string_view token) {
  const std::string prefix = GuestKeyPrefix(token);
  // Exactly this token: another token that merely begins with it differs in
  // the length of what follows.
  closeMatching([&](const std::string& key) {
    return key.starts_with(prefix) && isHex64(std::string_view(key).substr(prefix.size()));
  });
}

void Hub::closeMatching(const std::function<bool(const std::string& key)>& match) {
  std::vector<std::shared_ptr<Entry>> doomed;
  {
    std::scoped_lock lock(mu);
    for (auto& [k, e] : sessions) {
      if (match(k)) doomed.push_back(e);
    }
  }
  for (auto& e : doomed) Kill(e);
  // No session under these keys is dialled again (the server or the guest is
  // gone), so their temporary files are left as they are.
  std::vector<std::pair<std::string, std::vector<Noted>>> dropped;
  {
    std::scoped_lock lock(mu);
    std::erase_if(leftovers, [&](auto& kv) {
      if (!match(kv.first)) return false;
      dropped.emplace_back(kv.first, std::move(kv.second));
      return true;
    });
  }
  for (const auto& [key, paths] : dropped) {
    for (const auto& p : paths) journalGone(key, p.path);
  }
}

size_t Hub::SessionCount() const {
  std::scoped_lock lock(mu);
  return sessions.size();
}

size_t Hub::UploadCount() const {
  std::scoped_lock lock(mu);
  return uploads.size();
}

size_t Hub::LeftoverCount() const {
  std::scoped_lock lock(mu);
  size_t n = 0;
  for (const auto& [k, paths] : leftovers) n += paths.size();
  return n;
}

void Hub::keepLeftover(const std::string& key, Noted noted) {
  std::scoped_lock lock(mu);
  auto& list = leftovers[key];
  std::erase(list, noted);
  // The one forgotten stays in the journal: a later start may remove it.
  if (list.size() == kMaxLeftovers) list.erase(list.begin());
  list.push_back(std::move(noted));
}

void Hub::removeLeftovers(const std::shared_ptr<Entry>& entry, const sshx::Credential& cred,
                          const base::Context& hubLife) {
  const HostCommand run = CommandsFor(cred);
  std::vector<Noted> list;
  {
    std::scoped_lock lock(mu);
    auto it = leftovers.find(entry->key);
    if (it == leftovers.end()) return;
    list = std::move(it->second);
    leftovers.erase(it);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (hubLife.Done()) return;  // the journal keeps them
    auto st = removeNoted(hubLife, *entry->sf, run, list[i]);
    if (!st && IsConnectionError(st.error())) Kill(entry);
    if (!st && st.error().Is(errStillInUse)) {
      keepLeftover(entry->key, list[i]);
      continue;
    }
    if (!settled(st)) {
      // This session broke too, or did not answer: the rest waits for the next one.
      for (; i < list.size(); ++i) keepLeftover(entry->key, list[i]);
      return;
    }
    journalGone(entry->key, list[i].path);
  }
}

void Hub::RemoveStale(std::string_view prefix, const sshx::Credential& cred, std::vector<Noted> noted) {
  if (noted.empty()) return;
  later([this, key = SessionKey(prefix, cred), cred, paths = std::move(noted)](const base::Context& hubLife) {
    auto open = [&] {
      auto [dctx, dcancel] = hubLife.WithTimeout(options.dialTimeout);
      auto sf = dial(dctx, cred, options.dialTimeout);
      dcancel();
      return sf;
    };
    auto sf = open();
    if (!sf) return;  // kept for a later start
    const HostCommand run = CommandsFor(cred);
    for (const auto& one : paths) {
      base::Status st = removeNoted(hubLife, **sf, run, one);
      // A work folder still used by its script (one that outlived the
      // console that started it) waits for a later start.
      if (!st && st.error().Is(errStillInUse)) continue;
      if (!settled(st)) {
        // Kept for a later start. The session may have gone down on this
        // one name: the others go on through a new one, and wait for a
        // later start too only when none can be dialled.
        (*sf)->Close();
        if (hubLife.Done() || !(sf = open())) return;
        continue;
      }
      journalGone(key, one.path);
    }
    (*sf)->Close();
  });
}

void Hub::Reap(Clock::time_point now) {
  std::vector<std::shared_ptr<Upload>> idleUploads;
  std::vector<std::shared_ptr<Entry>> idleSessions;
  {
    std::scoped_lock lock(mu);
    std::erase_if(uploads, [&](auto& kv) {
      if (now - kv.second->lastSeen <= options.uploadTTL) return false;
      idleUploads.push_back(kv.second);
      return true;
    });
    std::erase_if(sessions, [&](auto& kv) {
      if (now - kv.second->lastUsed <= options.sessionTTL) return false;
      for (auto& [id, u] : uploads) {
        if (u->entry == kv.second) return false;
      }
      idleSessions.push_back(kv.second);
      return true;
    });
  }
  for (auto& u : idleUploads) AbortUpload(u);
  for (auto& e : idleSessions) Kill(e);
}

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
  // The target's folder, held until the upload ends: the temporary file
  // is made in it and put in place there, whatever becomes of the
  // folders on the way meanwhile.
  auto held = Hold(ctx, entry, {PathDir(target)});
  if (!held) return base::Fail(held.error());
  u->held = std::move(*held);
  u->tempAt = u->held ? u->held->Path(0, PathBase(u->temp)) : u->temp;
  u->finalAt = u->held ? u->held->Path(0, PathBase(target)) : u->final;
  // Noted before it exists: a console killed right after the open still
  // knows of it at its next start.
  journalMade(entry->key, u->temp);
  auto st = Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    // Made new (never a file or a link already at the name), and readable
    // by nobody else while the chunks arrive: the target's mode is set at
    // the commit.
    auto f = entry->sf->OpenFile(c, u->tempAt, kOpenWrite | kOpenCreate | kOpenExclusive, kTempMode);
    if (!f) return base::Fail(f.error());
    u->f = std::move(*f);
    if (!u->held) return base::Ok();
    // What it is, for its removal later to be sure of it.
    u->proof = u->held->ProofOf(c, 0, PathBase(u->temp));
    return base::Ok();
  });
  if (!st) {
    // An open without an answer may still have made the file.
    TempSettled(entry, u->temp, st);
    // The user chose the target, not the temporary name beside it.
    auto named = Named(st.error(), target);
    return base::Fail(u->held ? u->held->Speak(named) : named);
  }
  if (!u->proof.empty()) journalMade(entry->key, u->temp, u->proof);
  bool refused = false;
  {
    std::scoped_lock lock(mu);
    refused = stopping;
    if (!refused) {
      u->lastSeen = Clock::now();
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
  u->lastSeen = Clock::now();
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

// Removes u's temporary file from the folder held, and only when it is
// still the file made (its proof); by one request where nothing is held.
base::Status Hub::removeUploadTemp(const base::Context& c, const std::shared_ptr<Upload>& u) {
  if (!u->held) return u->entry->sf->RemoveFile(c, u->tempAt);
  auto answer = u->held->RemoveOurs(c, 0, PathBase(u->temp), u->proof);
  if (!answer) return base::Fail(answer.error());
  if (answer->what == Removal::kFailed) return base::Fail(fmt::format("删除 {} 失败: {}", u->temp, answer->words));
  return base::Ok();
}

bool Hub::removeTemp(const std::shared_ptr<Upload>& u, bool closeFirst) {
  auto st = Cleanup(u->entry, [&](const base::Context& c) -> base::Status {
    if (closeFirst && u->f) (void)u->f->Close(c);
    return removeUploadTemp(c, u);
  });
  return st || st.error().Is(ErrNoSuchFile);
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
  if (u->held) u->held->Close();
}

void Hub::TempMade(const std::shared_ptr<Entry>& entry, const std::string& path, const std::string& proof) {
  journalMade(entry->key, path, proof);
}

void Hub::TempSettled(const std::shared_ptr<Entry>& entry, const std::string& path, const base::Status& step,
                      const std::string& proof) {
  if (settled(step)) return journalGone(entry->key, path);
  keepLeftover(entry->key, Noted{path, proof});
}

void Hub::RemoveLater(const std::shared_ptr<Entry>& entry, const std::string& path, const std::string& proof) {
  if (path.empty()) return;
  journalMade(entry->key, path, proof);
  keepLeftover(entry->key, Noted{path, proof});
}

base::Result<std::unique_ptr<HeldFolders>> Hub::Hold(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                                     std::vector<std::string> folders) {
  std::unique_ptr<HeldFolders> held;
  auto st = Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    auto h = HeldFolders::Open(c, *entry->sf, std::move(folders), options.dialTimeout);
    if (!h) {
      if (h.error().Is(ErrNoShell)) return base::Ok();
      return base::Fail(h.error());
    }
    held = std::move(*h);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return held;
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
  uint32_t mode = 0644;
  bool open = true;
  bool placed = false;
  std::string aside, asideProof;
  auto& sf = *u->entry->sf;
  auto st = Do(ctx, u->entry, [&](const base::Context& c) -> base::Status {
    if (auto info = sf.Stat(c, u->finalAt)) mode = info->Mode & 0777;
    auto info = u->f->Stat(c);
    if (!info) return base::Fail(base::Wrap("校验临时文件失败", info.error()));
    if (info->Size != u->total) {
      return base::Fail(base::Error(
          fmt::format("{}（期望 {}，实际 {}）", ErrRemoteSizeMismatch.Message(), u->total, info->Size),
          ErrRemoteSizeMismatch));
    }
    // On the file written, not on its name, which may lead elsewhere by now.
    if (auto s = u->f->Chmod(c, mode); !s) return base::Fail(base::Wrap("设置文件权限失败", s.error()));
    auto written = u->f->Stat(c);
    if (!written) return base::Fail(base::Wrap("校验临时文件失败", written.error()));
    if (auto s = u->f->Close(c); !s) return base::Fail(base::Wrap("关闭临时文件失败", s.error()));
    open = false;
    if (auto s = StillWritten(c, sf, u->tempAt, *written, u->temp); !s) return s;
    // The old file, should it have to be set aside: what it is now.
    if (u->held) asideProof = u->held->ProofOf(c, 0, PathBase(u->final));
    auto replaced = sf.Replace(c, u->tempAt, u->finalAt);
    if (!replaced) return base::Fail(base::Wrap("替换目标文件失败", replaced.error()));
    placed = true;
    aside = replaced->leftover;
    return Landed(c, sf, u->finalAt, *written, u->final);
  });
  if (u->held && !aside.empty()) aside = JoinPath(PathDir(u->final), PathBase(aside));
  if (st) {
    forgetUpload(u);
    journalGone(u->entry->key, u->temp);
    RemoveLater(u->entry, aside, asideProof);
    if (u->held) u->held->Close();
    return st;
  }
  if (u->held) st = base::Fail(u->held->Speak(st.error()));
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
  if (placed) RemoveLater(u->entry, aside, asideProof);
  if (u->held) u->held->Close();
  return st;
}

}  // namespace varnok::sftp
