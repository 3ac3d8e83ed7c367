/*
 * Checks the port lists, protocols, addresses and rule comments that reach the firewall backends,
 * and holds the command helpers they share. Typed ports pass through parsePortToken into
 * ParsePortSpec, which sorts and merges them. Ban addresses pass through ParseAddress, whose
 * 16-byte value BanAddress and banTexts then work from. On the host side Detect asks for one tool
 * after another and hands out a pointer to a static backend, and ExplainFailure asks who is logged
 * in once an operation has failed. Failures travel as error values, with the lower error kept as
 * the cause where one exists.
 */
#include "internal/firewall/firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/firewall/internal.h"

namespace varnok::firewall {

constexpr int64_t kMaxPort = 65535;
constexpr size_t kMaxRanges = 100;
// Counted in code points, not bytes: 64 Chinese characters may take 192 bytes.
constexpr size_t kMaxCommentChars = 64;

std::string PortRange::String() const {
  if (Start == End) return std::to_string(Start);
  return std::to_string(Start) + "-" + std::to_string(End);
}

base::Json Rule::ToJson() const {
  base::Json j = base::Json::object();
  j["port"] = Port;
  // 0 means that no end was given. A single port with PortEnd equal to Port still writes both
  // fields.
  if (PortEnd != 0) j["port_end"] = PortEnd;
  j["proto"] = Proto;
  if (!Comment.empty()) j["comment"] = Comment;
  return j;
}

// ---- Runs ----

sshx::RunResult runListing(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view command) {
  return runner.RunCommand(ctx, command, kListTimeout);
}

base::Error runError(const sshx::RunResult& run) {
  // error() is read only when the run failed. A run that succeeded can be passed too and gets
  // "command failed" as its cause.
  base::Error cause = run.status ? base::Error("command failed") : run.status.error();
  auto out = base::TrimSpace(run.output);
  if (out.empty()) return cause;
  // The tool's own words become the message, while the run error stays reachable through Is().
  return base::Error(std::string(out), cause);
}

base::Status runOK(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view command) {
  auto run = runner.RunCommand(ctx, command, kChangeTimeout);
  // What a successful command printed is dropped here; a caller that needs it must run the command
  // itself.
  if (run.status) return base::Ok();
  return base::Fail(runError(run));
}

// ---- De-duplication ----

std::vector<std::string> dedupeStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : items) {
    auto v = base::TrimSpace(item);
    // The blank test comes first, so an empty text never enters the set. The trimmed form is what
    // gets compared and kept: " a " and "a" count as one.
    if (v.empty() || !seen.emplace(v).second) continue;
    out.emplace_back(v);
  }
  return out;
}

std::vector<Rule> dedupeRules(const std::vector<Rule>& rules) {
  std::vector<Rule> out;
  std::set<std::string> seen;
  for (const auto& r : rules) {
    // The comment is not part of the key, so rules that differ only in it collapse into the first.
    // Port 22 over tcp gives "22-22/tcp".
    auto key = std::to_string(r.Port) + "-" + std::to_string(r.PortEnd) + "/" + r.Proto;
    if (seen.insert(std::move(key)).second) out.push_back(r);
  }
  return out;
}

// ---- Ports ----

