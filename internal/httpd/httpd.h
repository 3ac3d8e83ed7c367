// The HTTP layer every handler is written against.
//
// A handler is a plain function of a ResponseWriter and a Request, run on a
// thread of its own: it may block (SSH, SFTP, SQLite, long-lived WebSockets
// and event streams) without stalling any other connection. Nothing here
// exposes Boost; the sockets, parsers and strands live in the .cpp files.
//
// Threads: a Request and its ResponseWriter belong to the handler's thread.
// A WebSocket may be written from any thread; it is read by one thread.
#pragma once

#include <chrono>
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

namespace varnok::httpd {

// The body was larger than the limit the handler chose.
inline const base::Error ErrBodyTooLarge = base::Error::Sentinel("http: request body too large");
// The client went away or the connection failed while reading or writing.
inline const base::Error ErrConnectionClosed = base::Error::Sentinel("http: connection closed");
// A write did not get its bytes on the way before the write deadline.
inline const base::Error ErrWriteTimeout = base::Error::Sentinel("http: write deadline exceeded");

// Header fields with case-insensitive names; values keep their order.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  [[nodiscard]] std::string Get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Every field in insertion order.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& All() const { return fields; }

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  // Seconds; 0 leaves Max-Age out, a negative value writes "Max-Age=0" (delete now).
  int maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::kDefault;
};

// One part of a multipart/form-data body, read part by part.
class MultipartPart {
 public:
  virtual ~MultipartPart() = default;
  [[nodiscard]] virtual const std::string& FormName() const = 0;
  // The part's filename parameter, "" for a plain field.
  [[nodiscard]] virtual const std::string& FileName() const = 0;
  [[nodiscard]] virtual const Headers& Header() const = 0;
  // Reads up to n bytes of the part's content; 0 at the part's end.
  [[nodiscard]] virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // The rest of the part; ErrBodyTooLarge past `limit` bytes.
  [[nodiscard]] base::Result<std::string> ReadAll(size_t limit);
};

class MultipartReader {
 public:
  virtual ~MultipartReader() = default;
  // The next part, or nullptr after the last one. The previous part is
  // skipped to its end first and is invalid afterwards.
  [[nodiscard]] virtual base::Result<std::unique_ptr<MultipartPart>> NextPart() = 0;
};

class Request {
 public:
  virtual ~Request() = default;

  [[nodiscard]] virtual const std::string& Method() const = 0;
  // The path, percent-decoded ("/api/servers/1/monitor").
  [[nodiscard]] virtual const std::string& Path() const = 0;
  // The path as sent, still percent-encoded.
  [[nodiscard]] virtual const std::string& RawPath() const = 0;
  // The raw query string without "?".
  [[nodiscard]] virtual const std::string& RawQuery() const = 0;
  // The first value of a query parameter, decoded ("+" is a blank), or "".
  [[nodiscard]] virtual std::string Query(std::string_view key) const = 0;
  [[nodiscard]] virtual bool HasQuery(std::string_view key) const = 0;
  [[nodiscard]] virtual const Headers& Header() const = 0;
  // The Host header (or the target's authority).
  [[nodiscard]] virtual const std::string& Host() const = 0;
  // "ip:port" of the peer.
  [[nodiscard]] virtual const std::string& RemoteAddr() const = 0;
  // The value of the first cookie with that name.
  [[nodiscard]] virtual std::optional<std::string> Cookie(std::string_view name) const = 0;

  // Cancelled when the client goes away (its side of the connection ends or
  // is reset while the handler runs), when the server stops, and once the
  // handler has returned.
  [[nodiscard]] virtual const base::Context& Context() const = 0;

  // The declared Content-Length, or -1 when the body is chunked or absent.
  [[nodiscard]] virtual int64_t ContentLength() const = 0;
  // The whole body, at most `limit` bytes; ErrBodyTooLarge when it is longer
  // (a declared length over the limit fails before anything is read).
  [[nodiscard]] virtual base::Result<std::string> ReadBody(size_t limit) = 0;
  // Streams the body: up to n bytes, 0 at its end; ErrBodyTooLarge once more
  // than `limit` bytes (set with SetBodyLimit, default 1 MiB) were read.
  [[nodiscard]] virtual base::Result<size_t> ReadSome(char* buf, size_t n) = 0;
  virtual void SetBodyLimit(size_t limit) = 0;
  // A reader over a multipart/form-data body (the boundary from the
  // Content-Type header); fails when the body is not multipart.
  [[nodiscard]] virtual base::Result<std::unique_ptr<MultipartReader>> Multipart() = 0;
};

