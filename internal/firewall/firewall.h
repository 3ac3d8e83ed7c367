// The packet filter of a remote Linux host, whatever tool manages it.
//
// One interface, Backend, with three implementations: UFW, Firewalld and
// IPTables. Detect picks the one for a host; every operation runs shell
// commands on the host through a sshx::CommandRunner and reads back what the
// tool prints. The package keeps no state and stores nothing: the host's
// firewall is the only record of its rules and bans.
//
// Shared rules live here too: reading the port lists a user types (ranges,
// full-width commas, at most 100 ranges), the protocol check, the cleaning of
// rule comments, the address check that guards every ban, and the choice of
// the firewall tool to install on a host without one.
//
// Threads: everything here is stateless and may be called from any thread.
// Listing and status commands run with 10 s each, changing commands with
// 15 s each; the caller's context bounds the whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"

namespace varnok::firewall {

// An inclusive range of TCP or UDP ports; a single port has Start == End.
struct PortRange {
  int64_t Start = 0;
  int64_t End = 0;

  // "80" for a single port, "8000-8080" for a range.
  [[nodiscard]] std::string String() const;
  bool operator==(const PortRange&) const = default;
};

// One open-port rule as the host reports it.
struct Rule {
  int64_t Port = 0;
  int64_t PortEnd = 0;  // the last port; equal to Port for a single port
  std::string Proto;    // "tcp" or "udp"
  std::string Comment;  // where the tool keeps one

  // {"port", "port_end" (left out when 0), "proto", "comment" (left out when empty)}
  [[nodiscard]] base::Json ToJson() const;
  bool operator==(const Rule&) const = default;
};

// The open-port rules of a host. nullopt is an absent list (JSON null): some
// tools report "no rules" that way, others as an empty list, and callers pass
// the difference on unchanged.
using RuleList = std::optional<std::vector<Rule>>;

// One firewall tool. Every operation but Name takes the request's context and
// the runner of the target host, and reports failure as an error value; the
// error of a changing command is the tool's own message, trimmed, or the run
// error when it printed nothing. A changing operation with several commands
// stops at the first that fails and undoes nothing.
class Backend {
 public:
  virtual ~Backend() = default;

  // Opens every range (non-empty, validated) for inbound traffic of proto
  // ("tcp" or "udp"). comment has passed SanitizeComment and may be empty.
  [[nodiscard]] virtual base::Status Allow(const base::Context& ctx, sshx::CommandRunner& runner,
                                           std::span<const PortRange> ranges, std::string_view proto,
                                           std::string_view comment) const = 0;
  // Refuses all inbound traffic from one address. Anything but a plain IPv4
  // or IPv6 address (ValidateAddress) fails before a command runs.
  [[nodiscard]] virtual base::Status Block(const base::Context& ctx, sshx::CommandRunner& runner,
                                           std::string_view ip) const = 0;
  // The single addresses the firewall refuses, each once, in order of first
  // appearance; never nullopt-like: an empty list when there is none.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> ListBlockedIPs(const base::Context& ctx,
                                                                              sshx::CommandRunner& runner) const = 0;
  // The open ports.
  [[nodiscard]] virtual base::Result<RuleList> ListRules(const base::Context& ctx,
                                                         sshx::CommandRunner& runner) const = 0;
  // "ufw", "firewalld" or "iptables".
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // Closes one range that Allow opened.
  [[nodiscard]] virtual base::Status Remove(const base::Context& ctx, sshx::CommandRunner& runner,
                                            const PortRange& range, std::string_view proto) const = 0;
  // Switches the firewall on.
  [[nodiscard]] virtual base::Status Start(const base::Context& ctx, sshx::CommandRunner& runner) const = 0;
  // "active" or "inactive" (ufw, iptables), "running" or "not running"
  // (firewalld). Only ufw reports a failed status command as an error.
  [[nodiscard]] virtual base::Result<std::string> Status(const base::Context& ctx,
                                                         sshx::CommandRunner& runner) const = 0;
  // Switches the firewall off.
  [[nodiscard]] virtual base::Status Stop(const base::Context& ctx, sshx::CommandRunner& runner) const = 0;
  // Withdraws every refusal of one address: in the form a ban writes and, for
  // an IPv4 address, also as the IPv6 rule "::ffff:a.b.c.d" that an earlier
  // console wrote when it handed a mapped address on unchanged. True when a
  // refusal stood and was lifted, false when none stood (no error); which of
  // the two is read from the tool's own answer or listing. Checks the address
  // like Block.
  [[nodiscard]] virtual base::Result<bool> Unblock(const base::Context& ctx, sshx::CommandRunner& runner,
                                                   std::string_view ip) const = 0;
};

