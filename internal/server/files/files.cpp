// The file-manager routes: the dispatcher, opening the request's session,
// and the browsing and changing operations. Uploads and the editor's save
// are in uploads.cpp.
#include "internal/server/files/files.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/files/files_internal.h"
#include "internal/server/guests.h"
#include "internal/server/respond.h"
#include "internal/sftp/paths.h"
#include "internal/sftp/transfer.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

using namespace std::chrono_literals;

// Opening a session: dial, handshake, login and the subsystem together.
constexpr auto kOpenTimeout = 10s;
// The owner listing is a convenience: bounded, and never fails a listing.
constexpr auto kOwnerTimeout = 8s;
// Copy, move and removal run on the host; a large tree may take a while.
constexpr auto kTransferTimeout = 600s;
constexpr auto kRemoveTimeout = kTransferTimeout;
// How long a done copy or move waits for the tools of its run to end, so
// that what they held of the console's own folders goes with the request.
constexpr auto kSettleWait = std::chrono::seconds(2);
// The editor reads at most this much; larger files are downloaded.
constexpr size_t kMaxReadBytes = 2 * 1024 * 1024;
// A download piece handed to the browser, and how long one may take to leave.
constexpr size_t kDownloadPiece = 256 * 1024;
constexpr auto kDownloadWriteTimeout = std::chrono::milliseconds(120000);

const base::Error errSFTPConnectFailed = base::Error::Sentinel("sftp connect failed");
// A change asked again after the holder ended before it answered the first
// request, which the second found made: it may be the first one's doing, or
// another's. Said as it is, without the route's "failed".
const base::Error errUnconfirmed = base::Error::Sentinel("未能确认");
// The words of such an answer, after the route's name of the change.
constexpr std::string_view kUnanswered = "第一次请求发出后，主机在回答前中断";
// What came to a rename's new name was not what stood at the old one as the
// step was asked for.
const base::Error errSwappedAtRename = base::Error::Sentinel("重命名时被替换");

struct pathBody {
  std::string path;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"path", path}}); }
  [[nodiscard]] base::Status decodePaths() { return decodeSentPath(path); }
};

struct renameBody {
  std::string oldPath, newPath;
  bool overwrite = false;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"old_path", oldPath}, {"new_path", newPath}, {"overwrite", overwrite}});
  }
  [[nodiscard]] base::Status decodePaths() {
    if (auto st = decodeSentPath(oldPath); !st) return st;
    return decodeSentPath(newPath);
  }
};

struct chmodBody {
  std::string path;
  // Absent is not 0: a body without it changes nothing.
  std::optional<int64_t> mode;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"path", path}, {"mode", mode}});
  }
  [[nodiscard]] base::Status decodePaths() { return decodeSentPath(path); }
};

struct transferBody {
  std::string src, dst;
  bool overwrite = false;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"src", src}, {"dst", dst}, {"overwrite", overwrite}});
  }
  [[nodiscard]] base::Status decodePaths() {
    if (auto st = decodeSentPath(src); !st) return st;
    return decodeSentPath(dst);
  }
};

