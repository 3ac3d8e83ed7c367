// WebSocket connections (RFC 6455) upgraded from an HTTP request.
//
// The socket stays on its connection's strand. Read() posts one read and
// waits on the handler's thread; a Read with a take function has the strand
// offer each message to it first and read on while it takes them. Write()
// and Send() may come from any thread: the message is queued (bounded in
// bytes) and the strand sends the queue in order with one write in flight;
// Write's caller waits for its own message, Send's is told on the strand.
// Close() marks the connection closed, fails the queue and ends the socket on
// the strand; the request's context is cancelled with it.
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/strings.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/pool.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using beast::error_code;

namespace {

constexpr size_t kBufferBytes = 4096;
constexpr size_t kDefaultReadLimit = 16 << 20;
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kDefaultMaxQueued = 8 << 20;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(1);
constexpr auto kWatchdogTick = std::chrono::seconds(1);

struct readResult {
  error_code ec;
  bool tooLarge = false;
  bool text = false;
  std::string data;
};

struct outMessage {
  bool binary = false;
  std::string data;
  detail::Handoff<error_code> done;  // Write's caller waits on it
  WebSocket::SentFunc sent;          // Send's: called once, on the strand

  // Strand (or the only owner): reports the outcome.
  void finish(error_code ec) {
    if (auto fn = std::exchange(sent, nullptr)) return fn(ec ? base::Status(std::unexpected(ErrConnectionClosed)) : base::Ok());
    done.set(ec);
  }
};

class wsConn : public std::enable_shared_from_this<wsConn> {
 public:
  explicit wsConn(detail::Hijacked h)
      : ws(std::move(h.socket)),
        closeTimer(ws.get_executor()),
        watchdog(ws.get_executor()),
        ctx(h.context),
        cancel(h.cancel) {}

  // Answers the upgrade; extra holds the handler's own response headers.
  base::Status accept(const http::request<http::empty_body>& req, const Headers& extra) {
    auto h = std::make_shared<detail::Handoff<error_code>>();
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [k, v] : extra.All()) {
      std::string lower = base::ToLowerASCII(k);
      if (lower.starts_with("sec-websocket-") || lower.starts_with("content-") || lower == "upgrade" ||
          lower == "connection" || lower == "transfer-encoding" || !detail::IsToken(k)) {
        continue;
      }
      fields.emplace_back(k, v);
    }
    net::post(ws.get_executor(), [self = shared_from_this(), &req, fields = std::move(fields), h] {
      websocket::stream_base::timeout t{};
      t.handshake_timeout = kHandshakeTimeout;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      self->ws.set_option(t);
      self->ws.set_option(websocket::stream_base::decorator([fields](websocket::response_type& res) {
        res.erase(http::field::server);
        for (const auto& [k, v] : fields) res.insert(k, v);
      }));
      self->ws.auto_fragment(true);
      self->ws.write_buffer_bytes(kBufferBytes);
      self->ws.read_message_max(0);  // the limit is applied by readMore
      self->ws.async_accept(req, [self, h](error_code ec) { h->set(ec); });
    });
    if (error_code ec = h->wait()) return base::Fail(base::Wrap("websocket: handshake", base::Error(ec.message())));
    return base::Ok();
  }

  // Closes the socket when the request's context ends (server stop, or the
  // handler returned). The callback only posts: it must not block, nor hold
  // the last reference to this object.
  void watch() {
    std::weak_ptr<wsConn> weak = weak_from_this();
    auto ex = ws.get_executor();
    watcher.emplace(ctx.OnCancel([weak, ex] {
      net::post(ex, [weak] {
        if (auto self = weak.lock()) self->Close();
      });
    }));
  }

  base::Result<WebSocketMessage> Read(const WebSocket::TakeFunc* takeFn) {
    auto h = std::make_shared<detail::Handoff<readResult>>();
    {
      std::scoped_lock lock(mu);
      if (closed) return std::unexpected(ErrConnectionClosed);
      pendingRead = h;  // Close() answers it at once
    }
    if (takeFn) {
      std::scoped_lock lock(takeMu);
      take = takeFn;
    }
    net::post(ws.get_executor(), [self = shared_from_this(), h] {
      self->readPending = true;
      self->closingTicks = 0;
      self->armWatchdog();
      self->readMore(h);
    });
    readResult r = h->wait();
    if (takeFn) {
      std::scoped_lock lock(takeMu);  // waits for a take that is running
      take = nullptr;
    }
    if (r.tooLarge) {
      closeWith(websocket::close_code::too_big);
      return std::unexpected(ErrBodyTooLarge);
    }
    if (r.ec) {
      Close();
      return std::unexpected(ErrConnectionClosed);
    }
    return WebSocketMessage{!r.text, std::move(r.data)};
  }