std::optional<int64_t> parseDecimal(std::string_view text) {
  // One plus sign is accepted, so "+8080" reads as 8080. A lone "+" becomes empty and is refused,
  // and a second sign fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. With v =
    // 922337203685477580 and the next digit 8 the limit is 922337203685477579, so the text is
    // refused; with the digit 7 it just fits.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

base::Status ValidatePort(int64_t port) {
  if (port < 1 || port > kMaxPort) return base::Fail("端口必须在 1-65535 之间");
  return base::Ok();
}

base::Status ValidateProto(std::string_view proto) {
  if (proto == "tcp" || proto == "udp") return base::Ok();
  return base::Fail("协议仅支持 tcp 或 udp");
}

base::Result<PortRange> parsePortToken(std::string_view token) {
  // Splits at the first dash only. A further dash stays in the second half and fails as a
  // non-digit: "80--90" gives "80" and "-90". For "-80" the first half is empty, which
  // parseDecimal refuses as well.
  auto dash = token.find('-');
  if (dash == std::string_view::npos) {
    auto port = parseDecimal(token);
    if (!port) return base::Fail("端口格式无效: " + base::Quote(token));
    if (auto st = ValidatePort(*port); !st) return base::Fail(st.error());
    return PortRange{*port, *port};
  }
  auto start = parseDecimal(token.substr(0, dash));
  auto end = parseDecimal(token.substr(dash + 1));
  if (!start || !end) return base::Fail("端口格式无效: " + base::Quote(token));
  if (auto st = ValidatePort(*start); !st) return base::Fail(base::Wrap("端口范围起点无效", st.error()));
  if (auto st = ValidatePort(*end); !st) return base::Fail(base::Wrap("端口范围终点无效", st.error()));
  if (*end < *start) return base::Fail("端口范围起点不能大于终点: " + base::Quote(token));
  return PortRange{*start, *end};
}

base::Result<std::vector<PortRange>> ParsePortSpec(std::string_view spec) {
  std::vector<PortRange> ranges;
  for (const auto& piece : base::Split(base::ReplaceAll(spec, "，", ","), ",")) {
    auto token = base::TrimSpace(piece);
    if (token.empty()) continue;
    auto range = parsePortToken(token);
    // The first bad piece in typed order fails the whole list; no partial result is returned.
    if (!range) return base::Fail(range.error());
    ranges.push_back(*range);
  }
  if (ranges.empty()) return base::Fail("请输入有效的端口或端口范围");
  // Sorted, a repeated range merges into its twin like an overlapping one.
  std::sort(ranges.begin(), ranges.end(),
            [](const PortRange& a, const PortRange& b) { return a.Start != b.Start ? a.Start < b.Start : a.End < b.End; });
  std::vector<PortRange> merged;
  for (const auto& r : ranges) {
    // Because the input is sorted by Start, only the last merged range can touch the next one. The
    // + 1 also joins neighbours: 80 and 81 become 80-81. A range lying inside the last one, such
    // as 82-85 in 80-90, changes nothing.
    if (merged.empty() || r.Start > merged.back().End + 1) {
      merged.push_back(r);
    } else if (r.End > merged.back().End) {
      merged.back().End = r.End;
    }
  }
  // The limit applies after merging: 1 to 101 typed one by one is a single range and passes, while
  // 101 ports with gaps between them fail.
  if (merged.size() > kMaxRanges) return base::Fail(base::Errorf("端口数量过多（最多 {} 个）", kMaxRanges));
  return merged;
}

// Reads ports by the same digit rules as parsePortToken, but with a separator chosen by the caller
// and nullopt in place of a message.
std::optional<PortRange> parseToolPortSpec(std::string_view text, char sep) {
  auto at = text.find(sep);
  if (at == std::string_view::npos) {
    auto port = parseDecimal(text);
    if (!port || !ValidatePort(*port)) return std::nullopt;
    return PortRange{*port, *port};
  }
  auto start = parseDecimal(text.substr(0, at));
  auto end = parseDecimal(text.substr(at + 1));
  // These three comparisons bound both ends, since a start not above the end cannot exceed 65535
  // either.
  if (!start || !end || *start < 1 || *end > kMaxPort || *end < *start) return std::nullopt;
  return PortRange{*start, *end};
}

std::string toolPortText(const PortRange& range, char sep) {
  if (range.Start == range.End) return std::to_string(range.Start);
  return std::to_string(range.Start) + sep + std::to_string(range.End);
}

// ---- Comments ----

std::string SanitizeComment(std::string_view comment) {
  // All of these are ASCII, and the bytes of a multi-byte UTF-8 character are 0x80 or higher, so
  // dropping byte by byte never splits a character.
  constexpr std::string_view kDropped = "\t\n\r\"$&'();<>\\`|";
  std::string kept;
  kept.reserve(comment.size());
  for (char c : comment) {
    if (kDropped.find(c) == std::string_view::npos) kept += c;
  }
  // Trimmed after the removal, which can expose blanks at the ends: "' web'" first becomes " web".
  // The view points into kept, which must stay unchanged from here on.
  std::string_view s = base::TrimSpace(kept);
  size_t pos = 0;
  for (size_t chars = 0; pos < s.size() && chars < kMaxCommentChars; ++chars) {
    size_t n = base::ValidUTF8Prefix(s.substr(pos));
    // A result of 0 still moves one byte on and counts as one character, so the loop always ends.
    pos += n == 0 ? 1 : n;
  }
  return std::string(s.substr(0, pos));
}

// ---- Addresses ----

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the four IPv4 bytes follow directly, at
// offset 12.
constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// What kind of address no connection comes from, "" for one that may.
std::string_view neverASource(const Address& a) {
  if (a.family == AddressFamily::kIPv4) {
    // Only the last four bytes are looked at: the 0xff pair of the prefix would keep a test over
    // all 16 from ever finding 0.0.0.0.
    const unsigned char* v4 = a.bytes.data() + kMappedPrefix.size();
    if (std::all_of(v4, v4 + 4, [](unsigned char b) { return b == 0; })) return "未指定地址";
    if (std::all_of(v4, v4 + 4, [](unsigned char b) { return b == 0xff; })) return "广播地址";
    // The top four bits 1110 cover first octets 224 to 239; 240 is 0xf0 and passes.
    if ((v4[0] & 0xf0) == 0xe0) return "组播地址";
    return "";
  }
  if (std::all_of(a.bytes.begin(), a.bytes.end(), [](unsigned char b) { return b == 0; })) return "未指定地址";
  if (a.bytes[0] == 0xff) return "组播地址";
  return "";
}

}  // namespace

