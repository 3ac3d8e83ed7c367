#include "internal/sftp/session.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/sftp/paths.h"
#include "internal/sftp/remove.h"
#include "internal/sftp/swap.h"

namespace varnok::sftp {

namespace {

using namespace std::chrono_literals;

// Sessions besides the main one that transfers go through.
constexpr int kLanes = 3;

// Unicode lower case of a name; bytes that are not UTF-8 stay as they are.
std::string lowerName(std::string_view s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c = 0;
    size_t n = base::ValidUTF8Prefix(s, &c);
    if (n == 0) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      char32_t l = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c;
      base::AppendUTF8(out, l);
    }
    s.remove_prefix(n);
  }
  return out;
}

FileInfo infoOf(const Attrs& a) {
  return FileInfo{.Size = static_cast<int64_t>(a.size),
                  .Mode = a.permissions,
                  .IsDir = a.IsDir(),
                  .IsLink = a.IsLink(),
                  .ModTime = static_cast<int64_t>(a.mtime),
                  .Uid = a.uid,
                  .Gid = a.gid};
}

// Attributes that set the permission bits (mode's low twelve) and nothing
// else; none at all without a mode.
Attrs modeAttrs(std::optional<uint32_t> mode) {
  Attrs a;
  if (mode) {
    a.flags = kAttrPermissions;
    a.permissions = *mode & 07777;
  }
  return a;
}

FileEntry entryOf(const NameEntry& e) {
  return FileEntry{.Name = e.name,
                   .Size = static_cast<int64_t>(e.attrs.size),
                   .Mode = e.attrs.permissions & 0777,
                   .Special = e.attrs.permissions & 07000,
                   .ModTime = base::FormatRFC3339Local(base::WallClock::from_time_t(e.attrs.mtime)),
                   .IsDir = e.attrs.IsDir(),
                   .Owner = OwnerOfLongName(e.longname, e.name)};
}

// What the user reads for a status, before the path it was about.
std::string refusalWord(uint32_t code) {
  static const char* const kWords[] = {
      "已读到文件末尾",          // EOF
      "不存在",                  // NO_SUCH_FILE
      "权限不足",                // PERMISSION_DENIED
      "主机未能完成操作",        // FAILURE: the server says no more
      "主机无法处理该请求",      // BAD_MESSAGE
      "与主机的连接不可用",      // NO_CONNECTION
      "与主机的连接已断开",      // CONNECTION_LOST
      "主机不支持该操作",        // OP_UNSUPPORTED
      "文件句柄无效",            // INVALID_HANDLE
      "不存在",                  // NO_SUCH_PATH
      "已存在",                  // FILE_ALREADY_EXISTS
      "写保护",                  // WRITE_PROTECT
      "没有介质",                // NO_MEDIA
      "磁盘空间不足",            // NO_SPACE_ON_FILESYSTEM
      "超出磁盘配额",            // QUOTA_EXCEEDED
      "未知的用户或组",          // UNKNOWN_PRINCIPAL
      "被锁定",                  // LOCK_CONFLICT
      "文件夹不为空",            // DIR_NOT_EMPTY
      "不是文件夹",              // NOT_A_DIRECTORY
      "文件名无效",              // INVALID_FILENAME
      "符号链接循环",            // LINK_LOOP
      "无法删除",                // CANNOT_DELETE
      "参数无效",                // INVALID_PARAMETER
      "是文件夹",                // FILE_IS_A_DIRECTORY
      "文件区域被锁定",          // BYTE_RANGE_LOCK_CONFLICT
      "文件区域无法锁定",        // BYTE_RANGE_LOCK_REFUSED
      "正在删除",                // DELETE_PENDING
      "文件已损坏",              // FILE_CORRUPT
      "属主无效",                // OWNER_INVALID
      "属组无效",                // GROUP_INVALID
      "没有相符的文件区域锁",    // NO_MATCHING_BYTE_RANGE_LOCK
  };
  if (code == 0 || code > std::size(kWords)) return fmt::format("主机返回了未知的状态 {}", code);
  return kWords[code - 1];
}

