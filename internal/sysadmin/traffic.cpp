/*
 * Measures per-connection traffic on one interface by running iftop through a CommandRunner, and
 * installs iftop on request. CollectConnections checks the interface name, runs the script, splits
 * the output at its marker lines, has parseIFTop read the report and connPairs sort and cap the
 * result; it consults the tool listing only when no pair was read. InstallNetTool runs two
 * commands in order, detection and then installation, and stops at the first failure. The parsing
 * functions work on text alone, so the order of calls matters only inside these two functions.
 */
#include "internal/sysadmin/traffic.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sysadmin/services.h"

namespace varnok::sysadmin {

using namespace std::chrono_literals;

namespace {

// The script ends iftop itself after 5 seconds, so this limit leaves about 10 more for the rest of
// the run.
constexpr auto kProbeTimeout = 15s;
constexpr auto kDetectTimeout = 15s;
constexpr auto kInstallTimeout = 140s;
constexpr size_t kMaxInstallDetail = 300;  // code points

// At most five digits keep v at 99999 or below, so it cannot overflow before the range check:
// "70000" fails there, while "0" and "00022" pass.
std::optional<int> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

// Compares with the A side only, and as text: two spellings of one IPv6 address count as
// different.
bool sameEndpoint(const Endpoint& e, const iftopPair& p) { return e.address == p.ipA && e.port == p.portA; }

// The first field from index `from` on that reads as a rate, else 0.
double firstRate(const std::vector<std::string>& f, size_t from) {
  for (size_t i = from; i < f.size(); ++i) {
    if (auto r = parseRate(f[i])) return *r;
  }
  return 0;
}

// s cut to max code points, with "..." when something was cut.
std::string cutCodePoints(std::string_view s, size_t max) {
  // Counts lead bytes and skips continuation bytes, so the cut falls between characters: 310
  // three-byte characters with max 300 are cut at byte 900. The "..." comes on top of max.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == max) return std::string(s.substr(0, i)) + "...";
    ++count;
  }
  return std::string(s);
}

// manager goes into the command unquoted, so it must be one of the names detectPackageManager
// returns. apk has its own subcommand and takes no "-y".
std::string installCommand(std::string_view manager) {
  if (manager == "apk") return "apk add --no-cache iftop";
  return fmt::format("{} install -y iftop", manager);
}

}  // namespace

base::Json ConnPair::ToJson() const {
  return base::Json{{"source_ip", sourceIP}, {"source_port", sourcePort}, {"dest_ip", destIP},
                    {"dest_port", destPort}, {"tx_bps", txBps},           {"rx_bps", rxBps}};
}

base::Json ConnectionsResult::ToJson() const {
  base::Json j{{"nic", nic}};
  // An empty source or error is left out of the object, whereas "pairs" is present even without
  // entries, as null.
  if (!source.empty()) j["source"] = source;
  j["pairs"] = base::JsonList(pairs, base::EmptyList::kNull);
  if (!error.empty()) j["error"] = error;
  return j;
}

bool validateNIC(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // A letter or digit in front keeps a name such as "-eth0" from reaching iftop as an option.
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-' || c == ':'; });
}

// iftop lives in sbin, which the PATH of a login other than root often
// lacks (Debian's default): without it a present iftop would be reported as
// missing and offered for installation.
std::string connectionsScript(std::string_view nic) {
  // CollectConnections finds the two parts by their marker lines. "2>&1" brings iftop's complaints
  // into the report, where iftopPermissionError looks for them, and "|| true" with "exit 0" keeps
  // a missing or failing iftop from turning the run into a failure.
  return fmt::format(
      "{}\n"
      "echo '>>CONN_TOOLS<<'\n"
      "command -v iftop 2>/dev/null\n"
      "echo '>>CONN_IFTOP<<'\n"
      "timeout 5 iftop -t -s 2 -n -N -B -p -P -L 1000 -i {} 2>&1 || true\n"
      "exit 0",
      base::kSbinPathLine, base::ShellQuote(nic));
}