// Whether something is at path on entry's host: anything, a link that
// points nowhere included, is in the way of a rename, a copy or a move (the
// host's own tools refuse to write through a dangling link, and a plain
// rename refuses any name that is taken). Fails only when the session broke
// or the request ended; any other refusal of the look counts as nothing
// there.
base::Result<bool> taken(sftp::Hub& hub, const base::Context& ctx, const std::shared_ptr<sftp::Entry>& entry,
                         const std::string& path) {
  bool exists = false;
  auto st = hub.Do(ctx, entry, [&](const base::Context& c) -> base::Status {
    auto info = entry->sf->Lstat(c, path);
    exists = info.has_value();
    if (!info && (sftp::IsConnectionError(info.error()) || c.Done())) return base::Fail(info.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return exists;
}

// Whether anything is at path, as the session's holder looks at it from
// path's folder held; nullopt when the look got no answer.
std::optional<bool> heldLook(sftp::Hub& hub, const base::Context& ctx, const std::shared_ptr<sftp::Entry>& entry,
                             const std::string& path) {
  auto look = hub.At(ctx, entry, sftp::PathDir(path), "look", sftp::PathBase(path));
  if (!look || !*look) return std::nullopt;
  const auto& w = (*look)->words;
  if (w.size() == 2 && w[0] == "look" && w[1] == "none") return false;
  if (w.size() == 5 && w[0] == "look") return true;
  return std::nullopt;
}

// A rename asked again after an unanswered first request, whose old name
// was then gone: what is known of it, never "not found" as if nothing had
// happened, nor done, which nothing proves (another user may have moved
// it).
base::Error renameUnconfirmed(sftp::Hub& hub, const base::Context& ctx, const std::shared_ptr<sftp::Entry>& entry,
                              const std::string& oldPath, const std::string& newPath) {
  const auto there = heldLook(hub, ctx, entry, newPath);
  std::string now = fmt::format("{} 已不在", oldPath);
  if (there == true) now += fmt::format("，{} 现在有一项（可能就是这次重命名的结果）", newPath);
  if (there == false) now += fmt::format("，{} 也没有", newPath);
  return base::Error(fmt::format("重命名未确认: {}；{}", kUnanswered, now), errUnconfirmed);
}

// A rename done by the session's holder in one request: both folders
// walked to, then one step of the kernel's that never replaces what is at
// the new name (or, with overwrite, replaces it as a plain rename does).
// nullopt where it cannot be done so (a login without a shell, a host
// without that step, or a folder or an item of another kind in the way of
// a replace, which is set aside first): the caller then renames through
// the held folders. The status's text is the user's, without the route's.
base::Result<std::optional<base::Status>> renameInOneStep(sftp::Hub& hub, const base::Context& ctx,
                                                          const std::shared_ptr<sftp::Entry>& entry,
                                                          const std::string& oldPath, const std::string& newPath,
                                                          bool overwrite) {
  const std::string extra = fmt::format("{} {} {}", sftp::EscapeForPrintf(sftp::PathDir(newPath)),
                                        sftp::EscapeForPrintf(sftp::PathBase(newPath)), overwrite ? "replace" : "keep");
  bool repeated = false;
  auto at = hub.At(ctx, entry, sftp::PathDir(oldPath), "rename", sftp::PathBase(oldPath), extra, nullptr, &repeated);
  if (!at) return base::Fail(at.error());
  if (!*at) return std::nullopt;
  const std::string word = (*at)->words.size() == 1 ? (*at)->words[0] : "";
  const std::string both = fmt::format("{} → {}", oldPath, newPath);
  if (word == "renamed") return base::Status(base::Ok());
  if (word == "exists") return base::Status(base::Fail(fmt::format("{} 目标已存在", newPath)));
  if ((*at)->words.size() == 2 && (*at)->words[0] == "swapped") {
    // Another item came to the old name as the step ran (its folder is one
    // that another user may change): never taken for the one asked for.
    return base::Status(base::Fail(base::Error(
        (*at)->words[1] == "back"
            ? fmt::format("{} 在重命名的同一时刻被换成了别的文件或文件夹，没有重命名（换进来的已放回原处）", oldPath)
            : fmt::format("{} 在重命名的同一时刻被换成了别的文件或文件夹，换进来的那一项现在位于 {}，未能放回原处",
                          oldPath, newPath),
        errSwappedAtRename)));
  }
  if (word == "missing" && repeated) {
    return base::Status(base::Fail(renameUnconfirmed(hub, ctx, entry, oldPath, newPath)));
  }
  if (word == "missing") return base::Status(base::Fail(base::Error(fmt::format("不存在: {}", oldPath), sftp::ErrNoSuchFile)));
  if (word != "failed") return std::nullopt;
  return base::Status(base::Fail(sftp::ToolFailure(base::TrimSpace((*at)->said), both)));
}

// A move without overwrite is, where both folders lie on one file system,
// exactly the rename that never replaces what is at the new name: done so
// by the session's holder in one request, with no command channel and no
// script. True once it is done; anything else (another file system, a name
// taken, a source that went, a folder moved into itself, a refusal, a
// host without that step, a login without a shell) is left to the
// script, which checks each of these and answers as it always has.
std::optional<base::Status> movedInOneStep(sftp::Hub& hub, const base::Context& ctx,
                                           const std::shared_ptr<sftp::Entry>& entry, const std::string& src,
                                           const std::string& dst) {
  auto oneStep = renameInOneStep(hub, ctx, entry, src, dst, false);
  if (!oneStep || !*oneStep) return std::nullopt;
  // Another item swapped in at the source is not moved by the script
  // either: said as it is.
  if (**oneStep || (**oneStep).error().Is(errSwappedAtRename)) return **oneStep;
  return std::nullopt;
}

// What is at each name that a copy or a move used, looked at (not through
// links) after a run that did not end cleanly, within a context of its own:
// the request may have ended. A look that got no answer leaves its name not
// known.
sftp::TransferFound lookAfterTransfer(sftp::Hub& hub, const std::shared_ptr<sftp::Entry>& entry,
                                      const sftp::TransferNames& names, bool copy) {
  sftp::TransferFound found;
  (void)hub.Cleanup(entry, [&](const base::Context& c) -> base::Status {
    auto look = [&](const std::string& path) -> std::optional<bool> {
      auto info = entry->sf->Lstat(c, path);
      if (info) return true;
      if (info.error().Is(sftp::ErrNoSuchFile)) return false;
      return std::nullopt;
    };
    found.dst = look(names.dst);
    if (!copy) found.src = look(names.src);
    found.work = look(names.work);
    if (found.work == false) {
      found.workItem = found.workOld = false;
    } else {
      found.workItem = look(names.work + "/item");
      found.workOld = look(names.work + "/old");
    }
    found.aside = copy ? std::optional<bool>(false) : look(names.aside);
    return base::Ok();
  });
  return found;
}

// Answers a failed open: an unusable credential or a refused login is the
// request's fault (400), anything else the host's (502).
void writeSFTPOpenError(httpd::ResponseWriter& w, const base::Error& err) {
  if (err.Is(errSFTPConnectFailed)) return writeErr(w, 502, "无法连接服务器: " + err.Message());
  writeErr(w, 400, err.Message());
}

}  // namespace

std::string sftpKeyPrefix(const httpd::Request& r, int64_t id) {
  std::string token = guestTokenFromRequest(r);
  return token.empty() ? sftp::ServerKeyPrefix(id) : sftp::GuestKeyPrefix(token);
}

base::Status decodeSentPath(std::string& path) {
  auto decoded = sftp::DecodePath(path);
  if (!decoded) return base::Fail(errUnusablePath);
  if (auto refusal = sftp::OverlongPath(*decoded)) return base::Fail(*refusal);
  path = std::move(*decoded);
  return base::Ok();
}

std::optional<std::string> requireQueryPath(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string path = r.Query("path");
  auto st = decodeSentPath(path);
  if (st) return path;
  writeErr(w, 400, st.error().Is(errUnusablePath) ? std::string("path is required") : st.error().Message());
  return std::nullopt;
}

std::optional<std::string> folderEnding(std::string_view path) {
  // A path of slashes only names no file at all: refused as such.
  if (!path.ends_with('/') || path.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  return fmt::format("目标路径不能以 “/” 结尾: {}", path);
}

std::string fileTarget(std::string_view path) {
  std::string name = sftp::SanitizeFilename(path);
  if (name.empty() || name == "..") return "";
  return sftp::JoinPath(sftp::PathDir(path), name);
}

FilesArea::FilesArea(Core& c, FilesOptions options)
    : core(c),
      transferTimeout(options.transferTimeout > base::Clock::duration::zero() ? options.transferTimeout
                                                                                : kTransferTimeout),
      journal(std::make_unique<uploadJournal>(c.store)) {
  sftp::HubOptions o;
  o.sessionTTL = options.sessionTTL;
  o.uploadTTL = options.uploadTTL;
  o.reapEvery = options.reapPeriod;
  o.dialTimeout = kOpenTimeout;
  o.journal = journal.get();
  o.run = [this](const base::Context& ctx, const sshx::Credential& cred, std::string_view command,
                 base::Clock::duration timeout) { return core.ssh.Run(ctx, cred, command, timeout); };
  hub = std::make_unique<sftp::Hub>(
      [this](const base::Context& ctx, const sshx::Credential& cred, base::Clock::duration timeout) {
        return sftp::DefaultDial(ctx, cred, timeout, core.hostKeys);
      },
      o);
  core.onServerDeleted([this](int64_t id) {
    hub->ClosePrefix(sftp::ServerKeyPrefix(id));
    journal->DropServer(id);
  });
  core.onGuestEnded([this](const std::string& token) { hub->CloseGuest(token); });
  removeStaleTempFiles();
}

FilesArea::~FilesArea() = default;

void FilesArea::removeStaleTempFiles() {
  for (auto& [id, paths] : journal->Pending()) {
    auto cred = core.credentialFor(id);
    if (!cred) {
      // Deleted meanwhile: nothing reaches its host any more. Any other
      // failure (a secret that does not unseal now) may pass: kept.
      if (cred.error().Is(store::ErrNotFound)) journal->DropServer(id);
      continue;
    }
    hub->RemoveStale(sftp::ServerKeyPrefix(id), *cred, std::move(paths));
  }
  // A guest's wait for the next guest session on their login (Guest).
}

void FilesArea::StopUploads() { hub->StopUploads(); }

void FilesArea::registerRoutes(httpd::Mux& mux) {
  mux.Handle("/api/sftp/", core.requireAnyAuth(handlerOf(*this, &FilesArea::handleSFTP)));
}

void FilesArea::handleSFTP(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string_view rest = r.Path();
  constexpr std::string_view prefix = "/api/sftp/";
  rest.remove_prefix(std::min(rest.size(), prefix.size()));
  auto parts = splitPath(rest);
  if (parts.size() < 2 || parts.size() > 3) return writeErr(w, 404, "not found");
  auto id = base::ParseInt(parts[0]);
  if (!id) return writeErr(w, 400, "invalid server id");

  using Op = void (FilesArea::*)(httpd::ResponseWriter&, httpd::Request&, int64_t);
  struct Route {
    std::string_view name;
    std::string_view method;
    Op op;
  };
  static constexpr Route kOps[] = {
      {"list", "GET", &FilesArea::handleList},        {"read", "GET", &FilesArea::handleRead},
      {"download", "GET", &FilesArea::handleDownload}, {"mkdir", "POST", &FilesArea::handleMkdir},
      {"rename", "POST", &FilesArea::handleRename},    {"remove", "POST", &FilesArea::handleRemove},
      {"chmod", "POST", &FilesArea::handleChmod},      {"copy", "POST", &FilesArea::handleCopy},
      {"move", "POST", &FilesArea::handleMove},        {"write", "POST", &FilesArea::handleWrite},
  };
  static constexpr Route kUploadSteps[] = {
      {"start", "POST", &FilesArea::handleUploadStart},
      {"chunk", "POST", &FilesArea::handleUploadChunk},
      {"commit", "POST", &FilesArea::handleUploadCommit},
      {"cancel", "POST", &FilesArea::handleUploadCancel},
  };
  std::span<const Route> table = kOps;
  std::string_view name = parts[1];
  if (parts.size() == 3) {
    if (parts[1] != "upload") return writeErr(w, 404, "not found");
    table = kUploadSteps;
    name = parts[2];
  }
  for (const auto& route : table) {
    if (route.name != name) continue;
    if (r.Method() != route.method) return writeMethodNotAllowed(w);
    return (this->*route.op)(w, r, *id);
  }
  writeErr(w, 404, "not found");
}

std::shared_ptr<sftp::Entry> FilesArea::openSFTP(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto cred = core.requestCredential(r, id);
  if (!cred) {
    writeSFTPOpenError(w, cred.error());
    return nullptr;
  }
  return openSFTPWithCred(w, r, id, *cred);
}

std::shared_ptr<sftp::Entry> FilesArea::openSFTPWithCred(httpd::ResponseWriter& w, httpd::Request& r, int64_t id,
                                                         const sshx::Credential& cred) {
  auto [ctx, cancel] = r.Context().WithTimeout(kOpenTimeout);
  auto entry = hub->Acquire(ctx, sftpKeyPrefix(r, id), cred);
  cancel();
  // A guest's files are journaled under its login; what an earlier run
  // left there goes now, with the credential that reaches it.
  if (entry && (*entry)->key.starts_with("quick:")) {
    if (auto left = journal->Guest((*entry)->key, cred)) {
      hub->RemoveStale(uploadJournal::EndedGuestPrefix(left->digest), cred, std::move(left->noted));
    }
  }
  if (entry) return *entry;
  const auto& err = entry.error();
  if (err.Is(sshx::ErrAuthFailed)) {
    writeSFTPOpenError(w, err);
  } else {
    writeSFTPOpenError(w, base::Error(fmt::format("{}: {}", errSFTPConnectFailed.Message(), err.Message()),
                                      errSFTPConnectFailed));
  }
  return nullptr;
}

void FilesArea::handleList(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto decoded = requireQueryPath(w, r);
  if (!decoded) return;
  const std::string& path = *decoded;
  auto cred = core.requestCredential(r, id);
  if (!cred) return writeSFTPOpenError(w, cred.error());
  auto entry = openSFTPWithCred(w, r, id, *cred);
  if (!entry) return;
  std::vector<sftp::FileEntry> entries;
  auto st = hub->Do(r.Context(), entry, [&](const base::Context& ctx) -> base::Status {
    auto list = entry->sf->List(ctx, path);
    if (!list) return base::Fail(list.error());
    entries = std::move(*list);
    return base::Ok();
  });
  if (!st) return writeErr(w, 502, "列目录失败: " + st.error().Message());
  // The server's long names carry the owners (OpenSSH's do): the command,
  // a channel of its own on the pooled connection, runs only for entries
  // they leave without one.
  const bool ownersMissing = std::ranges::any_of(entries, [](const auto& e) { return e.Owner.empty(); });
  if (ownersMissing) {
    auto run = core.ssh.Run(r.Context(), *cred, sftp::OwnerCommand(path), kOwnerTimeout);
    if (!run.output.empty()) {
      auto owners = sftp::ParseOwners(run.output);
      for (auto& e : entries) {
        if (!e.Owner.empty()) continue;
        if (auto it = owners.find(e.Name); it != owners.end()) e.Owner = it->second;
      }
    }
  }
  base::Json out = base::Json::object();
  out["path"] = r.Query("path");  // as it was sent
  out["entries"] = base::JsonList(entries);
  writeJSON(w, 200, out);
}

std::optional<sftp::OpenedReader> FilesArea::openReader(httpd::ResponseWriter& w, httpd::Request& r, int64_t id,
                                                       const std::string& path, std::shared_ptr<sftp::Entry>& entry) {
  entry = openSFTP(w, r, id);
  if (!entry) return std::nullopt;
  sftp::OpenedReader opened;
  auto st = hub->Do(r.Context(), entry, [&](const base::Context& ctx) -> base::Status {
    auto o = entry->sf->OpenReader(ctx, path);
    if (!o) return base::Fail(o.error());
    opened = std::move(*o);
    return base::Ok();
  });
  if (!st) {
    writeErr(w, 502, "打开文件失败: " + st.error().Message());
    return std::nullopt;
  }
  return opened;
}

void FilesArea::handleRead(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto path = requireQueryPath(w, r);
  if (!path) return;
  std::shared_ptr<sftp::Entry> entry;
  auto opened = openReader(w, r, id, *path, entry);
  if (!opened) return;
  std::string data;
  std::string buf(64 * 1024, '\0');
  while (data.size() <= kMaxReadBytes) {
    auto n = opened->reader->Read(r.Context(), buf);
    if (!n) {
      opened->reader->Close();
      if (sftp::IsConnectionError(n.error())) hub->Kill(entry);
      return writeErr(w, 502, "读取文件失败: " + n.error().Message());
    }
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  opened->reader->Close();
  if (data.size() > kMaxReadBytes) return writeErr(w, 413, "文件过大，请使用下载");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(data);
}

void FilesArea::handleDownload(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto path = requireQueryPath(w, r);
  if (!path) return;
  std::shared_ptr<sftp::Entry> entry;
  auto opened = openReader(w, r, id, *path, entry);
  if (!opened) return;
  if (opened->isDir) {
    opened->reader->Close();
    return writeErr(w, 400, "不能下载文件夹: " + *path);
  }
  // The file is sent to its real end, which may lie past the size its
  // attributes gave (a growing log, a file under /proc), so the length is
  // not announced.
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", contentDisposition(sftp::PathBase(*path)));
  w.SetWriteTimeout(kDownloadWriteTimeout);
  w.WriteHeader(200);
  std::string buf(kDownloadPiece, '\0');
  for (;;) {
    auto n = opened->reader->Read(r.Context(), buf);
    if (!n) {
      if (sftp::IsConnectionError(n.error())) hub->Kill(entry);
      // The browser must not keep what arrived as the whole file.
      w.Abort();
      break;
    }
    if (*n == 0) break;
    hub->Touch(entry);
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  opened->reader->Close();
}

void FilesArea::handleMkdir(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto in = requirePathBody<pathBody>(w, r, "path is required");
  if (!in) return;
  const std::string failed = "创建文件夹失败: ";
  auto entry = openSFTP(w, r, id);
  if (!entry) return;
  const std::string path(sftp::TrimTrailingSlashes(in->path));
  // Made by the holder in the one request that walks to its folder.
  bool repeated = false;
  auto made = hub->At(r.Context(), entry, sftp::PathDir(path), "mkdir", sftp::PathBase(path), "", nullptr, &repeated);
  if (!made) return writeErr(w, 502, failed + made.error().Message());
  if (!*made) {
    auto st = hub->Do(r.Context(), entry, [&](const base::Context& ctx) { return entry->sf->Mkdir(ctx, in->path); });
    if (!st) return writeErr(w, 502, failed + st.error().Message());
    return writeOK(w);
  }
  const auto& words = (*made)->words;
  if (words.size() == 1 && words[0] == "madedir") return writeOK(w);
  if (words.size() == 1 && words[0] == "exists" && repeated) {
    return writeErr(w, 502,
                    fmt::format("创建文件夹未确认: {}；{} 现在已存在（可能就是这次建立的）", kUnanswered, path));
  }
  if (words.size() == 1 && words[0] == "exists") return writeErr(w, 502, failed + "已存在: " + path);
  writeErr(w, 502, failed + sftp::ToolFailure(base::TrimSpace((*made)->said), path).Message());
}

void FilesArea::handleRename(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto in = requirePathBody<renameBody>(w, r, "old_path/new_path are required");
  if (!in) return;
  const std::string failed = "重命名失败: ";
  if (sftp::CleanPath(in->oldPath) == sftp::CleanPath(in->newPath)) return writeErr(w, 400, "源与目标相同");
  if (auto refusal = folderEnding(in->newPath)) return writeErr(w, 400, *refusal);
  auto cred = core.requestCredential(r, id);
  if (!cred) return writeSFTPOpenError(w, cred.error());
  auto entry = openSFTPWithCred(w, r, id, *cred);
  if (!entry) return;
  const std::string oldPath(sftp::TrimTrailingSlashes(in->oldPath)), newPath(in->newPath);
  const std::string oldName = sftp::PathBase(oldPath), newName = sftp::PathBase(newPath);
  if (oldName == "/" || oldName == "." || oldName == "..") return writeErr(w, 400, "不能重命名 " + in->oldPath);
  auto oneStep = renameInOneStep(*hub, r.Context(), entry, oldPath, newPath, in->overwrite);
  if (!oneStep) return writeErr(w, 502, failed + oneStep.error().Message());
  if (*oneStep) {
    if (!**oneStep) {
      const base::Error& err = (*oneStep)->error();
      return writeErr(w, 502, err.Is(errUnconfirmed) ? err.Message() : failed + err.Message());
    }
    return writeOK(w);
  }
  // Otherwise both folders held: the rename names the items through them,
  // never by the paths again.
  std::vector<std::string> folders{sftp::PathDir(oldPath)};
  if (sftp::PathDir(newPath) != folders[0]) folders.push_back(sftp::PathDir(newPath));
  const size_t newFolder = folders.size() - 1;
  // The target looked at by the request that holds its folder.
  std::vector<std::string> looks(folders.size());
  looks[newFolder] = newName;
  auto held = hub->Hold(r.Context(), entry, folders, looks);
  if (!held) return writeErr(w, 502, failed + held.error().Message());
  const auto& h = *held;
  const std::string oldAt = h ? h->Path(0, oldName) : in->oldPath;
  const std::string newAt = h ? h->Path(newFolder, newName) : in->newPath;
  auto speak = [&](const base::Error& err) { return h ? h->Speak(err) : err; };
  // Asked first, so that the browser can offer to overwrite.
  std::optional<sftp::Identity> there = h ? h->Looked(newFolder) : std::nullopt;
  if (!there) {
    auto exists = taken(*hub, r.Context(), entry, newAt);
    if (!exists) return writeErr(w, 502, failed + speak(exists.error()).Message());
    if (*exists) there = sftp::Identity{.type = '?'};
    else there = sftp::Identity{};
  }
  if (there->Exists() && !in->overwrite) return writeErr(w, 502, fmt::format("{}{} 目标已存在", failed, in->newPath));
  // What the old item is, should it be set aside: only that is removed.
  std::string asideProof;
  if (h && there->Exists()) asideProof = sftp::ProofOfItem(there->id);
  std::string aside;
  std::string asideKept;  // set aside and left: what it holds, and why
  // The old item, once set aside in a folder that others may write, goes
  // from the folder held, and only while it is what was looked at; where
  // nothing could be held, as any removal does.
  auto removeAside = [&](const base::Context& ctx, std::string_view path) -> base::Status {
    if (!h) return sftp::RemovePath(ctx, *hub, entry, path, kRemoveTimeout);
    const std::string userPath = sftp::JoinPath(sftp::PathDir(newPath), sftp::PathBase(path));
    auto answer = h->RemoveOurs(ctx, newFolder, sftp::PathBase(path), asideProof, kRemoveTimeout);
    if (!answer) return base::Fail(answer.error());
    switch (answer->what) {
      case sftp::Removal::kRemoved:
      case sftp::Removal::kGone: return base::Ok();
      case sftp::Removal::kFailed: return base::Fail(fmt::format("删除 {} 失败: {}", userPath, answer->words));
      default:
        // Not the item set aside any more (swapped meanwhile): left where it
        // is, named in the answer, and not kept for a later removal.
        asideKept = fmt::format("，原来位于 {} 的内容被移到了 {}，但那里现在的内容不是它，已原样保留", newPath, userPath);
        return base::Ok();
    }
  };
  auto st = hub->Do(r.Context(), entry, [&](const base::Context& ctx) -> base::Status {
    if (!in->overwrite) return entry->sf->Rename(ctx, oldAt, newAt);
    auto placed = entry->sf->Overwrite(ctx, oldAt, newAt, removeAside);
    if (!placed) return base::Fail(placed.error());
    aside = placed->leftover;
    return base::Ok();
  });
  if (!st) return writeErr(w, 502, failed + speak(st.error()).Message());
  if (h && !aside.empty()) aside = sftp::JoinPath(sftp::PathDir(newPath), sftp::PathBase(aside));
  hub->RemoveLater(entry, aside, asideProof);
  if (!asideKept.empty()) return writeErr(w, 502, fmt::format("已重命名为 {}{}", in->newPath, asideKept));
  writeOK(w);
}

void FilesArea::handleRemove(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto in = requirePathBody<pathBody>(w, r, "path is required");
  if (!in) return;
  auto cred = core.requestCredential(r, id);
  if (!cred) return writeSFTPOpenError(w, cred.error());
  auto entry = openSFTPWithCred(w, r, id, *cred);
  if (!entry) return;
  auto st = sftp::RemovePath(r.Context(), *hub, entry, in->path, kRemoveTimeout);
  if (!st) return writeErr(w, 502, "删除失败: " + st.error().Message());
  writeOK(w);
}

void FilesArea::handleChmod(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  constexpr std::string_view refusal = "path/mode are required and mode must be 0-7777";
  auto in = requirePathBody<chmodBody>(w, r, refusal);
  if (!in) return;
  if (!in->mode || *in->mode < 0 || *in->mode > 07777) return writeErr(w, 400, refusal);
  auto entry = openSFTP(w, r, id);
  if (!entry) return;
  auto st = sftp::SetMode(r.Context(), *hub, entry, in->path, static_cast<uint32_t>(*in->mode));
  if (!st) return writeErr(w, 502, "修改权限失败: " + st.error().Message());
  writeOK(w);
}

void FilesArea::handleCopy(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) { transfer(w, r, id, true); }
void FilesArea::handleMove(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) { transfer(w, r, id, false); }

void FilesArea::transfer(httpd::ResponseWriter& w, httpd::Request& r, int64_t id, bool copy) {
  const std::string failed = copy ? "复制失败: " : "移动失败: ";
  auto in = requirePathBody<transferBody>(w, r, "src/dst are required");
  if (!in) return;
  auto paths = sftp::ValidateCopyMove(in->src, in->dst);
  if (!paths) return writeErr(w, 400, paths.error().Message());
  // The host's tools read "dst/" as "into the folder dst", this route as
  // the name dst: refused rather than guessed.
  if (auto refusal = folderEnding(in->dst)) return writeErr(w, 400, *refusal);
  auto entry = openSFTP(w, r, id);
  if (!entry) return;
  if (!paths->src.starts_with('/') || !paths->dst.starts_with('/')) {
    // A relative path is the login folder's, checked again as the whole
    // path it makes there.
    std::string home;
    auto st = hub->Do(r.Context(), entry, [&](const base::Context& ctx) -> base::Status {
      auto real = entry->sf->RealPath(ctx, ".");
      if (!real) return base::Fail(real.error());
      home = std::move(*real);
      return base::Ok();
    });
    if (!st) return writeErr(w, 502, failed + "无法确定登录的主文件夹: " + st.error().Message());
    paths = sftp::ValidateCopyMove(in->src, in->dst, home);
    if (!paths) return writeErr(w, 400, paths.error().Message());
  }
  // Whether something is at dst (and, without overwrite, the refusal
  // "目标已存在") the script tells from its own look, on the host, in the
  // same run: no round trip of its own.
  auto cred = core.requestCredential(r, id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  if (!copy && !in->overwrite) {
    if (auto moved = movedInOneStep(*hub, r.Context(), entry, paths->src, paths->dst)) {
      if (!*moved) return writeErr(w, 502, failed + moved->error().Message());
      return writeOK(w);
    }
  }
  auto tag = base::RandomHex(8);
  if (!tag) return writeErr(w, 500, tag.error().Message());
  // The value the script marks its own folders with: only a folder that
  // holds it (and is the login's, writable by nobody else) is removed as
  // one of them.
  auto mark = base::RandomHex(16);
  if (!mark) return writeErr(w, 500, mark.error().Message());
  const std::string proof = sftp::ProofOfWork(*mark);
  const auto kind = copy ? sftp::Transfer::kCopy : sftp::Transfer::kMove;
  const auto names = sftp::TransferNamesOf(paths->src, paths->dst, *tag);
  // Noted before they may exist: a console killed while the copy runs still
  // has them removed after its next start, when the proof shows them.
  hub->TempMade(entry, names.work, proof);
  if (!copy) hub->TempMade(entry, names.aside, proof);
  auto [ctx, cancel] = r.Context().WithTimeout(transferTimeout);
  auto run = core.ssh.Run(ctx, *cred,
                          sftp::TransferCommand(kind, paths->src, paths->dst, in->overwrite, *tag, *mark),
                          transferTimeout);
  const bool stopped = ctx.Done();
  cancel();
  auto report = sftp::ReadTransferOutput(run.output, *tag, names);
  sftp::TransferRun ran{.kind = kind,
                        .existedBefore = report.Has("there"),
                        .existedKnown = report.LookedAtTarget(),
                        .ok = run.status.has_value(),
                        .whole = run.status.has_value() || run.status.error().Is(sshx::ErrExitStatus),
                        .runError = run.status ? "" : run.status.error().Message(),
                        .stopped = std::nullopt};
  if (stopped) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(transferTimeout).count();
    ran.stopped = r.Context().Done() ? "请求已结束" : fmt::format("超过 {} 秒", seconds);
  }
  if (sftp::TransferClean(ran, report)) {
    hub->TempSettled(entry, names.work, base::Ok());
    if (!copy) hub->TempSettled(entry, names.aside, base::Ok());
    return writeOK(w);
  }
  // Failed, stopped, or cut short while it removed what it no longer
  // needed: what is at each name tells what happened.
  // Refused before it made anything: none of the console's folders is there.
  const bool refused = report.RefusedBeforeWork();
  auto found = refused ? sftp::TransferFound{.dst = std::nullopt,
                                             .src = std::nullopt,
                                             .work = false,
                                             .workItem = false,
                                             .workOld = false,
                                             .aside = false}
                       : lookAfterTransfer(*hub, entry, names, copy);
  if (!refused && !found.dst) {
    // The session went down during a long run: once more on a new one.
    auto [octx, ocancel] = base::Context::Background().WithTimeout(kOpenTimeout);
    auto fresh = hub->Acquire(octx, sftpKeyPrefix(r, id), *cred);
    ocancel();
    if (fresh) found = lookAfterTransfer(*hub, *fresh, names, copy);
  }
  auto outcome = sftp::SettleTransfer(ran, report, found, names);
  // Done, but stopped in its last clean-up: what is left of the console's
  // own folders goes now, while its proof shows it, so that the answer
  // leaves nothing behind. A run stopped by its signals ends a moment after
  // its answer: while a tool of it still holds the folder's lock the
  // removal is tried again for a short while, and what cannot go yet is
  // removed later.
  auto removedNow = [&](const std::string& path) {
    if (!outcome.ok && !outcome.placed) return false;
    const auto until = base::Clock::now() + kSettleWait;
    while (!r.Context().Done()) {
      auto rtag = base::RandomHex(8);
      if (!rtag) return false;
      auto removal = core.ssh.Run(r.Context(), *cred, sftp::RemoveOursCommand(*rtag, path, proof), kRemoveTimeout);
      auto answer = sftp::FindRemoval(removal.output, *rtag);
      if (!answer) return false;
      if (answer->what == sftp::Removal::kRemoved || answer->what == sftp::Removal::kGone) return true;
      if (answer->what != sftp::Removal::kBusy || base::Clock::now() >= until) return false;
      std::this_thread::sleep_for(kSettleWait / 20);
    }
    return false;
  };
  auto settle = [&](const std::string& path, sftp::Leftover what) {
    if (what == sftp::Leftover::kRemoveLater && !removedNow(path)) return hub->RemoveLater(entry, path, proof);
    // Gone, or kept (it holds what may be the only copy of an item, or it
    // is not the console's; the answer says so): either way it leaves the
    // journal.
    hub->TempSettled(entry, path, base::Ok());
  };
  settle(names.work, outcome.work);
  if (!copy) settle(names.aside, outcome.aside);
  // Done, but not all as asked: the answer says what was done and what is
  // left where.
  if (outcome.placed) return writeErr(w, 502, outcome.message);
  if (!outcome.ok) return writeErr(w, 502, failed + outcome.message);
  writeOK(w);
}

}  // namespace varnok::server