// A refusal names what it was about, as the user sees it ("不存在:
// /x/missing"): the server's own text names nothing, and its usual words
// are English. Other errors (the session's end, a caller's Context) pass
// unchanged.
base::Error named(const base::Error& err, std::string_view what) {
  auto reply = StatusOf(err);
  if (!reply) return err;
  std::string text = fmt::format("{}: {}", refusalWord(reply->code), what);
  if (!reply->message.empty()) text += fmt::format("（{}）", reply->message);
  return base::Error(std::move(text), err);
}

template <typename T>
base::Result<T> named(base::Result<T> r, std::string_view what) {
  if (r) return r;
  return base::Fail(named(r.error(), what));
}

// Runs step(i) for each i below n, side by side (each but the first on a
// thread of its own): requests on the lanes of one connection, which are
// sessions of their own, take one round trip together. Returns once every
// step has.
void sideBySide(size_t n, const std::function<void(size_t)>& step) {
  std::vector<std::jthread> others;
  others.reserve(n > 0 ? n - 1 : 0);
  for (size_t i = 1; i < n; ++i) others.emplace_back([&step, i] { step(i); });
  if (n > 0) step(0);
}

// OpenSSH refuses a name that is taken with a bare failure; where only that
// can be the reason (a new folder, a plain rename), a look at the name tells.
bool bareFailure(const base::Error& err) {
  auto s = StatusOf(err);
  return s && s->code == 4;
}

// reply, a bare failure, as what a look showed it to mean: what is taken.
base::Error taken(const base::Error& reply, std::string_view what) {
  return named(base::Error(reply.Message(), ErrFileAlreadyExists), what);
}

// The file open on every lane (the main session first); the handles are
// closed together.
class sftpReader final : public Reader {
 public:
  sftpReader(std::vector<std::pair<Client*, std::string>> l, std::string_view p)
      : lanes(l), reader(std::move(l)), path(p) {}
  ~sftpReader() override { Close(); }
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    if (closed) return base::Fail(ErrFileClosed);
    return named(reader.Read(ctx, buf), path);
  }
  void Close() override {
    if (closed) return;
    closed = true;
    // Closing a handle needs no answer to be useful: bounded, never waited on long.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
    for (auto& [c, h] : lanes) (void)c->CloseHandle(ctx, h);
    cancel();
  }

 private:
  std::vector<std::pair<Client*, std::string>> lanes;
  FileReader reader;
  const std::string path;
  bool closed = false;
};

// A file open for positional writes on every lane (the main session
// first): each write goes out on the next lane, so that writes running side
// by side (the chunks of an upload) are not held to one channel's window or
// to one sftp-server. Stat asks the main handle; Close closes them all, once
// no call runs on them (RemoteFile).
class remoteFile final : public RemoteFile {
 public:
  remoteFile(std::vector<std::pair<Client*, std::string>> l, std::string_view p)
      : remoteFile(std::move(l), p, base::Context::Background().WithCancel()) {}
  ~remoteFile() override {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
    (void)Close(ctx);
    cancel();
  }

  base::Status Close(const base::Context& ctx) override {
    bool now = false;
    {
      std::scoped_lock lock(mu);
      if (closed) return base::Fail(ErrFileClosed);
      closed = true;
      now = running == 0;
    }
    endCalls();
    // Otherwise the last running call closes them as it leaves.
    if (!now) return base::Ok();
    return named(closeHandles(ctx), path);
  }

  base::Result<FileInfo> Stat(const base::Context& ctx) override {
    if (!enter()) return base::Fail(ErrFileClosed);
    base::Result<Attrs> a = [&] {
      callContext call(ctx, closing);
      return lanes[0].first->Fstat(call.ctx, lanes[0].second);
    }();
    leave();
    if (!a) return base::Fail(named(endedByClose(ctx, a.error()), path));
    return infoOf(*a);
  }

  base::Status Chmod(const base::Context& ctx, uint32_t mode) override { return setStat(ctx, modeAttrs(mode)); }

  base::Status SetOwner(const base::Context& ctx, uint32_t uid, uint32_t gid) override {
    Attrs a;
    a.flags = kAttrUIDGID;
    a.uid = uid;
    a.gid = gid;
    return setStat(ctx, a);
  }

