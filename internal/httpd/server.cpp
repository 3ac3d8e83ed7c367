// The HTTP/1.1 server.
//
// Asio runs the sockets on the threads of a runner pool; every connection has
// a strand that alone touches its socket, read buffer, parser and timer. A
// request's handler runs on the pool thread that read the request, outside
// the strand (the pool keeps another thread free for the sockets meanwhile),
// and reaches the socket only by posting to the strand and waiting:
// Write/Flush wait for the bytes to be on their way (with the per-write
// deadline), ReadSome waits for body bytes. A write the socket takes at once
// is sent straight from the handler's thread, under a lock that the strand
// also takes to close the socket; a body that arrived whole before the
// handler started is handed to it with the request.
//
// While a handler runs, the strand keeps one read in flight (read-ahead, up
// to a bound): body bytes and pipelined requests collect in the buffer, and
// an end of stream or a reset from the client cancels the request's context.
// Bytes are read into a scratch buffer and appended to the parse buffer on
// the strand, so parsing never races a read in flight.
#include "internal/httpd/httpd.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/multipart.h"
#include "internal/httpd/pool.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using beast::error_code;

namespace detail {
namespace {

constexpr size_t kReadChunk = 256 * 1024;            // the most one socket read takes (a bulk body: few trips)
constexpr size_t kFirstReadChunk = 16 * 1024;        // until a read fills it (a bulk upload)
constexpr size_t kReadAhead = 256 * 1024;            // most unparsed bytes held while a handler runs
constexpr size_t kBufferBeforeChunking = 16 * 1024;  // a body this small gets a Content-Length
constexpr size_t kMaxDrain = 256 * 1024;             // unread body discarded to keep a connection
constexpr size_t kDefaultBodyLimit = 1 << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kMaxHandlers = 4096;
constexpr auto kIdleThread = std::chrono::seconds(60);
constexpr int kKeepAliveSeconds = 15;

const base::Error ErrBodyNotAllowed("http: request method or response status code does not allow body");
const base::Error ErrContentLength("http: wrote more than the declared Content-Length");
const base::Error ErrHijacked("http: connection has been hijacked");
const base::Error ErrMalformedBody("http: malformed request body");
const base::Error ErrHandlerFailed("http: handler failed");
const base::Error ErrAborted("http: response aborted");

template <class T>
using handoff = Handoff<T>;

struct ioResult {
  error_code ec;
  size_t n = 0;
};

class connection;

// What the server shares with its connections. Connections hold it, so it
// lives until the last of them is gone.
struct serverState {
  Handler handler;
  std::chrono::milliseconds readHeaderTimeout{0};
  std::chrono::milliseconds idleTimeout{0};
  size_t maxHeaderBytes = 0;
  base::Context ctx = base::Context::Background();  // cancelled by Stop
  base::CancelFunc cancel;
  net::io_context* ioc = nullptr;  // owned by Server::Impl, as is the pool
  RunnerPool* runners = nullptr;   // waited for idle before connections can go

  std::mutex mu;
  std::map<uint64_t, std::weak_ptr<connection>> conns;  // guarded by mu
  uint64_t nextId = 0;                                  // guarded by mu
  bool stopped = false;                                 // guarded by mu
};

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string sanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Decodes one query component; "+" is a blank.
std::optional<std::string> decodeQueryPart(std::string_view s) {
  auto pv = urls::make_pct_string_view(s);
  if (!pv) return std::nullopt;
  return pv->decode(urls::encoding_opts(true));
}

// "a=1&b=x+y&flag" -> {a,1} {b,"x y"} {flag,""}; pairs that do not decode,
// or that hold ";", are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto key = decodeQueryPart(piece.substr(0, eq));
    auto val = decodeQueryPart(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!key || !val) continue;
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

class requestImpl;
class responseImpl;
struct exchange;

// One TCP connection: the strand-side state machine.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(tcp::socket s, std::shared_ptr<serverState> st, std::string remote)
      : remoteAddr(std::move(remote)),
        state(std::move(st)),
        socket(std::move(s)),
        timer(socket.get_executor()),
        buffer(state->maxHeaderBytes + 2 * kReadChunk),
        readBuf(new char[kFirstReadChunk]) {}

  ~connection() {
    std::scoped_lock lock(state->mu);
    state->conns.erase(id);
  }

