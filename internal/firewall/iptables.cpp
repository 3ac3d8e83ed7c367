// iptables: the INPUT chain of the filter table, read back with -S.
#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/firewall/firewall.h"
#include "internal/firewall/internal.h"

namespace varnok::firewall {

namespace {

struct Patterns {
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 port{R"(--dport (\d+(?::\d+)?))", options()};
  RE2 multiPort{R"(--dports ([0-9,:]+))", options()};
  // iptables prints a comment in double quotes when it holds a blank or a
  // quote, and bare otherwise ("--comment web"): both forms are read.
  RE2 comment{R"re(--comment (?:"([^"]*)"|([^\s"]+)))re", options()};
  // The ban rule as -S prints it: "-A INPUT -s 203.0.113.7/32 -j DROP".
  RE2 block{R"(-A INPUT -s ([0-9A-Fa-f:.]+)(?:/(\d+))? -j (?:DROP|REJECT))", options()};
};

// Built on first use and only read afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string iptablesPort(const PortRange& range) { return toolPortText(range, ':'); }

// The tool of the table a rule for this address text lives in: "iptables"
// for dotted decimal, "ip6tables" for any IPv6 text, a mapped one included
// (iptables takes no IPv6 text).
std::string_view toolFor(std::string_view ip) { return base::Contains(ip, ":") ? "ip6tables" : "iptables"; }

// The line a release script prints when it lifted a rule. It is looked for
// anywhere in the reply: the tool's complaints on standard error may arrive
// after it.
constexpr std::string_view kLifted = "varnok-lifted";

// The ports of one "--dport" or "--dports" value: "80,443,8000:8080".
std::vector<PortRange> parseIptablesPortSpec(std::string_view value) {
  std::vector<PortRange> out;
  for (const auto& piece : base::Split(value, ",")) {
    auto p = base::TrimSpace(piece);
    if (p.empty()) continue;
    if (auto range = parseToolPortSpec(p, ':')) out.push_back(*range);
  }
  return out;
}

// An ACCEPT rule of INPUT for one protocol, as far as the console reads it.
struct acceptLine {
  std::string proto;
  std::string dport;     // the single-port or range value, "" when absent
  std::string dports;    // the multi-port value, "" when absent
  std::string comment;
  bool hasComment = false;
};

std::optional<acceptLine> parseAcceptLine(std::string_view line) {
  if (!line.starts_with("-A INPUT") || !base::Contains(line, "-j ACCEPT")) return std::nullopt;
  acceptLine out;
  if (base::Contains(line, "-p tcp") || base::Contains(line, "-p TCP")) {
    out.proto = "tcp";
  } else if (base::Contains(line, "-p udp") || base::Contains(line, "-p UDP")) {
    out.proto = "udp";
  } else {
    return std::nullopt;
  }
  const auto& p = patterns();
  RE2::PartialMatch(line, p.port, &out.dport);
  RE2::PartialMatch(line, p.multiPort, &out.dports);
  std::string quoted, bare;
  if (RE2::PartialMatch(line, p.comment, &quoted, &bare)) {
    out.hasComment = true;
    out.comment = quoted.empty() ? bare : quoted;
  }
  return out;
}

}  // namespace

std::vector<Rule> parseIptablesRules(std::string_view chain) {
  std::vector<Rule> rules;
  for (const auto& raw : base::Split(chain, "\n")) {
    auto line = parseAcceptLine(base::TrimSpace(raw));
    if (!line) continue;
    auto ranges = parseIptablesPortSpec(line->dport);
    auto multi = parseIptablesPortSpec(line->dports);
    ranges.insert(ranges.end(), multi.begin(), multi.end());
    for (const auto& r : ranges) rules.push_back(Rule{r.Start, r.End, line->proto, line->comment});
  }
  return dedupeRules(rules);
}

std::vector<std::string> parseIptablesBlockedIPs(std::string_view chain) {
  std::vector<std::string> ips;
  for (const auto& raw : base::Split(chain, "\n")) {
    std::string address, prefix;
    if (!RE2::FullMatch(base::TrimSpace(raw), patterns().block, &address, &prefix)) continue;
    // Only a single address's prefix: 32 bits for IPv4, 128 for IPv6.
    bool v6 = address.find(':') != std::string::npos;
    if (!prefix.empty() && prefix != (v6 ? "128" : "32")) continue;
    ips.push_back(std::move(address));
  }
  return ips;
}

base::Status IPTables::Allow(const base::Context& ctx, sshx::CommandRunner& runner,
                             std::span<const PortRange> ranges, std::string_view proto,
                             std::string_view comment) const {
  if (auto st = ValidateProto(proto); !st) return st;
  auto cleaned = SanitizeComment(comment);
  for (const auto& range : ranges) {
    auto command = cleaned.empty()
                       ? fmt::format("iptables -A INPUT -p {} --dport {} -j ACCEPT", proto, iptablesPort(range))
                       : fmt::format("iptables -A INPUT -p {} --dport {} -m comment --comment '{}' -j ACCEPT", proto,
                                     iptablesPort(range), cleaned);
    if (auto st = runOK(ctx, runner, command); !st) return st;
  }
  return base::Ok();
}

// The request names only the protocol and the ports, while iptables deletes a
// rule only when given all of it: a rule written with a comment is found in
// the chain and deleted with its comment.
base::Status IPTables::Remove(const base::Context& ctx, sshx::CommandRunner& runner, const PortRange& range,
                              std::string_view proto) const {
  if (auto st = ValidateProto(proto); !st) return st;
  auto port = iptablesPort(range);
  auto plain = runOK(ctx, runner, fmt::format("iptables -D INPUT -p {} --dport {} -j ACCEPT", proto, port));
  if (plain) return plain;
  auto listing = runListing(ctx, runner, "iptables -S INPUT");
  if (!listing.status) return plain;
  std::vector<std::string> tried;
  for (const auto& raw : base::Split(listing.output, "\n")) {
    auto line = parseAcceptLine(base::TrimSpace(raw));
    if (!line || line->proto != proto || line->dport != port || !line->dports.empty() || !line->hasComment) continue;
    if (std::find(tried.begin(), tried.end(), line->comment) != tried.end()) continue;
    tried.push_back(line->comment);
    // The comment comes from the host: quoted as one word, whatever it holds.
    auto st = runOK(ctx, runner,
                    fmt::format("iptables -D INPUT -p {} --dport {} -m comment --comment {} -j ACCEPT", proto, port,
                                base::ShellQuote(line->comment)));
    if (st) return st;
  }
  return plain;
}

base::Status IPTables::Block(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) const {
  if (auto st = ValidateAddress(ip); !st) return st;
  auto tool = toolFor(ip);
  return runOK(ctx, runner,
               fmt::format("{0} -C INPUT -s {1} -j DROP 2>/dev/null || {0} -I INPUT -s {1} -j DROP", tool, ip));
}

// -C answers 1 when the chain holds no such rule: that is no error. Any other
// failure (no rights) is reported with the tool's own message. Every copy of
// the rule goes (one added by hand may stand twice). A host without ip6tables
// holds no IPv6 rule, and neither does one whose IPv6 filter cannot be used
// (a kernel without IPv6: "can't initialize ip6tables table"): for the
// earlier console's ::ffff: form of an IPv4 address, a check that cannot run
// means no such rule, as it does for the listing, so that the release
// answers what it lifted rather than failing after it lifted the ban.
base::Result<bool> IPTables::Unblock(const base::Context& ctx, sshx::CommandRunner& runner,
                                     std::string_view ip) const {
  if (auto st = ValidateAddress(ip); !st) return base::Fail(st.error());
  bool lifted = false;
  auto texts = banTexts(ip);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The ban's own form comes first; a later one is the earlier console's.
    std::string_view checkMayFail = i > 0 ? "[ $n -eq 0 ] || " : "";
    auto run = runner.RunCommand(
        ctx,
        fmt::format("command -v {0} >/dev/null || exit 0; n=0; "
                    "while :; do {0} -C INPUT -s {1} -j DROP; rc=$?; [ $rc -eq 0 ] || break; "
                    "{0} -D INPUT -s {1} -j DROP || exit 1; n=1; done; "
                    "[ $rc -eq 1 ] || {2}exit $rc; [ $n -eq 0 ] || echo {3}",
                    toolFor(texts[i]), texts[i], checkMayFail, kLifted),
        kChangeTimeout);
    if (!run.status) return base::Fail(runError(run));
    if (base::HasLine(run.output, kLifted)) lifted = true;
  }
  return lifted;
}

// A host without ip6tables still lists its IPv4 bans; only when neither
// listing can be read is the list an error rather than "no bans".
base::Result<std::vector<std::string>> IPTables::ListBlockedIPs(const base::Context& ctx,
                                                                sshx::CommandRunner& runner) const {
  std::vector<std::string> ips;
  std::optional<base::Error> firstFailure;
  bool anyRead = false;
  for (std::string_view tool : {"iptables", "ip6tables"}) {
    auto run = runListing(ctx, runner, fmt::format("{} -S INPUT", tool));
    if (!run.status) {
      if (!firstFailure) firstFailure = runError(run);
      continue;
    }
    anyRead = true;
    auto found = parseIptablesBlockedIPs(run.output);
    ips.insert(ips.end(), found.begin(), found.end());
  }
  if (!anyRead) return base::Fail(*firstFailure);
  return dedupeStrings(ips);
}

base::Result<RuleList> IPTables::ListRules(const base::Context& ctx, sshx::CommandRunner& runner) const {
  auto run = runListing(ctx, runner, "iptables -S INPUT");
  if (!run.status) return base::Fail(run.status.error());
  return RuleList(parseIptablesRules(run.output));
}

base::Result<std::string> IPTables::Status(const base::Context& ctx, sshx::CommandRunner& runner) const {
  auto run = runListing(ctx, runner, "systemctl is-active iptables");
  if (run.status && base::Contains(run.output, "active")) return std::string("active");
  return std::string("inactive");
}

base::Status IPTables::Start(const base::Context& ctx, sshx::CommandRunner& runner) const {
  return runOK(ctx, runner, "systemctl start iptables");
}

base::Status IPTables::Stop(const base::Context& ctx, sshx::CommandRunner& runner) const {
  return runOK(ctx, runner, "systemctl stop iptables");
}

}  // namespace varnok::firewall
