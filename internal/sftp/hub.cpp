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

// Uploads that ended with their broken session, remembered for what their
// next request is told; past it the oldest is forgotten.
constexpr size_t kMaxEndedUploads = 256;

// A work folder whose script still runs: removed by a later try.
const base::Error errStillInUse = base::Error::Sentinel("仍在使用");

// For a login as root that runs no shell, where nothing can hold a folder:
// folder and every folder on the way to it must be one that only root may
// write, and a link on the way lie in such a folder; otherwise nothing
// keeps another user from leading the action elsewhere between two
// requests, and it is refused, saying which folder and who may change it.
base::Status checkRootPath(const base::Context& ctx, SFTP& sf, const std::string& folder, int depth = 0) {
  if (depth > 40) return base::Fail(base::Error(fmt::format("符号链接层数过多: {}", folder), ErrWalkRefused));
  auto refuse = [&](const std::string& at, const std::string& writer) {
    return base::Fail(SFTPOnlyRootRefusal(at, writer));
  };
  std::string path = CleanPath(folder);
  if (!path.starts_with('/')) {
    auto real = sf.RealPath(ctx, path);
    if (!real) return base::Ok();  // the action's own step says what is wrong
    path = *real;
  }
  auto root = sf.Lstat(ctx, "/");
  if (root) {
    if (auto w = WriterOf(*root); !w.empty()) return refuse("/", w);
  }
  std::string cur = "/";
  for (const auto& name : base::Split(path.substr(1), "/")) {
    if (name.empty()) continue;
    const std::string at = JoinPath(cur, name);
    auto info = sf.Lstat(ctx, at);
    if (!info) return base::Ok();
    if (info->IsLink) {
      // In a folder only root may write: followed, and what it leads to is
      // checked as a path of its own.
      auto real = sf.RealPath(ctx, at);
      if (!real) return base::Ok();
      if (auto st = checkRootPath(ctx, sf, *real, depth + 1); !st) return st;
      cur = *real;
      continue;
    }
    if (!info->IsDir) return base::Ok();
    if (auto w = WriterOf(*info); !w.empty()) return refuse(at, w);
    cur = at;
  }
  return base::Ok();
}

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

std::string WriterOf(const FileInfo& f) {
  if (f.Uid != 0) return fmt::format("UID 为 {} 的用户", f.Uid);
  if (f.Mode & 02) return "任何用户";
  if (f.Mode & 020) return fmt::format("GID 为 {} 的组的成员", f.Gid);
  return "";
}

base::Error SFTPOnlyRootRefusal(std::string_view at, std::string_view writer) {
  return base::Error(fmt::format("这个登录只能使用 SFTP，无法保持文件夹：以 root 在别的用户可以修改的文件夹中操作不安全，"
                                 "没有执行（{} 可由{}修改）；请使用能运行命令的登录",
                                 at, writer),
                     ErrWalkRefused);
}

bool deadlinePassed(const base::Context& ctx) {
  auto err = ctx.Err();
  return err && err->Is(base::ErrDeadlineExceeded);
}

bool sessionFailed(const base::Error& err, const base::Context& ctx) {
  return IsConnectionError(err) || deadlinePassed(ctx);
}

bool settled(const base::Status& step) {
  return step || (!Unanswered(step.error()) && !step.error().Is(ErrRemovalFailed) &&
                  !step.error().Is(ErrHolderEnded));
}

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

base::Result<Replaced> ReplacedTarget(const base::Context& ctx, SFTP& sf, const std::string& target) {
  Replaced r;
  if (auto info = sf.Stat(ctx, target)) {
    r.exists = true;
    r.mode = info->Mode & 0777;
  }
  auto self = sf.Lstat(ctx, target);
  if (self && (self->Mode & 0170000) == 0100000) r.owner = std::pair(self->Uid, self->Gid);
  return r;
}

base::Status KeepOwner(const base::Context& ctx, RemoteFile& f, const FileInfo& now, const Replaced& target) {
  if (!target.owner) return base::Ok();
  const auto [uid, gid] = *target.owner;
  if (uid == now.Uid && gid == now.Gid) return base::Ok();
  if (auto st = f.SetOwner(ctx, uid, gid); st || IsConnectionError(st.error())) return st;
  if (gid == now.Gid) return base::Ok();
  auto st = f.SetOwner(ctx, now.Uid, gid);
  if (!st && IsConnectionError(st.error())) return st;
  return base::Ok();
}