  void Start(uint64_t connId) {
    id = connId;
    net::post(socket.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // Closes the connection; `reset` drops unsent bytes (a client that stopped
  // reading gets no more of them).
  void CloseNow(bool reset = false) {
    net::post(socket.get_executor(), [self = shared_from_this(), reset] { self->abort(reset); });
  }

  // ---- Called on the handler's thread; each returns when its work is done. ----

  // Writes every buffer; on timeout the connection is closed and timedOut
  // set. What the kernel takes at once is sent right here, without a trip
  // through the strand (the common case: a whole small answer); the rest
  // goes as an asynchronous write on the strand, waited for.
  ioResult Write(std::vector<net::const_buffer> bufs, std::chrono::milliseconds timeout, bool& timedOut) {
    size_t total = net::buffer_size(bufs);
    size_t sent = 0;
    {
      std::scoped_lock lock(sendMu);
      if (!socketOpen) return {net::error::not_connected, 0};
      error_code ec = sendNow(bufs, sent);
      if (ec) {
        CloseNow();
        return {ec, sent};
      }
    }
    if (sent == total) return {{}, total};
    std::vector<net::const_buffer> rest;
    size_t skip = sent;
    for (const auto& b : bufs) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest.push_back(b + skip);
      skip = 0;
    }
    auto h = std::make_shared<handoff<ioResult>>();
    net::post(socket.get_executor(), [self = shared_from_this(), rest = std::move(rest), h] {
      if (self->phase == kClosed || self->phase == kHijacked) return h->set({net::error::not_connected, 0});
      net::async_write(self->socket, rest, [self, h](error_code ec, size_t n) {
        if (ec) self->abort();
        h->set({ec, n});
      });
    });
    if (timeout.count() > 0 && !h->waitFor(timeout)) {
      timedOut = true;
      CloseNow(true);
    }
    ioResult r = h->wait();
    r.n += sent;
    return r;
  }

  // Up to n body bytes into buf; n == 0 result means the body has ended.
  ioResult ReadBody(char* buf, size_t n) {
    auto h = std::make_shared<handoff<ioResult>>();
    net::post(socket.get_executor(), [self = shared_from_this(), buf, n, h] {
      self->bodyRead(buf, n, [h](ioResult r) { h->set(r); });
    });
    return h->wait();
  }

  base::Result<Hijacked> Hijack() {
    auto h = std::make_shared<handoff<base::Result<Hijacked>>>();
    net::post(socket.get_executor(), [self = shared_from_this(), h] {
      self->hijack([h](base::Result<Hijacked> r) { h->set(std::move(r)); });
    });
    return h->wait();
  }

  // Too many handlers run: the request is answered with code and text, and
  // the connection closed.
  void Refuse(int code, std::string_view text) {
    net::defer(socket.get_executor(), [self = shared_from_this(), code, text = std::string(text)] {
      if (self->phase != kHandler) return;
      self->cancelRequest();
      self->reject(code, text);
    });
  }

  // The handler has returned and its answer is complete. Called on the pool
  // thread that ran it, which goes on with the connection next.
  void RequestDone(bool keepAlive) {
    net::defer(socket.get_executor(), [self = shared_from_this(), keepAlive] { self->afterRequest(keepAlive); });
  }

  const std::string remoteAddr;

 private:
  enum Phase { kHeader, kBody, kHandler, kDrain, kLinger, kClosed, kHijacked };

  void readRequest();
  void parseHeader();
  void dispatch();
  bool bodyArrived(const requestImpl& rq);
  void awaitBody(std::shared_ptr<exchange> ex);
  void submit(std::shared_ptr<exchange> ex);
  void reject(int code, std::string_view text);
  void bodyRead(char* out, size_t n, std::function<void(ioResult)> done);
  void afterRequest(bool keepAlive);
  void drain(size_t drained);
  void lingerClose();
  error_code sendNow(const std::vector<net::const_buffer>& bufs, size_t& sent);
  void abort(bool reset = false);
  void hijack(std::function<void(base::Result<Hijacked>)> done);
  void finishHijack();
  void startRead();
  void onRead(error_code ec, size_t n);
  void prefetchBody(requestImpl& rq);
  size_t putBody(char* out, size_t n, error_code& ec, size_t& used);
  void armTimer(std::chrono::milliseconds d);
  void disarmTimer();
  void stopTimer();
  void waitTimer(std::chrono::steady_clock::time_point at);
  void onTimer();

  std::shared_ptr<serverState> state;
  uint64_t id = 0;

  // The handler's thread sends on the socket directly while it is open; the
  // strand closes it only under this lock, so a send never reaches a
  // descriptor that was closed (and perhaps reused) meanwhile. Held across
  // that one non-blocking send.
  std::mutex sendMu;
  bool socketOpen = true;  // guarded by sendMu

  // Everything below is touched on the strand only.
  tcp::socket socket;
  // The phase's deadline, checked when the timer fires. Moving it later
  // leaves the timer as it is (it re-arms itself when it fires early), so a
  // kept-alive connection sets no timer per request.
  net::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::chrono::steady_clock::time_point> timerAt;  // the wait in flight
  uint64_t timerGen = 0;
  beast::flat_buffer buffer;  // received, not yet parsed
  std::unique_ptr<char[]> readBuf;  // a read in flight fills this, never `buffer`
  size_t readBufSize = kFirstReadChunk;
  std::unique_ptr<char[]> drainBuf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  Phase phase = kHeader;
  bool firstRequest = true;
  bool headerClock = false;  // the header deadline (not the idle one) is running
  bool reading = false;      // a read is in flight into readBuf
  bool readDone = false;     // the client's stream ended or failed
  bool handlerAwaitsBody = false;  // the handler waits for body bytes, under the timer
  std::function<void()> onData;  // waits for the next read to complete
  bool hijacking = false;
  std::function<void(base::Result<Hijacked>)> hijackDone;
  base::Context requestCtx = base::Context::Background();
  base::CancelFunc cancelRequest;
  std::string canned;  // a refusal being written
};

// ---- The request and response a handler sees ----

class requestImpl final : public Request {
 public:
  const std::string& Method() const override { return method; }
  const std::string& Path() const override { return path; }
  const std::string& RawPath() const override { return rawPath; }
  const std::string& RawQuery() const override { return rawQuery; }
  std::string Query(std::string_view key) const override {
    for (const auto& [k, v] : query) {
      if (k == key) return v;
    }
    return "";
  }
  bool HasQuery(std::string_view key) const override {
    for (const auto& kv : query) {
      if (kv.first == key) return true;
    }
    return false;
  }
  const Headers& Header() const override { return header; }
  const std::string& Host() const override { return host; }
  const std::string& RemoteAddr() const override { return conn->remoteAddr; }
  std::optional<std::string> Cookie(std::string_view name) const override {
    for (const auto& [k, v] : cookies) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  const base::Context& Context() const override { return ctx; }
  int64_t ContentLength() const override { return contentLength; }
  base::Result<std::string> ReadBody(size_t limit) override;
  base::Result<size_t> ReadSome(char* buf, size_t n) override;
  void SetBodyLimit(size_t limit) override { bodyLimit = limit; }
  base::Result<std::unique_ptr<MultipartReader>> Multipart() override;

  std::shared_ptr<connection> conn;
  responseImpl* resp = nullptr;
  std::string method, path, rawPath, rawQuery, host;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> cookies;
  Headers header;
  base::Context ctx = base::Context::Background();
  int64_t contentLength = -1;
  int version = 11;
  bool keepAlive = true;
  bool expectContinue = false;
  bool sentContinue = false;
  bool bodyDone = false;
  // Body bytes read before the handler started (the whole body when
  // earlyAll), served before any read through the strand.
  std::string early;
  size_t earlyPos = 0;
  bool earlyAll = false;
  bool earlyErr = false;  // the body's framing broke after `early`
  bool tooLarge = false;
  std::optional<base::Error> bodyErr;
  size_t bodyLimit = kDefaultBodyLimit;
  uint64_t bodyRead = 0;
};

class responseImpl final : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int code) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  void SetWriteTimeout(std::chrono::milliseconds t) override { writeTimeout = t; }
  bool HeaderWritten() const override { return wroteHeader; }
  void Abort() override;