  base::Status Truncate(const base::Context& ctx, int64_t size) override {
    if (size < 0) return base::Fail("sftp: negative size");
    Attrs a;
    a.flags = kAttrSize;
    a.size = static_cast<uint64_t>(size);
    return setStat(ctx, a);
  }

  base::Status WriteAt(const base::Context& ctx, std::string_view data, int64_t offset) override {
    if (offset < 0) return base::Fail("sftp: negative offset");
    auto lane = enter();
    if (!lane) return base::Fail(ErrFileClosed);
    base::Status st = [&] {
      callContext call(ctx, closing);
      return lane->first->WriteAt(call.ctx, lane->second, static_cast<uint64_t>(offset), data);
    }();
    leave();
    if (!st) return base::Fail(named(endedByClose(ctx, st.error()), path));
    return st;
  }

  WrittenAndClosed WriteAndClose(const base::Context& ctx, std::string_view data, int64_t offset) override {
    if (offset < 0) return {base::Fail("sftp: negative offset"), Close(ctx)};
    bool plain = false;
    {
      std::scoped_lock lock(mu);
      if (closed) return {base::Fail(ErrFileClosed), base::Fail(ErrFileClosed)};
      // Calls still running, or several handles: the plain way.
      plain = lanes.size() != 1 || running != 0;
      if (!plain) closed = true;
    }
    if (plain) return RemoteFile::WriteAndClose(ctx, data, offset);
    WrittenAndClosed out;
    FileWriter w(*lanes[0].first, lanes[0].second, static_cast<uint64_t>(offset));
    if (!data.empty()) out.written = w.Write(ctx, data);
    base::Status written = w.FinishAndClose(ctx, out.closed);
    if (out.written) out.written = written;
    if (!out.written) out.written = base::Fail(named(out.written.error(), path));
    if (!out.closed) out.closed = base::Fail(named(out.closed.error(), path));
    return out;
  }

  base::Result<int64_t> WriteAllFrom(const base::Context& ctx, int64_t offset, const ByteSource& source) override {
    if (offset < 0) return base::Fail("sftp: negative offset");
    auto lane = enter();
    if (!lane) return base::Fail(ErrFileClosed);
    base::Result<int64_t> n = [&] {
      callContext call(ctx, closing);
      return stream(call.ctx, *lane, static_cast<uint64_t>(offset), source);
    }();
    leave();
    if (!n) return base::Fail(named(endedByClose(ctx, n.error()), path));
    return n;
  }

 private:
  using Lane = std::pair<Client*, std::string>;

  remoteFile(std::vector<Lane> l, std::string_view p, std::pair<base::Context, base::CancelFunc> closer)
      : lanes(std::move(l)), path(p), closing(closer.first), endCalls(closer.second) {}

  // On the main handle: the one the file was opened (or made) with.
  base::Status setStat(const base::Context& ctx, const Attrs& a) {
    if (!enter()) return base::Fail(ErrFileClosed);
    base::Status st = [&] {
      callContext call(ctx, closing);
      return lanes[0].first->FSetStat(call.ctx, lanes[0].second, a);
    }();
    leave();
    if (!st) return base::Fail(named(endedByClose(ctx, st.error()), path));
    return st;
  }

