// One SFTP session on an SSH connection of its own, behind the interface the
// file manager uses.
//
// SFTP is what the hub caches and the file-manager handlers call: listings,
// folders, recursive removal, renames, readers and writers, and files opened
// for positional writes (chunked uploads). Every operation takes the
// caller's Context and ends with it; paths are remote slash paths passed on
// unchanged, and errors of the protocol are returned unchanged (the hub
// decides which of them mean a broken session).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sftp/client.h"
#include "internal/sshx/sshx.h"

namespace varnok::sftp {

// One directory entry as the browser receives it.
struct FileEntry {
  std::string Name;  // as the server reports it (not necessarily UTF-8)
  int64_t Size = 0;
  uint32_t Mode = 0;    // the nine rwx bits only (mode & 0777)
  // The set-user-id, set-group-id and sticky bits (mode & 07000), for the
  // listing to show them as ls -l does; left out of JSON when none is set,
  // so "mode" keeps its meaning for every reader.
  uint32_t Special = 0;
  std::string ModTime;  // RFC 3339, local time, whole seconds
  bool IsDir = false;   // the entry's own type: a link to a folder is not one
  std::string Owner;    // from the server's long name, else the list route's; left out of JSON when empty
  // In JSON a name that is not UTF-8 is shown with U+FFFD, and "raw_name"
  // carries its sendable form (EscapeName) for the requests that name it.

  [[nodiscard]] base::Json ToJson() const;
};

// What Stat and Lstat answer.
struct FileInfo {
  int64_t Size = 0;
  uint32_t Mode = 0;  // the whole mode, type bits included
  bool IsDir = false;
  bool IsLink = false;
  int64_t ModTime = 0;  // seconds since the epoch
  uint32_t Uid = 0, Gid = 0;
};

// Whether found (a look at a path, not following a link) shows the same
// file as opened (the attributes of a file the console holds open), as far
// as SFTP v3 lets one tell: both are regular files of the same owner,
// group, permissions, size and modification time. It carries no inode
// number, so a different file with all of these equal passes; but a link,
// a folder, or any file that someone who may write the folder made or
// moved in (a file of another owner, or one of the same owner written at
// another moment or of another size) does not.
[[nodiscard]] bool SameFile(const FileInfo& opened, const FileInfo& found);

// Sorts entries: folders first, then by name in Unicode lower case compared
// byte by byte.
void SortEntries(std::vector<FileEntry>& entries);

// A file being read from start to end. The reader keeps requests in flight
// ahead of the caller; the bytes are the file's up to its real end, which
// may lie past the size a stat reported (growing logs, files under /proc).
class Reader {
 public:
  virtual ~Reader() = default;
  // 1 to buf.size() bytes, 0 at the end.
  [[nodiscard]] virtual base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) = 0;
  // Closes the remote file; harmless twice.
  virtual void Close() = 0;
};

// A source over bytes in memory (ByteSource: client.h), which must outlive it.
[[nodiscard]] ByteSource SourceOf(std::string_view bytes);

// A file open for positional writes; several writes may run on it at once.
//
// Close ends the writes still running on it at once: each fails with
// ErrFileClosed, whatever it was waiting for (the server's answers, or room
// to send), and what it had sent may still land. Its handles are closed
// only once no write is running on them any more: by Close itself when none
// runs, else by the last running write as it returns, while Close answers at
// once. The server hands a closed handle's number to the next file it opens,
// so a write sent after the close could land in another file. After Close
// every call fails with ErrFileClosed.
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  [[nodiscard]] virtual base::Status Close(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<FileInfo> Stat(const base::Context& ctx) = 0;
  // Sets the permission bits (mode's low twelve) of the open file itself,
  // whatever its path has become meanwhile.
  [[nodiscard]] virtual base::Status Chmod(const base::Context& ctx, uint32_t mode) = 0;
  // Gives the open file itself this owner and group (a login other than
  // root may give only a group it is in, of a file of its own).
  [[nodiscard]] virtual base::Status SetOwner(const base::Context& ctx, uint32_t uid, uint32_t gid) {
    (void)ctx, (void)uid, (void)gid;
    return base::Fail(ErrOpUnsupported);
  }
  // Cuts the open file to size bytes.
  [[nodiscard]] virtual base::Status Truncate(const base::Context& ctx, int64_t size) = 0;
  [[nodiscard]] virtual base::Status WriteAt(const base::Context& ctx, std::string_view data, int64_t offset) = 0;
  // WriteAt (nothing for empty data), then Close, each answering for its
  // own step: a file written at once from memory and closed. Where the
  // file has one handle and no call runs on it, the close goes right behind
  // the writes, in the same round trip; the file is closed either way.
  struct WrittenAndClosed {
    base::Status written = base::Ok();
    base::Status closed = base::Ok();
  };
  [[nodiscard]] virtual WrittenAndClosed WriteAndClose(const base::Context& ctx, std::string_view data,
                                                       int64_t offset) {
    WrittenAndClosed out;
    if (!data.empty()) out.written = WriteAt(ctx, data, offset);
    out.closed = Close(ctx);
    return out;
  }
  // Writes all that source yields, from offset on, while it yields it: the
  // requests for earlier bytes are in flight while source reads the next, and
  // only a few requests' worth is held in memory. Answers the number of bytes
  // written once all of them are. A failure of source ends the write with
  // source's error at once (what it gave before may land or not).
  [[nodiscard]] virtual base::Result<int64_t> WriteAllFrom(const base::Context& ctx, int64_t offset,
                                                           const ByteSource& source) = 0;
};