  // After the handler returned: sends what is left and ends the body.
  void finish();
  // After the handler threw: a 500 when nothing was sent, else a cut answer.
  void recover();
  bool keepAlive() const { return !closeAfter && !failed && !hijacked && req->keepAlive; }
  bool isHead() const { return req->method == "HEAD"; }
  bool bodyAllowed() const { return !((status >= 100 && status < 200) || status == 204 || status == 304); }
  base::Status sendContinue();

  requestImpl* req = nullptr;
  std::shared_ptr<connection> conn;
  Headers header;
  Headers sent;  // the header as of WriteHeader
  int status = 0;
  bool wroteHeader = false;
  bool headerSent = false;
  bool chunked = false;
  bool closeAfter = false;
  bool hijacked = false;
  int64_t declared = -1;  // Content-Length set by the handler
  uint64_t written = 0;
  std::string buf;
  std::chrono::milliseconds writeTimeout{0};
  std::optional<base::Error> failed;

 private:
  base::Status send(std::string_view extra, bool final);
  std::string renderHeader(std::string_view body, bool final, size_t bodySize);
};

struct exchange {
  requestImpl req;
  responseImpl resp;
};

// ---- connection: strand side ----

void connection::readRequest() {
  phase = kHeader;
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(state->maxHeaderBytes, UINT32_MAX)));
  parser->body_limit(boost::none);  // the handler chooses its limit
  headerClock = firstRequest || buffer.size() > 0;
  armTimer(headerClock ? state->readHeaderTimeout : state->idleTimeout);
  firstRequest = false;
  parseHeader();
}

void connection::parseHeader() {
  while (buffer.size() > 0) {
    if (!headerClock) {
      headerClock = true;
      armTimer(state->readHeaderTimeout);
    }
    error_code ec;
    size_t used = 0;
    try {
      used = parser->put(buffer.data(), ec);
    } catch (const std::length_error&) {
      // One header field past the size a field may have (64 KiB).
      return reject(431, "Request Header Fields Too Large");
    } catch (const std::exception&) {
      return reject(400, "Bad Request");
    }
    buffer.consume(used);
    if (!ec && parser->is_header_done()) {
      disarmTimer();
      dispatch();
      return;
    }
    if (ec == http::error::header_limit) return reject(431, "Request Header Fields Too Large");
    if (ec && ec != http::error::need_more) return reject(400, "Bad Request");
    if (ec == http::error::need_more || used == 0) break;
  }
  if (readDone) return abort();  // the client left before (or inside) a header
  onData = [self = shared_from_this()] { self->parseHeader(); };
  startRead();
}

void connection::reject(int code, std::string_view text) {
  canned = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}", code,
      text, code, text);
  disarmTimer();
  phase = kLinger;  // no more requests on this connection
  armTimer(state->readHeaderTimeout);
  net::async_write(socket, net::buffer(canned), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->abort();
    self->lingerClose();
  });
}

void connection::dispatch() {
  auto ex = std::make_shared<exchange>();
  requestImpl& rq = ex->req;
  responseImpl& rs = ex->resp;
  rq.conn = shared_from_this();
  rq.resp = &rs;
  rs.req = &rq;
  rs.conn = rq.conn;

  auto& msg = parser->get();
  rq.method = std::string(msg.method_string());
  for (const auto& f : msg) rq.header.Add(f.name_string(), f.value());
  rq.version = static_cast<int>(msg.version());
  rq.keepAlive = parser->keep_alive();
  if (auto cl = parser->content_length()) rq.contentLength = static_cast<int64_t>(*cl);
  rq.bodyDone = parser->is_done();

  std::string_view target = msg.target();
  size_t q = target.find('?');
  std::string_view pathPart = target.substr(0, q);
  if (q != std::string_view::npos) rq.rawQuery = std::string(target.substr(q + 1));
  if (target == "*") {
    rq.path = rq.rawPath = "*";
  } else if (pathPart.starts_with("/")) {
    auto u = urls::parse_origin_form(pathPart);
    if (!u) return reject(400, "Bad Request");
    rq.rawPath = std::string(u->encoded_path());
    rq.path = u->path();
  } else {
    auto u = urls::parse_absolute_uri(target);
    if (!u) return reject(400, "Bad Request");
    rq.rawPath = std::string(u->encoded_path());
    rq.path = u->path();
    if (rq.path.empty()) rq.path = rq.rawPath = "/";
    rq.rawQuery = std::string(u->encoded_query());
    rq.host = std::string(u->encoded_host_and_port());
  }
  rq.query = parseQuery(rq.rawQuery);

  auto hosts = rq.header.Values("Host");
  if (hosts.size() > 1) return reject(400, "Bad Request: too many Host headers");
  if (rq.version >= 11 && hosts.empty()) return reject(400, "Bad Request: missing required Host header");
  if (rq.host.empty() && !hosts.empty()) rq.host = hosts.front();
  rq.cookies = ParseCookies(rq.header);

  std::string expect = rq.header.Get("Expect");
  if (!expect.empty()) {
    if (!base::EqualFoldASCII(expect, "100-continue")) return reject(417, "Expectation Failed");
    rq.expectContinue = rq.version >= 11 && !rq.bodyDone;
  }

  auto [ctx, cancel] = state->ctx.WithCancel();
  rq.ctx = ctx;
  requestCtx = ctx;
  cancelRequest = cancel;
  awaitBody(std::move(ex));
}