// The answer to one request, as a standard server library writes it: a
// handler that writes nothing answers 200 with an empty body; a body of up
// to 16 KiB written without Flush goes out with a Content-Length, a longer
// or flushed one chunked (unless the handler set Content-Length itself); a
// missing Content-Type is sniffed from the first bytes; a Date is added. A
// HEAD request's body is counted and dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers to send; changes after the header was written are ignored.
  [[nodiscard]] virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending the header with 200 first when none was sent.
  // Blocks until the bytes are on their way or the write deadline passes.
  [[nodiscard]] virtual base::Status Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client now (event streams).
  [[nodiscard]] virtual base::Status Flush() = 0;
  // Deadline for each following Write/Flush that has to send bytes; zero
  // means none. A write that cannot get its bytes out in time fails with
  // ErrWriteTimeout and the connection is closed.
  virtual void SetWriteTimeout(std::chrono::milliseconds timeout) = 0;
  [[nodiscard]] virtual bool HeaderWritten() const = 0;
  // Ends the answer as a failure the client can see, for a body that broke
  // off after it started (a file whose source failed mid-way): nothing more
  // is sent, a chunked body gets no last chunk, and the connection is
  // closed, so the client reports a cut transfer instead of a short one.
  // Before anything was sent, the client gets no answer at all. Later
  // writes fail.
  virtual void Abort() = 0;
  // Adds a Set-Cookie header.
  void SetCookie(const httpd::Cookie& c);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The router: exact paths and "/"-terminated prefixes, the longest pattern
// wins. A request whose path is not clean (double slashes, "." or ".."
// elements) is redirected with 301 to the cleaned path; a request for a prefix
// pattern named without its final "/" is redirected with 301 to it, unless
// that exact path is registered too. A path that matches nothing gets the
// fallback handler (404 "404 page not found" text by default).
class Mux {
 public:
  void Handle(std::string pattern, Handler h);
  void SetNotFound(Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  // The pattern whose handler serves `path` as given (no cleaning, no
  // redirects), or "" when none matches; for tests.
  [[nodiscard]] std::string MatchPattern(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> exact;
  std::map<std::string, Handler, std::less<>> prefixes;  // patterns ending in "/"
  Handler notFound;
};

// The cleaned form of a URL path: one leading "/", no empty, "." or ".."
// elements; a trailing "/" is kept ("//a/./b/../c/" -> "/a/c/").
std::string CleanPath(std::string_view path);

// ---- WebSocket ----

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// One upgraded connection (no compression, no subprotocol; pings are
// answered while a Read() waits). Read() blocks the calling thread (one
// reader at a time); Write*() and Send() may be called from any thread: each
// message is queued onto the connection and sent in order, one write in
// flight, in frames of 4096 bytes. The queue holds at most SetMaxQueuedBytes
// bytes (8 MiB by default); a message that would pass it fails with
// ErrSlowReader and closes the connection. Messages are read up to
// SetReadLimit bytes (16 MiB by default). Destroying the object closes the
// connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next data message; ErrConnectionClosed when the peer closed or the
  // connection failed, ErrBodyTooLarge past the read limit (which also closes).
  [[nodiscard]] virtual base::Result<WebSocketMessage> Read() = 0;
  // Decides on the connection's I/O thread whether it is done with a message
  // (true), or leaves it to the reader (false). Must not block.
  using TakeFunc = std::function<bool(const WebSocketMessage&)>;
  // Read(), except that each message arriving while it waits is first
  // offered to take, as it arrives, on the connection's I/O thread: a message
  // take is done with needs no trip to the reading thread, and reading goes
  // on; the first one it leaves is returned. take runs only while this call
  // waits (never after it has returned).
  [[nodiscard]] virtual base::Result<WebSocketMessage> Read(const TakeFunc& take);
  // Queues a message and waits until it is written or the write timeout
  // passes (which closes the connection).
  [[nodiscard]] virtual base::Status Write(bool binary, std::string_view data) = 0;
  // Queues a message without waiting for it. done runs once, on the
  // connection's I/O thread (never inside Send or Close), when the message
  // is written or has failed; it must not block. An error is returned at
  // once, and done never runs, when the connection is closed or its queue
  // full (which closes it). Sends carry no write timeout.
  using SentFunc = std::function<void(base::Status)>;
  [[nodiscard]] virtual base::Status Send(bool binary, std::string data, SentFunc done);
  [[nodiscard]] base::Status WriteText(std::string_view data) { return Write(false, data); }
  [[nodiscard]] base::Status WriteBinary(std::string_view data) { return Write(true, data); }
  virtual void SetReadLimit(size_t bytes) = 0;
  virtual void SetWriteTimeout(std::chrono::milliseconds timeout) = 0;
  virtual void SetMaxQueuedBytes(size_t bytes) = 0;
  // Sends a close frame (best effort) and ends the connection; Read() returns
  // ErrConnectionClosed afterwards. Safe from any thread, more than once.
  virtual void Close() = 0;
  [[nodiscard]] virtual bool Closed() const = 0;
};

inline const base::Error ErrSlowReader = base::Error::Sentinel("websocket: send queue full");

// The origin rule: true when the request has no Origin header (not a
// browser, or an older one on a same-origin request) or one whose host and
// port equal the request's Host (ASCII case ignored; a Host without a port
// means the default port of the Origin's scheme). So it says only that no
// foreign origin is named, not that the request came from the console's
// own page. A proxy in front must pass the browser's Host on unchanged.
[[nodiscard]] bool OriginAllowed(const Request& r);
inline const base::Error ErrBadOrigin = base::Error::Sentinel("websocket: request origin not allowed");

// Upgrades the request: accepted only when the Origin header is absent or
// its host[:port] equals the request's Host (ASCII case ignored). On refusal
// it answers the request itself with the status and its text (403 and
// ErrBadOrigin for a foreign origin, 400 or 405 for a request that is not a
// WebSocket handshake) and returns the error. The headers the handler set on
// w go out with the 101 answer. `w` must be the server's own writer (or the
// one a wrapper passed on unchanged). The handler keeps its thread for the
// connection's whole life; its request's Context is cancelled when the
// connection ends, and the connection is closed when the handler returns.
[[nodiscard]] base::Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r);

