/*
 * Tests the shared firewall code without a real host: parsing and validation are called directly,
 * and whatever runs commands gets a ScriptedRunner. A test fills its replies by exact command
 * text, calls the code, then reads back the recorded commands and timeouts. Most tests are tables
 * of cases in which one text field holds either the expected result or the expected error, so a
 * wrong outcome shows up as a plain text difference. A command without a scripted reply succeeds
 * with blank output, which some cases rely on.
 */
#include "internal/firewall/firewall.h"

#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/firewall/internal.h"
#include "internal/firewall/testing.h"

namespace varnok::firewall {
namespace {

using testing::Reply;
using testing::ScriptedRunner;

// Joins the ranges with single blanks, "22 80-90", so that a result can be compared in the same
// field as an error text.
std::string rangesText(const std::vector<PortRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) out += (out.empty() ? "" : " ") + r.String();
  return out;
}

TEST(ParsePortSpec, MergesSortsAndRefuses) {
  struct Case {
    std::string spec;
    std::string want;  // the ranges, or the error text
  };
  // The first list holds 2, 4, up to 202: no two are adjacent, so 101 ranges remain after merging.
  // The second holds 1 to 101, which merge into one. Both end in a comma and so also carry an
  // empty last piece.
  std::string hundredAndOneApart;
  std::string oneToHundredOne;
  for (int i = 1; i <= 101; ++i) {
    hundredAndOneApart += std::to_string(i * 2) + ",";
    oneToHundredOne += std::to_string(i) + ",";
  }
  // Exactly at the limit, which must still pass.
  std::string hundredApart;
  for (int i = 1; i <= 100; ++i) hundredApart += std::to_string(i * 2) + ",";
  // "80 - 90" fails because only the blanks around a whole piece are trimmed, which leaves "80 "
  // as the start. The number of twenty nines does not fit into 64 bits and is therefore a format
  // error, not a range error. "22,abc,0" reports abc, the first bad piece, and never reaches the
  // 0.
  const Case cases[] = {
      {"80，443", "80 443"},
      {" 22 , ,, 80-90 ,", "22 80-90"},
      {"81,80", "80-81"},
      {"80-90,85-100", "80-100"},
      {"80-90,82-85,91", "80-91"},
      {"443,22,443", "22 443"},
      {"1-65535", "1-65535"},
      {"+8080", "8080"},
      {"090", "90"},
      {"7-7", "7"},
      {oneToHundredOne, "1-101"},
      {hundredApart, rangesText([] {
         std::vector<PortRange> v;
         for (int i = 1; i <= 100; ++i) v.push_back({i * 2, i * 2});
         return v;
       }())},
      {hundredAndOneApart, "端口数量过多（最多 100 个）"},
      {"0", "端口必须在 1-65535 之间"},
      {"70000", "端口必须在 1-65535 之间"},
      {"90-80", "端口范围起点不能大于终点: \"90-80\""},
      {"80-", "端口格式无效: \"80-\""},
      {"-80", "端口格式无效: \"-80\""},
      {"80--90", "端口格式无效: \"80--90\""},
      {"http", "端口格式无效: \"http\""},
      {"80 - 90", "端口格式无效: \"80 - 90\""},
      {"99999999999999999999", "端口格式无效: \"99999999999999999999\""},
      {"0-10", "端口范围起点无效: 端口必须在 1-65535 之间"},
      {"10-70000", "端口范围终点无效: 端口必须在 1-65535 之间"},
      {"22,abc,0", "端口格式无效: \"abc\""},
      {"", "请输入有效的端口或端口范围"},
      {" ,，, ", "请输入有效的端口或端口范围"},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes because the generated lists run to hundreds of characters.
    SCOPED_TRACE(c.spec.substr(0, 40));
    auto got = ParsePortSpec(c.spec);
    EXPECT_EQ(got ? rangesText(*got) : got.error().Message(), c.want);
  }
}

TEST(ValidateProto, OnlyLowerCaseTcpAndUdp) {
  EXPECT_TRUE(ValidateProto("tcp"));
  EXPECT_TRUE(ValidateProto("udp"));
  // Nothing is folded or trimmed: upper case and a trailing blank are refused like an unknown
  // protocol.
  for (std::string_view bad : {"TCP", "icmp", "", "tcp "}) {
    auto st = ValidateProto(bad);
    // Must be an ASSERT, since the next line reads the error, which only a failed status has.
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "协议仅支持 tcp 或 udp");
  }
}