// True when data holds a whole chunked body, through the last chunk and the
// end of its trailer, or framing that the parser will refuse anyway.
bool chunkedBodyComplete(std::string_view d) {
  size_t pos = 0;
  for (;;) {
    size_t eol = d.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    std::string_view line = d.substr(pos, eol - pos);
    line = base::TrimRight(line.substr(0, line.find(';')), " \t");
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return true;
    pos = eol + 2;
    if (size == 0) {
      for (;;) {  // trailer fields, up to an empty line
        size_t e = d.find("\r\n", pos);
        if (e == std::string_view::npos) return false;
        if (e == pos) return true;
        pos = e + 2;
      }
    }
    if (d.size() - pos < size || d.size() - pos - size < 2) return false;
    pos += size + 2;
  }
}

// The body is here when the parser has nothing left to read, when the
// declared length or a whole chunked body is buffered, or when kReadAhead
// bytes are. A body declared longer than that goes to the handler at once:
// it streams as the handler reads, and a handler whose limit is smaller
// refuses it by its declared length without reading.
bool connection::bodyArrived(const requestImpl& rq) {
  if (parser->is_done() || buffer.size() >= kReadAhead) return true;
  if (rq.expectContinue && !rq.sentContinue) return true;  // the client waits for the handler's word
  if (rq.contentLength > static_cast<int64_t>(kReadAhead)) return true;
  if (rq.contentLength >= 0) return buffer.size() >= static_cast<uint64_t>(rq.contentLength);
  auto data = buffer.data();
  return chunkedBodyComplete(std::string_view(static_cast<const char*>(data.data()), data.size()));
}

// A request whose body has not arrived holds no handler thread: the body is
// read here first (up to kReadAhead bytes), and a body that stalls for the
// header time-out closes the connection. A client that asked to be told to
// go on (Expect: 100-continue) with a body of at most kReadAhead bytes is
// told so from here.
void connection::awaitBody(std::shared_ptr<exchange> ex) {
  if (phase == kClosed || phase == kHijacked) return;
  requestImpl& rq = ex->req;
  if (phase == kHeader && rq.expectContinue && rq.contentLength >= 0 &&
      static_cast<uint64_t>(rq.contentLength) <= kReadAhead) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    size_t sent = 0;
    error_code ec;
    {
      std::scoped_lock lock(sendMu);
      ec = sendNow({net::buffer(kContinue.data(), kContinue.size())}, sent);
    }
    if (ec) return abort();
    // A socket that did not take these few bytes at once: the handler
    // sends them when it reads, as it does for a larger body.
    rq.sentContinue = sent == kContinue.size();
    if (sent > 0 && !rq.sentContinue) return abort();
  }
  if (bodyArrived(rq)) {
    if (phase == kBody) disarmTimer();
    if (!parser->is_done() && !(rq.expectContinue && !rq.sentContinue) &&
        (rq.contentLength < 0 || static_cast<uint64_t>(rq.contentLength) <= buffer.size())) {
      prefetchBody(rq);
    }
    return submit(std::move(ex));
  }
  if (readDone) return abort();  // the client left inside its body
  phase = kBody;
  armTimer(state->readHeaderTimeout);  // again at every arrival: the longest a body may stall
  onData = [self = shared_from_this(), ex = std::move(ex)]() mutable { self->awaitBody(std::move(ex)); };
  startRead();
}

// Moves the body bytes the buffer holds into the request, so that its
// handler reads them without a trip through the strand. Called when the
// whole body should be here; should it not be, the rest streams as usual.
// Broken framing fails the handler's read once the bytes before it are read,
// and ends the connection after the answer.
void connection::prefetchBody(requestImpl& rq) {
  std::string& out = rq.early;
  if (rq.contentLength > 0) out.reserve(static_cast<size_t>(rq.contentLength));
  while (!parser->is_done() && buffer.size() > 0) {
    size_t old = out.size();
    size_t step = std::max<size_t>(buffer.size(), 4096);
    out.resize(old + step);
    error_code ec;
    size_t used = 0;
    out.resize(old + putBody(out.data() + old, step, ec, used));
    if (ec && ec != http::error::need_more) {
      rq.earlyErr = true;
      rq.keepAlive = false;
      return;
    }
    if (ec == http::error::need_more || (used == 0 && !parser->is_done())) break;
  }
  rq.earlyAll = parser->is_done();
}

void connection::submit(std::shared_ptr<exchange> ex) {
  phase = kHandler;
  // Runs next on this thread, once the strand is left. It is counted as it
  // starts, which makes sure another thread serves the sockets while it
  // blocks; handlers waiting in the loop's queue are not counted.
  net::defer(state->ioc->get_executor(), [ex, st = state] {
    if (!st->runners->Reserve()) {
      ex->req.conn->Refuse(503, "Service Unavailable");
      return;
    }
    try {
      if (st->handler) {
        st->handler(ex->resp, ex->req);
      } else {
        Error(ex->resp, "404 page not found", 404);
      }
    } catch (...) {
      base::Logf("http: handler for {} {} threw; answered 500", ex->req.method, ex->req.path);
      ex->resp.recover();
    }
    ex->resp.finish();
    st->runners->Release();
    ex->req.conn->RequestDone(ex->resp.keepAlive());
  });
  startRead();  // read ahead: notices a client that goes away
}

// Parses buffered body bytes into out (up to n); returns how many arrived
// there, with `used` the buffer bytes taken (framing included).
size_t connection::putBody(char* out, size_t n, error_code& ec, size_t& used) {
  auto& body = parser->get().body();
  body.data = out;
  body.size = n;
  try {
    used = parser->put(buffer.data(), ec);
  } catch (const std::exception&) {
    ec = http::error::bad_chunk;  // an oversized trailer field of a chunked body
  }
  buffer.consume(used);
  size_t got = n - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec == http::error::need_buffer) ec = {};
  return got;
}