// ---- Static files built into the executable ----

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::span<const unsigned char> data;
};

// Serves files by path: types by extension, else sniffed; Range and
// conditional requests (an ETag from each file's content, and Last-Modified
// from `modTime` when it is set); a file with a "<name>.gz" beside it (made
// at build time) is sent gzip-compressed to a client that accepts it, with
// Vary: Accept-Encoding and an ETag of its own; "/x/index.html" redirects to "/x/", a
// directory named without its "/" redirects to it, and a directory with an
// index.html serves that; never a listing. A path that names no file is
// handed to `missing` when given, else 404. The files must outlive the
// handler (embedded data does).
Handler FileServer(std::span<const EmbeddedFile> files, Handler missing = nullptr,
                   std::chrono::system_clock::time_point modTime = {});

// True when the request's Accept-Encoding takes gzip ("gzip", "x-gzip" or
// "*" with a quality above zero), as the file server decides it.
[[nodiscard]] bool AcceptsGzip(const Request& r);

// Serves the regular file at `path` on disk the same way (type by extension,
// else sniffed; Range and conditional requests against its modification
// time; no ETag), never through a symbolic link. A missing file, a link, or
// one that is not a regular file answers 404, an unreadable one 403, another failure 500, each as plain text; a
// request path with ".." elements answers 400. The file is streamed.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// ---- The server ----

struct ServerOptions {
  std::string addr = ":8080";  // "host:port", ":port", "[v6]:port"
  Handler handler;
  // From the first byte of a request (or from the accept) to its last header line.
  std::chrono::milliseconds readHeaderTimeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120000};
  size_t maxHeaderBytes = 1 << 20;
  // Threads kept for the sockets when no handler runs; handlers run on
  // further threads that the server starts as they are needed.
  int ioThreads = 2;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; port 0 picks a free port.
  [[nodiscard]] base::Status Listen();
  // The bound port (after Listen).
  [[nodiscard]] int Port() const;
  // Serves until Stop(); returns the failure that ended serving, if any.
  [[nodiscard]] base::Status Serve();
  // Listen then Serve.
  [[nodiscard]] base::Status ListenAndServe();
  // Stops accepting, cancels every request's context and closes connections.
  void Stop();
  // Stop, then waits until every running handler has returned, while the
  // loop still completes their writes; what the handlers use may go then.
  void Drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace varnok::httpd
