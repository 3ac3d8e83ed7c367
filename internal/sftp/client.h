// An SFTP version 3 client over one SSH subsystem channel.
//
// Every request carries its own id; one reader thread reads the replies and
// hands each to the request that waits for it, and one writer thread sends
// the queued requests, so any number of threads may have requests in flight
// on the same session at once. Each call waits for its reply within its own
// Context: when that ends first, only that request is abandoned (its late
// reply is dropped) and the session stays usable. Close may run at any time
// from any thread: every request still waiting then fails with ErrClosed.
//
// The OpenSSH extensions are used when the server offers them:
// "posix-rename@openssh.com" (PosixRename), "statvfs@openssh.com" (StatVFS),
// "lsetstat@openssh.com" (LSetStat) and "limits@openssh.com" (the read and
// write sizes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnok::sshx {
class Channel;
}

namespace varnok::sftp {

// ---- Errors ----

// The session ended (Close, end of the channel, a broken reply stream).
// IsConnectionError holds for it.
inline const base::Error ErrClosed = base::Error::Sentinel("sftp: session closed");
// A status reply other than OK. The error's text is "sftp: " + the server's
// message + " (" + the code's name + ")"; it Is() the code's sentinel.
inline const base::Error ErrEOF = base::Error::Sentinel("sftp: end of file");
inline const base::Error ErrNoSuchFile = base::Error::Sentinel("sftp: no such file");
inline const base::Error ErrPermissionDenied = base::Error::Sentinel("sftp: permission denied");
inline const base::Error ErrFailure = base::Error::Sentinel("sftp: failure");
inline const base::Error ErrBadMessage = base::Error::Sentinel("sftp: bad message");
inline const base::Error ErrNoConnection = base::Error::Sentinel("sftp: no connection");
inline const base::Error ErrConnectionLost = base::Error::Sentinel("sftp: connection lost");
inline const base::Error ErrOpUnsupported = base::Error::Sentinel("sftp: operation unsupported");
// A name that is taken, as later drafts of the protocol say it (OpenSSH says
// a bare ErrFailure, which the session turns into this one where a look at
// the name tells). It Is() ErrFailure too, as every status beyond version 3
// Is() the version 3 status closest to it.
inline const base::Error ErrFileAlreadyExists = base::Error("sftp: file already exists", ErrFailure);
// A file handle used after its Close.
inline const base::Error ErrFileClosed = base::Error::Sentinel("sftp: file already closed");

// ---- Attributes ----

inline constexpr uint32_t kAttrSize = 0x1;
inline constexpr uint32_t kAttrUIDGID = 0x2;
inline constexpr uint32_t kAttrPermissions = 0x4;
inline constexpr uint32_t kAttrACModTime = 0x8;

// Open flags of the OPEN request.
inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWrite = 0x2;
inline constexpr uint32_t kOpenAppend = 0x4;
inline constexpr uint32_t kOpenCreate = 0x8;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// File attributes as SFTP v3 carries them; a field counts only when its flag
// is set. Permissions hold the whole st_mode (type bits included).
struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0, mtime = 0;

  [[nodiscard]] bool IsDir() const { return (flags & kAttrPermissions) && (permissions & 0170000) == 0040000; }
  [[nodiscard]] bool IsLink() const { return (flags & kAttrPermissions) && (permissions & 0170000) == 0120000; }
};

// One entry of a directory read.
struct NameEntry {
  std::string name;
  std::string longname;
  Attrs attrs;
};

// The answer of statvfs@openssh.com.
struct StatVFS {
  uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0, favail = 0, fsid = 0,
           flag = 0, namemax = 0;
};

struct ClientOptions {
  // Requests of one pipelined read or write in flight at once.
  size_t maxInFlight = 64;
  // The bytes of one READ request; lowered to what the server's limits allow
  // when it tells them.
  size_t requestSize = 64 * 1024;
  // The bytes of one WRITE request, lowered the same way. Large, as OpenSSH's
  // own client sends them: every request costs a round of wake-ups on both
  // sides, and an upload's bytes are already in memory.
  size_t writeRequestSize = 256 * 1024;
  // Off: Replace takes the path for servers without posix-rename (tests).
  bool posixRename = true;
  // Off: a mode is set as on servers without lsetstat@openssh.com (tests).
  bool lsetstat = true;
};