void connection::bodyRead(char* out, size_t n, std::function<void(ioResult)> done) {
  if (phase == kClosed || phase == kHijacked || !parser) return done({net::error::not_connected, 0});
  if (std::exchange(handlerAwaitsBody, false)) disarmTimer();
  if (parser->is_done()) return done({{}, 0});
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      size_t used = 0;
      size_t got = putBody(out, n, ec, used);
      if (ec && ec != http::error::need_more) return done({ec, 0});
      if (got > 0 || parser->is_done()) return done({{}, got});
      if (!ec && used > 0) continue;  // a chunk header or the final chunk: keep going
    }
    if (readDone) return done({http::error::partial_message, 0});
    // A handler waiting for body bytes that do not come is freed after the
    // header time-out, as a body that stalls before its handler is.
    handlerAwaitsBody = true;
    armTimer(state->readHeaderTimeout);
    onData = [self = shared_from_this(), out, n, done = std::move(done)]() mutable {
      self->bodyRead(out, n, std::move(done));
    };
    startRead();
    return;
  }
}

void connection::afterRequest(bool keepAlive) {
  cancelRequest();  // the request's context ends with its handler
  cancelRequest = {};
  handlerAwaitsBody = false;
  requestCtx = base::Context::Background();
  if (phase == kClosed || phase == kHijacked) return;
  if (!keepAlive || (readDone && buffer.size() == 0)) return lingerClose();
  if (parser && !parser->is_done()) {
    phase = kDrain;
    armTimer(state->readHeaderTimeout);
    return drain(0);
  }
  readRequest();
}

// Discards the rest of a body the handler did not read, so the connection
// can carry the next request; too much of it closes the connection instead.
void connection::drain(size_t drained) {
  if (drained > kMaxDrain) return lingerClose();
  constexpr size_t kDrainChunk = 16 * 1024;
  if (!drainBuf) drainBuf.reset(new char[kDrainChunk]);
  bodyRead(drainBuf.get(), kDrainChunk, [self = shared_from_this(), drained](ioResult r) {
    if (self->phase != kDrain) return;
    if (r.ec) return self->abort();
    if (r.n == 0) return self->readRequest();
    self->drain(drained + r.n);
  });
}

// Half-closes and reads what the client still sends for a moment before
// closing, so that unread request bytes do not make the kernel reset the
// connection before the client has read our answer.
void connection::lingerClose() {
  if (phase == kClosed || phase == kHijacked) return;
  phase = kLinger;
  onData = nullptr;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  buffer.consume(buffer.size());
  armTimer(kLingerTime);
  if (readDone) return abort();
  startRead();
}

// Sends what the socket takes without blocking; stops at a full buffer.
error_code connection::sendNow(const std::vector<net::const_buffer>& bufs, size_t& sent) {
  iovec iov[16];
  size_t total = net::buffer_size(bufs);
  while (sent < total) {
    size_t n = 0, skip = sent;
    for (const auto& b : bufs) {
      if (n == std::size(iov)) break;
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      iov[n].iov_base = const_cast<char*>(static_cast<const char*>(b.data())) + skip;
      iov[n].iov_len = b.size() - skip;
      skip = 0;
      n++;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t got = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return error_code(errno, boost::system::system_category());
    }
    sent += static_cast<size_t>(got);
  }
  return {};
}