  // Each request is filled whole from source, so that the pieces a source
  // happens to give (what one socket read brought) do not become as many
  // small requests.
  base::Result<int64_t> stream(const base::Context& ctx, const Lane& lane, uint64_t offset,
                               const ByteSource& source) {
    FileWriter w(*lane.first, lane.second, offset);
    int64_t total = 0;
    for (;;) {
      auto n = w.SendRequestFrom(ctx, source);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    if (auto st = w.Finish(ctx); !st) return base::Fail(st.error());
    return total;
  }

  // The context of one call on the file: it ends with the caller's, and
  // with Close.
  class callContext {
   public:
    callContext(const base::Context& parent, const base::Context& closing)
        : callContext(parent.WithCancel(), closing) {}
    ~callContext() { end(); }
    callContext(const callContext&) = delete;
    callContext& operator=(const callContext&) = delete;
    const base::Context ctx;

   private:
    callContext(std::pair<base::Context, base::CancelFunc> child, const base::Context& closing)
        : ctx(child.first), end(child.second), onClose(closing.OnCancel([end = child.second] { end(); })) {}
    const base::CancelFunc end;
    base::Context::Registration onClose;  // last: unregistered first
  };

  // A call that Close ended fails as closed, not as cancelled: its caller's
  // own context did not end.
  base::Error endedByClose(const base::Context& ctx, const base::Error& err) const {
    if (closing.Done() && !ctx.Done()) return ErrFileClosed;
    return err;
  }

  // The main handle's answer counts; the other lanes' closes go side by side
  // with it.
  base::Status closeHandles(const base::Context& ctx) {
    base::Status main = base::Ok();
    sideBySide(lanes.size(), [&](size_t i) {
      auto st = lanes[i].first->CloseHandle(ctx, lanes[i].second);
      if (i == 0) main = st;
    });
    return main;
  }

  // The lane for a call, or nullptr once closed.
  const Lane* enter() {
    std::scoped_lock lock(mu);
    if (closed) return nullptr;
    ++running;
    return &lanes[nextLane++ % lanes.size()];
  }
  void leave() {
    bool last = false;
    {
      std::scoped_lock lock(mu);
      last = --running == 0 && closed;
    }
    if (!last) return;
    // Closed while this call ran: nothing is sent on the handles any more.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
    (void)closeHandles(ctx);
    cancel();
  }

  const std::vector<Lane> lanes;
  const std::string path;  // what its refusals name
  const base::Context closing;  // ends at Close: the calls still running end with it
  const base::CancelFunc endCalls;
  std::mutex mu;
  bool closed = false;  // guarded by mu
  int running = 0;      // guarded by mu: calls in progress on the handles
  size_t nextLane = 0;  // guarded by mu
};

class sftpSession final : public SFTP {
 public:
  sftpSession(std::unique_ptr<sshx::Client> c, std::unique_ptr<Client> s, std::vector<std::unique_ptr<Client>> l)
      : conn(std::move(c)), client(std::move(s)), lanes(std::move(l)) {}
  ~sftpSession() override { Close(); }

  base::Status Chmod(const base::Context& ctx, std::string_view path, uint32_t mode) override {
    const Attrs a = modeAttrs(mode);
    // What is at path now, never what a link there points to: a link may
    // have taken the place of the file that was looked at.
    auto st = client->LSetStat(ctx, path, a);
    if (st) return st;
    const auto& err = st.error();
    if (IsConnectionError(err) || !(err.Is(ErrFailure) || err.Is(ErrOpUnsupported))) return named(st, path);
    // A bare failure: a link (whose mode cannot change), or a host that
    // cannot change a mode without following (no lsetstat, or no /proc for
    // it). A look tells which; a host of the second kind gets the plain
    // request, which follows a link that is put there after the look.
    auto now = client->Lstat(ctx, path);
    if (!now) return base::Fail(named(now.error(), path));
    if (now->IsLink()) return base::Fail(fmt::format("是符号链接: {}（不修改它指向的文件的权限）", path));
    return named(client->SetStat(ctx, path, a), path);
  }

  base::Status LChmod(const base::Context& ctx, std::string_view path, uint32_t mode) override {
    auto st = client->LSetStat(ctx, path, modeAttrs(mode));
    if (st) return st;
    const auto& err = st.error();
    if (err.Is(ErrOpUnsupported)) return st;
    if (IsConnectionError(err) || !err.Is(ErrFailure)) return named(st, path);
    // A bare failure: a link (whose mode cannot change), or a server that
    // cannot set a mode without following (no /proc for it).
    auto now = client->Lstat(ctx, path);
    if (!now) return base::Fail(named(now.error(), path));
    if (now->IsLink()) return base::Fail(fmt::format("是符号链接: {}（不修改它指向的文件的权限）", path));
    return base::Fail(base::Error(named(err, path).Message(), ErrOpUnsupported));
  }

  void Close() override {
    client->Close();
    for (auto& l : lanes) l->Close();
    (void)conn->Close();
  }

