// Helpers shared by the three backends and their tests; not for other
// packages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/firewall/firewall.h"

namespace varnok::firewall {

inline constexpr auto kListTimeout = std::chrono::seconds(10);
inline constexpr auto kChangeTimeout = std::chrono::seconds(15);

// A listing or status command, run with the listing time-out.
[[nodiscard]] sshx::RunResult runListing(const base::Context& ctx, sshx::CommandRunner& runner,
                                         std::string_view command);
// The error a failed run stands for: its output trimmed when it printed
// something (the run error kept as the cause), else the run error itself.
[[nodiscard]] base::Error runError(const sshx::RunResult& run);
// One changing command with the changing time-out; the error as runError.
[[nodiscard]] base::Status runOK(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view command);

// Each entry trimmed; empty entries and repeats dropped, first appearance
// kept in order.
[[nodiscard]] std::vector<std::string> dedupeStrings(const std::vector<std::string>& items);
// The first rule of each port, last port and protocol, in input order.
[[nodiscard]] std::vector<Rule> dedupeRules(const std::vector<Rule>& rules);

// A decimal integer as users and tools write it: digits, with an optional
// leading "+"; nullopt for anything else or a value beyond int64.
[[nodiscard]] std::optional<int64_t> parseDecimal(std::string_view text);
// One piece of a user's port list: a port or "start-end".
[[nodiscard]] base::Result<PortRange> parsePortToken(std::string_view token);
// A port or a range as a tool prints it, with sep between start and end:
// start at least 1, end at most 65535 and not below the start. nullopt for
// anything else.
[[nodiscard]] std::optional<PortRange> parseToolPortSpec(std::string_view text, char sep);
// The port text of a command line: "80", or start, sep, end.
[[nodiscard]] std::string toolPortText(const PortRange& range, char sep);

// The texts in which a ban of ip may stand in a tool's rules, the one a ban
// writes first: an IPv4 address (also one written ::ffff:a.b.c.d) in dotted
// decimal and then as "::ffff:a.b.c.d", the IPv6 rule an earlier console
// wrote when it handed a mapped address on unchanged; an IPv6 address as
// given. Empty for a text ParseAddress refuses.
[[nodiscard]] std::vector<std::string> banTexts(std::string_view ip);

// Readers of each tool's listings.
[[nodiscard]] RuleList parseUfwRules(std::string_view numberedStatus);
[[nodiscard]] std::vector<std::string> parseUfwBlockedIPs(std::string_view status);
[[nodiscard]] RuleList parseFirewalldPorts(std::string_view listing);
[[nodiscard]] std::vector<std::string> parseFirewalldBlockedIPs(std::string_view richRules);
[[nodiscard]] std::vector<Rule> parseIptablesRules(std::string_view chain);
[[nodiscard]] std::vector<std::string> parseIptablesBlockedIPs(std::string_view chain);

}  // namespace varnok::firewall