base::Status RemoveMadeTemp(const base::Context& ctx, HeldFolders& held, std::string_view name,
                            const std::string& proof, const std::string& temp, base::Clock::duration timeout) {
  auto answer = held.RemoveOurs(ctx, 0, name, proof, timeout);
  if (!answer) return base::Fail(answer.error());
  if (answer->what == Removal::kFailed) {
    return base::Fail(base::Error(fmt::format("删除 {} 失败: {}", temp, answer->words), ErrRemovalFailed));
  }
  if (answer->what == Removal::kNotOurs) base::Logf("没有删除 {}: 那里现在不是临时文件，留在原处", temp);
  return base::Ok();
}

// The one rule for removing what the console noted and left on a host (an
// ended upload's or save's temporary file, an item set aside, a copy's work
// folder), at a name in a folder that others may write. Where a command
// can run, the host walks to its folder and removes it only when the proof
// recorded at its making shows it is the one (removeours, held.h): what
// fails it, or has none, stays where it is, and its note goes; what the
// host's tools could not remove stays noted, for a later try. Only for a
// login that runs no shell (the command said nothing at all, not even the
// "start" it says first) does it go by path: a file or a link by one
// request (a link itself, never what it names; a folder put at the name
// since the look is refused); a folder only when its name is one the
// console gives its own folders (AsidePath, WorkPath), by the walk; and
// for root only in a folder that only root may write (checkRootPath).
base::Status Hub::removeNoted(const base::Context& hubLife, SFTP& sf, const HostCommand& run, const Noted& noted,
                              bool root) const {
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
          return base::Fail(base::Error(fmt::format("删除 {} 失败: {}", path, answer->words), ErrRemovalFailed));
      }
    }
    if (stopped) return base::Fail(*stopped);
    if (!ran.status && Unanswered(ran.status.error())) return base::Fail(ran.status.error());
    if (!ReadHostOutput(ran.output, *tag).empty()) {
      return base::Fail(base::Error(fmt::format("删除 {} 未完成", path), base::ErrCanceled));
    }
    // Not even "start": no shell ran the command, a login for SFTP only.
  }
  auto [ctx, cancel] = hubLife.WithTimeout(options.cleanupTimeout);
  if (root) {
    if (auto st = checkRootPath(ctx, sf, PathDir(path)); !st) {
      cancel();
      base::Logf("没有删除 {}: {}", path, st.error().Message());
      return base::Ok();
    }
  }
  auto info = sf.Lstat(ctx, path);
  base::Status st = base::Ok();
  if (!info) {
    st = base::Fail(info.error());
  } else if (!info->IsDir) {
    st = sf.RemoveFile(ctx, path);
  }
  cancel();
  if (!info || !info->IsDir || (!IsAside(path) && !IsWorkPath(path))) return st;
  return RemoveBySFTP(hubLife, sf, path, options.removeTimeout);
}

base::Status Hub::removeHeld(const base::Context& hubLife, const std::shared_ptr<Entry>& entry, const Noted& noted) {
  auto [ctx, cancel] = hubLife.WithTimeout(options.cleanupTimeout);
  auto held = Hold(ctx, entry, {PathDir(noted.path)});
  base::Status st = base::Ok();
  if (!held) {
    st = held.error().Is(ErrWalkRefused) ? base::Ok() : base::Fail(held.error());
  } else if (!*held) {
    st = removeNoted(hubLife, *entry->sf, nullptr, noted, entry->root);
  } else {
    st = RemoveMadeTemp(ctx, **held, PathBase(noted.path), noted.proof, noted.path, options.cleanupTimeout);
  }
  cancel();
  return st;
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
  for (auto& e : all) {
    closeHolder(e);
    e->sf->Close();
  }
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
  entry->root = cred.Username == "root";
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
  if (!st && sessionFailed(st.error(), ctx)) killBroken(entry, st.error());
  return st;
}

base::Status Hub::Cleanup(const std::shared_ptr<Entry>& entry, const Step& step) {
  auto [ctx, cancel] = life.first.WithTimeout(options.cleanupTimeout);
  auto st = step(ctx);
  cancel();
  if (!st && IsConnectionError(st.error())) killBroken(entry, st.error());
  return st;
}

void Hub::Touch(const std::shared_ptr<Entry>& entry) {
  std::scoped_lock lock(mu);
  entry->lastUsed = Clock::now();
}

void Hub::killBroken(const std::shared_ptr<Entry>& entry, const base::Error& why) {
  Kill(entry, IsConnectionError(why) ? "与主机的连接已断开" : "主机没有及时回答，连接已关闭");
}

std::optional<std::string> Hub::EndedUpload(std::string_view id, std::string_view key) const {
  std::scoped_lock lock(mu);
  for (const auto& e : endedUploads) {
    if (e.id == id && e.key == key) return e.why;
  }
  return std::nullopt;
}