  base::Result<std::vector<FileEntry>> List(const base::Context& ctx, std::string_view path) override {
    auto h = client->OpenDir(ctx, path);
    if (!h) return base::Fail(named(h.error(), path));
    std::vector<FileEntry> out;
    base::Status result = base::Ok();
    for (;;) {
      auto batch = client->ReadDir(ctx, *h);
      if (!batch) {
        if (!batch.error().Is(ErrEOF)) result = base::Fail(named(batch.error(), path));
        break;
      }
      for (const auto& e : *batch) {
        if (e.name == "." || e.name == "..") continue;
        out.push_back(entryOf(e));
      }
    }
    closeHandle(*h);
    if (!result) return base::Fail(result.error());
    SortEntries(out);
    return out;
  }

  base::Status Mkdir(const base::Context& ctx, std::string_view path) override {
    auto st = client->Mkdir(ctx, path);
    if (st) return st;
    if (bareFailure(st.error()) && client->Lstat(ctx, path)) return base::Fail(taken(st.error(), path));
    return base::Fail(named(st.error(), path));
  }

  base::Result<std::unique_ptr<RemoteFile>> OpenFile(const base::Context& ctx, std::string_view path, uint32_t flags,
                                                     std::optional<uint32_t> createMode) override {
    auto h = client->Open(ctx, path, flags, modeAttrs(createMode));
    if (!h) return base::Fail(named(h.error(), path));
    std::vector<std::pair<Client*, std::string>> on{{client.get(), std::move(*h)}};
    // The other lanes open the file by its path, as it now is (never
    // truncated again), and write only when that is still the file opened
    // first: in a folder that others may write, the name may have been
    // given to a link meanwhile.
    auto first = client->Fstat(ctx, on[0].second);
    if (first) addLanes(ctx, path, flags & ~(kOpenCreate | kOpenTruncate | kOpenExclusive), infoOf(*first), on);
    return std::unique_ptr<RemoteFile>(new remoteFile(std::move(on), path));
  }

  base::Result<std::unique_ptr<RemoteFile>> CreateFile(const base::Context& ctx, std::string_view path,
                                                       std::optional<uint32_t> mode) override {
    auto h = client->Open(ctx, path, kOpenWrite | kOpenCreate | kOpenExclusive, modeAttrs(mode));
    if (!h) return base::Fail(named(h.error(), path));
    std::vector<std::pair<Client*, std::string>> on{{client.get(), std::move(*h)}};
    return std::unique_ptr<RemoteFile>(new remoteFile(std::move(on), path));
  }

  base::Result<std::unique_ptr<RemoteFile>> OpenWriter(const base::Context& ctx, std::string_view path) override {
    auto h = client->Open(ctx, path, kOpenWrite, Attrs{});
    if (!h) return base::Fail(named(h.error(), path));
    std::vector<std::pair<Client*, std::string>> on{{client.get(), std::move(*h)}};
    return std::unique_ptr<RemoteFile>(new remoteFile(std::move(on), path));
  }

  base::Result<std::unique_ptr<RemoteFile>> OpenHeldWriter(const base::Context& ctx, std::string_view path) override {
    std::vector<base::Result<std::string>> handles(lanes.size() + 1);
    sideBySide(handles.size(), [&](size_t i) {
      Client& c = i == 0 ? *client : *lanes[i - 1];
      handles[i] = c.Open(ctx, path, kOpenWrite, Attrs{});
    });
    if (!handles[0]) {
      auto [cctx, cancel] = base::Context::Background().WithTimeout(5s);
      sideBySide(lanes.size(), [&](size_t i) {
        if (handles[i + 1]) (void)lanes[i]->CloseHandle(cctx, *handles[i + 1]);
      });
      cancel();
      return base::Fail(named(handles[0].error(), path));
    }
    std::vector<std::pair<Client*, std::string>> on{{client.get(), std::move(*handles[0])}};
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (handles[i + 1]) on.emplace_back(lanes[i].get(), std::move(*handles[i + 1]));
    }
    return std::unique_ptr<RemoteFile>(new remoteFile(std::move(on), path));
  }