std::string Address::String() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its closing NUL.
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (family == AddressFamily::kIPv4) {
    inet_ntop(AF_INET, bytes.data() + kMappedPrefix.size(), buf.data(), buf.size());
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf.data(), buf.size());
  }
  return buf.data();
}

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would hide what follows it.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  Address a;
  // Written first, so that a successful IPv4 parse only has to fill the last four bytes; family
  // already defaults to kIPv4.
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data() + kMappedPrefix.size()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  bool mapped = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
  a.family = mapped ? AddressFamily::kIPv4 : AddressFamily::kIPv6;
  return a;
}

base::Status ValidateAddress(std::string_view text) {
  if (ParseAddress(text)) return base::Ok();
  return base::Fail("invalid ip");
}

base::Result<std::string> BanAddress(std::string_view text) {
  auto a = ParseAddress(text);
  if (!a) return base::Fail("invalid ip");
  // Judged on the parsed value, so every spelling of an address meets the same answer, while the
  // message quotes the text as it was given.
  if (auto kind = neverASource(*a); !kind.empty()) {
    return base::Fail(fmt::format("无法封禁 {}: 这是{}，不会作为连接的来源出现", text, kind));
  }
  return a->family == AddressFamily::kIPv4 ? a->String() : std::string(text);
}

std::vector<std::string> banTexts(std::string_view ip) {
  auto a = ParseAddress(ip);
  if (!a) return {};
  if (a->family == AddressFamily::kIPv6) return {std::string(ip)};
  auto dotted = a->String();
  return {dotted, "::ffff:" + dotted};
}

base::Status CheckBanTakesEffect(const base::Context& ctx, sshx::CommandRunner& runner, const Backend& backend,
                                 std::string_view ip) {
  if (backend.Name() != "ufw") return base::Ok();
  auto state = backend.Status(ctx, runner);
  if (!state || *state != "inactive") return base::Ok();
  return base::Fail(base::Error(fmt::format("防火墙（{}）未启用，封禁 {} 不会生效", backend.Name(), ip), ErrFirewallOff));
}

