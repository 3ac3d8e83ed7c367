// Test support for the assistant's routes: an HTTP client that reads an
// event stream record by record as it arrives (chunked or not), can wait for
// the next record with a time-out, and can leave in the middle like a browser
// that is closed. Header-only; used by the assistant's tests alone.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/server/testing/apptest.h"

namespace varnok::server::aitest {

// One record of the stream as takeRecord cuts it. An empty event marks a comment record, and
// NextEvent relies on that to skip it.
struct SSERecord {
  std::string event;    // "" for a comment record
  std::string data;     // the data, or the comment's text
  // Text that is not JSON gives a null value instead of an error, so a test can compare fields
  // without checking the parse first.
  [[nodiscard]] base::Json Json() const {
    auto j = base::ParseJSON(data);
    return j ? *j : base::Json(nullptr);
  }
};

// Bytes pass through two buffers: readRaw appends what the socket gives to raw, decode strips the
// transfer framing and moves the rest to body, and takeRecord cuts records off the front of body.
// Reading from the socket and cutting records are separate steps because a record may span several
// reads and one read may hold several records.
class SSEStream {
 public:
  // Sends one request ("Connection: close") and reads the status and headers
  // (unless waitHeader is false: the stream is then only sent).
  static std::unique_ptr<SSEStream> Open(int port, const std::string& method, const std::string& target,
                                         const std::string& body = "",
                                         const std::map<std::string, std::string>& headers = {},
                                         bool waitHeader = true) {
    auto s = std::unique_ptr<SSEStream>(new SSEStream());
    s->fd = testing::DialLoopback(port);
    // A failed connection still gives an object, with fd at -1 and status at 0. Next then returns
    // nullopt and ReadAll an empty string, so callers need no null check.
    if (s->fd < 0) return s;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nAccept: text/event-stream\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST without a body still states a length of 0, which tells the server not to expect one.
    if (!body.empty() || method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
      // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error return; without it SIGPIPE would end the test process.
      ssize_t n = ::send(s->fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Without this step chunked and remaining keep their defaults, and Next would take the
    // header's bytes for body text. A stream opened with waitHeader false is therefore good only
    // for sending and leaving.
    if (waitHeader) s->readHeader(std::chrono::seconds(30));
    return s;
  }

  ~SSEStream() { Close(); }

  // Closes the connection, as a browser that leaves.
  void Close() {
    if (fd >= 0) ::close(fd);
    // The reset makes a second Close, or the destructor after Close, do nothing; otherwise it
    // could close a descriptor that has since been given to another connection. Records already in
    // body can still be taken afterwards.
    fd = -1;
  }

  // The next record, or nullopt when the stream ended or nothing came in time.
  std::optional<SSERecord> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers the whole call, so a record that trickles in over many reads can't
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered records come before the check of ended, so those that arrived together with the
      // end of the answer are still handed out, one per call.
      if (auto r = takeRecord()) return r;
      if (ended) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The test for time left must come before the read: poll takes a negative time-out as "wait
      // for ever".
      if (left.count() <= 0 || !readMore(left)) return std::nullopt;
    }
  }

