// The proxy handshakes (SOCKS5 with username/password, HTTP CONNECT with
// Basic authorisation) over an open byte stream, and the blocking helpers
// they are written with. Internal to the SSH layer.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace varnok::sshx {

// A bidirectional byte stream with the deadline of the set-up already
// applied by its implementation.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes some of data; the count may be below data.size().
  [[nodiscard]] virtual base::Result<size_t> WriteSome(std::string_view data) = 0;
  // Reads up to buf.size() bytes; 0 means the peer ended the stream.
  [[nodiscard]] virtual base::Result<size_t> ReadSome(std::span<char> buf) = 0;
};

// Writes every byte; a write that writes nothing fails with "short write".
[[nodiscard]] base::Status writeFull(ByteStream& s, std::string_view data);
// Fills buf; an end before the first byte is ErrEOF, after it
// ErrUnexpectedEOF.
[[nodiscard]] base::Status readFull(ByteStream& s, std::span<char> buf);
// One line up to LF, read byte by byte so nothing after it is consumed;
// returned without the LF and without trailing CRs. Fails with "HTTP proxy
// response line too long" once 16384 bytes came without an LF.
[[nodiscard]] base::Result<std::string> readHTTPLine(ByteStream& s);

// "host:port" or "[v6]:port" -> host (brackets removed) and port.
[[nodiscard]] base::Result<std::pair<std::string, int>> splitHostPort(std::string_view addr);
// host, port -> "host:port", bracketing a host that contains ":".
[[nodiscard]] std::string joinHostPort(std::string_view host, int port);

// RFC 1928 CONNECT to addr, with the RFC 1929 username/password method
// offered when user or password is not empty.
[[nodiscard]] base::Status socks5Connect(ByteStream& s, std::string_view addr, std::string_view user,
                                         std::string_view password);
// "CONNECT addr HTTP/1.1" with Host and, when user or password is not empty,
// Proxy-Authorization Basic; succeeds on a 2xx answer, after its header.
[[nodiscard]] base::Status httpConnect(ByteStream& s, std::string_view addr, std::string_view user,
                                       std::string_view password);

}  // namespace varnok::sshx