// ---- Installer ----

std::optional<InstallPlan> PlanInstall(std::span<const std::string> distributionIDs) {
  struct Entry {
    std::initializer_list<std::string_view> ids;
    InstallPlan plan;
  };
  static const Entry kTable[] = {
      {{"ubuntu", "debian"}, {"apt-get update && apt-get install -y --no-install-recommends ufw", "ufw"}},
      {{"rhel", "centos", "rocky", "almalinux", "fedora", "amzn"}, {"dnf install -y firewalld", "firewalld"}},
      {{"opensuse", "opensuse-leap", "opensuse-tumbleweed", "sles"}, {"zypper -n install firewalld", "firewalld"}},
      {{"arch"}, {"pacman -Sy --noconfirm iptables", "iptables"}},
      {{"alpine"}, {"apk add --no-cache iptables", "iptables"}},
  };
  // The host's order decides, not the table's: {"arch", "fedora"} gives the iptables plan although
  // the fedora row stands earlier. The returned views point at string literals and stay valid.
  for (const auto& id : distributionIDs) {
    for (const auto& entry : kTable) {
      if (std::find(entry.ids.begin(), entry.ids.end(), id) != entry.ids.end()) return entry.plan;
    }
  }
  return std::nullopt;
}

// ---- The login ----

sshx::RunResult SbinRunner::RunCommand(const base::Context& ctx, std::string_view command,
                                       base::Clock::duration timeout) {
  // Joined with ";" rather than "&&", so the command runs whatever the PATH line returns, and the
  // exit status is the command's own.
  return inner.RunCommand(ctx, fmt::format("{}; {}", base::kSbinPathLine, command), timeout);
}

base::Error ExplainFailure(const base::Context& ctx, sshx::CommandRunner& runner, const Backend& backend,
                           const base::Error& err) {
  if (err.Is(sshx::ErrCommandHasNUL)) return err;  // never sent: no right of the login's is to blame
  auto run = runListing(ctx, runner, "id -un && id -u");
  auto lines = base::Fields(run.output);
  // Exactly two fields are expected, the name and then the uid; the size test must precede the
  // indexing.
  if (!run.status || lines.size() != 2 || lines[1] == "0") return err;
  return base::Error(
      fmt::format("登录用户 {} 不是 root，无权查看或修改防火墙（{} 需要 root 权限）；请以 root 登录该服务器后再操作",
                  lines[0], backend.Name()),
      err);
}

// ---- Detection ----

namespace {

// The failures that mean the host itself was not reached, as opposed to a
// look-up that ran and found nothing.
bool hostUnreachable(const base::Error& err) {
  return err.Is(sshx::ErrAuthFailed) || err.Is(sshx::ErrHostUnreachable) || err.Is(sshx::ErrConnectFailed) ||
         sshx::IsConnectionError(err);
}

}  // namespace

base::Result<const Backend*> Detect(const base::Context& ctx, sshx::CommandRunner& runner) {
  static const UFW ufw;
  static const Firewalld firewalld;
  static const IPTables iptables;
  struct Candidate {
    std::string_view lookup;
    const Backend* backend;
  };
  const Candidate candidates[] = {
      {"command -v ufw", &ufw},
      {"command -v firewall-cmd", &firewalld},
      {"command -v iptables", &iptables},
  };
  for (const auto& c : candidates) {
    auto run = runListing(ctx, runner, c.lookup);
    // Success alone is not enough; the look-up must also have printed something.
    if (run.status && !base::TrimSpace(run.output).empty()) return c.backend;
    // An ordinary failure, such as exit status 1, moves on to the next tool. A connection or login
    // failure ends the search, since the other look-ups would say nothing about the tools.
    if (!run.status && hostUnreachable(run.status.error())) return base::Fail(run.status.error());
  }
  return base::Fail(std::string(kNoFirewallText));
}

}  // namespace varnok::firewall