// The next bytes of a stream: 1 to buf.size() of them into buf, 0 at its end.
using ByteSource = std::function<base::Result<size_t>(std::span<char> buf)>;

// What a status reply said.
struct StatusReply {
  uint32_t code = 0;
  // The server's own words; "" when it sent none beyond the usual text of a
  // status ("No such file", "Failure", ...), which says no more than the code.
  std::string message;
};

// The status reply that err is (an error of a request of Client), or
// nullopt for any other error (the session's end, a broken reply, a
// caller's Context). Errors that wrap a reply are not one.
[[nodiscard]] std::optional<StatusReply> StatusOf(const base::Error& err);

// The error of a status reply with code and message, as Client returns it:
// "sftp: " + message + " (" + the code's name + ")", and it Is() the code's
// sentinel.
[[nodiscard]] base::Error StatusError(uint32_t code, std::string_view message);

// True when err says the session itself is unusable: ErrClosed, a lost
// connection, end of stream. Status replies (no such file, permission
// denied, EOF of a read) and a caller's ended Context are not.
[[nodiscard]] bool IsConnectionError(const base::Error& err);

// True when err leaves open whether the server did what was asked: the
// answer never came (the session broke, the deadline passed, the caller
// gave up). Any other error is the server's answer (a refusal), and a
// success is one too.
[[nodiscard]] bool Unanswered(const base::Error& err);

class Client {
 public:
  // Speaks INIT/VERSION on channel (a started "sftp" subsystem) within ctx,
  // asks for the server's limits when offered, and starts the reader and
  // writer threads. The client owns the channel from then on; on failure the
  // channel is closed.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Start(const base::Context& ctx,
                                                                   std::unique_ptr<sshx::Channel> channel,
                                                                   ClientOptions options = {});
  ~Client();  // Close, then joins the threads
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the session: the channel is closed and every waiting request fails
  // with ErrClosed. Harmless twice; any thread.
  void Close();
  [[nodiscard]] bool Closed() const;

  // The extensions the server announced, name to data.
  [[nodiscard]] const std::map<std::string, std::string>& Extensions() const;
  [[nodiscard]] bool HasExtension(std::string_view name) const;
  // The size of one READ request, and of one WRITE request, for this server.
  [[nodiscard]] size_t RequestSize() const;
  [[nodiscard]] size_t WriteRequestSize() const;
  [[nodiscard]] size_t MaxInFlight() const;

  // ---- One request each ----
  [[nodiscard]] base::Result<std::string> Open(const base::Context& ctx, std::string_view path, uint32_t flags,
                                               const Attrs& attrs = {});
  [[nodiscard]] base::Status CloseHandle(const base::Context& ctx, std::string_view handle);
  // Up to len bytes at offset; ErrEOF at or past the end of the file.
  [[nodiscard]] base::Result<std::string> Read(const base::Context& ctx, std::string_view handle, uint64_t offset,
                                               uint32_t len);
  [[nodiscard]] base::Status Write(const base::Context& ctx, std::string_view handle, uint64_t offset,
                                   std::string_view data);
  [[nodiscard]] base::Result<Attrs> Stat(const base::Context& ctx, std::string_view path);
  [[nodiscard]] base::Result<Attrs> Lstat(const base::Context& ctx, std::string_view path);
  [[nodiscard]] base::Result<Attrs> Fstat(const base::Context& ctx, std::string_view handle);
  // Follows a link at path: the attributes of what it points to change.
  [[nodiscard]] base::Status SetStat(const base::Context& ctx, std::string_view path, const Attrs& attrs);
  // The attributes of the open file, whatever its path has become since.
  [[nodiscard]] base::Status FSetStat(const base::Context& ctx, std::string_view handle, const Attrs& attrs);
  // lsetstat@openssh.com: the attributes of path itself, never of what a
  // link there points to (the mode of a link cannot change: refused).
  // ErrOpUnsupported when the server does not offer it.
  [[nodiscard]] base::Status LSetStat(const base::Context& ctx, std::string_view path, const Attrs& attrs);
  [[nodiscard]] base::Result<std::string> OpenDir(const base::Context& ctx, std::string_view path);
  // The next entries of a directory; ErrEOF after the last.
  [[nodiscard]] base::Result<std::vector<NameEntry>> ReadDir(const base::Context& ctx, std::string_view handle);
  [[nodiscard]] base::Status Remove(const base::Context& ctx, std::string_view path);
  [[nodiscard]] base::Status Mkdir(const base::Context& ctx, std::string_view path, const Attrs& attrs = {});
  [[nodiscard]] base::Status Rmdir(const base::Context& ctx, std::string_view path);
  // The plain v3 rename; OpenSSH refuses it when newPath exists.
  [[nodiscard]] base::Status Rename(const base::Context& ctx, std::string_view oldPath, std::string_view newPath);
  // posix-rename@openssh.com: replaces newPath in one step. ErrOpUnsupported
  // when the server does not offer it.
  [[nodiscard]] base::Status PosixRename(const base::Context& ctx, std::string_view oldPath,
                                         std::string_view newPath);
  [[nodiscard]] base::Result<StatVFS> StatVFSOf(const base::Context& ctx, std::string_view path);
  [[nodiscard]] base::Result<std::string> RealPath(const base::Context& ctx, std::string_view path);

  // ---- Pipelined ----
  // Writes all of data at offset as WriteRequestSize() pieces with up to
  // MaxInFlight() of them in flight (a FileWriter of one Write). On failure
  // some pieces may have landed.
  [[nodiscard]] base::Status WriteAt(const base::Context& ctx, std::string_view handle, uint64_t offset,
                                     std::string_view data);

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
  friend class FileReader;
  friend class FileWriter;
};

