// firewalld through firewall-cmd: ports in the permanent configuration,
// loaded with a reload; bans as rich rules; the service through systemctl.
#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/firewall/firewall.h"
#include "internal/firewall/internal.h"

namespace varnok::firewall {

namespace {

std::string firewalldPort(const PortRange& range) { return toolPortText(range, '-'); }

// firewall-cmd says "not running" and exits with 252 while the service is
// down; its listings then mean "nothing", not a failure.
bool firewalldNotRunning(const sshx::RunResult& run) {
  return base::Contains(run.output, "not running") ||
         (!run.status && base::Contains(run.status.error().Message(), "252"));
}

// The rich rule that refuses one address.
std::string addressRule(std::string_view ip) {
  auto address = ParseAddress(ip);
  auto family = address && address->family == AddressFamily::kIPv4 ? "ipv4" : "ipv6";
  return fmt::format("rule family=\"{}\" source address=\"{}\" reject", family, ip);
}

// The address a ban's rich rule refuses, nullopt for any other rule. A ban
// stands as firewall-cmd lists the rule that Block writes: a family, the one
// address, and "reject" as the whole action; an earlier console wrote
// "drop", and an IPv6 family for an IPv4-mapped address. A rule with
// anything more (a port, a service, a log, a limit, a reject type) or with
// another action is some other rule about that address: it is neither
// listed nor removed as a ban.
std::optional<std::string> bannedBy(std::string_view rule) {
  static const RE2 ban(R"re(rule family="ipv[46]" source address="([^"]+)" (?:reject|drop))re");
  std::string ip;
  if (!RE2::FullMatch(rule, ban, &ip) || !ParseAddress(ip)) return std::nullopt;
  return ip;
}

}  // namespace

RuleList parseFirewalldPorts(std::string_view listing) {
  std::vector<Rule> rules;
  for (const auto& field : base::Fields(listing)) {
    auto parts = base::Split(field, "/");
    if (parts.size() != 2 || !ValidateProto(parts[1])) continue;
    auto range = parseToolPortSpec(parts[0], '-');
    if (!range) continue;
    rules.push_back(Rule{range->Start, range->End, parts[1], ""});
  }
  if (rules.empty()) return std::nullopt;
  return rules;
}

std::vector<std::string> parseFirewalldBlockedIPs(std::string_view richRules) {
  std::vector<std::string> ips;
  for (const auto& raw : base::Split(richRules, "\n")) {
    if (auto ip = bannedBy(base::TrimSpace(raw))) ips.emplace_back(*ip);
  }
  return dedupeStrings(ips);
}

base::Status Firewalld::Allow(const base::Context& ctx, sshx::CommandRunner& runner,
                              std::span<const PortRange> ranges, std::string_view proto,
                              std::string_view /*comment: firewalld keeps none for ports*/) const {
  if (auto st = ValidateProto(proto); !st) return st;
  std::string command = "firewall-cmd";
  for (const auto& range : ranges) command += fmt::format(" --permanent --add-port={}/{}", firewalldPort(range), proto);
  if (auto st = runOK(ctx, runner, command); !st) return st;
  return runOK(ctx, runner, "firewall-cmd --reload");
}

base::Status Firewalld::Remove(const base::Context& ctx, sshx::CommandRunner& runner, const PortRange& range,
                               std::string_view proto) const {
  if (auto st = ValidateProto(proto); !st) return st;
  auto command = fmt::format("firewall-cmd --permanent --remove-port={}/{}", firewalldPort(range), proto);
  if (auto st = runOK(ctx, runner, command); !st) return st;
  return runOK(ctx, runner, "firewall-cmd --reload");
}

// Ban and release reload only after their change went through, so a refused
// change is reported with its own message instead of being covered by a
// reload that succeeds.
base::Status Firewalld::Block(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) const {
  if (auto st = ValidateAddress(ip); !st) return st;
  auto rule = addressRule(ip);
  return runOK(ctx, runner,
               fmt::format("{{ firewall-cmd --permanent --query-rich-rule='{0}' 2>/dev/null || "
                           "firewall-cmd --permanent --add-rich-rule='{0}'; }} && firewall-cmd --reload",
                           rule));
}

// Every rule that refuses the address is removed as the listing prints it,
// whatever family or spelling it was written with (an earlier console handed
// a mapped address on unchanged); the listing says whether any stood. A
// stopped service cannot be listed: that failure is the answer.
base::Result<bool> Firewalld::Unblock(const base::Context& ctx, sshx::CommandRunner& runner,
                                      std::string_view ip) const {
  auto target = ParseAddress(ip);
  if (!target) return base::Fail("invalid ip");
  auto listing = runListing(ctx, runner, "firewall-cmd --permanent --list-rich-rules");
  if (!listing.status) return base::Fail(runError(listing));
  std::string command;
  for (const auto& raw : base::Split(listing.output, "\n")) {
    auto rule = base::TrimSpace(raw);
    auto banned = bannedBy(rule);
    if (!banned || ParseAddress(*banned) != target) continue;
    // The rule comes from the host: quoted as one word, whatever it holds.
    command += fmt::format("firewall-cmd --permanent --remove-rich-rule={} && ", base::ShellQuote(rule));
  }
  if (command.empty()) return false;
  if (auto st = runOK(ctx, runner, command + "firewall-cmd --reload"); !st) return base::Fail(st.error());
  return true;
}

base::Result<std::vector<std::string>> Firewalld::ListBlockedIPs(const base::Context& ctx,
                                                                 sshx::CommandRunner& runner) const {
  auto run = runListing(ctx, runner, "firewall-cmd --permanent --list-rich-rules");
  if (!run.status) {
    if (firewalldNotRunning(run)) return std::vector<std::string>{};
    return base::Fail(run.status.error());
  }
  return parseFirewalldBlockedIPs(run.output);
}

base::Result<RuleList> Firewalld::ListRules(const base::Context& ctx, sshx::CommandRunner& runner) const {
  auto permanent = runListing(ctx, runner, "firewall-cmd --permanent --list-ports");
  if (!permanent.status) {
    if (firewalldNotRunning(permanent)) return RuleList(std::vector<Rule>{});
    return base::Fail(permanent.status.error());
  }
  auto runtime = runListing(ctx, runner, "firewall-cmd --list-ports");
  if (!runtime.status) {
    if (firewalldNotRunning(runtime)) return parseFirewalldPorts(permanent.output);
    return base::Fail(runtime.status.error());
  }
  // Ports opened only until the next reload are open too; a port in both
  // configurations is reported once.
  std::vector<Rule> all = parseFirewalldPorts(permanent.output).value_or(std::vector<Rule>{});
  auto live = parseFirewalldPorts(runtime.output).value_or(std::vector<Rule>{});
  all.insert(all.end(), live.begin(), live.end());
  return RuleList(dedupeRules(all));
}

base::Result<std::string> Firewalld::Status(const base::Context& ctx, sshx::CommandRunner& runner) const {
  auto run = runListing(ctx, runner, "firewall-cmd --state");
  if (run.status && base::Contains(run.output, "running")) return std::string("running");
  return std::string("not running");
}

base::Status Firewalld::Start(const base::Context& ctx, sshx::CommandRunner& runner) const {
  return runOK(ctx, runner, "systemctl start firewalld");
}

base::Status Firewalld::Stop(const base::Context& ctx, sshx::CommandRunner& runner) const {
  return runOK(ctx, runner, "systemctl stop firewalld");
}

}  // namespace varnok::firewall