void connection::abort(bool reset) {
  if (phase == kHijacked) return;
  phase = kClosed;
  {
    std::scoped_lock lock(sendMu);
    socketOpen = false;
    error_code ec;
    if (reset) socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  stopTimer();
  cancelRequest();
  if (!reading) {
    readDone = true;
    if (auto f = std::exchange(onData, nullptr)) f();
  }
}

void connection::hijack(std::function<void(base::Result<Hijacked>)> done) {
  if (phase != kHandler) return done(std::unexpected(ErrConnectionClosed));
  hijacking = true;
  hijackDone = std::move(done);
  stopTimer();
  if (reading) {
    error_code ec;
    socket.cancel(ec);  // onRead finishes the hand-over
    return;
  }
  finishHijack();
}

void connection::finishHijack() {
  hijacking = false;
  auto done = std::move(hijackDone);
  if (phase != kHandler) return done(std::unexpected(ErrConnectionClosed));
  phase = kHijacked;
  {
    std::scoped_lock lock(sendMu);
    socketOpen = false;  // the socket moves to its new owner
  }
  http::request<http::empty_body> req(parser->get().base());
  // The connection object lives as long as its handler: what it read with
  // is not needed any more.
  parser.reset();
  buffer.clear();
  buffer.shrink_to_fit();
  readBuf.reset();
  drainBuf.reset();
  done(Hijacked{std::move(socket), std::move(req), requestCtx, cancelRequest});
}

void connection::startRead() {
  if (reading || readDone || hijacking || phase == kClosed || phase == kHijacked) return;
  size_t cap = phase == kHeader ? buffer.max_size() : std::min(buffer.max_size(), kReadAhead);
  if (buffer.size() >= cap) return;
  size_t n = std::min(readBufSize, buffer.max_size() - buffer.size());
  reading = true;
  socket.async_read_some(net::buffer(readBuf.get(), n),
                         [self = shared_from_this()](error_code ec, size_t got) { self->onRead(ec, got); });
}

void connection::onRead(error_code ec, size_t n) {
  reading = false;
  if (hijacking) return finishHijack();  // bytes after an upgrade request are not HTTP
  if (phase == kClosed) {
    readDone = true;
    if (auto f = std::exchange(onData, nullptr)) f();
    return;
  }
  if (phase == kLinger) {
    if (ec) return abort();
    return startRead();  // discard
  }
  if (n > 0) {
    auto mb = buffer.prepare(n);
    std::memcpy(mb.data(), readBuf.get(), n);
    buffer.commit(n);
    if (n == readBufSize && readBufSize < kReadChunk) {
      readBufSize = kReadChunk;
      readBuf.reset(new char[kReadChunk]);
    }
  }
  if (ec) {
    readDone = true;
    if (phase == kHandler) cancelRequest();  // the client went away
  }
  if (auto f = std::exchange(onData, nullptr)) return f();
  if (!ec && phase == kHandler) startRead();
}

void connection::armTimer(std::chrono::milliseconds d) {
  if (d.count() <= 0) return disarmTimer();
  auto at = std::chrono::steady_clock::now() + d;
  deadline = at;
  if (!timerAt || *timerAt > at) waitTimer(at);
}

void connection::disarmTimer() { deadline.reset(); }

// Cancels the wait in flight, so that a closed connection does not live on
// until it would have fired.
void connection::stopTimer() {
  deadline.reset();
  if (!timerAt) return;
  timerAt.reset();
  ++timerGen;
  timer.cancel();
}

void connection::waitTimer(std::chrono::steady_clock::time_point at) {
  uint64_t gen = ++timerGen;
  timerAt = at;
  timer.expires_at(at);
  timer.async_wait([self = shared_from_this(), gen](error_code ec) {
    if (gen != self->timerGen) return;  // replaced by a nearer wait, or stopped
    self->timerAt.reset();
    if (ec || !self->deadline) return;
    if (std::chrono::steady_clock::now() < *self->deadline) return self->waitTimer(*self->deadline);
    self->deadline.reset();
    self->onTimer();
  });
}

void connection::onTimer() {
  // A header or a body that did not arrive in time (also while a handler
  // reads it), a body drain that stalled, or the end of the lingering
  // close: close without an answer.
  if (phase == kHeader || phase == kBody || phase == kDrain || phase == kLinger) abort();
  if (phase == kHandler && handlerAwaitsBody) abort();
}

// ---- requestImpl ----

base::Result<size_t> requestImpl::ReadSome(char* buf, size_t n) {
  if (n == 0) return 0;
  if (tooLarge) return std::unexpected(ErrBodyTooLarge);
  if (bodyErr) return std::unexpected(*bodyErr);
  if (bodyDone) return 0;
  if (resp->hijacked) return std::unexpected(ErrHijacked);
  if (contentLength > 0 && static_cast<uint64_t>(contentLength) > bodyLimit) {
    tooLarge = true;
    return std::unexpected(ErrBodyTooLarge);
  }
  if (expectContinue && !sentContinue && !resp->headerSent) {
    sentContinue = true;
    if (auto st = resp->sendContinue(); !st) {
      bodyErr = st.error();
      return std::unexpected(st.error());
    }
  }
  // One byte past the limit tells a body that is too long from one that
  // ends exactly at it.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, bodyLimit - std::min<uint64_t>(bodyRead, bodyLimit) + 1));
  ioResult r;
  if (earlyPos < early.size()) {
    r.n = std::min(want, early.size() - earlyPos);
    std::memcpy(buf, early.data() + earlyPos, r.n);
    earlyPos += r.n;
  } else if (earlyErr) {
    r.ec = http::error::bad_chunk;
  } else if (!earlyAll) {
    r = conn->ReadBody(buf, want);
  }
  if (r.ec) {
    bool broken = r.ec != http::error::partial_message && r.ec != net::error::not_connected;
    bodyErr = broken ? ErrMalformedBody : ErrConnectionClosed;
    return std::unexpected(*bodyErr);
  }
  if (r.n == 0) {
    bodyDone = true;
    return 0;
  }
  bodyRead += r.n;
  if (bodyRead > bodyLimit) {
    tooLarge = true;
    size_t over = static_cast<size_t>(bodyRead - bodyLimit);
    bodyRead = bodyLimit;
    if (r.n <= over) return std::unexpected(ErrBodyTooLarge);
    return r.n - over;
  }
  return r.n;
}

base::Result<std::string> requestImpl::ReadBody(size_t limit) {
  if (contentLength >= 0 && static_cast<uint64_t>(contentLength) > limit) {
    tooLarge = true;
    return std::unexpected(ErrBodyTooLarge);
  }
  bodyLimit = limit;
  std::string out;
  if (contentLength > 0) out.reserve(static_cast<size_t>(contentLength));
  for (;;) {
    size_t old = out.size();
    size_t step = contentLength > 0 && old < static_cast<size_t>(contentLength)
                      ? static_cast<size_t>(contentLength) - old + 1
                      : 64 * 1024;
    out.resize(old + step);
    auto n = ReadSome(out.data() + old, step);
    if (!n) return std::unexpected(n.error());
    out.resize(old + *n);
    if (*n == 0) return out;
  }
}

base::Result<std::unique_ptr<MultipartReader>> requestImpl::Multipart() {
  auto mt = ParseMediaType(header.Get("Content-Type"));
  if (!mt || (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")) {
    return std::unexpected(base::Error("request Content-Type isn't multipart/form-data"));
  }
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) {
    return std::unexpected(base::Error("no multipart boundary param in Content-Type"));
  }
  return NewMultipartReader([this](char* b, size_t n) { return ReadSome(b, n); }, it->second);
}

// ---- responseImpl ----

void responseImpl::WriteHeader(int code) {
  if (wroteHeader || hijacked) return;
  if (code < 100 || code > 999) code = 500;
  wroteHeader = true;
  status = code;
  sent = header;
  std::string cl = sent.Get("Content-Length");
  uint64_t n = 0;
  if (!cl.empty() && parseUint(base::TrimSpace(cl), n)) {
    declared = static_cast<int64_t>(n);
    sent.Set("Content-Length", std::to_string(n));
  } else {
    sent.Del("Content-Length");
  }
}

base::Status responseImpl::Write(std::string_view data) {
  if (hijacked) return std::unexpected(ErrHijacked);
  if (failed) return std::unexpected(*failed);
  if (!wroteHeader) WriteHeader(200);
  if (data.empty()) return base::Ok();
  if (!bodyAllowed()) return std::unexpected(ErrBodyNotAllowed);
  if (declared >= 0 && written + data.size() > static_cast<uint64_t>(declared)) {
    return std::unexpected(ErrContentLength);
  }
  written += data.size();
  if (isHead()) return base::Ok();
  if (buf.size() + data.size() <= kBufferBeforeChunking) {
    buf.append(data);
    return base::Ok();
  }
  return send(data, false);
}

base::Status responseImpl::Flush() {
  if (hijacked) return std::unexpected(ErrHijacked);
  if (failed) return std::unexpected(*failed);
  if (!wroteHeader) WriteHeader(200);
  if (headerSent && buf.empty()) return base::Ok();
  return send({}, false);
}

base::Status responseImpl::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  bool timedOut = false;
  ioResult r = conn->Write({net::buffer(kContinue.data(), kContinue.size())}, writeTimeout, timedOut);
  if (timedOut) failed = ErrWriteTimeout;
  else if (r.ec) failed = ErrConnectionClosed;
  if (failed) return std::unexpected(*failed);
  return base::Ok();
}