  base::Status Write(bool binary, std::string_view data) {
    auto m = std::make_shared<outMessage>();
    m->binary = binary;
    m->data.assign(data);
    std::chrono::milliseconds timeout{0};
    if (auto st = enqueue(m, &timeout); !st) return st;
    if (timeout.count() > 0 && !m->done.waitFor(timeout)) {
      Close();
      return std::unexpected(ErrWriteTimeout);
    }
    if (m->done.wait()) return std::unexpected(ErrConnectionClosed);
    return base::Ok();
  }

  base::Status Send(bool binary, std::string data, WebSocket::SentFunc sent) {
    auto m = std::make_shared<outMessage>();
    m->binary = binary;
    m->data = std::move(data);
    m->sent = std::move(sent);
    return enqueue(m, nullptr);
  }

  void SetReadLimit(size_t bytes) {
    net::post(ws.get_executor(), [self = shared_from_this(), bytes] { self->readLimit = bytes; });
  }

  void SetWriteTimeout(std::chrono::milliseconds t) {
    std::scoped_lock lock(mu);
    writeTimeout = t;
  }

  void SetMaxQueuedBytes(size_t bytes) {
    std::scoped_lock lock(mu);
    maxQueued = bytes;
  }

  void Close() { closeWith(websocket::close_code::normal); }

  void closeWith(websocket::close_code code) {
    std::deque<std::shared_ptr<outMessage>> dropped;
    std::shared_ptr<detail::Handoff<readResult>> reader;
    {
      std::scoped_lock lock(mu);
      if (closed) return;
      closed = true;
      reader = pendingRead.lock();
      dropped.swap(queue);
      queuedBytes = 0;
    }
    std::vector<std::shared_ptr<outMessage>> told;  // Send's: told on the strand
    for (auto& m : dropped) {
      if (m->sent) {
        told.push_back(std::move(m));
      } else {
        m->done.set(net::error::operation_aborted);
      }
    }
    if (reader) reader->set(readResult{net::error::operation_aborted});
    // The request's context ends on the strand, not here: its callbacks, and
    // those of the sends, must not run inside whatever lock the caller of
    // Close() holds.
    net::post(ws.get_executor(), [self = shared_from_this(), code, told = std::move(told)] {
      for (auto& m : told) m->finish(net::error::operation_aborted);
      self->cancel();
      self->shutdown(code);
    });
  }

  bool Closed() {
    std::scoped_lock lock(mu);
    return closed;
  }

 private:
  // Queues m and has the strand send it; fails when the connection is
  // closed, or when the queue would pass its bound (which closes it). Sets
  // *timeout to the write timeout when asked.
  base::Status enqueue(const std::shared_ptr<outMessage>& m, std::chrono::milliseconds* timeout) {
    bool full = false;
    {
      std::scoped_lock lock(mu);
      if (closed) return std::unexpected(ErrConnectionClosed);
      if (queuedBytes + m->data.size() > maxQueued) {
        full = true;
      } else {
        queue.push_back(m);
        queuedBytes += m->data.size();
        if (timeout) *timeout = writeTimeout;
      }
    }
    if (full) {
      Close();
      return std::unexpected(ErrSlowReader);
    }
    net::post(ws.get_executor(), [self = shared_from_this()] { self->pump(); });
    return base::Ok();
  }

  // Strand: sends the front of the queue unless a write is in flight. The
  // message stays queued (and counted) until it is written.
  void pump() {
    if (writing || shutdownStarted) return;
    std::shared_ptr<outMessage> m;
    {
      std::scoped_lock lock(mu);
      if (closed || queue.empty()) return;
      m = queue.front();
    }
    writing = true;
    ws.binary(m->binary);
    ws.async_write(net::buffer(m->data), [self = shared_from_this(), m](error_code ec, size_t) {
      self->writing = false;
      {
        std::scoped_lock lock(self->mu);
        if (!self->queue.empty() && self->queue.front() == m) {
          self->queue.pop_front();
          self->queuedBytes -= m->data.size();
        }
      }
      m->finish(ec);
      if (ec) return self->Close();
      if (self->shutdownStarted) return self->shutdown();
      self->pump();
    });
  }