// Writes one open file from an offset on, from bytes handed over piece by
// piece: each piece goes into WRITE requests at once, and requests stay
// unanswered across calls (up to MaxInFlight() of them, and within the
// bytes the client lets all its writers have unanswered, which follow the
// link's round trip), so a source that is still arriving (a chunk coming in
// over HTTP) goes out while its next bytes are read, with no pause between
// pieces. One thread at a time; several writers may share a client.
class FileWriter {
 public:
  FileWriter(Client& client, std::string handle, uint64_t offset);
  ~FileWriter();  // abandons the requests still in flight (they may land)
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues data after the bytes before it, waiting only while MaxInFlight()
  // requests are unanswered; fails with the first failure of any request
  // so far, and from then on.
  [[nodiscard]] base::Status Write(const base::Context& ctx, std::string_view data);
  // Sends one WRITE request filled from source (up to WriteRequestSize()
  // bytes, read straight into the request) after the bytes before it, with
  // the same wait as Write: answers how many bytes it took, 0 at the
  // source's end. A failure of source is returned as it is and leaves the
  // writer usable. A whole source is written by calling it until it
  // answers 0, then Finish.
  [[nodiscard]] base::Result<size_t> SendRequestFrom(const base::Context& ctx, const ByteSource& source);
  // Waits until every request is answered: Ok once all bytes are written.
  [[nodiscard]] base::Status Finish(const base::Context& ctx);
  // Finish with the handle's CLOSE sent right behind the writes, which the
  // server takes after them: the writes' answers and the close's come in
  // one round trip. Answers the writes' outcome as Finish does, and the
  // close's in closed; the handle is closed either way, unless the session
  // broke or ctx ended first.
  [[nodiscard]] base::Status FinishAndClose(const base::Context& ctx, base::Status& closed);

 private:
  struct State;
  std::unique_ptr<State> state;
};

// Reads one open file from an offset to its end (the server's EOF, not a
// size known beforehand), keeping up to MaxInFlight() READ requests ahead of
// the caller. Memory stays within MaxInFlight() * RequestSize(). One thread
// at a time.
class FileReader {
 public:
  FileReader(Client& client, std::string handle, uint64_t offset = 0);
  // The same file open on several sessions of one connection (one handle on
  // each, first the main one): the requests take turns across them, so the
  // data in flight is not held to one channel's receive window. Requests and
  // memory stay within the first client's limits. Every client must outlive
  // the reader.
  FileReader(std::vector<std::pair<Client*, std::string>> lanes, uint64_t offset = 0);
  ~FileReader();  // abandons the requests still in flight
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // 1 to buf.size() bytes in file order, 0 at the end of the file.
  [[nodiscard]] base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf);

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace varnok::sftp