  base::Result<OpenedReader> OpenReader(const base::Context& ctx, std::string_view path) override {
    auto h = client->Open(ctx, path, kOpenRead);
    if (!h) return base::Fail(named(h.error(), path));
    auto a = client->Fstat(ctx, *h);
    if (!a) {
      closeHandle(*h);
      return base::Fail(named(a.error(), path));
    }
    std::vector<std::pair<Client*, std::string>> on{{client.get(), std::move(*h)}};
    // A folder is read by nobody: no lanes for it. Others read only the
    // file opened first: the bytes of another, swapped in at the name
    // meanwhile, never go into the download.
    if (!a->IsDir()) addLanes(ctx, path, kOpenRead, infoOf(*a), on);
    return OpenedReader{.reader = std::unique_ptr<Reader>(new sftpReader(std::move(on), path)),
                        .size = static_cast<int64_t>(a->size),
                        .isDir = a->IsDir()};
  }

  base::Status Remove(const base::Context& ctx, std::string_view path) override {
    RemoveSteps steps{
        .lstat = [this](const base::Context& c, std::string_view p) -> base::Result<FileInfo> {
          auto a = client->Lstat(c, p);
          if (!a) return base::Fail(named(a.error(), p));
          return infoOf(*a);
        },
        .list = [this](const base::Context& c, std::string_view dir) { return readDir(c, dir); },
        .removeOne = [this](const base::Context& c, std::string_view p) { return removeOne(c, p); },
    };
    return RemoveTree(ctx, steps, path);
  }

  base::Status RemoveFile(const base::Context& ctx, std::string_view path) override {
    return named(client->Remove(ctx, path), path);
  }

  base::Status Rename(const base::Context& ctx, std::string_view oldPath, std::string_view newPath) override {
    auto st = client->Rename(ctx, oldPath, newPath);
    if (st) return st;
    // A plain rename refuses a taken name with a bare failure (OpenSSH).
    if (bareFailure(st.error()) && client->Lstat(ctx, newPath)) return base::Fail(taken(st.error(), newPath));
    return base::Fail(named(st.error(), fmt::format("{} → {}", oldPath, newPath)));
  }

  base::Result<Placed> Replace(const base::Context& ctx, std::string_view from, std::string_view to) override {
    if (client->HasExtension("posix-rename@openssh.com")) {
      if (auto st = client->PosixRename(ctx, from, to); !st) return base::Fail(named(st.error(), to));
      return Placed{};
    }
    auto moved = client->Rename(ctx, from, to);
    if (moved) return Placed{};
    if (IsConnectionError(moved.error())) return base::Fail(named(moved.error(), to));
    // The refusal was about an existing file only when there is one.
    auto old = client->Lstat(ctx, to);
    if (!old || old->IsDir()) return base::Fail(named(moved.error(), to));
    // The aside is the old file: one remove request, which never walks a
    // folder someone put at its name meanwhile (that one is left over, and
    // its removal goes by the rule for the console's asides).
    return swapIn(ctx, from, to,
                  [this](const base::Context& c, std::string_view p) { return RemoveFile(c, p); });
  }

  base::Result<Placed> Overwrite(const base::Context& ctx, std::string_view from, std::string_view to,
                                 const RemoveFunc& removeAside) override {
    const std::string both = fmt::format("{} → {}", from, to);
    base::Status moved = client->HasExtension("posix-rename@openssh.com") ? client->PosixRename(ctx, from, to)
                                                                          : client->Rename(ctx, from, to);
    if (moved) return Placed{};
    const auto& err = moved.error();
    if (IsConnectionError(err) || err.Is(ErrPermissionDenied)) return base::Fail(named(err, both));
    // Looked at only once the rename failed, which it mostly does not: a
    // source that is missing is the answer, then what is in the way.
    auto src = client->Lstat(ctx, from);
    if (!src) return base::Fail(named(src.error(), from));
    auto dst = client->Lstat(ctx, to);
    if (!dst) return base::Fail(named(err, both));  // nothing in the way: the refusal is the answer
    // posix-rename refused because of what is in the way only when a folder
    // is involved (not empty, or of another kind than from); a file over a
    // file failed for another reason (another file system, ...), which
    // moving aside would not mend.
    const bool plain = !client->HasExtension("posix-rename@openssh.com");
    if (!plain && !src->IsDir() && !dst->IsDir()) return base::Fail(named(err, both));
    return swapIn(ctx, from, to, removeAside);
  }

  base::Result<uint64_t> SpaceLeft(const base::Context& ctx, std::string_view path) override {
    if (!client->HasExtension("statvfs@openssh.com")) return base::Fail(ErrOpUnsupported);
    auto v = client->StatVFSOf(ctx, path);
    if (!v) return base::Fail(named(v.error(), path));
    return v->bavail * (v->frsize ? v->frsize : v->bsize);
  }