  // Strand: reads the message piece by piece, never holding more than the
  // read limit and one byte.
  void readMore(std::shared_ptr<detail::Handoff<readResult>> h) {
    size_t room = readLimit + 1 - std::min(rbuf.size(), readLimit);
    ws.async_read_some(rbuf, std::min(room, kReadPiece), [self = shared_from_this(), h](error_code ec, size_t) {
      readResult r;
      if (!ec && self->rbuf.size() > self->readLimit) {
        r.tooLarge = true;
      } else if (!ec && !self->ws.is_message_done()) {
        return self->readMore(h);
      }
      r.ec = ec;
      r.text = self->ws.got_text();
      if (!ec && !r.tooLarge) r.data = beast::buffers_to_string(self->rbuf.data());
      self->rbuf.consume(self->rbuf.size());
      if (!ec && !r.tooLarge && self->offer(r)) return self->readMore(h);
      self->readPending = false;
      self->watchdog.cancel();
      h->set(std::move(r));
    });
  }

  // Strand: true when the waiting Read's take function is done with the
  // message. Without a Read waiting (it returned on Close), the message is
  // dropped with the connection.
  bool offer(readResult& r) {
    std::scoped_lock lock(takeMu);
    if (take == nullptr) return false;
    WebSocketMessage m{!r.text, std::move(r.data)};
    if ((*take)(m)) return true;
    r.data = std::move(m.data);
    return false;
  }

  // Strand: once the peer has sent a close frame, or a read has failed the
  // connection, the pending read waits for the peer to close its side. A
  // peer that never does would hold the reader forever, so the socket goes
  // when the connection has been closing for a tick or two.
  void armWatchdog() {
    watchdog.expires_after(kWatchdogTick);
    watchdog.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->readPending) return;
      if (!self->ws.is_open() && ++self->closingTicks >= 2) return self->hardClose();
      self->armWatchdog();
    });
  }

  // Strand: a close frame when nothing is being written, bounded by a
  // short timer; then the socket goes.
  void shutdown(websocket::close_code code = websocket::close_code::normal) {
    if (!shutdownStarted) {
      shutdownStarted = true;
      if (ws.is_open() && !writing) {
        closeTimer.expires_after(kCloseTimeout);
        closeTimer.async_wait([self = shared_from_this()](error_code ec) {
          if (!ec) self->hardClose();
        });
        ws.async_close(code, [self = shared_from_this()](error_code) {
          self->closeTimer.cancel();
          self->hardClose();
        });
        return;
      }
    }
    hardClose();
  }

  void hardClose() {
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws);
    if (!sock.is_open()) return;
    sock.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  websocket::stream<net::ip::tcp::socket> ws;  // strand only
  beast::flat_buffer rbuf;                     // strand only
  net::steady_timer closeTimer;                // strand only
  net::steady_timer watchdog;                  // strand only
  bool readPending = false;                    // strand only
  size_t readLimit = kDefaultReadLimit;        // strand only
  int closingTicks = 0;                        // strand only
  bool writing = false;                        // strand only
  bool shutdownStarted = false;                // strand only

  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;
  std::deque<std::shared_ptr<outMessage>> queue;  // guarded by mu
  size_t queuedBytes = 0;                          // guarded by mu
  size_t maxQueued = kDefaultMaxQueued;            // guarded by mu
  std::chrono::milliseconds writeTimeout{0};       // guarded by mu
  bool closed = false;                             // guarded by mu
  std::weak_ptr<detail::Handoff<readResult>> pendingRead;  // guarded by mu: the Read waiting now

  // Held while the strand offers a message to the waiting Read's take
  // function, so that the Read returns only once no take runs.
  std::mutex takeMu;
  const WebSocket::TakeFunc* take = nullptr;  // guarded by takeMu

  std::optional<base::Context::Registration> watcher;  // last: unregistered before the rest goes
};