  // The next record that is not a comment.
  std::optional<SSERecord> NextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Comments that keep arriving don't extend the wait, as each round gets only what is left.
      // Once that is zero or less, Next still returns a buffered record but no longer reads.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto r = Next(left);
      if (!r || !r->event.empty()) return r;
    }
  }

  // Reads to the end (for answers that are not streams) and gives the body.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readMore(left)) break;
    }
    // After a time-out this is the part that has arrived; Ended tells the two cases apart. The
    // body is copied, not consumed, but records taken earlier by Next are gone from it.
    return body;
  }

  // True once the server has ended the answer.
  [[nodiscard]] bool Ended() const { return ended; }

  // Stays 0 when the connection failed or no complete header came in time.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names

 private:
  SSEStream() = default;

  // False means a time-out, a closed connection or a read error; eof is set for the last two only.
  // Turning eof into ended is left to decode, which first moves what is still in raw.
  bool readRaw(std::chrono::milliseconds timeout) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    raw.append(buf, static_cast<size_t>(n));
    return true;
  }

  void readHeader(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readRaw(left)) {
        // Without a header there is nothing to decode, so the stream counts as ended and later
        // reads return at once.
        ended = true;
        return;
      }
    }
    std::string head = raw.substr(0, end);
    // The 4 is the blank line's CRLF CRLF. What stays in raw is the start of the body, which often
    // arrives in the same read.
    raw.erase(0, end + 4);
    auto lines = base::Split(head, "\r\n");
    if (lines.empty()) return;
    auto first = base::Split(lines[0], " ");
    if (first.size() >= 2) status = std::atoi(first[1].c_str());
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      headers[base::ToLowerASCII(lines[i].substr(0, colon))] = std::string(base::TrimSpace(lines[i].substr(colon + 1)));
    }
    // The lookup adds an empty entry when the header is absent, so the public map holds this name
    // either way.
    chunked = base::ToLowerASCII(headers["transfer-encoding"]).find("chunked") != std::string::npos;
    if (headers.count("content-length")) remaining = std::atoll(headers["content-length"].c_str());
    // Body bytes that came with the header must be decoded now; otherwise the next call would wait
    // on the socket for data it already has.
    decode();
  }

  // Moves what arrived from raw into body, undoing the chunked framing.
  void decode() {
    if (!chunked) {
      body += raw;
      // With a length of 10, a read of 4 bytes leaves 6 and a read of 6 more leaves 0, which ends
      // the answer without waiting for the connection to close. Without a length remaining stays
      // -1 and only eof ends it.
      if (remaining >= 0) {
        remaining -= static_cast<int64_t>(raw.size());
        if (remaining <= 0) ended = true;
      }
      raw.clear();
      if (eof) ended = true;
      return;
    }
    for (;;) {
      if (chunkLeft == 0) {
        size_t eol = raw.find("\r\n");
        // The size line is still incomplete; it stays in raw until more bytes arrive.
        if (eol == std::string::npos) break;
        // The size is hexadecimal: "1a" is 26 bytes. Parsing stops at the first other character,
        // so an extension after the size is ignored.
        size_t n = std::strtoul(raw.substr(0, eol).c_str(), nullptr, 16);
        if (n == 0) {
          ended = true;
          raw.clear();
          return;
        }
        raw.erase(0, eol + 2);
        chunkLeft = n + 2;  // the data and its CRLF
      }
      size_t take = std::min(chunkLeft, raw.size());
      if (take == 0) break;
      // The last 2 bytes of chunkLeft are the CRLF and must not reach body. For "hello", chunkLeft
      // starts at 7: if "hel" arrives, 3 bytes are data and 4 are left; then "lo" and the CRLF
      // take 4, of which 2 are data.
      size_t data = chunkLeft > 2 ? std::min(take, chunkLeft - 2) : 0;
      body.append(raw, 0, data);
      raw.erase(0, take);
      chunkLeft -= take;
    }
    if (eof) ended = true;
  }

  bool readMore(std::chrono::milliseconds timeout) {
    bool got = readRaw(timeout);
    // Runs even when nothing was read, because only decode turns eof into ended.
    decode();
    // With text in body the result is true even after a failed read, so the caller looks again at
    // its records, at ended and at its deadline.
    return got || !body.empty();
  }

  std::optional<SSERecord> takeRecord() {
    // A blank line ends a record. A part without one stays in body until the rest arrives.
    size_t end = body.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string rec = body.substr(0, end);
    body.erase(0, end + 2);
    SSERecord r;
    for (const auto& line : base::Split(rec, "\n")) {
      if (line.starts_with(":")) {
        r.data = std::string(base::TrimSpace(line.substr(1)));
      } else if (line.starts_with("event: ")) {
        // "event: done" gives "done": the prefix with its space is 7 characters, and that of
        // "data: " is 6.
        r.event = line.substr(7);
      } else if (line.starts_with("data: ")) {
        r.data = line.substr(6);
      }
    }
    return r;
  }

  int fd = -1;
  // raw holds bytes as received, with chunk framing; body holds decoded text not yet taken.
  std::string raw, body;
  // ended means the answer is complete, which can be known while the connection is still open; eof
  // means the connection itself is finished.
  bool chunked = false, ended = false, eof = false;
  size_t chunkLeft = 0;
  int64_t remaining = -1;
};

