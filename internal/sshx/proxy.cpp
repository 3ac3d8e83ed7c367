/*
 * Asks a proxy for a tunnel over a stream that is already connected, by SOCKS5 or HTTP CONNECT.
 * Each handshake sends its request through writeFull and, on success, reads the answer exactly to
 * its last byte, because what follows belongs to the tunnelled connection. readFull takes the
 * SOCKS5 replies, whose lengths are known, and readHTTPLine the header lines. SOCKS5 needs the
 * target split into host and port, while HTTP sends it as text.
 */
#include "internal/sshx/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/sshx/internal.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {

namespace {

constexpr size_t kMaxHTTPLine = 16384;
// SOCKS5 length fields are one byte.
constexpr size_t kMaxSocksField = 255;

}  // namespace

base::Status writeFull(ByteStream& s, std::string_view data) {
  while (!data.empty()) {
    auto n = s.WriteSome(data);
    if (!n) return base::Fail(n.error());
    // Without this check a stream that accepts nothing would keep the loop running forever.
    if (*n == 0) return base::Fail(ErrShortWrite);
    data.remove_prefix(*n);
  }
  return base::Ok();
}

base::Status readFull(ByteStream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.ReadSome(buf.subspan(got));
    if (!n) return base::Fail(n.error());
    // The caller can tell a peer that closed before answering from one that broke off in the
    // middle.
    if (*n == 0) return base::Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *n;
  }
  return base::Ok();
}

base::Result<std::string> readHTTPLine(ByteStream& s) {
  std::string line;
  for (;;) {
    char c;
    auto n = s.ReadSome(std::span<char>(&c, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrEOF);
    if (c == '\n') break;
    line += c;
    // Tested after the append, so 16383 bytes before the LF still pass and one more fails; CRs
    // count too.
    if (line.size() >= kMaxHTTPLine) return base::Fail("HTTP proxy response line too long");
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::pair<std::string, int>> splitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return base::Fail(fmt::format("address {}: missing port in address", addr));
    }
    // In [::1]:22 the closing bracket is at index 4, so host is the 3 characters from index 1 and
    // port starts at 6.
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(fmt::format("address {}: missing port in address", addr));
    host = addr.substr(0, colon);
    // An unbracketed IPv6 address is ambiguous: ::1:22 would split into ::1 and 22, so it is
    // refused.
    if (host.find(':') != std::string_view::npos) return base::Fail(fmt::format("address {}: too many colons", addr));
    port = addr.substr(colon + 1);
  }
  auto p = base::ParseInt(port);
  if (!p || *p < 0 || *p > 65535) return base::Fail(fmt::format("invalid port {}", base::Quote(port)));
  return std::pair<std::string, int>(std::string(host), static_cast<int>(*p));
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Status socks5Connect(ByteStream& s, std::string_view addr, std::string_view user, std::string_view password) {
  bool withAuth = !user.empty() || !password.empty();
  if (user.size() > kMaxSocksField || password.size() > kMaxSocksField) {
    return base::Fail("SOCKS5 user name or password longer than 255 bytes");
  }
  // The explicit lengths keep the zero bytes, at which a plain C string would end. The first form
  // offers no authentication and user name with password, the second only no authentication.
  std::string greeting = withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = writeFull(s, greeting); !st) return st;

  std::array<char, 2> choice;
  if (auto st = readFull(s, choice); !st) return st;
  if (choice[0] != 0x05) return base::Fail("invalid SOCKS version");
  if (choice[1] == 0x02) {
    // User bob with password pw is sent as 01 03 bob 02 pw, 8 bytes; the size check at the top
    // keeps each length within its one byte.
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user.size());
    auth.append(user);
    auth += static_cast<char>(password.size());
    auth.append(password);
    if (auto st = writeFull(s, auth); !st) return st;
    std::array<char, 2> verdict;
    if (auto st = readFull(s, verdict); !st) return st;
    if (verdict[1] != 0x00) return base::Fail("SOCKS5 authentication failed");
  } else if (choice[1] != 0x00) {
    return base::Fail("SOCKS5 server rejected auth methods");
  }

  auto hp = splitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  const auto& [host, port] = *hp;
  std::string req("\x05\x01\x00", 3);
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // An IPv4-mapped address is sent as plain IPv4, taken from bytes 12 to 15 of the 16.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(&v6) + 12, 4);
    } else {
      req += '\x04';
      req.append(reinterpret_cast<const char*>(&v6), 16);
    }
  } else {
    if (host.size() > kMaxSocksField) return base::Fail("SOCKS5 host name longer than 255 bytes");
    // A host that is no address literal goes out as a name, so the proxy does the lookup.
    req += '\x03';
    req += static_cast<char>(host.size());
    req.append(host);
  }
  // High byte first: port 8022 is sent as 1f 56.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto st = writeFull(s, req); !st) return st;

  std::array<char, 4> reply;
  if (auto st = readFull(s, reply); !st) return st;
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    return base::Fail(fmt::format("SOCKS5 connect failed with status 0x{:02x}", static_cast<unsigned char>(reply[1])));
  }
  // The reply ends with a bound address and a 2-byte port. They are not used, but must be read off
  // or the SSH layer would get them as its first bytes. The longest form is 255 + 2 = 257 bytes,
  // which fits in bound.
  size_t skip = 0;
  switch (reply[3]) {
    case 0x01: skip = 4 + 2; break;
    case 0x04: skip = 16 + 2; break;
    case 0x03: {
      std::array<char, 1> len;
      if (auto st = readFull(s, len); !st) return st;
      // Without the cast a length of 200 would become -56 where char is signed.
      skip = static_cast<unsigned char>(len[0]) + 2;
      break;
    }
    default: return base::Fail("invalid SOCKS5 address type");
  }
  std::array<char, 258> bound;
  return readFull(s, std::span<char>(bound.data(), skip));
}

base::Status httpConnect(ByteStream& s, std::string_view addr, std::string_view user, std::string_view password) {
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", addr, addr);
  if (!user.empty() || !password.empty()) {
    req += "Proxy-Authorization: Basic ";
    req += base::Base64Encode(fmt::format("{}:{}", user, password));
    req += "\r\n";
  }
  req += "\r\n";
  if (auto st = writeFull(s, req); !st) return st;

  auto status = readHTTPLine(s);
  if (!status) return base::Fail(status.error());
  auto fields = base::Fields(*status);
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/")) return base::Fail("invalid HTTP proxy response");
  auto code = base::ParseInt(fields[1]);
  // Only digits pass, so a form such as +200 is refused whatever ParseInt makes of it.
  bool digits = !fields[1].empty() && fields[1].find_first_not_of("0123456789") == std::string::npos;
  if (!digits || !code || *code < 200 || *code > 299) {
    return base::Fail(fmt::format("HTTP proxy CONNECT failed: {}", base::TrimSpace(*status)));
  }
  // A 2xx answer to CONNECT has no body, so the byte after the blank line is already the tunnel's.
  for (;;) {
    auto line = readHTTPLine(s);
    if (!line) return base::Fail(line.error());
    if (line->empty()) return base::Ok();
  }
}

}  // namespace varnok::sshx