bool Hub::UploadKnown(std::string_view id) const {
  std::scoped_lock lock(mu);
  return uploads.contains(id);
}

void Hub::Kill(const std::shared_ptr<Entry>& entry) { Kill(entry, ""); }

void Hub::Kill(const std::shared_ptr<Entry>& entry, std::string_view why) {
  std::vector<std::shared_ptr<Upload>> ended;
  {
    std::scoped_lock lock(mu);
    if (auto it = sessions.find(entry->key); it != sessions.end() && it->second == entry) sessions.erase(it);
    std::erase_if(uploads, [&](auto& kv) {
      if (kv.second->entry != entry) return false;
      ended.push_back(kv.second);
      if (!why.empty()) {
        if (endedUploads.size() == kMaxEndedUploads) endedUploads.pop_front();
        endedUploads.push_back({kv.second->id, entry->key, std::string(why)});
      }
      return true;
    });
  }
  for (auto& u : ended) AbortUpload(u);
  closeHolder(entry);
  entry->sf->Close();
}

void Hub::closeHolder(const std::shared_ptr<Entry>& entry) {
  std::shared_ptr<Holder> holder;
  {
    std::scoped_lock lock(entry->holderMu);
    holder = std::move(entry->holder);
  }
  if (holder) holder->Close();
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
    // Without the host's commands, what has a proof goes through the
    // session's own holder, by the same rule.
    auto st = run || list[i].proof.empty() ? removeNoted(hubLife, *entry->sf, run, list[i], entry->root)
                                           : removeHeld(hubLife, entry, list[i]);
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
      base::Status st = removeNoted(hubLife, **sf, run, one, cred.Username == "root");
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

base::Result<std::shared_ptr<Holder>> Hub::holderOf(const base::Context& ctx, const std::shared_ptr<Entry>& entry) {
  // One start at a time: the actions that come meanwhile take the holder it
  // starts, rather than each starting one.
  std::scoped_lock start(entry->startMu);
  {
    std::scoped_lock lock(entry->holderMu);
    if (entry->holder && !entry->holder->Ended()) return entry->holder;
    if (entry->noShell) return std::shared_ptr<Holder>();
  }
  std::shared_ptr<Holder> holder;
  bool noShell = false;
  auto st = Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    auto h = Holder::Start(c, *entry->sf, options.dialTimeout);
    if (!h) {
      if (!h.error().Is(ErrNoShell)) return base::Fail(h.error());
      noShell = true;
      return base::Ok();
    }
    holder = std::move(*h);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  std::shared_ptr<Holder> old;
  {
    std::scoped_lock lock(entry->holderMu);
    entry->noShell = noShell;
    old = std::exchange(entry->holder, holder);
  }
  if (old) old->Close();
  return holder;
}

base::Status Hub::checkRootPaths(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                 const std::vector<std::string>& folders) {
  if (!entry->root) return base::Ok();
  for (const auto& f : folders) {
    base::Status checked = base::Ok();
    auto st = Do(ctx, entry, [&](const base::Context& c) {
      checked = checkRootPath(c, *entry->sf, f);
      return base::Ok();
    });
    if (!st) return st;
    if (!checked) return checked;
  }
  return base::Ok();
}

base::Result<std::optional<Holder::Answer>> Hub::At(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                                    const std::string& folder, std::string_view verb,
                                                    std::string_view name, std::string_view extra,
                                                    std::unique_ptr<HeldFolders>* kept, bool* repeated) {
  return withHolder<std::optional<Holder::Answer>>(
      ctx, entry, {folder}, [&](Holder& h) { return h.At(ctx, folder, verb, name, extra, kHoldTimeout, kept); },
      repeated);
}

// ---- removals (remove.h) ----

base::Result<std::optional<Holder::Answer>> Hub::AtWithin(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                                          const std::string& folder, std::string_view verb,
                                                          std::string_view name, base::Clock::duration timeout,
                                                          bool* repeated) {
  return withHolder<std::optional<Holder::Answer>>(
      ctx, entry, {folder}, [&](Holder& h) { return h.At(ctx, folder, verb, name, "", timeout); }, repeated);
}

// ---- end of removals ----

base::Result<std::unique_ptr<HeldFolders>> Hub::Hold(const base::Context& ctx, const std::shared_ptr<Entry>& entry,
                                                     std::vector<std::string> folders,
                                                     const std::vector<std::string>& looks) {
  return withHolder<std::unique_ptr<HeldFolders>>(
      ctx, entry, folders, [&](Holder& h) { return h.Hold(ctx, folders, kHoldTimeout, looks); });
}

}  // namespace varnok::sftp