// A minimal WebSocket client: the opening handshake, masked frames out,
// unmasked frames in (text, binary and close), one message per frame.
class WSClient {
 public:
  static std::unique_ptr<WSClient> Dial(int port, const std::string& target,
                                        const std::map<std::string, std::string>& headers = {}) {
    auto c = std::unique_ptr<WSClient>(new WSClient());
    c->fd = testing::DialLoopback(port);
    // As with SSEStream, the caller gets an object even on failure, and status stays 0.
    if (c->fd < 0) return c;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    c->sendAll(req);
    // The answer's header.
    while (c->raw.find("\r\n\r\n") == std::string::npos) {
      if (!c->readRaw(std::chrono::seconds(10))) return c;
    }
    size_t end = c->raw.find("\r\n\r\n");
    std::string head = c->raw.substr(0, end);
    // Frames sent right behind the header stay in raw for takeFrame.
    c->raw.erase(0, end + 4);
    // In "HTTP/1.1 101 Switching Protocols" the code is the 3 characters from position 9.
    if (head.size() > 12) c->status = std::atoi(head.substr(9, 3).c_str());
    return c;
  }
  ~WSClient() {
    if (fd >= 0) ::close(fd);
  }

  void SendText(std::string_view payload) { sendFrame(0x1, payload); }
  void SendBinary(std::string_view payload) { sendFrame(0x2, payload); }

  struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close
    std::string payload;
  };
  // The next frame, or nullopt when the connection ended or nothing came in time.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(70)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read can bring several frames, so the buffer is emptied before the socket is asked
      // again.
      if (auto f = takeFrame()) return f;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readRaw(left)) return std::nullopt;
    }
  }
  // The next text frame parsed as JSON, or null when none comes.
  base::Json NextJSON() {
    // Binary frames are skipped, and each skip starts a new wait with the full default time-out.
    // Null also stands for a close frame and for text that is not JSON.
    for (;;) {
      auto f = Next();
      if (!f || f->opcode == 8) return base::Json(nullptr);
      if (f->opcode != 1) continue;
      auto j = base::ParseJSON(f->payload);
      return j ? *j : base::Json(nullptr);
    }
  }

  int status = 0;

 private:
  WSClient() = default;
  void sendAll(std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      // A failed send is not reported; the test notices it when no answer comes.
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  void sendFrame(int opcode, std::string_view payload) {
    std::string f;
    // The top bit marks the final fragment, so each message is a single frame.
    f += static_cast<char>(0x80 | opcode);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    size_t n = payload.size();
    // The second byte carries the mask bit, which the protocol requires of clients, and the
    // length. A payload of 5 gives 0x85; one of 300 gives 0xFE and then 0x01 0x2C; from 65536 on,
    // 0xFF is followed by 8 bytes, highest first.
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    // The key travels in the frame just before the payload, so the server undoes the masking with
    // the same XOR.
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    sendAll(f);
  }
  bool readRaw(std::chrono::milliseconds timeout) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
    return true;
  }
  std::optional<Frame> takeFrame() {
    if (raw.size() < 2) return std::nullopt;
    // The cast keeps bytes from 0x80 up from turning negative, which would spoil the lengths
    // computed below.
    auto b = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
    size_t len = b(1) & 0x7f, at = 2;
    if (len == 126) {
      if (raw.size() < 4) return std::nullopt;
      len = (b(2) << 8) | b(3);
      at = 4;
    } else if (len == 127) {
      if (raw.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      at = 10;
    }
    // An incomplete frame is left whole in raw, and the next call parses it again from its first
    // byte.
    if (raw.size() < at + len) return std::nullopt;
    Frame f{b(0) & 0x0f, raw.substr(at, len)};
    raw.erase(0, at + len);
    return f;
  }
  int fd = -1;
  std::string raw;
};

}  // namespace varnok::server::aitest