class wsHandle final : public WebSocket {
 public:
  explicit wsHandle(std::shared_ptr<wsConn> c) : c(std::move(c)) {}
  ~wsHandle() override { c->Close(); }
  base::Result<WebSocketMessage> Read() override { return c->Read(nullptr); }
  base::Result<WebSocketMessage> Read(const TakeFunc& take) override { return c->Read(&take); }
  base::Status Write(bool binary, std::string_view data) override { return c->Write(binary, data); }
  base::Status Send(bool binary, std::string data, SentFunc done) override {
    return c->Send(binary, std::move(data), std::move(done));
  }
  void SetReadLimit(size_t bytes) override { c->SetReadLimit(bytes); }
  void SetWriteTimeout(std::chrono::milliseconds t) override { c->SetWriteTimeout(t); }
  void SetMaxQueuedBytes(size_t bytes) override { c->SetMaxQueuedBytes(bytes); }
  void Close() override { c->Close(); }
  bool Closed() const override { return c->Closed(); }

 private:
  std::shared_ptr<wsConn> c;
};

// A host and port as compared by the origin rule; the port is the scheme's
// default when none is written.
struct origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case
  uint32_t port = 0;
};

uint32_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "http://host[:port]" or "https://host[:port]" and nothing else: no user
// part, no path, query or fragment; the port all digits.
std::optional<origin> parseOrigin(std::string_view text) {
  auto u = urls::parse_absolute_uri(text);
  if (!u || !u->has_authority() || u->has_userinfo() || !u->encoded_path().empty() || u->has_query() ||
      u->has_fragment()) {
    return std::nullopt;
  }
  std::string scheme = base::ToLowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (u->encoded_host().empty()) return std::nullopt;
  origin o{scheme, base::ToLowerASCII(u->encoded_host()), defaultPort(scheme)};
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return std::nullopt;
    o.port = u->port_number();
  }
  return o;
}

bool validKey(std::string_view key) {
  auto raw = base::Base64Decode(base::TrimSpace(key));
  return raw && raw->size() == 16;
}

}  // namespace

bool OriginAllowed(const Request& r) {
  std::string text = r.Header().Get("Origin");
  if (text.empty()) return true;
  auto o = parseOrigin(text);
  if (!o) return false;
  auto host = urls::parse_authority(r.Host());
  if (!host || host->has_userinfo() || host->encoded_host().empty()) return false;
  uint32_t port = defaultPort(o->scheme);
  if (host->has_port()) {
    if (host->port().empty()) return false;
    port = host->port_number();
  }
  return base::ToLowerASCII(host->encoded_host()) == o->host && port == o->port;
}

base::Result<WebSocketMessage> WebSocket::Read(const TakeFunc& take) {
  for (;;) {
    auto m = Read();
    if (!m || !take(*m)) return m;
  }
}

base::Status WebSocket::Send(bool, std::string, SentFunc) {
  return std::unexpected(base::Error("websocket: this connection cannot send without waiting"));
}

base::Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r) {
  auto refuse = [&](int code, std::string_view why) -> std::unexpected<base::Error> {
    detail::Error(w, detail::StatusText(code), code);
    return std::unexpected(base::Error("websocket: " + std::string(why)));
  };
  const Headers& h = r.Header();
  if (!detail::HeaderHasToken(h, "Connection", "upgrade")) {
    return refuse(400, "the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!detail::HeaderHasToken(h, "Upgrade", "websocket")) {
    return refuse(400, "the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.Method() != "GET") return refuse(405, "the client is not using the websocket protocol: request method is not GET");
  if (!detail::HeaderHasToken(h, "Sec-WebSocket-Version", "13")) {
    w.Header().Set("Sec-WebSocket-Version", "13");
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!OriginAllowed(r)) {
    detail::Error(w, detail::StatusText(403), 403);
    return std::unexpected(ErrBadOrigin);
  }
  if (!validKey(h.Get("Sec-WebSocket-Key"))) {
    return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte length");
  }
  auto hj = detail::Hijack(w);
  if (!hj) {
    if (!w.HeaderWritten()) detail::Error(w, "Internal Server Error", 500);
    return std::unexpected(hj.error());
  }
  auto request = std::move(hj->request);
  auto c = std::make_shared<wsConn>(std::move(*hj));
  if (auto st = c->accept(request, w.Header()); !st) {
    c->Close();
    return std::unexpected(st.error());
  }
  c->watch();
  return std::make_unique<wsHandle>(std::move(c));
}

}  // namespace varnok::httpd
