// ufw: rules through its command line, read back from "ufw status" and
// "ufw status numbered".
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/firewall/firewall.h"
#include "internal/firewall/internal.h"

namespace varnok::firewall {

namespace {

std::string ufwPort(const PortRange& range) { return toolPortText(range, ':'); }

// ufw prints its messages in the host's language: every command whose words
// are read back runs with ufw's own English ones.
constexpr std::string_view kUfwWords = "LC_ALL=C ufw";

// Adds a deny rule for ip at the head of its address family. ufw 0.36
// (Ubuntu 20.04) cannot prepend to a family that holds no rule yet and says
// "ERROR: Invalid position '1'": there a plain rule is the first anyway.
sshx::RunResult prependDeny(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) {
  auto run = runner.RunCommand(ctx, fmt::format("{} prepend deny from {} to any", kUfwWords, ip), kChangeTimeout);
  if (run.status || !base::Contains(run.output, "Invalid position")) return run;
  return runner.RunCommand(ctx, fmt::format("{} deny from {} to any", kUfwWords, ip), kChangeTimeout);
}

}  // namespace

RuleList parseUfwRules(std::string_view numberedStatus) {
  std::vector<Rule> rules;
  // ufw prints each rule once for IPv4 and once more, marked "(v6)", for
  // IPv6; the port field is the same in both lines, so it keys the twins.
  std::set<std::string> seen;
  for (const auto& raw : base::Split(numberedStatus, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("Status:") || !base::Contains(line, "ALLOW")) continue;
    auto fields = base::Fields(line);
    auto portField = std::find_if(fields.begin(), fields.end(),
                                  [](const std::string& f) { return f.find('/') != std::string::npos; });
    if (portField == fields.end()) continue;
    auto parts = base::Split(*portField, "/");
    if (parts.size() != 2 || !ValidateProto(parts[1])) continue;
    auto range = parseToolPortSpec(parts[0], ':');
    if (!range || !seen.insert(*portField).second) continue;
    std::string comment;
    if (auto hash = line.find('#'); hash != std::string_view::npos) {
      comment = std::string(base::TrimSpace(line.substr(hash + 1)));
    }
    rules.push_back(Rule{range->Start, range->End, parts[1], std::move(comment)});
  }
  if (rules.empty()) return std::nullopt;
  return rules;
}

std::vector<std::string> parseUfwBlockedIPs(std::string_view status) {
  std::vector<std::string> ips;
  for (const auto& raw : base::Split(status, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("Status:") || line.starts_with("To") || line.starts_with("--")) continue;
    auto fields = base::Fields(line);
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (!base::EqualFoldASCII(fields[i], "DENY")) continue;
      // "Anywhere DENY 203.0.113.7": the source comes after the action; a
      // network with a prefix length is not a single address.
      if (ParseAddress(fields[i + 1])) ips.push_back(fields[i + 1]);
      break;
    }
  }
  return dedupeStrings(ips);
}

base::Status UFW::Allow(const base::Context& ctx, sshx::CommandRunner& runner, std::span<const PortRange> ranges,
                        std::string_view proto, std::string_view comment) const {
  if (auto st = ValidateProto(proto); !st) return st;
  auto cleaned = SanitizeComment(comment);
  for (const auto& range : ranges) {
    auto command = fmt::format("ufw allow {}/{}", ufwPort(range), proto);
    if (!cleaned.empty()) command += fmt::format(" comment '{}'", cleaned);
    if (auto st = runOK(ctx, runner, command); !st) return st;
  }
  return base::Ok();
}

base::Status UFW::Remove(const base::Context& ctx, sshx::CommandRunner& runner, const PortRange& range,
                         std::string_view proto) const {
  if (auto st = ValidateProto(proto); !st) return st;
  return runOK(ctx, runner, fmt::format("ufw delete allow {}/{}", ufwPort(range), proto));
}

base::Status UFW::Block(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) const {
  if (auto st = ValidateAddress(ip); !st) return st;
  // ufw lets the first matching rule decide: a ban added at the end would
  // lose to any allow above it, so it goes first in its family.
  auto run = prependDeny(ctx, runner, ip);
  if (!run.status) return base::Fail(runError(run));
  // ufw leaves an identical rule where it stands, which may be below an
  // allow (a ban added at the end): that one is moved to the top.
  if (!base::Contains(run.output, "Skipping inserting existing rule")) return base::Ok();
  if (auto st = runOK(ctx, runner, fmt::format("ufw delete deny from {} to any", ip)); !st) return st;
  run = prependDeny(ctx, runner, ip);
  if (!run.status) return base::Fail(runError(run));
  return base::Ok();
}

// ufw answers a delete with "Rule deleted" (active) or "Rules updated"
// (inactive: only its files change), and an absent rule with "Could not
// delete non-existent rule", exiting 0 either way: its words tell the two
// apart. With IPv6 switched off in its settings it refuses any IPv6 rule,
// and then holds none to lift.
base::Result<bool> UFW::Unblock(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) const {
  if (auto st = ValidateAddress(ip); !st) return base::Fail(st.error());
  bool lifted = false;
  for (const auto& text : banTexts(ip)) {
    auto run = runner.RunCommand(ctx, fmt::format("{} delete deny from {} to any", kUfwWords, text), kChangeTimeout);
    if (!run.status && base::Contains(run.output, "IPv6 support not enabled")) continue;
    if (!run.status) return base::Fail(runError(run));
    if (base::Contains(run.output, "Rule deleted") || base::Contains(run.output, "Rules updated")) lifted = true;
  }
  return lifted;
}

base::Result<std::vector<std::string>> UFW::ListBlockedIPs(const base::Context& ctx,
                                                           sshx::CommandRunner& runner) const {
  auto run = runListing(ctx, runner, fmt::format("{} status", kUfwWords));
  if (!run.status) return base::Fail(run.status.error());
  return parseUfwBlockedIPs(run.output);
}

base::Result<RuleList> UFW::ListRules(const base::Context& ctx, sshx::CommandRunner& runner) const {
  auto run = runListing(ctx, runner, fmt::format("{} status numbered", kUfwWords));
  if (!run.status) return base::Fail(run.status.error());
  return parseUfwRules(run.output);
}

base::Result<std::string> UFW::Status(const base::Context& ctx, sshx::CommandRunner& runner) const {
  auto run = runListing(ctx, runner, fmt::format("{} status", kUfwWords));
  if (!run.status) return base::Fail(run.status.error());
  return std::string(base::Contains(run.output, "Status: active") ? "active" : "inactive");
}

base::Status UFW::Start(const base::Context& ctx, sshx::CommandRunner& runner) const {
  return runOK(ctx, runner, "ufw --force enable");
}

base::Status UFW::Stop(const base::Context& ctx, sshx::CommandRunner& runner) const {
  return runOK(ctx, runner, "ufw --force disable");
}

}  // namespace varnok::firewall