struct OpenedReader {
  std::unique_ptr<Reader> reader;
  int64_t size = 0;    // as the open file's attributes say
  bool isDir = false;  // the server opens a folder for reading too; reads of it fail
};

// What Replace and Overwrite leave besides the item they put in place.
struct Placed {
  // The old item, moved aside, when its removal did not finish ("" when
  // nothing is left): it holds only what the new item replaced, and the
  // caller has it removed later.
  std::string leftover;
};

// A refusal of the server (a status reply, client.h) as the user reads it:
// a word for the status, then what it was about ("不存在: /x/missing",
// "权限不足: /etc/shadow", "已存在: /x/d"), then the server's own words in
// brackets when it said more than the status's usual text. It still Is()
// the status's sentinel. A refusal named already is named anew for what
// (a temporary file's refusal told about the file the user chose); any
// other error is returned as it is.
[[nodiscard]] base::Error Named(const base::Error& err, std::string_view what);

// The session. Any number of threads may use it at once. Its refusals are
// named (Named) for the path they were about, for a rename "old → new".
class SFTP {
 public:
  virtual ~SFTP() = default;

  // Sets the permission bits of path itself: mode's low twelve bits
  // (setuid, setgid and sticky included). A link at path is refused, never
  // followed: what it points to keeps its mode.
  [[nodiscard]] virtual base::Status Chmod(const base::Context& ctx, std::string_view path, uint32_t mode) = 0;
  // Sets the permission bits of path itself and nothing else: with
  // lsetstat@openssh.com, a link refused. ErrOpUnsupported where the server
  // cannot set a mode without following a link (no such extension): the
  // caller then sets it on what it looked at.
  [[nodiscard]] virtual base::Status LChmod(const base::Context& ctx, std::string_view path, uint32_t mode) {
    (void)ctx, (void)path, (void)mode;
    return base::Fail(ErrOpUnsupported);
  }
  // Ends the session and closes its SSH connection; requests still waiting
  // fail. Harmless twice.
  virtual void Close() = 0;
  // The whole directory without "." and "..", sorted (SortEntries); an empty
  // folder gives an empty list.
  [[nodiscard]] virtual base::Result<std::vector<FileEntry>> List(const base::Context& ctx,
                                                                  std::string_view path) = 0;
  // Makes one folder; no parents, an existing path is an error.
  [[nodiscard]] virtual base::Status Mkdir(const base::Context& ctx, std::string_view path) = 0;
  // Opens path with the open flags of client.h (kOpenWrite | kOpenCreate | ...);
  // a file it creates gets createMode (nullopt: the server's default). The
  // further handles that writes spread over are opened by path after the
  // first, and kept only when they show the same file (SameFile): one that
  // was swapped meanwhile gets none of the writes.
  [[nodiscard]] virtual base::Result<std::unique_ptr<RemoteFile>> OpenFile(
      const base::Context& ctx, std::string_view path, uint32_t flags, std::optional<uint32_t> createMode) = 0;
  // Makes path a new file (refused when anything is there, a link included)
  // with mode (nullopt: the server's default), open for writing on one
  // handle: for a file written at once from memory.
  [[nodiscard]] virtual base::Result<std::unique_ptr<RemoteFile>> CreateFile(const base::Context& ctx,
                                                                             std::string_view path,
                                                                             std::optional<uint32_t> mode) = 0;
  // Opens the file at path for writing on one handle, never creating or
  // cutting it: for a file written at once from memory, which the holder
  // made or opened (its path through the holder).
  [[nodiscard]] virtual base::Result<std::unique_ptr<RemoteFile>> OpenWriter(const base::Context& ctx,
                                                                             std::string_view path) {
    return OpenFile(ctx, path, kOpenWrite, std::nullopt);
  }
  // OpenWriter on the session's other lanes too, all at once (one round
  // trip), for a path through the holder to a file it holds open
  // ("/proc/PID/fd/3"): that path reaches the very file on every lane, so
  // no lane needs a look of its own. Writes side by side (an upload's
  // chunks) then spread over the lanes; a lane whose open fails is left out.
  [[nodiscard]] virtual base::Result<std::unique_ptr<RemoteFile>> OpenHeldWriter(const base::Context& ctx,
                                                                                 std::string_view path) {
    return OpenWriter(ctx, path);
  }
  // Opens path for reading and reports its size.
  [[nodiscard]] virtual base::Result<OpenedReader> OpenReader(const base::Context& ctx, std::string_view path) = 0;
  // Removes a file, a link (never what it points to) or a whole folder tree,
  // walking it without following links (RemoveTree, remove.h). Stops at the
  // first failure; what was removed until then stays removed.
  [[nodiscard]] virtual base::Status Remove(const base::Context& ctx, std::string_view path) = 0;
  // Removes a file or a link (never what it points to) in one request; a
  // folder is refused. For temporary files, which are never folders.
  [[nodiscard]] virtual base::Status RemoveFile(const base::Context& ctx, std::string_view path) = 0;
  // One plain rename; whether an existing newPath is replaced is the server's
  // answer (OpenSSH refuses).
  [[nodiscard]] virtual base::Status Rename(const base::Context& ctx, std::string_view oldPath,
                                            std::string_view newPath) = 0;
  // Puts the file from in place of the file to without ever losing the old
  // one: one atomic step with posix-rename@openssh.com; otherwise the old
  // file is moved aside, the new one moved in and the old one removed (and
  // put back when the move in fails: SwapIn, swap.h). A folder at to is
  // never replaced: the refusal is returned.
  [[nodiscard]] virtual base::Result<Placed> Replace(const base::Context& ctx, std::string_view from,
                                                     std::string_view to) = 0;
  // Renames from to to, replacing whatever is at to (a file, a link, a
  // folder with all it holds): in one atomic step with
  // posix-rename@openssh.com where the server offers it and the kinds allow
  // it (rename(2) puts a folder only over an empty folder), otherwise the old
  // one is moved aside, from moved in and the old one then removed with
  // removeAside (empty: Remove, the walk over SFTP); when the move in fails
  // the old one is put back (SwapIn). A missing from fails before anything
  // at to is touched.
  using RemoveFunc = std::function<base::Status(const base::Context& ctx, std::string_view path)>;
  [[nodiscard]] virtual base::Result<Placed> Overwrite(const base::Context& ctx, std::string_view from,
                                                       std::string_view to, const RemoveFunc& removeAside) = 0;
  // Attributes, following links.
  [[nodiscard]] virtual base::Result<FileInfo> Stat(const base::Context& ctx, std::string_view path) = 0;
  // Attributes of the path itself.
  [[nodiscard]] virtual base::Result<FileInfo> Lstat(const base::Context& ctx, std::string_view path) = 0;
  // The absolute path the server makes of path ("." is the login's home),
  // links resolved.
  [[nodiscard]] virtual base::Result<std::string> RealPath(const base::Context& ctx, std::string_view path) {
    (void)ctx, (void)path;
    return base::Fail(ErrOpUnsupported);
  }
  // The bytes that the login may still write on the file system of path
  // (statvfs@openssh.com); ErrOpUnsupported where the server cannot tell.
  [[nodiscard]] virtual base::Result<uint64_t> SpaceLeft(const base::Context& ctx, std::string_view path) {
    (void)ctx, (void)path;
    return base::Fail(ErrOpUnsupported);
  }
  // Runs command on the session's own connection, its input and output a
  // byte pipe (standard error dropped), within ctx and timeout for the
  // start; ErrOpUnsupported where the session has no connection of its own.
  [[nodiscard]] virtual base::Result<std::unique_ptr<sshx::Channel>> Exec(const base::Context& ctx,
                                                                          std::string_view command,
                                                                          base::Clock::duration timeout) {
    (void)ctx, (void)command, (void)timeout;
    return base::Fail(ErrOpUnsupported);
  }
};

// Starts the "sftp" subsystem on conn within ctx and timeout and answers the
// session, which owns conn from then on. On failure conn is closed.
[[nodiscard]] base::Result<std::unique_ptr<SFTP>> NewSFTP(const base::Context& ctx,
                                                          std::unique_ptr<sshx::Client> conn,
                                                          base::Clock::duration timeout, ClientOptions options = {});

struct DialOptions {
  // The pooled connections' keepalive: a session on a link that died without
  // a reset (a dropped NAT entry, a host switched off) fails its requests
  // within interval + timeout instead of waiting for TCP to give up.
  base::Clock::duration keepaliveInterval = std::chrono::seconds(15);
  base::Clock::duration keepaliveTimeout = std::chrono::seconds(5);
};

// Dials cred (sshx::Dial with ctx and timeout), turns on the keepalive and
// starts a session on the new connection.
[[nodiscard]] base::Result<std::unique_ptr<SFTP>> DefaultDial(const base::Context& ctx, const sshx::Credential& cred,
                                                              base::Clock::duration timeout,
                                                              sshx::HostKeyStore& hostKeys, DialOptions options = {});

}  // namespace varnok::sftp