std::optional<double> parseRate(std::string_view text) {
  std::string s = base::ToUpperASCII(base::TrimSpace(text));
  std::string_view v = s;
  double factor = 1;
  // The two-letter units come before the bare "B", which they also end with; otherwise "12KB"
  // would leave "12K" and fail. For "1.5KB" the loop builds 1 + 5 * 0.1 = 1.5, and the factor
  // makes it 1536.
  if (v.ends_with("GB")) {
    factor = 1073741824;
    v.remove_suffix(2);
  } else if (v.ends_with("MB")) {
    factor = 1048576;
    v.remove_suffix(2);
  } else if (v.ends_with("KB")) {
    factor = 1024;
    v.remove_suffix(2);
  } else if (v.ends_with("B")) {
    v.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  // A plain non-negative decimal: digits with at most one point.
  double whole = 0, scale = 1;
  bool digits = false, point = false;
  for (char c : v) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (point) {
        scale /= 10;
        whole += (c - '0') * scale;
      } else {
        whole = whole * 10 + (c - '0');
      }
    } else {
      return std::nullopt;
    }
  }
  // Rejects a unit without a number, such as "KB" or ".B".
  if (!digits) return std::nullopt;
  return whole * factor;
}

std::optional<Endpoint> splitAddrPort(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // In "[2001:db8::1]:443" the "]:" is at 12, so the address is the 11 bytes from 1 and the port
  // starts at 14. A text that opens a bracket never falls back to the last colon.
  if (s.starts_with("[")) {
    size_t close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parsePort(s.substr(close + 2));
    if (!port) return std::nullopt;
    return Endpoint{std::string(s.substr(1, close - 1)), *port};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return std::nullopt;
  auto port = parsePort(s.substr(colon + 1));
  if (!port) return std::nullopt;
  return Endpoint{std::string(s.substr(0, colon)), *port};
}

// A "=>" line opens a pending pair and the next "<=" line completes or drops it; lines with
// neither arrow leave it alone. Pairs are keyed by both endpoints: a repeated pair overwrites its
// rates in table but keeps its first place in order.
std::vector<iftopPair> parseIFTop(std::string_view text) {
  std::optional<iftopPair> pending;
  std::map<std::string, iftopPair, std::less<>> table;
  std::vector<std::string> order;
  for (const auto& line : base::Split(text, "\n")) {
    auto f = base::Fields(line);
    if (f.empty()) continue;
    auto send = std::find(f.begin(), f.end(), "=>");
    if (send != f.end() && send != f.begin()) {
      pending.reset();
      size_t at = static_cast<size_t>(send - f.begin());
      auto a = splitAddrPort(f[at - 1]);
      if (!a) continue;
      pending = iftopPair{.ipA = a->address, .portA = a->port, .rAB = firstRate(f, at + 1)};
      continue;
    }
    auto recv = std::find(f.begin(), f.end(), "<=");
    if (recv == f.end() || !pending) continue;
    size_t at = static_cast<size_t>(recv - f.begin());
    // B normally stands before the arrow; when that field is missing or
    // repeats A, B is the field after it.
    std::optional<Endpoint> b;
    size_t bAt = 0;
    if (at > 0) {
      b = splitAddrPort(f[at - 1]);
      bAt = at - 1;
    }
    if (!b || sameEndpoint(*b, *pending)) {
      // Forget a repeat of A, so that it is not taken for B when no field follows the arrow.
      b.reset();
      if (at + 1 < f.size()) {
        b = splitAddrPort(f[at + 1]);
        bAt = at + 1;
      }
    }
    if (!b) {
      pending.reset();
      continue;
    }
    pending->ipB = b->address;
    pending->portB = b->port;
    // When B stands before the arrow this search starts at the arrow itself, which is no rate and
    // is passed over.
    pending->rBA = firstRate(f, bAt + 1);
    std::string key = fmt::format("{}|{}|{}|{}", pending->ipA, pending->portA, pending->ipB, pending->portB);
    if (!table.contains(key)) order.push_back(key);
    table[key] = *pending;
    pending.reset();
  }
  std::vector<iftopPair> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(table[k]);
  return out;
}

std::vector<ConnPair> connPairs(const std::vector<iftopPair>& pairs) {
  std::vector<ConnPair> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back({p.ipA, p.portA, p.ipB, p.portB, p.rAB, p.rBA});
  // The sort is stable, so equal sums keep the report's order, and it runs before the cut, so the
  // pairs dropped are the quietest.
  std::stable_sort(out.begin(), out.end(),
                   [](const ConnPair& a, const ConnPair& b) { return a.txBps + a.rxBps > b.txBps + b.rxBps; });
  if (out.size() > kMaxConnPairs) out.resize(kMaxConnPairs);
  return out;
}

bool connHasIFTop(std::string_view text) {
  for (const auto& raw : base::Split(text, "\n")) {
    auto line = base::TrimSpace(raw);
    // Matches the bare name or the last part of a path; "/usr/sbin/iftop-ng" does not count.
    if (line == "iftop" || line.ends_with("/iftop")) return true;
  }
  return false;
}

bool iftopPermissionError(std::string_view text) {
  std::string s = base::ToLowerASCII(text);
  return base::Contains(s, "permitted") || base::Contains(s, "siocsifflags") || base::Contains(s, "pcap");
}

// The first line whose last path part is a known name wins, so the order of the detection loop
// sets the preference. Other lines are skipped.
std::string detectPackageManager(std::string_view text) {
  for (const auto& raw : base::Split(text, "\n")) {
    auto line = base::TrimSpace(raw);
    if (line.empty()) continue;
    size_t cut = line.find_last_of("/\\");
    auto name = cut == std::string_view::npos ? line : line.substr(cut + 1);
    if (name == "apk" || name == "dnf" || name == "yum" || name == "apt-get") return std::string(name);
  }
  return "";
}

ConnectionsResult CollectConnections(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view nic) {
  ConnectionsResult out{.nic = std::string(nic)};
  if (!validateNIC(nic)) {
    out.error = "无效的网卡名";
    return out;
  }
  auto run = runner.RunCommand(ctx, connectionsScript(nic), kProbeTimeout);
  // A failed run that still printed something is read on, because the report may be there although
  // the run timed out.
  if (!run.status && base::TrimSpace(run.output).empty()) {
    out.error = run.status.error().Message();
    return out;
  }
  auto sections = base::SplitSections(run.output);
  std::string_view report, tools;
  if (auto it = sections.find(">>CONN_IFTOP<<"); it != sections.end()) report = it->second;
  if (auto it = sections.find(">>CONN_TOOLS<<"); it != sections.end()) tools = it->second;
  auto pairs = parseIFTop(report);
  if (!pairs.empty()) {
    out.source = "iftop";
    out.pairs = connPairs(pairs);
  } else if (connHasIFTop(tools)) {
    // iftop is present but gave no pair: either it lacked the rights, or the link was quiet, which
    // leaves both source and error empty.
    if (iftopPermissionError(report)) out.error = "iftop 需要 root 权限";
  } else {
    out.error = "未安装网络工具 iftop，可一键安装";
  }
  return out;
}

base::Status InstallNetTool(const base::Context& ctx, sshx::CommandRunner& runner) {
  // The loop stops at the first manager found. With none, its status is that of the last failed
  // "command -v", so the run itself reports failure; the empty-name check below covers output that
  // names no known manager.
  auto detect = runner.RunCommand(ctx, "for c in apt-get dnf yum apk; do command -v \"$c\" 2>/dev/null && break; done",
                                  kDetectTimeout);
  if (!detect.status) return base::Fail("检测包管理器失败: " + detect.status.error().Message());
  auto manager = detectPackageManager(detect.output);
  if (manager.empty()) return base::Fail("未识别到包管理器（apt-get / dnf / yum / apk）");
  auto run = runner.RunCommand(ctx, installCommand(manager), kInstallTimeout);
  if (!run.status) return base::Fail("安装失败: " + cutCodePoints(runFailureCause(run), kMaxInstallDetail));
  return base::Ok();
}

}  // namespace varnok::sysadmin