std::string responseImpl::renderHeader(std::string_view body, bool final, size_t bodySize) {
  Headers& h = sent;
  h.Del("Transfer-Encoding");
  if (!bodyAllowed()) {
    h.Del("Content-Length");
    declared = -1;
  } else if (declared >= 0) {
    // the handler's own length
  } else if (final) {
    if (!isHead() || written > 0) h.Set("Content-Length", std::to_string(isHead() ? written : bodySize));
  } else if (isHead()) {
    // no body follows either way
  } else if (req->version >= 11) {
    chunked = true;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    closeAfter = true;  // an HTTP/1.0 body of unknown length ends with the connection
  }
  if (bodyAllowed() && !body.empty() && !h.Has("Content-Type")) h.Set("Content-Type", DetectContentType(body));
  if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));

  if (!req->keepAlive || HeaderHasToken(h, "Connection", "close")) closeAfter = true;
  if (req->tooLarge || req->bodyErr) closeAfter = true;
  if (!req->bodyDone && !req->earlyAll) {
    // The client may not send a body we did not ask for; a long unread
    // body costs more to discard than a new connection does. An unread
    // chunked body is discarded after the handler, up to the same bound.
    if (req->expectContinue && !req->sentContinue) closeAfter = true;
    if (req->contentLength > 0 && static_cast<uint64_t>(req->contentLength) - req->bodyRead > kMaxDrain) {
      closeAfter = true;
    }
  }
  if (closeAfter) {
    if (!HeaderHasToken(h, "Connection", "close")) h.Set("Connection", "close");
  } else if (req->version < 11) {
    h.Set("Connection", "keep-alive");
  }

  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", req->version >= 11 ? 1 : 0, status, StatusText(status));
  for (const auto& [k, v] : h.All()) {
    if (!IsToken(k)) continue;
    out += k;
    out += ": ";
    out += sanitizeHeaderValue(v);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

base::Status responseImpl::send(std::string_view extra, bool final) {
  bool withBody = bodyAllowed() && !isHead();
  std::string head;
  std::vector<net::const_buffer> bufs;
  if (!headerSent) {
    std::string sniff = buf.substr(0, 512);
    if (sniff.size() < 512) sniff.append(extra.substr(0, 512 - sniff.size()));
    head = renderHeader(sniff, final, buf.size() + extra.size());
    headerSent = true;
    bufs.push_back(net::buffer(head));
  }
  size_t bodyLen = withBody ? buf.size() + extra.size() : 0;
  std::string prefix;
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  if (chunked && bodyLen > 0) {
    prefix = fmt::format("{:x}\r\n", bodyLen);
    bufs.push_back(net::buffer(prefix));
  }
  if (bodyLen > 0) {
    if (!buf.empty()) bufs.push_back(net::buffer(buf));
    if (!extra.empty()) bufs.push_back(net::buffer(extra.data(), extra.size()));
    if (chunked) bufs.push_back(net::buffer(kCRLF.data(), kCRLF.size()));
  }
  if (chunked && final) bufs.push_back(net::buffer(kLastChunk.data(), kLastChunk.size()));
  if (bufs.empty()) {
    buf.clear();
    return base::Ok();
  }
  bool timedOut = false;
  ioResult r = conn->Write(std::move(bufs), writeTimeout, timedOut);
  buf.clear();
  if (timedOut) failed = ErrWriteTimeout;
  else if (r.ec) failed = ErrConnectionClosed;
  if (failed) return std::unexpected(*failed);
  return base::Ok();
}

void responseImpl::finish() {
  if (hijacked) return;
  if (!wroteHeader) WriteHeader(200);
  if (failed) return;
  if (!headerSent || !buf.empty() || chunked) (void)send({}, true);
  if (declared >= 0 && written < static_cast<uint64_t>(declared) && bodyAllowed() && !isHead()) closeAfter = true;
}

void responseImpl::Abort() {
  if (hijacked) return;
  // finish() then sends nothing and the connection is not kept alive.
  if (!failed) failed = ErrAborted;
  closeAfter = true;
}

void responseImpl::recover() {
  if (hijacked) return;
  if (headerSent) {
    failed = ErrHandlerFailed;  // no final chunk: the client sees a cut answer
    return;
  }
  header = Headers();
  wroteHeader = false;
  declared = -1;
  written = 0;
  buf.clear();
  closeAfter = true;
  Error(*this, "Internal Server Error", 500);
}

}  // namespace

base::Result<Hijacked> Hijack(ResponseWriter& w) {
  auto* rs = dynamic_cast<responseImpl*>(&w);
  if (rs == nullptr) return std::unexpected(base::Error("http: response writer cannot hand over its connection"));
  if (rs->hijacked) return std::unexpected(ErrHijacked);
  if (rs->headerSent) return std::unexpected(base::Error("http: response already sent"));
  auto h = rs->conn->Hijack();
  if (h) rs->hijacked = true;
  return h;
}

}  // namespace detail

