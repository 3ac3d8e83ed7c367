// A small blocking HTTP/1.1 and WebSocket client over a raw socket, and a
// server fixture, for the HTTP layer's tests. It sends exactly the bytes a
// test writes (no normalisation of paths), so tests can drive the server with
// malformed, pipelined, slow or half-finished requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/httpd/httpd.h"

namespace varnok::httpd::httptest {

// A server on 127.0.0.1 with a free port, serving until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    opts.handler = std::move(h);
    server = std::make_unique<Server>(std::move(opts));
    auto st = server->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    port = server->Port();
    thread = std::jthread([this] { (void)server->Serve(); });
  }
  ~TestServer() {
    server->Stop();
    thread.join();
    server.reset();
  }
  int port = 0;
  std::unique_ptr<Server> server;

 private:
  std::jthread thread;
};

struct Response {
  int status = 0;
  std::string statusLine;
  Headers header;
  std::string body;
  bool chunked = false;
};

class Conn {
 public:
  explicit Conn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetTimeout(timeout);
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Every blocking read gives up after this long (so a test never hangs).
  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // A small receive buffer, so that a test can make the server's writes block.
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd, SHUT_WR); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // True when the server closed the connection (EOF or reset) within the
  // timeout; bytes that arrive first are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }

  // Reads until `n` bytes are buffered; false at EOF or timeout.
  bool Fill(size_t n) {
    while (buf.size() < n) {
      char b[65536];
      ssize_t got = ::recv(fd, b, sizeof b, 0);
      if (got <= 0) return false;
      buf.append(b, static_cast<size_t>(got));
    }
    return true;
  }

  // Reads a line ending in CRLF (without it).
  std::optional<std::string> Line() {
    for (;;) {
      size_t nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return line;
      }
      if (!Fill(buf.size() + 1)) return std::nullopt;
    }
  }

  std::optional<std::string> Take(size_t n) {
    if (!Fill(n)) return std::nullopt;
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }

  // Everything until the server closes.
  std::string ReadToEnd() {
    while (Fill(buf.size() + 1)) {
    }
    return std::exchange(buf, {});
  }

  // One response; `head` for the answer to a HEAD request (no body).
  std::optional<Response> Read(bool head = false) {
    Response r;
    auto status = Line();
    if (!status) return std::nullopt;
    r.statusLine = *status;
    if (status->size() < 12) return std::nullopt;
    r.status = std::atoi(status->substr(9, 3).c_str());
    for (;;) {
      auto l = Line();
      if (!l) return std::nullopt;
      if (l->empty()) break;
      size_t colon = l->find(':');
      r.header.Add(l->substr(0, colon), base::TrimSpace(l->substr(colon + 1)));
    }
    if (r.status / 100 == 1 && r.status != 101) return r;  // interim answer
    if (head || r.status == 204 || r.status == 304 || r.status == 101) return r;
    if (base::EqualFoldASCII(r.header.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        auto size = Line();
        if (!size) return std::nullopt;
        size_t n = std::stoul(*size, nullptr, 16);
        if (n == 0) {
          if (!Line()) return std::nullopt;
          return r;
        }
        auto data = Take(n);
        if (!data || !Line()) return std::nullopt;
        r.body += *data;
      }
    }
    if (r.header.Has("Content-Length")) {
      auto data = Take(std::stoul(r.header.Get("Content-Length")));
      if (!data) return std::nullopt;
      r.body = *data;
      return r;
    }
    r.body = ReadToEnd();
    return r;
  }

  // ---- WebSocket client side ----

  // Sends an upgrade request for target with extra header lines ("Origin: x\r\n").
  std::optional<Response> WebSocketHandshake(std::string_view target, std::string_view extra = "") {
    Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n{}\r\n",
                     target, port(), extra));
    return Read();
  }

  // Sends one masked frame (opcode 1 text, 2 binary, 8 close, 9 ping).
  bool SendFrame(int opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return Send(f);
  }

  struct Frame {
    int opcode = 0;
    bool fin = false;
    std::string payload;
  };
  std::optional<Frame> ReadFrame() {
    auto h = Take(2);
    if (!h) return std::nullopt;
    Frame f;
    f.fin = ((*h)[0] & 0x80) != 0;
    f.opcode = (*h)[0] & 0x0f;
    uint64_t len = static_cast<unsigned char>((*h)[1]) & 0x7f;
    if (len == 126) {
      auto e = Take(2);
      if (!e) return std::nullopt;
      len = (static_cast<uint64_t>(static_cast<unsigned char>((*e)[0])) << 8) | static_cast<unsigned char>((*e)[1]);
    } else if (len == 127) {
      auto e = Take(8);
      if (!e) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<unsigned char>((*e)[i]);
    }
    auto p = Take(static_cast<size_t>(len));
    if (!p) return std::nullopt;
    f.payload = *p;
    return f;
  }
  // One data message, its fragments joined; control frames other than close
  // are skipped (a pong is returned when `pong` is set).
  std::optional<Frame> ReadMessage(bool pong = false) {
    Frame msg;
    for (;;) {
      auto f = ReadFrame();
      if (!f) return std::nullopt;
      if (f->opcode == 8 || (pong && f->opcode == 10)) return f;
      if (f->opcode >= 8) continue;
      if (f->opcode != 0) msg.opcode = f->opcode;
      msg.payload += f->payload;
      if (f->fin) {
        msg.fin = true;
        return msg;
      }
    }
  }

  int fd = -1;

 private:
  int port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  std::string buf;
};

// One request on a fresh connection.
inline std::optional<Response> Get(int port, std::string_view target, std::string_view extra = "") {
  Conn c(port);
  c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra));
  return c.Read();
}

}  // namespace varnok::httpd::httptest