TEST(SanitizeComment, DropsShellCharactersTrimsAndCuts) {
  // Removed characters leave the blanks around them: "HOME & `id`" becomes "HOME  id" with two
  // blanks. Inner runs are not collapsed; only the ends are trimmed.
  EXPECT_EQ(SanitizeComment("  web (prod); $HOME & `id` | <x> \"q\" 'it' \\ \t\r\n "), "web prod HOME  id  x q it");
  EXPECT_EQ(SanitizeComment("数据库 主库"), "数据库 主库");
  // Each of these characters takes three bytes, so a cut at 64 bytes would leave 21 of them and
  // fail the test.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "端";
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour += "端";
  EXPECT_EQ(SanitizeComment(seventy), sixtyFour);
  // A comment made up of dropped characters ends up empty, not as an error.
  EXPECT_EQ(SanitizeComment("'$()'"), "");
}

TEST(ParseAddress, SingleAddressesOnly) {
  struct Case {
    std::string_view text;
    // nullopt means that the text must be refused.
    std::optional<AddressFamily> want;
  };
  const Case cases[] = {
      {"203.0.113.7", AddressFamily::kIPv4},
      {"0.0.0.0", AddressFamily::kIPv4},
      {"::ffff:203.0.113.7", AddressFamily::kIPv4},
      {"::ffff:cb00:7107", AddressFamily::kIPv4},
      {"2001:db8::7", AddressFamily::kIPv6},
      {"2001:0db8:0000:0000:0000:0000:0000:0007", AddressFamily::kIPv6},
      {"::1", AddressFamily::kIPv6},
      {"::", AddressFamily::kIPv6},
      {"203.0.113.0/24", std::nullopt},
      {"2001:db8::/32", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[2001:db8::7]", std::nullopt},
      {"203.0.113.07", std::nullopt},
      {"203.0.113.256", std::nullopt},
      {"203.0.113", std::nullopt},
      {" 203.0.113.7", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {std::string_view("1.2.3.4\0;rm", 11), std::nullopt},
      {"1.2.3.4;reboot", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = ParseAddress(c.text);
    EXPECT_EQ(got ? std::optional(got->family) : std::nullopt, c.want);
    // Both functions must agree on every text, as callers may use either one as the check.
    EXPECT_EQ(ValidateAddress(c.text).has_value(), c.want.has_value());
  }
  EXPECT_EQ(ValidateAddress("10.0.0.0/8").error().Message(), "invalid ip");
}

// One address has one value however it is written, and one text of its own.
TEST(ParseAddress, OneValuePerAddress) {
  struct Case {
    std::vector<std::string_view> spellings;
    std::string text;
  };
  const Case cases[] = {
      {{"198.51.100.16", "::ffff:198.51.100.16", "::FFFF:c633:6410", "0:0:0:0:0:ffff:c633:6410"}, "198.51.100.16"},
      {{"2001:db8::7", "2001:0DB8:0:0:0:0:0:7"}, "2001:db8::7"},
      {{"::", "0:0:0:0:0:0:0:0"}, "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto first = ParseAddress(c.spellings.front());
    // Stops this test when the first spelling is refused; first is dereferenced below.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->String(), c.text);
    // Compares optionals, so a spelling that is refused fails here as well.
    for (auto s : c.spellings) EXPECT_EQ(ParseAddress(s), first) << s;
  }
  // Guards against an equality that holds for everything: these two differ in the last byte only.
  EXPECT_NE(ParseAddress("198.51.100.16"), ParseAddress("198.51.100.17"));
  // Compatible, not mapped: an IPv6 address of its own.
  EXPECT_NE(ParseAddress("::198.51.100.16"), ParseAddress("198.51.100.16"));
}

// Where a ban of an address may stand: what a ban writes first, then the
// IPv6 rule an earlier console wrote for a mapped address.
TEST(BanTexts, TheBansFormThenTheMappedOne) {
  struct Case {
    std::string_view ip;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"198.51.100.16", {"198.51.100.16", "::ffff:198.51.100.16"}},
      {"::ffff:198.51.100.16", {"198.51.100.16", "::ffff:198.51.100.16"}},
      {"::FFFF:c633:6410", {"198.51.100.16", "::ffff:198.51.100.16"}},
      {"2001:db8::7", {"2001:db8::7"}},
      {"0.0.0.0", {"0.0.0.0", "::ffff:0.0.0.0"}},
      {"203.0.113.0/24", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(banTexts(c.ip), c.want) << c.ip;
}

// What a ban is written for: the IPv4 form of a mapped address, and no ban
// for an address that no connection ever comes from.
TEST(BanAddress, MapsToIPv4AndRefusesAddressesNoPacketComesFrom) {
  struct Case {
    std::string_view text;
    std::string want;   // the address banned, when accepted
    std::string error;  // the refusal otherwise
  };
  // Builds the refusal with the address as typed, so a mapped or long spelling must come back
  // unchanged in the message.
  auto never = [](std::string_view ip, std::string_view kind) {
    return fmt::format("无法封禁 {}: 这是{}，不会作为连接的来源出现", ip, kind);
  };
  const Case cases[] = {
      {"198.51.100.16", "198.51.100.16", ""},
      {"2001:db8::16", "2001:db8::16", ""},
      {"::ffff:198.51.100.16", "198.51.100.16", ""},
      {"::FFFF:c633:6410", "198.51.100.16", ""},
      {"127.0.0.1", "127.0.0.1", ""},
      {"::1", "::1", ""},
      {"223.255.255.255", "223.255.255.255", ""},
      {"240.0.0.1", "240.0.0.1", ""},
      {"fe80::1", "fe80::1", ""},
      {"0.0.0.0", "", never("0.0.0.0", "未指定地址")},
      {"::", "", never("::", "未指定地址")},
      {"0:0:0:0:0:0:0:0", "", never("0:0:0:0:0:0:0:0", "未指定地址")},
      {"::ffff:0.0.0.0", "", never("::ffff:0.0.0.0", "未指定地址")},
      {"255.255.255.255", "", never("255.255.255.255", "广播地址")},
      {"224.0.0.1", "", never("224.0.0.1", "组播地址")},
      {"239.255.255.250", "", never("239.255.255.250", "组播地址")},
      {"::ffff:224.0.0.251", "", never("::ffff:224.0.0.251", "组播地址")},
      {"ff02::1", "", never("ff02::1", "组播地址")},
      {"203.0.113.0/24", "", "invalid ip"},
      {"", "", "invalid ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = BanAddress(c.text);
    // Both sides are compared for every case, so an address wrongly accepted or refused fails on
    // the value and on the message.
    EXPECT_EQ(got ? *got : "", c.want);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error);
  }
}

// An inactive ufw would keep a ban in its files without applying or listing
// it; the other tools need no look.
TEST(CheckBanTakesEffect, RefusesOnlyAnInactiveUfw) {
  // What is wrong, in Chinese; where to switch the firewall on is the
  // page's to say.
  const std::string off = "防火墙（ufw）未启用，封禁 203.0.113.7 不会生效";
  struct Case {
    const char* what;
    const Backend* backend;
    // What the host answers to a status command, whichever tool is asked.
    Reply status;
    std::string error;
  };
  static const UFW ufw;
  static const IPTables iptables;
  static const Firewalld firewalld;
  const Case cases[] = {
      {"ufw inactive", &ufw, {"Status: inactive"}, off},
      {"ufw active", &ufw, {"Status: active\n\nTo Action From"}, ""},
      // Unreadable: the ban itself reports what is wrong.
      {"ufw without rights", &ufw, {"ERROR: You need to be root to run this script", 1}, ""},
      {"iptables acts at once", &iptables, {"inactive", 3}, ""},
      {"a stopped firewalld refuses the ban itself", &firewalld, {"not running", 252}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner;
    // The same answer is scripted for the status command of every tool, so a backend that did ask
    // would receive it. That makes "inactive" for iptables a real test: it must not lead to a
    // refusal.
    for (const char* cmd : {"LC_ALL=C ufw status", "systemctl is-active iptables", "firewall-cmd --state"}) {
      runner.replies[cmd] = c.status;
    }
    auto st = CheckBanTakesEffect(base::Context::Background(), runner, *c.backend, "203.0.113.7");
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    if (!st) {
      // The message carries the tool and the address, so callers must recognise this case by its
      // cause rather than by its text.
      EXPECT_TRUE(st.error().Is(ErrFirewallOff));
    }
    if (c.backend != &ufw) {
      // For tools other than ufw the check must cost no round trip to the host.
      EXPECT_TRUE(runner.commands.empty());
    }
  }
}

TEST(Dedupe, KeepsFirstAppearance) {
  // " a " is kept as "a", so the later "a" is a repeat. Blank entries vanish instead of being kept
  // once.
  EXPECT_EQ(dedupeStrings({" a ", "b", "", "a", "  ", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(dedupeStrings({}).empty());
  // The second tcp rule for 22 goes although its comment differs, and the first comment survives.
  // 22-23 stays, because the end port belongs to the identity of a rule.
  auto rules = dedupeRules({{22, 22, "tcp", "ssh"}, {22, 22, "udp", ""}, {22, 22, "tcp", "other"}, {22, 23, "tcp", ""}});
  EXPECT_EQ(rules, (std::vector<Rule>{{22, 22, "tcp", "ssh"}, {22, 22, "udp", ""}, {22, 23, "tcp", ""}}));
}

TEST(Rule, JsonLeavesOutEmptyEndAndComment) {
  // An end equal to the port is still written; only 0 is left out, as the next case shows. The
  // encoder adds a line end and writes < and > as escapes.
  EXPECT_EQ(base::EncodeJSON(Rule{22, 22, "tcp", ""}.ToJson()), "{\"port\":22,\"port_end\":22,\"proto\":\"tcp\"}\n");
  EXPECT_EQ(base::EncodeJSON(Rule{80, 0, "udp", "web <1>"}.ToJson()),
            "{\"port\":80,\"proto\":\"udp\",\"comment\":\"web \\u003c1\\u003e\"}\n");
}

TEST(RunOK, ErrorIsTheTrimmedOutputElseTheRunError) {
  ScriptedRunner runner;
  // Blanks and line ends around the tool's message must go, and the exit status must remain as the
  // cause.
  runner.replies["say"] = {"\n  ERROR: You need to be root to run this script \n", 1};
  // Output of white space alone counts as none, so the text of the run error is used.
  runner.replies["quiet"] = {"  \n", 3};
  auto ctx = base::Context::Background();
  auto said = runOK(ctx, runner, "say");
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().Message(), "ERROR: You need to be root to run this script");
  EXPECT_TRUE(said.error().Is(sshx::ErrExitStatus));
  auto quiet = runOK(ctx, runner, "quiet");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "Process exited with status 3");
  // Nothing is scripted for "fine", so it succeeds with blank output.
  EXPECT_TRUE(runOK(ctx, runner, "fine"));
  // One entry for each of the three commands, all with the limit for changing commands, whether
  // they failed or not.
  EXPECT_EQ(runner.timeouts, std::vector<base::Clock::duration>(3, std::chrono::seconds(15)));
}

TEST(Detect, PrefersUfwThenFirewalldThenIptables) {
  struct Case {
    std::string name;
    std::map<std::string, testing::Reply, std::less<>> replies;
    std::string want;  // backend name or error text
    // How many look-ups may be sent: the search has to stop at the first tool found or at a lost
    // connection.
    size_t lookups;
  };
  const testing::Reply found{"/usr/sbin/tool"};
  // Exit status 1 without output, an ordinary "not found" that must lead on to the next tool.
  const testing::Reply missing{"", 1};
  const Case cases[] = {
      {"ufw and iptables", {{"command -v ufw", found}, {"command -v iptables", found}}, "ufw", 1},
      {"firewalld and iptables",
       {{"command -v ufw", missing}, {"command -v firewall-cmd", found}, {"command -v iptables", found}},
       "firewalld",
       2},
      {"iptables only", {{"command -v ufw", missing}, {"command -v firewall-cmd", missing}, {"command -v iptables", found}},
       "iptables",
       3},
      // A look-up that succeeds but prints nothing found nothing.
      {"blank answers", {}, std::string(kNoFirewallText), 3},
      {"none", {{"command -v ufw", missing}, {"command -v firewall-cmd", missing}, {"command -v iptables", missing}},
       std::string(kNoFirewallText),
       3},
      // An unreachable host is not a host without a firewall.
      {"unreachable", {{"command -v ufw", {"", 0, true}}}, "主机连接失败", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.replies = c.replies;
    auto got = Detect(base::Context::Background(), runner);
    EXPECT_EQ(got ? std::string((*got)->Name()) : got.error().Message(), c.want);
    EXPECT_EQ(runner.commands.size(), c.lookups);
    // Look-ups only read, so they get the shorter listing limit.
    for (auto t : runner.timeouts) EXPECT_EQ(t, std::chrono::seconds(10));
  }
}

TEST(SbinRunner, PutsTheToolFoldersOnPath) {
  ScriptedRunner inner;
  SbinRunner tools(inner);
  (void)tools.RunCommand(base::Context::Background(), "command -v ufw", std::chrono::seconds(10));
  // The folders are appended after $PATH, so a tool the login already finds keeps its precedence.
  EXPECT_EQ(inner.commands, (std::vector<std::string>{"PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\"; command -v ufw"}));
  // The wrapper passes the caller's limit on unchanged.
  EXPECT_EQ(inner.timeouts.at(0), std::chrono::seconds(10));
}

TEST(ExplainFailure, NamesTheMissingRightsOfALoginOtherThanRoot) {
  const UFW ufw;
  const base::Error cause("ERROR: You need to be root to run this script");
  struct Case {
    std::string name;
    testing::Reply id;
    std::string want;
  };
  // "odd answer" holds a single field where name and uid are expected. As with a failed query, the
  // login stays unknown and the original error must come back rather than a guess.
  const Case cases[] = {
      {"plain user", {"varnokplain\n1001\n"},
       "登录用户 varnokplain 不是 root，无权查看或修改防火墙（ufw 需要 root 权限）；请以 root 登录该服务器后再操作"},
      // uid 0 under any name has the rights: the tool's own text stands.
      {"uid 0", {"toor\n0\n"}, cause.Message()},
      {"login not readable", {"", 1}, cause.Message()},
      {"odd answer", {"varnokplain\n"}, cause.Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.replies["id -un && id -u"] = c.id;
    auto got = ExplainFailure(base::Context::Background(), runner, ufw, cause);
    EXPECT_EQ(got.Message(), c.want);
    // Holds in both outcomes: the rewritten error carries the original as its cause, and otherwise
    // it is the original itself.
    EXPECT_TRUE(got.Is(cause));
    // Exactly one query is made, with the listing limit.
    EXPECT_EQ(runner.timeouts, std::vector<base::Clock::duration>{std::chrono::seconds(10)});
  }
}

TEST(PlanInstall, FirstKnownDistributionIdDecides) {
  struct Case {
    std::string name;
    std::string osRelease;
    std::string wantCommand;  // "" when unsupported
    std::string wantBackend;
  };
  const std::string apt = "apt-get update && apt-get install -y --no-install-recommends ufw";
  // For mint the first id, linuxmint, is unknown, so ubuntu from ID_LIKE decides. "Ubuntu" with a
  // capital matches nothing, because ids are compared exactly.
  const Case cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", apt, "ufw"},
      {"mint", "NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", apt, "ufw"},
      {"rocky quoted", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "dnf install -y firewalld", "firewalld"},
      {"amazon", "ID=\"amzn\"\nID_LIKE=\"centos rhel fedora\"\n", "dnf install -y firewalld", "firewalld"},
      {"leap", "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", "zypper -n install firewalld", "firewalld"},
      {"sles", "ID=\"sles\"\n", "zypper -n install firewalld", "firewalld"},
      {"arch", "ID=arch\n", "pacman -Sy --noconfirm iptables", "iptables"},
      {"alpine", "ID=alpine\n", "apk add --no-cache iptables", "iptables"},
      // Lines count in their order: ID_LIKE before ID is tried first.
      {"like first", "ID_LIKE=\"arch\"\nID=fedora\n", "pacman -Sy --noconfirm iptables", "iptables"},
      {"case kept", "ID=Ubuntu\n", "", ""},
      {"unknown", "ID=gentoo\nID_LIKE=\"\"\n", "", ""},
      {"single quotes kept", "ID='debian'\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the real os-release parser rather than hand-made ids, so the order in which it
    // yields them is tested along with the table.
    auto ids = base::OSReleaseIDs(c.osRelease);
    auto plan = PlanInstall(ids);
    EXPECT_EQ(plan ? std::string(plan->command) : "", c.wantCommand);
    EXPECT_EQ(plan ? std::string(plan->backend) : "", c.wantBackend);
  }
}

}  // namespace
}  // namespace varnok::firewall