// ---- Server ----

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        state(std::make_shared<detail::serverState>()),
        // Never 1: that tells Asio that no other thread takes over the
        // sockets while one runs a handler.
        ioc(std::max(2, opts.ioThreads)),
        acceptor(net::make_strand(ioc)),
        retry(acceptor.get_executor()),
        work(net::make_work_guard(ioc)),
        runners([this](std::chrono::milliseconds wait) { return turn(wait); }, std::max(1, opts.ioThreads),
                std::thread::hardware_concurrency(), detail::kMaxHandlers, detail::kIdleThread) {
    state->handler = opts.handler;
    state->readHeaderTimeout = opts.readHeaderTimeout;
    state->idleTimeout = opts.idleTimeout;
    state->maxHeaderBytes = std::max<size_t>(opts.maxHeaderBytes, 4096);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    state->ctx = ctx;
    state->cancel = cancel;
    state->ioc = &ioc;
    state->runners = &runners;
  }

  ~Impl() {
    Stop();
    runners.Drain();  // handlers end while the loop still completes their writes
    work.reset();
    ioc.stop();
    runners.Join();
  }

  // One turn of the loop on a runner thread.
  detail::RunnerPool::Turn turn(std::chrono::milliseconds wait) {
    try {
      size_t n = ioc.run_one_for(wait);
      return {n > 0, ioc.stopped()};
    } catch (...) {
      // Completion handlers do not throw; keep the loop alive if one does.
      return {true, false};
    }
  }

  base::Status Listen();
  base::Status Serve();
  void Stop();
  void accept();
  void configure(tcp::socket& s);

  ServerOptions opts;
  std::shared_ptr<detail::serverState> state;
  net::io_context ioc;
  tcp::acceptor acceptor;     // on its own strand
  net::steady_timer retry;    // on the acceptor's strand
  std::chrono::milliseconds retryDelay{0};  // acceptor's strand only
  net::executor_work_guard<net::io_context::executor_type> work;

  std::mutex mu;
  std::condition_variable stoppedCv;
  bool stopped = false;   // guarded by mu
  bool serving = false;   // guarded by mu
  detail::RunnerPool runners;  // last: joined before the rest goes
};

base::Status Server::Impl::Listen() {
  std::string_view addr = opts.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  std::string portText(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint64_t port = 0;
  if (!portText.empty() && (!detail::parseUint(portText, port) || port > 65535)) {
    return base::Fail(fmt::format("listen tcp {}: invalid port", addr));
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // All interfaces, IPv4 and IPv6 on one socket when the system allows it.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      acceptor.open(tcp::v4(), ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    } else {
      ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    }
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, portText.empty() ? "0" : portText, ec);
    if (ec) return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
    bool found = false;
    for (const auto& r : results) {  // the first IPv4 address, else the first one
      if (!found || (r.endpoint().address().is_v4() && !ep.address().is_v4())) {
        ep = r.endpoint();
        found = true;
      }
    }
    if (!found) return base::Fail(fmt::format("listen tcp {}: no address", addr));
    acceptor.open(ep.protocol(), ec);
  }
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return base::Fail(fmt::format("listen tcp {}: {}", addr, ec.message()));
  }
  return base::Ok();
}

base::Status Server::Impl::Serve() {
  {
    std::scoped_lock lock(mu);
    if (serving) return base::Fail("http: server is already serving");
    serving = true;
    if (stopped) return base::Ok();
  }
  if (!acceptor.is_open()) return base::Fail("http: Serve called before Listen");
  runners.Start();
  net::post(acceptor.get_executor(), [this] { accept(); });
  std::unique_lock lock(mu);
  stoppedCv.wait(lock, [&] { return stopped; });
  return base::Ok();
}

void Server::Impl::configure(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(net::socket_base::keep_alive(true), ec);
  // Notice dead peers of idle long-lived connections within a few minutes.
  int secs = detail::kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket s) {
    if (ec) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
      // Out of descriptors or memory: wait a little and try again.
      retryDelay = std::min(std::max(retryDelay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      base::Logf("http: accept error: {}; retrying in {}ms", ec.message(), retryDelay.count());
      retry.expires_after(retryDelay);
      retry.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    retryDelay = std::chrono::milliseconds(0);
    configure(s);
    error_code epErr;
    auto ep = s.remote_endpoint(epErr);
    auto c = std::make_shared<detail::connection>(std::move(s), state, epErr ? "" : detail::endpointText(ep));
    uint64_t id = 0;
    bool stopping = false;
    {
      std::scoped_lock lock(state->mu);
      stopping = state->stopped;
      id = state->nextId++;
      if (!stopping) state->conns.emplace(id, c);
    }
    c->Start(id);
    if (stopping) c->CloseNow();
    accept();
  });
}

void Server::Impl::Stop() {
  {
    std::scoped_lock lock(mu);
    if (stopped) return;
    stopped = true;
  }
  state->cancel();
  std::vector<std::shared_ptr<detail::connection>> conns;
  {
    std::scoped_lock lock(state->mu);
    state->stopped = true;
    for (auto& [id, weak] : state->conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  net::post(acceptor.get_executor(), [this] {
    error_code ec;
    acceptor.close(ec);
    retry.cancel();
  });
  for (auto& c : conns) c->CloseNow();
  stoppedCv.notify_all();
}

Server::Server(ServerOptions options) : impl(std::make_unique<Impl>(std::move(options))) {
  // A write to a connection the client has closed must fail, not kill the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() = default;

base::Status Server::Listen() { return impl->Listen(); }

int Server::Port() const {
  error_code ec;
  auto ep = impl->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

base::Status Server::Serve() { return impl->Serve(); }

base::Status Server::ListenAndServe() {
  if (auto st = impl->Listen(); !st) return st;
  return impl->Serve();
}

void Server::Stop() { impl->Stop(); }

void Server::Drain() {
  impl->Stop();
  impl->runners.Drain();
}

}  // namespace varnok::httpd