  base::Result<FileInfo> Stat(const base::Context& ctx, std::string_view path) override {
    auto a = client->Stat(ctx, path);
    if (!a) return base::Fail(named(a.error(), path));
    return infoOf(*a);
  }

  base::Result<FileInfo> Lstat(const base::Context& ctx, std::string_view path) override {
    auto a = client->Lstat(ctx, path);
    if (!a) return base::Fail(named(a.error(), path));
    return infoOf(*a);
  }

  base::Result<std::string> RealPath(const base::Context& ctx, std::string_view path) override {
    auto p = client->RealPath(ctx, path);
    if (!p) return base::Fail(named(p.error(), path));
    return p;
  }

  base::Result<std::unique_ptr<sshx::Channel>> Exec(const base::Context& ctx, std::string_view command,
                                                    base::Clock::duration timeout) override {
    return conn->OpenExec(ctx, command, timeout);
  }

 private:
  void closeHandle(const std::string& h) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(5s);
    (void)client->CloseHandle(ctx, h);
    cancel();
  }

  // Opens path on the other lanes, as it now is, and adds each handle to
  // on only when it shows the file opened first (SameFile): in a folder
  // that others may write, the name may have been given to a link or
  // another file meanwhile.
  void addLanes(const base::Context& ctx, std::string_view path, uint32_t flags, const FileInfo& opened,
                std::vector<std::pair<Client*, std::string>>& on) {
    for (auto& l : lanes) {
      auto lh = l->Open(ctx, path, flags);
      if (!lh) continue;
      auto a = l->Fstat(ctx, *lh);
      if (a && SameFile(opened, infoOf(*a))) {
        on.emplace_back(l.get(), std::move(*lh));
        continue;
      }
      auto [cctx, cancel] = base::Context::Background().WithTimeout(5s);
      (void)l->CloseHandle(cctx, *lh);
      cancel();
    }
  }

  // Puts from in place of to, which exists, through an aside beside to,
  // which remove removes (empty: Remove).
  base::Result<Placed> swapIn(const base::Context& ctx, std::string_view from, std::string_view to,
                              const RemoveFunc& remove = {}) {
    auto tag = base::RandomHex(8);
    if (!tag) return base::Fail(tag.error());
    SwapSteps steps{
        .rename = [this](const base::Context& c, std::string_view a,
                         std::string_view b) { return client->Rename(c, a, b); },
        .lstat = [this](const base::Context& c, std::string_view p) -> base::Result<FileInfo> {
          auto a = client->Lstat(c, p);
          if (!a) return base::Fail(a.error());
          return infoOf(*a);
        },
        .remove = remove ? remove : [this](const base::Context& c, std::string_view p) { return Remove(c, p); },
    };
    return SwapIn(ctx, steps, from, to, AsidePath(to, *tag));
  }

  // Removes a file, a link or an empty folder: a remove request, and for a
  // refusal that may mean "this is a folder" a remove-directory request.
  base::Status removeOne(const base::Context& ctx, std::string_view path) {
    auto st = client->Remove(ctx, path);
    if (st) return st;
    const auto& e = st.error();
    if (e.Is(ErrFailure) || e.Is(ErrPermissionDenied)) return named(client->Rmdir(ctx, path), path);
    return named(st, path);
  }

  // The names in dir without "." and "..", with whether each was a folder
  // when read.
  base::Result<std::vector<TreeEntry>> readDir(const base::Context& ctx, std::string_view dir) {
    auto h = client->OpenDir(ctx, dir);
    if (!h) return base::Fail(named(h.error(), dir));
    std::vector<TreeEntry> entries;
    base::Status read = base::Ok();
    for (;;) {
      auto batch = client->ReadDir(ctx, *h);
      if (!batch) {
        if (!batch.error().Is(ErrEOF)) read = base::Fail(named(batch.error(), dir));
        break;
      }
      for (auto& e : *batch) {
        if (e.name != "." && e.name != "..") entries.push_back({std::move(e.name), e.attrs.IsDir()});
      }
    }
    closeHandle(*h);
    if (!read) return base::Fail(read.error());
    return entries;
  }

  std::unique_ptr<sshx::Client> conn;
  std::unique_ptr<Client> client;
  // Further sessions on the same connection that downloads read through and
  // uploads write through: one channel's window (about 1.2 MB in libssh for
  // what comes in, 2 MiB in OpenSSH for what goes out) would otherwise cap a
  // transfer on a link with a long round trip, and one sftp-server would do
  // all of the server's part.
  std::vector<std::unique_ptr<Client>> lanes;
};

}  // namespace