// ufw's command-line tool. Bans go before every other rule of their address
// family, so that no earlier allow lets a banned address in.
class UFW final : public Backend {
 public:
  base::Status Allow(const base::Context& ctx, sshx::CommandRunner& runner, std::span<const PortRange> ranges,
                     std::string_view proto, std::string_view comment) const override;
  base::Status Block(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) const override;
  base::Result<std::vector<std::string>> ListBlockedIPs(const base::Context& ctx,
                                                        sshx::CommandRunner& runner) const override;
  base::Result<RuleList> ListRules(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  std::string_view Name() const override { return "ufw"; }
  base::Status Remove(const base::Context& ctx, sshx::CommandRunner& runner, const PortRange& range,
                      std::string_view proto) const override;
  base::Status Start(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Result<std::string> Status(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Status Stop(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Result<bool> Unblock(const base::Context& ctx, sshx::CommandRunner& runner,
                             std::string_view ip) const override;
};

// The firewalld service through firewall-cmd. Port rules go to the permanent
// configuration and are loaded with a reload; bans are rich rules. A stopped
// service is an ordinary state: its listings then report nothing.
class Firewalld final : public Backend {
 public:
  base::Status Allow(const base::Context& ctx, sshx::CommandRunner& runner, std::span<const PortRange> ranges,
                     std::string_view proto, std::string_view comment) const override;
  base::Status Block(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) const override;
  base::Result<std::vector<std::string>> ListBlockedIPs(const base::Context& ctx,
                                                        sshx::CommandRunner& runner) const override;
  base::Result<RuleList> ListRules(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  std::string_view Name() const override { return "firewalld"; }
  base::Status Remove(const base::Context& ctx, sshx::CommandRunner& runner, const PortRange& range,
                      std::string_view proto) const override;
  base::Status Start(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Result<std::string> Status(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Status Stop(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Result<bool> Unblock(const base::Context& ctx, sshx::CommandRunner& runner,
                             std::string_view ip) const override;
};

// The INPUT chain of the filter table, edited with iptables (and ip6tables
// for IPv6 bans). Port rules are IPv4 only; bans cover both families.
class IPTables final : public Backend {
 public:
  base::Status Allow(const base::Context& ctx, sshx::CommandRunner& runner, std::span<const PortRange> ranges,
                     std::string_view proto, std::string_view comment) const override;
  base::Status Block(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view ip) const override;
  base::Result<std::vector<std::string>> ListBlockedIPs(const base::Context& ctx,
                                                        sshx::CommandRunner& runner) const override;
  base::Result<RuleList> ListRules(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  std::string_view Name() const override { return "iptables"; }
  base::Status Remove(const base::Context& ctx, sshx::CommandRunner& runner, const PortRange& range,
                      std::string_view proto) const override;
  base::Status Start(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Result<std::string> Status(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Status Stop(const base::Context& ctx, sshx::CommandRunner& runner) const override;
  base::Result<bool> Unblock(const base::Context& ctx, sshx::CommandRunner& runner,
                             std::string_view ip) const override;
};

// The runner to give Detect and the backends: every command runs with the
// sbin folders after the login's own PATH, since the firewall tools live
// there and a login other than root often lacks them (Debian's default).
// inner must outlive it; threads as inner's.
class SbinRunner final : public sshx::CommandRunner {
 public:
  explicit SbinRunner(sshx::CommandRunner& inner) : inner(inner) {}
  [[nodiscard]] sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                                           base::Clock::duration timeout) override;

 private:
  sshx::CommandRunner& inner;
};

// The error of Detect on a host without any of the three tools.
inline constexpr std::string_view kNoFirewallText = "未检测到可用的防火墙（ufw / firewalld / iptables）";

// The backend of the host: ufw when "command -v ufw" finds it, else
// firewalld, else iptables (10 s per look-up). The tools are looked for, not
// asked whether they are enabled. A look-up that fails counts as the tool's
// absence, except when the host cannot be reached or logged in to at all:
// that error is returned as it is rather than blamed on a missing tool.
// The result is never null and lives as long as the process.
[[nodiscard]] base::Result<const Backend*> Detect(const base::Context& ctx, sshx::CommandRunner& runner);

// What a failed operation of backend tells the user. The firewall tools need
// root and run without sudo, so on a login that is not uid 0 the failure is
// that login's missing rights: "登录用户 varnokplain 不是 root，无权查看或修改
// 防火墙（ufw 需要 root 权限）；请以 root 登录该服务器后再操作", with err as the
// cause. Otherwise, or when the login cannot be asked (10 s), err unchanged.
[[nodiscard]] base::Error ExplainFailure(const base::Context& ctx, sshx::CommandRunner& runner,
                                         const Backend& backend, const base::Error& err);

// Reads a port list typed by a user: pieces separated by "," or "，", each a
// port or "start-end"; blanks around pieces and empty pieces are ignored.
// Gives the ranges sorted and merged (overlapping and adjacent ones become
// one), or an error whose text is shown to the user. At most 100 ranges.
//   "443，80" -> [80, 443]; "81,80" -> [80-81]; "80-90,85-100" -> [80-100]
[[nodiscard]] base::Result<std::vector<PortRange>> ParsePortSpec(std::string_view spec);

// 1 to 65535, else "端口必须在 1-65535 之间".
[[nodiscard]] base::Status ValidatePort(int64_t port);
// Exactly "tcp" or "udp", else "协议仅支持 tcp 或 udp".
[[nodiscard]] base::Status ValidateProto(std::string_view proto);

// A rule comment that is safe between single quotes of a command line: tabs,
// line ends and the characters " $ & ' ( ) ; < > \ ` | removed, white space
// trimmed, cut to 64 characters (code points).
[[nodiscard]] std::string SanitizeComment(std::string_view comment);

enum class AddressFamily { kIPv4, kIPv6 };

// One single IP address, however it was written.
struct Address {
  // The family of its packets: kIPv4 also for an IPv4-mapped IPv6 address.
  AddressFamily family = AddressFamily::kIPv4;
  // Its 16 bytes as IPv6, an IPv4 address in its mapped form (::ffff:a.b.c.d):
  // "198.51.100.16" and "::FFFF:c633:6410" are equal.
  std::array<unsigned char, 16> bytes{};

  // Dotted decimal for an IPv4 address, also one written mapped
  // ("198.51.100.16"); the compressed text of any other ("2001:db8::7").
  [[nodiscard]] std::string String() const;
  bool operator==(const Address&) const = default;
};

// A single IP address: IPv4 in dotted decimal (four octets 0 to 255 without
// leading zeros) or any IPv6 text form, an IPv4-mapped one included. A prefix
// length, a zone, brackets, blanks or a host name give nullopt.
[[nodiscard]] std::optional<Address> ParseAddress(std::string_view text);
// No error for a text ParseAddress accepts; "invalid ip" otherwise.
[[nodiscard]] base::Status ValidateAddress(std::string_view text);

// The address a ban of text is written for. "invalid ip" for a text that
// ParseAddress refuses. An IPv4 address is written in dotted decimal, also
// when given mapped ("::ffff:198.51.100.16" -> "198.51.100.16"): the tools
// would write an IPv6 rule for the mapped text that no IPv4 packet meets. An
// IPv6 address comes back as given. Addresses that never stand as the source
// of a connection are refused with a message naming them: the unspecified
// ones (0.0.0.0, ::), the limited broadcast 255.255.255.255 and multicast
// (224.0.0.0/4, ff00::/8).
[[nodiscard]] base::Result<std::string> BanAddress(std::string_view text);

// The error of a ban on a firewall that is switched off.
inline const base::Error ErrFirewallOff = base::Error::Sentinel("防火墙未启用");

// Whether a ban of ip would be in force now. An inactive ufw takes the rule
// into its files but neither applies nor lists it until it is enabled, so
// the ban would be a silent nothing: that fails with ErrFirewallOff as the
// cause of "防火墙（ufw）未启用，封禁 %s 不会生效". The text says what is wrong
// and not where to switch the firewall on: each page that bans words that
// itself. The other tools need no check: iptables rules act at once, and a
// stopped firewalld refuses the ban itself. A status that cannot be read
// passes, and the ban reports what went wrong.
[[nodiscard]] base::Status CheckBanTakesEffect(const base::Context& ctx, sshx::CommandRunner& runner,
                                               const Backend& backend, std::string_view ip);

// What installs a firewall tool on a distribution: the package-manager
// command line and the backend it brings.
struct InstallPlan {
  std::string_view command;
  std::string_view backend;
};
// The plan for the first of the host's distribution ids (base::OSReleaseIDs)
// that the installer knows, compared exactly; nullopt when none is known.
//   {"linuxmint", "ubuntu", "debian"} -> apt-get ... ufw, "ufw"
[[nodiscard]] std::optional<InstallPlan> PlanInstall(std::span<const std::string> distributionIDs);

}  // namespace varnok::firewall
