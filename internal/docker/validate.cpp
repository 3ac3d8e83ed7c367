// The rules that guard every value placed into a docker command line.
#include "internal/docker/docker.h"

#include <arpa/inet.h>

#include <array>
#include <string>

#include <re2/re2.h>

#include "internal/base/strings.h"

namespace varnok::docker {
namespace {

// The patterns read bytes (Latin-1), so a byte that is not valid UTF-8 counts
// as one character that a negated class accepts, like any other non-ASCII
// character; "\d" and "\s" stay ASCII.
struct Patterns {
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 name{"[a-zA-Z0-9][a-zA-Z0-9_.-]*", options()};
  RE2 imageRef{"[A-Za-z0-9][A-Za-z0-9._/:@-]*", options()};
  RE2 env{"[A-Za-z_][A-Za-z0-9_]*=[^\\r\\n']*", options()};
  RE2 restart{"(no|always|unless-stopped|on-failure(:\\d{1,5})?)", options()};
  RE2 subnet{"(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})/(\\d{1,2})", options()};
  // What the daemon takes as a mirror: a scheme, a host (a name, an IPv4
  // address or an IPv6 one in brackets) and a port, with at most a "/" after.
  RE2 mirror{"https?://([A-Za-z0-9][A-Za-z0-9_.-]*|\\[([0-9A-Fa-f:.]+)\\])(?::([0-9]{1,5}))?/?", options()};
};

// Built on first use and only read afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

bool ValidName(std::string_view s) {
  return !s.empty() && s.size() <= 128 && RE2::FullMatch(s, patterns().name);
}

bool ValidImageRef(std::string_view s) {
  return !s.empty() && s.size() <= 256 && RE2::FullMatch(s, patterns().imageRef);
}

bool ValidEnv(std::string_view s) { return s.size() <= 4097 && RE2::FullMatch(s, patterns().env); }

bool ValidVolume(const Volume& v) {
  auto clean = [](std::string_view p) { return !p.empty() && p.find_first_of("'\r\n\t") == std::string_view::npos; };
  return clean(v.Host) && clean(v.Container);
}

bool ValidRestartPolicy(std::string_view s) { return s.empty() || RE2::FullMatch(s, patterns().restart); }

bool ValidSubnet(std::string_view s) {
  if (s.empty()) return true;
  std::array<int, 4> octets{};
  int prefix = 0;
  if (!RE2::FullMatch(s, patterns().subnet, &octets[0], &octets[1], &octets[2], &octets[3], &prefix)) return false;
  for (int o : octets) {
    if (o > 255) return false;
  }
  return prefix <= 32;
}

bool ValidID(std::string_view s) {
  constexpr std::string_view kPrefix = "sha256:";
  if (s.starts_with(kPrefix)) {
    s.remove_prefix(kPrefix.size());
    if (s.size() != 64) return false;
  }
  if (s.size() < 6 || s.size() > 64) return false;
  for (char c : s) {
    if (!isHex(c)) return false;
  }
  return true;
}

bool ValidHostIP(std::string_view s) {
  if (s.empty()) return true;
  auto parts = base::Split(s, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    auto n = base::ParseInt(p);
    if (!n || *n < 0 || *n > 255) return false;
  }
  return true;
}

bool ValidateMirrorURL(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  std::string host, v6, port;
  if (!RE2::FullMatch(s, patterns().mirror, &host, &v6, &port)) return false;
  if (!v6.empty()) {
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET6, v6.c_str(), buf.data()) != 1) return false;
  }
  if (port.empty()) return true;
  auto n = base::ParseInt(port);
  return n && *n >= 1 && *n <= 65535;
}

base::Status ValidateMirrors(const std::vector<std::string>& mirrors) {
  for (const auto& m : mirrors) {
    auto trimmed = base::TrimSpace(m);
    if (!ValidateMirrorURL(trimmed)) {
      return base::Fail("无效的加速地址: " + base::Quote(trimmed) + "（" + std::string(kMirrorRule) + "）");
    }
  }
  return base::Ok();
}

bool ValidAction(std::string_view s) { return oneOf(s, {"start", "stop", "restart"}); }

bool ValidDaemonAction(std::string_view s) { return ValidAction(s); }

bool ValidTail(int64_t n) { return n >= 1 && n <= 10000; }

bool ValidPort(const Port& p) {
  auto inRange = [](int64_t port) { return port >= 1 && port <= 65535; };
  return inRange(p.Host) && inRange(p.Container) && oneOf(p.Proto, {"", "tcp", "udp"}) && ValidHostIP(p.HostIP);
}

bool ValidDriver(std::string_view s) { return oneOf(s, {"", "bridge", "host", "none", "macvlan", "overlay"}); }

}  // namespace varnok::docker