base::Error Named(const base::Error& err, std::string_view what) {
  if (StatusOf(err)) return named(err, what);
  // Named once already: its cause is the reply.
  if (err.Cause() && StatusOf(*err.Cause())) return named(*err.Cause(), what);
  return err;
}

base::Json FileEntry::ToJson() const {
  base::Json j = base::Json::object();
  j["name"] = Name;  // the encoder writes bytes that are not UTF-8 as U+FFFD
  j["size"] = Size;
  j["mode"] = Mode;
  if (Special != 0) j["special"] = Special;
  j["mtime"] = ModTime;
  j["is_dir"] = IsDir;
  if (!Owner.empty()) j["owner"] = Owner;
  // The name as shown has lost its bytes: this form names them in requests.
  if (!base::IsValidUTF8(Name)) j["raw_name"] = EscapeName(Name);
  return j;
}

bool SameFile(const FileInfo& opened, const FileInfo& found) {
  constexpr uint32_t kType = 0170000, kRegular = 0100000;
  return (opened.Mode & kType) == kRegular && (found.Mode & kType) == kRegular && opened.Mode == found.Mode &&
         opened.Size == found.Size && opened.ModTime == found.ModTime && opened.Uid == found.Uid &&
         opened.Gid == found.Gid;
}

ByteSource SourceOf(std::string_view bytes) {
  return [bytes](std::span<char> buf) mutable -> base::Result<size_t> {
    size_t n = std::min(buf.size(), bytes.size());
    std::memcpy(buf.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
}

void SortEntries(std::vector<FileEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lowerName(entries[i].Name), i);
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].IsDir != entries[b].IsDir) return entries[a].IsDir;
    return keys[a].first < keys[b].first;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

base::Result<std::unique_ptr<SFTP>> NewSFTP(const base::Context& ctx, std::unique_ptr<sshx::Client> conn,
                                            base::Clock::duration timeout, ClientOptions options) {
  auto [sctx, cancel] = ctx.WithTimeout(timeout);
  auto ch = conn->OpenSubsystem(sctx, "sftp", timeout);
  if (!ch) {
    cancel();
    (void)conn->Close();
    return base::Fail(ch.error());
  }
  auto client = Client::Start(sctx, std::move(*ch), options);
  if (!client) {
    cancel();
    (void)conn->Close();
    return base::Fail(client.error());
  }
  // The lanes are a help, not a need: a server that refuses more sessions
  // leaves transfers on the main one.
  std::vector<std::unique_ptr<Client>> lanes;
  for (int i = 0; i < kLanes; ++i) {
    auto lch = conn->OpenSubsystem(sctx, "sftp", timeout);
    if (!lch) break;
    auto lane = Client::Start(sctx, std::move(*lch), options);
    if (!lane) break;
    lanes.push_back(std::move(*lane));
  }
  cancel();
  return std::unique_ptr<SFTP>(new sftpSession(std::move(conn), std::move(*client), std::move(lanes)));
}

base::Result<std::unique_ptr<SFTP>> DefaultDial(const base::Context& ctx, const sshx::Credential& cred,
                                                base::Clock::duration timeout, sshx::HostKeyStore& hostKeys,
                                                DialOptions options) {
  auto start = base::Clock::now();
  auto conn = sshx::Dial(ctx, cred, timeout, hostKeys);
  if (!conn) return base::Fail(conn.error());
  (*conn)->EnableKeepalive(options.keepaliveInterval, options.keepaliveTimeout);
  auto left = timeout - (base::Clock::now() - start);
  if (left < 1s) left = 1s;
  return NewSFTP(ctx, std::move(*conn), left);
}

}  // namespace varnok::sftp
