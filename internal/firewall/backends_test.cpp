// The three backends against recorded tool output and their exact command
// lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/firewall/firewall.h"
#include "internal/firewall/internal.h"
#include "internal/firewall/testing.h"

namespace varnok::firewall {
namespace {

using testing::Reply;
using testing::ScriptedRunner;
using Commands = std::vector<std::string>;

// One background context serves all the tests. The function-local static is built on the first
// call and lives until the program ends, so the returned reference stays valid wherever a test
// passes it.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// ---- ufw ----

// "ufw status numbered" of ufw 0.36 with two rules, a ban each way, and the
// IPv6 twins.
constexpr std::string_view kUfwNumbered = R"(Status: active

     To                         Action      From
     --                         ------      ----
[ 1] 22/tcp                     ALLOW IN    Anywhere
[ 2] 6000:6010/udp              ALLOW IN    Anywhere                   # game
[ 3] Anywhere                   DENY IN     203.0.113.7
[ 4] 80,443/tcp                 ALLOW IN    Anywhere
[ 5] OpenSSH                    ALLOW IN    Anywhere
[ 6] 3306                       ALLOW IN    10.0.0.0/8
[ 7] 25/tcp                     DENY IN     Anywhere
[ 8] 22/tcp (v6)                ALLOW IN    Anywhere (v6)
[ 9] 6000:6010/udp (v6)         ALLOW IN    Anywhere (v6)              # game
[10] Anywhere (v6)              DENY IN     2001:db8::7
[11] 53/udp                     ALLOW OUT   Anywhere                   (out)
)";

// "ufw status" of the same rules, plus a network ban and a port deny from one
// address.
constexpr std::string_view kUfwStatus = R"(Status: active

To                         Action      From
--                         ------      ----
22/tcp                     ALLOW       Anywhere
6000:6010/udp              ALLOW       Anywhere                   # game
Anywhere                   DENY        203.0.113.7
Anywhere                   DENY        198.51.100.0/24
25/tcp                     DENY        192.0.2.9
Anywhere                   DENY        203.0.113.7
22/tcp (v6)                ALLOW       Anywhere (v6)
Anywhere (v6)              DENY        2001:db8::7
)";

// Of the eleven lines only three rules come out. The (v6) twins repeat a port field already read,
// "80,443/tcp" is a list, "OpenSSH" is a name, 3306 carries no protocol, and the DENY lines open
// nothing. The outgoing rule for 53 counts, and its trailing "(out)" must not end up as the
// comment.
TEST(UFW, ReadsRulesOncePerPortField) {
  auto rules = parseUfwRules(kUfwNumbered);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, (std::vector<Rule>{{22, 22, "tcp", ""}, {6000, 6010, "udp", "game"}, {53, 53, "udp", ""}}));
  // An inactive ufw prints only its state: no rules, reported as absent.
  EXPECT_FALSE(parseUfwRules("Status: inactive\n"));
}

TEST(UFW, ReadsBannedSingleAddresses) {
  EXPECT_EQ(parseUfwBlockedIPs(kUfwStatus), (std::vector<std::string>{"203.0.113.7", "192.0.2.9", "2001:db8::7"}));
  // Here an inactive ufw gives an empty list, whereas parseUfwRules reports the same output as
  // absent.
  EXPECT_TRUE(parseUfwBlockedIPs("Status: inactive").empty());
}

// All calls go through one runner, so its command list grows across the whole test and the final
// comparison checks both the wording and the order. A command without a scripted reply succeeds
// with no output.
TEST(UFW, CommandLines) {
  UFW ufw;
  ScriptedRunner runner;
  runner.replies["LC_ALL=C ufw status"] = {"Status: inactive"};
  const PortRange ranges[] = {{80, 80}, {8000, 8080}};
  // ufw gets one command per range: 80 to 80 is written as "80/tcp", and 8000 to 8080 as
  // "8000:8080/tcp".
  ASSERT_TRUE(ufw.Allow(bg(), runner, ranges, "tcp", "web"));
  // The span covers just the first range, and the empty comment must leave out the whole comment
  // clause rather than write an empty one.
  ASSERT_TRUE(ufw.Allow(bg(), runner, std::span(ranges, 1), "udp", ""));
  ASSERT_TRUE(ufw.Remove(bg(), runner, {8000, 8080}, "tcp"));
  ASSERT_TRUE(ufw.Block(bg(), runner, "203.0.113.7"));
  // Compared with false and not merely tested, because the result itself counts as true whenever
  // no error occurred. The false inside says that the release ran but ufw's output, here empty,
  // named no rule that stood. A real IPv6 address needs a single delete, with no ::ffff: twin.
  EXPECT_EQ(ufw.Unblock(bg(), runner, "2001:db8::7"), false);
  ASSERT_TRUE(ufw.Start(bg(), runner));
  ASSERT_TRUE(ufw.Stop(bg(), runner));
  EXPECT_EQ(ufw.Status(bg(), runner).value(), "inactive");
  EXPECT_EQ(runner.commands, (Commands{
                                 "ufw allow 80/tcp comment 'web'",
                                 "ufw allow 8000:8080/tcp comment 'web'",
                                 "ufw allow 80/udp",
                                 "ufw delete allow 8000:8080/tcp",
                                 "LC_ALL=C ufw prepend deny from 203.0.113.7 to any",
                                 "LC_ALL=C ufw delete deny from 2001:db8::7 to any",
                                 "ufw --force enable",
                                 "ufw --force disable",
                                 "LC_ALL=C ufw status",
                             }));
}

// Answers each command with its replies in turn, the last one repeating;
// a command without replies succeeds with no output. Records what ran.
struct TurnRunner : ScriptedRunner {
  // Keyed by the exact command text. A list of replies must hold at least one entry: with none,
  // size() - 1 wraps round to the largest size_t and the index would fall outside the list.
  std::map<std::string, std::vector<Reply>> turns;
  // Number of runs so far for each command that has turns; operator[] starts a new entry at zero.
  std::map<std::string, size_t> ran;
  // Puts the reply for this turn where the base class looks it up, then lets the base class answer
  // and record, so the commands are logged the same way as with a plain ScriptedRunner.
  sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                             base::Clock::duration timeout) override {
    if (auto it = turns.find(std::string(command)); it != turns.end()) {
      // The count is read before it is raised, then capped at the last index. With two replies,
      // runs one to three give min(0,1)=0, min(1,1)=1 and min(2,1)=1, so the second reply repeats.
      size_t i = std::min(ran[it->first]++, it->second.size() - 1);
      replies[it->first] = it->second[i];
    }
    return ScriptedRunner::RunCommand(ctx, command, timeout);
  }
};

// Bans go first in their family; ufw's words are read in its English.
TEST(UFW, BanGoesFirstAlsoWhenItStoodBelowOrTheFamilyIsEmpty) {
  const std::string prepend = "LC_ALL=C ufw prepend deny from 192.0.2.9 to any";
  const std::string plain = "LC_ALL=C ufw deny from 192.0.2.9 to any";
  // Block takes out the old rule without LC_ALL=C, unlike the delete that Unblock sends. The
  // runner matches whole command texts, so the two spellings must not be mixed up here.
  const std::string remove = "ufw delete deny from 192.0.2.9 to any";
  // Both refusals exit with status 1, so only the text can tell the one that calls for a plain
  // rule from the one that must be passed on.
  const Reply invalid{"ERROR: Invalid position '1'", 1};
  const Reply noRoot{"ERROR: need root", 1};
  struct Case {
    const char* what;
    std::map<std::string, std::vector<Reply>> turns;
    Commands want;
    std::string error;  // "" for success
  };
  // The longest path is "the only rule stood below": the first prepend skips the existing rule,
  // the delete then leaves the family empty, so the second prepend meets "Invalid position" and
  // the plain deny finishes the job. With a plain "need root" at the first prepend, nothing
  // further may run.
  const Case cases[] = {
      {"prepended", {}, {prepend}, ""},
      // An identical ban already there (added at the end) is kept where it
      // stands by prepend: it is taken out and put first.
      {"stood below", {{prepend, {{"Skipping inserting existing rule"}, {"Rule inserted"}}}}, {prepend, remove, prepend}, ""},
      // ufw 0.36 refuses to prepend to a family without rules; a plain rule
      // is first there anyway.
      {"0.36, empty family", {{prepend, {invalid}}}, {prepend, plain}, ""},
      {"0.36, the only rule stood below", {{prepend, {{"Skipping inserting existing rule"}, invalid}}},
       {prepend, remove, prepend, plain}, ""},
      {"0.36, the plain rule refused", {{prepend, {invalid}}, {plain, {noRoot}}}, {prepend, plain}, "ERROR: need root"},
      {"refused", {{prepend, {noRoot}}}, {prepend}, "ERROR: need root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runner for each case, so the turn counts start at zero and the recorded commands
    // belong to this case alone.
    TurnRunner runner;
    runner.turns = c.turns;
    auto st = UFW().Block(bg(), runner, "192.0.2.9");
    EXPECT_EQ(runner.commands, c.want);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

// A release lifts the ban's IPv4 rule and an earlier console's ::ffff: one,
// and says whether either stood by ufw's own words.
TEST(UFW, ReleaseReadsWhetherARuleStood) {
  const std::string v4 = "LC_ALL=C ufw delete deny from 198.51.100.16 to any";
  const std::string mapped = "LC_ALL=C ufw delete deny from ::ffff:198.51.100.16 to any";
  // This reply keeps exit status 0, so success of the command does not show that a rule was
  // deleted; the answer has to come from the words.
  const Reply none{"Could not delete non-existent rule"};
  const Reply noneV6{"Could not delete non-existent rule (v6)"};
  // A failing status that must still count as "no such rule" for the mapped form: with IPv6 off in
  // ufw, an IPv4 release would otherwise end in an error.
  const Reply noV6{"ERROR: IPv6 support not enabled", 1};
  struct Case {
    const char* what;
    std::string ip;
    std::map<std::string, Reply, std::less<>> replies;
    std::string want;  // "lifted", "absent" or the error
  };
  const Case cases[] = {
      {"the ban's rule", "::ffff:198.51.100.16", {{v4, {"Rule deleted"}}, {mapped, noneV6}}, "lifted"},
      {"an earlier console's rule", "198.51.100.16", {{v4, none}, {mapped, {"Rule deleted (v6)"}}}, "lifted"},
      {"inactive: only the files change", "198.51.100.16", {{v4, {"Rules updated"}}, {mapped, noneV6}}, "lifted"},
      {"never banned", "198.51.100.16", {{v4, none}, {mapped, noneV6}}, "absent"},
      {"IPv6 switched off", "::ffff:198.51.100.16", {{v4, none}, {mapped, noV6}}, "absent"},
      {"refused", "198.51.100.16", {{v4, {"ERROR: You need to be root to run this script", 1}}},
       "ERROR: You need to be root to run this script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner;
    runner.replies = c.replies;
    auto got = UFW().Unblock(bg(), runner, c.ip);
    // Folds the three outcomes into one string: an error gives its message, a true value "lifted"
    // and a false one "absent".
    EXPECT_EQ(got ? (*got ? "lifted" : "absent") : got.error().Message(), c.want);
    // The refused case checks the message alone; how far the commands got is compared only for
    // releases that succeeded. There both deletes must have run, even when the first already found
    // a rule.
    if (got) {
      EXPECT_EQ(runner.commands, (Commands{v4, mapped}));
    }
  }
}

// Port 2 is refused, so port 3 is never tried. The rule for port 1 stays in place: the expected
// commands hold no delete that would take it back.
TEST(UFW, FailuresStopAndCarryTheToolsText) {
  UFW ufw;
  ScriptedRunner runner;
  runner.replies["ufw allow 2/tcp"] = {"ERROR: Bad port", 1};
  const PortRange ranges[] = {{1, 1}, {2, 2}, {3, 3}};
  auto st = ufw.Allow(bg(), runner, ranges, "tcp", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ERROR: Bad port");
  EXPECT_EQ(runner.commands, (Commands{"ufw allow 1/tcp", "ufw allow 2/tcp"}));

  // Listings hand back the run error itself.
  runner.replies["LC_ALL=C ufw status"] = {"ERROR: You need to be root to run this script", 1};
  runner.replies["LC_ALL=C ufw status numbered"] = {"ERROR: You need to be root to run this script", 1};
  // In contrast to Allow above, the message is built from the exit status and the tool's own text
  // does not appear in it. Callers that show these messages will see the difference.
  EXPECT_EQ(ufw.Status(bg(), runner).error().Message(), "Process exited with status 1");
  EXPECT_EQ(ufw.ListRules(bg(), runner).error().Message(), "Process exited with status 1");
  EXPECT_FALSE(ufw.ListBlockedIPs(bg(), runner));
}

// ---- firewalld ----

TEST(Firewalld, ListsPermanentThenRuntimePortsOnce) {
  // Permanent ports come first, then the runtime ones not yet listed: 22/tcp is in both and
  // appears once, 9000/udp is added. The entries 53/sctp, http and 0/tcp are dropped without
  // failing the listing.
  Firewalld fw;
  ScriptedRunner runner;
  runner.replies["firewall-cmd --permanent --list-ports"] = {"22/tcp 8000-8080/tcp"};
  runner.replies["firewall-cmd --list-ports"] = {"22/tcp 9000/udp 53/sctp http 0/tcp"};
  auto rules = fw.ListRules(bg(), runner);
  // Two layers are checked: the outer one says that the call succeeded, the inner one that there
  // is a list at all. Reading **rules needs both.
  ASSERT_TRUE(rules && *rules);
  EXPECT_EQ(**rules, (std::vector<Rule>{{22, 22, "tcp", ""}, {8000, 8080, "tcp", ""}, {9000, 9000, "udp", ""}}));
  EXPECT_EQ(runner.commands, (Commands{"firewall-cmd --permanent --list-ports", "firewall-cmd --list-ports"}));
}

TEST(Firewalld, StoppedServiceListsNothing) {
  Firewalld fw;
  // Status 252 is what marks the stopped service; a case below sends it with empty output and
  // expects the same answer.
  const Reply notRunning{"FirewallD is not running", 252};
  struct Case {
    std::string name;
    Reply permanent, runtime;
    std::string want;  // encoded rules, or the error
  };
  // An empty list and an absent one are kept apart. Stopped at the permanent query gives "[]", as
  // does a running service with no ports. If the permanent query works but is empty and the
  // runtime one is stopped, the result is "null". A permanent 443/tcp survives a stopped runtime
  // query. Any other failure, such as status 1, is an error.
  const Case cases[] = {
      {"stopped", notRunning, notRunning, "[]\n"},
      {"status 252 alone", {"", 252}, {}, "[]\n"},
      {"runtime stopped", {"443/tcp"}, notRunning, "[{\"port\":443,\"port_end\":443,\"proto\":\"tcp\"}]\n"},
      {"runtime stopped, nothing permanent", {""}, notRunning, "null\n"},
      {"both empty", {""}, {""}, "[]\n"},
      {"refused", {"Authorization failed.", 1}, {}, "Process exited with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.replies["firewall-cmd --permanent --list-ports"] = c.permanent;
    runner.replies["firewall-cmd --list-ports"] = c.runtime;
    auto got = fw.ListRules(bg(), runner);
    // The result is compared as encoded JSON, because that form shows the difference between an
    // absent list ("null") and an empty one ("[]") in a single string, with the error message
    // taking the same place.
    EXPECT_EQ(got ? base::EncodeJSON(*got ? base::JsonList(**got) : base::Json(nullptr)) : got.error().Message(),
              c.want);
  }
  // The same stopped reply is a normal answer for the other two queries: Status turns it into the
  // value "not running" and the ban listing into an empty list. The authorization failure further
  // down must stay an error, so that it is not mistaken for "nobody is banned".
  ScriptedRunner runner;
  runner.replies["firewall-cmd --state"] = notRunning;
  runner.replies["firewall-cmd --permanent --list-rich-rules"] = notRunning;
  EXPECT_EQ(fw.Status(bg(), runner).value(), "not running");
  EXPECT_EQ(fw.ListBlockedIPs(bg(), runner).value(), std::vector<std::string>{});
  runner.replies["firewall-cmd --state"] = {"running"};
  EXPECT_EQ(fw.Status(bg(), runner).value(), "running");
  runner.replies["firewall-cmd --permanent --list-rich-rules"] = {"Authorization failed.", 1};
  EXPECT_FALSE(fw.ListBlockedIPs(bg(), runner));
}

// Only the rules of the form a ban writes are bans, as firewall-cmd
// --list-rich-rules prints them (firewalld 1.3): a family, one source
// address, "reject" or "drop" and nothing else. Every other rule that names
// the address is the administrator's own and stays.
TEST(Firewalld, ReadsBansOnlyFromRulesOfTheBansForm) {
  struct Case {
    std::string_view rule;
    std::string_view banned;  // "" for a rule that is no ban
  };
  // Some rules carry the words of a ban without being one: prefix="drop" is a log text in a rule
  // that accepts, and an extra element such as audit, a port, a priority or a reject type
  // disqualifies the whole rule. The address comes out in the spelling of the listing, as
  // 2001:DB8:0::8 shows, since a later removal has to quote the rule as it stands.
  const Case cases[] = {
      {R"(rule family="ipv4" source address="203.0.113.7" reject)", "203.0.113.7"},
      {R"(rule family="ipv4" source address="203.0.113.7" drop)", "203.0.113.7"},
      {R"(rule family="ipv6" source address="2001:db8::7" reject)", "2001:db8::7"},
      {R"(rule family="ipv6" source address="2001:DB8:0::8" drop)", "2001:DB8:0::8"},
      // An earlier console's rule for a mapped address.
      {R"(rule family="ipv6" source address="::ffff:198.51.100.16" drop)", "::ffff:198.51.100.16"},
      {R"(rule family="ipv4" source address="198.51.100.0/24" reject)", ""},
      {R"(rule family="ipv4" source address="192.0.2.1" accept)", ""},
      {R"(rule family="ipv4" source address="192.0.2.2" service name="ssh" reject)", ""},
      {R"(rule family="ipv4" source address="192.0.2.3" port port="8080" protocol="tcp" reject)", ""},
      {R"(rule family="ipv4" source address="192.0.2.4" log prefix="drop" level="info" accept)", ""},
      {R"(rule family="ipv4" source address="192.0.2.5" log prefix="reject" level="warning" limit value="3/m" drop)",
       ""},
      {R"(rule family="ipv4" source address="192.0.2.6" reject type="icmp-host-prohibited")", ""},
      {R"(rule family="ipv4" source address="192.0.2.7" audit reject)", ""},
      {R"(rule family="ipv4" source NOT address="192.0.2.8" drop)", ""},
      {R"(rule priority="-10" family="ipv4" source address="192.0.2.9" reject)", ""},
      {R"(rule family="ipv4" destination address="192.0.2.10" reject)", ""},
      {R"(rule family="ipv4" source address="192.0.2.11" destination address="192.0.2.12" drop)", ""},
      {R"(rule family="ipv4" source address="192.0.2.13" mark set="0x1" )", ""},
      {R"(rule family="ipv4" source address=203.0.113.8 reject)", ""},
      {R"(rule family="ipv4" source address="not-an-address" reject)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = parseFirewalldBlockedIPs(c.rule);
    // Joining turns "no ban" into an empty string and would show a surplus address as a second
    // word, so one comparison covers both.
    EXPECT_EQ(base::Join(got, " "), c.banned);
  }
  // A listing: each address once, in order, blanks around lines ignored.
  EXPECT_EQ(parseFirewalldBlockedIPs("rule family=\"ipv4\" source address=\"203.0.113.7\" reject\n"
                                     "  rule family=\"ipv6\" source address=\"2001:db8::7\" drop  \n"
                                     "rule family=\"ipv4\" source address=\"203.0.113.7\" drop\n"),
            (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));
}

TEST(Firewalld, CommandLines) {
  Firewalld fw;
  ScriptedRunner runner;
  const PortRange ranges[] = {{80, 80}, {443, 443}, {8000, 8080}};
  // Unlike the other two backends, all ranges go into one command, followed by one reload. Ranges
  // are written with a hyphen, 8000-8080, and the comment argument leaves no trace in the command.
  ASSERT_TRUE(fw.Allow(bg(), runner, ranges, "tcp", "comment is not kept"));
  ASSERT_TRUE(fw.Remove(bg(), runner, {8000, 8080}, "udp"));
  ASSERT_TRUE(fw.Block(bg(), runner, "2001:db8::7"));
  ASSERT_TRUE(fw.Block(bg(), runner, "::ffff:203.0.113.7"));
  // The scripted listing is empty, so the release ends after reading it: no removal and no reload
  // appear in the expected commands.
  EXPECT_EQ(fw.Unblock(bg(), runner, "203.0.113.7"), false);
  ASSERT_TRUE(fw.Start(bg(), runner));
  ASSERT_TRUE(fw.Stop(bg(), runner));
  // A ban asks first whether its rule exists and adds it only if the query fails. The braces group
  // the two, so the reload follows either a found or a newly added rule, but not a failed add.
  // Permanent changes take effect in the running firewall through that reload.
  EXPECT_EQ(runner.commands,
            (Commands{
                "firewall-cmd --permanent --add-port=80/tcp --permanent --add-port=443/tcp --permanent "
                "--add-port=8000-8080/tcp",
                "firewall-cmd --reload",
                "firewall-cmd --permanent --remove-port=8000-8080/udp",
                "firewall-cmd --reload",
                "{ firewall-cmd --permanent --query-rich-rule='rule family=\"ipv6\" source address=\"2001:db8::7\" "
                "reject' 2>/dev/null || firewall-cmd --permanent --add-rich-rule='rule family=\"ipv6\" source "
                "address=\"2001:db8::7\" reject'; } && firewall-cmd --reload",
                "{ firewall-cmd --permanent --query-rich-rule='rule family=\"ipv4\" source "
                "address=\"::ffff:203.0.113.7\" reject' 2>/dev/null || firewall-cmd --permanent "
                "--add-rich-rule='rule family=\"ipv4\" source address=\"::ffff:203.0.113.7\" reject'; } && "
                "firewall-cmd --reload",
                "firewall-cmd --permanent --list-rich-rules",
                "systemctl start firewalld",
                "systemctl stop firewalld",
            }));
}

// A release removes every ban of the address, in whatever family or
// spelling it stands, as the listing prints it, and no other rule about the
// address; then one reload.
TEST(Firewalld, ReleaseRemovesEveryRuleOfTheAddress) {
  const std::string list = "firewall-cmd --permanent --list-rich-rules";
  // Only the first two rules are bans of 198.51.100.16. The others differ by address, by
  // accepting, or by an extra port or log element, and must not show up in a removal.
  const std::string rich = R"(rule family="ipv4" source address="198.51.100.16" reject
rule family="ipv6" source address="::ffff:198.51.100.16" drop
rule family="ipv4" source address="198.51.100.17" reject
rule family="ipv4" source address="198.51.100.16" accept
rule family="ipv4" source address="198.51.100.16" port port="8080" protocol="tcp" reject
rule family="ipv4" source address="198.51.100.16" log prefix="drop" level="info" accept
rule family="ipv6" source address="2001:db8::7" reject
)";
  // Each piece ends in " && ", so the pieces can be strung together with the reload last. The
  // shell then stops at the first removal that fails and skips the rest, reload included.
  auto remove = [](std::string_view rule) {
    return fmt::format("firewall-cmd --permanent --remove-rich-rule='{}' && ", rule);
  };
  struct Case {
    const char* what;
    std::string ip;
    Reply listing;
    Commands want;
    std::string result;  // "lifted", "absent" or the error
  };
  const Case cases[] = {
      {"both families of an IPv4 address", "::FFFF:c633:6410", {rich},
       {list, remove(R"(rule family="ipv4" source address="198.51.100.16" reject)") +
                  remove(R"(rule family="ipv6" source address="::ffff:198.51.100.16" drop)") + "firewall-cmd --reload"},
       "lifted"},
      {"another spelling", "2001:0db8::7", {rich},
       {list, remove(R"(rule family="ipv6" source address="2001:db8::7" reject)") + "firewall-cmd --reload"}, "lifted"},
      {"never banned", "203.0.113.9", {rich}, {list}, "absent"},
      {"stopped", "203.0.113.9", {"FirewallD is not running", 252}, {list}, "FirewallD is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner;
    runner.replies[list] = c.listing;
    auto got = Firewalld().Unblock(bg(), runner, c.ip);
    EXPECT_EQ(got ? (*got ? "lifted" : "absent") : got.error().Message(), c.result);
    EXPECT_EQ(runner.commands, c.want);
  }
  // A refused removal is the answer, with no reload after it.
  ScriptedRunner runner;
  runner.replies[list] = {rich};
  // The removal and the reload are one command for the runner, so the scripted failure needs the
  // complete joined text as its key.
  const std::string refused = remove(R"(rule family="ipv6" source address="2001:db8::7" reject)") + "firewall-cmd --reload";
  runner.replies[refused] = {"Authorization failed.", 1};
  auto got = Firewalld().Unblock(bg(), runner, "2001:db8::7");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Authorization failed.");
}

// For ports the add and the reload are two separate commands, so Allow itself has to stop after
// the failure; no shell "&&" does it, as it does for bans.
TEST(Firewalld, AFailedAddRunsNoReload) {
  Firewalld fw;
  ScriptedRunner runner;
  runner.replies["firewall-cmd --permanent --add-port=80/tcp"] = {"Error: INVALID_PORT", 1};
  const PortRange port[] = {{80, 80}};
  auto st = fw.Allow(bg(), runner, port, "tcp", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Error: INVALID_PORT");
  EXPECT_EQ(runner.commands, Commands{"firewall-cmd --permanent --add-port=80/tcp"});
}

// ---- iptables ----

constexpr std::string_view kIptablesChain = R"(-P INPUT ACCEPT
-A INPUT -s 203.0.113.7/32 -j DROP
-A INPUT -i lo -j ACCEPT
-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT
-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT
-A INPUT -p tcp -m multiport --dports 80,443,8000:8080 -j ACCEPT
-A INPUT -p tcp -m tcp --dport 3000 -m comment --comment "web app" -j ACCEPT
-A INPUT -p udp -m udp --dport 3001 -m comment --comment game -j ACCEPT
-A INPUT -p tcp -m tcp --dport 22 -m comment --comment again -j ACCEPT
-A INPUT -p tcp -m tcp --dport 25 -j DROP
-A INPUT -s 198.51.100.0/24 -j DROP
-A INPUT -s 192.0.2.1/32 -p tcp -j DROP
-A INPUT -s 192.0.2.2/32 -j REJECT --reject-with icmp-port-unreachable
-A INPUT -s 192.0.2.3/32 -j REJECT
)";

// The multiport rule splits into three entries, 80, 443 and 8000 to 8080. Port 22 is accepted
// twice and keeps its first form, so the later comment "again" is lost. The loopback and state
// rules name no port, and port 25 is dropped, not accepted.
TEST(IPTables, ReadsAcceptRulesWithTheirComments) {
  EXPECT_EQ(parseIptablesRules(kIptablesChain), (std::vector<Rule>{
                                                    {22, 22, "tcp", ""},
                                                    {80, 80, "tcp", ""},
                                                    {443, 443, "tcp", ""},
                                                    {8000, 8080, "tcp", ""},
                                                    {3000, 3000, "tcp", "web app"},
                                                    {3001, 3001, "udp", "game"},
                                                }));
  EXPECT_TRUE(parseIptablesRules("-P INPUT ACCEPT\n").empty());
}

TEST(IPTables, ReadsBansOfSingleAddresses) {
  EXPECT_EQ(parseIptablesBlockedIPs(kIptablesChain), (std::vector<std::string>{"203.0.113.7", "192.0.2.3"}));
  // For IPv6 the suffix of a single address is /128; a source without a suffix is accepted too,
  // and the /64 is left out.
  EXPECT_EQ(parseIptablesBlockedIPs("-P INPUT ACCEPT\n-A INPUT -s 2001:db8::7/128 -j DROP\n"
                                    "-A INPUT -s 2001:db8::/64 -j DROP\n-A INPUT -s 2001:db8::9 -j DROP\n"),
            (std::vector<std::string>{"2001:db8::7", "2001:db8::9"}));
}

// The release of one address text from the chain of tool: every copy of
// its drop rule, a line saying when one stood. For the earlier console's
// form, a check that cannot run means no such rule.
std::string releaseScript(std::string_view tool, std::string_view ip, bool earlierForm = false) {
  // Status 0 from -C means a copy stands: it is deleted, n becomes 1 and the check runs again.
  // Status 1 ends the loop normally; other statuses are passed on. The earlier form adds a test
  // before that exit: with rc=3 and n=0 the script goes on and ends quietly with 0, but with n=1
  // it still exits 3. A missing tool also ends with 0.
  return fmt::format(
      "command -v {0} >/dev/null || exit 0; n=0; while :; do {0} -C INPUT -s {1} -j DROP; "
      "rc=$?; [ $rc -eq 0 ] || break; {0} -D INPUT -s {1} -j DROP || exit 1; n=1; done; [ $rc -eq 1 ] || {2}exit $rc; "
      "[ $n -eq 0 ] || echo varnok-lifted",
      tool, ip, earlierForm ? "[ $n -eq 0 ] || " : "");
}

TEST(IPTables, CommandLines) {
  IPTables ipt;
  ScriptedRunner runner;
  // A unit that is not active makes systemctl exit with a nonzero status. Status must still return
  // the printed word and not an error.
  runner.replies["systemctl is-active iptables"] = {"inactive", 3};
  const PortRange ranges[] = {{80, 80}, {8000, 8080}};
  ASSERT_TRUE(ipt.Allow(bg(), runner, ranges, "tcp", "web app"));
  ASSERT_TRUE(ipt.Allow(bg(), runner, std::span(ranges, 1), "udp", ""));
  ASSERT_TRUE(ipt.Remove(bg(), runner, {8000, 8080}, "tcp"));
  ASSERT_TRUE(ipt.Block(bg(), runner, "203.0.113.7"));
  ASSERT_TRUE(ipt.Block(bg(), runner, "2001:db8::7"));
  EXPECT_EQ(ipt.Unblock(bg(), runner, "2001:db8::7"), false);
  ASSERT_TRUE(ipt.Start(bg(), runner));
  ASSERT_TRUE(ipt.Stop(bg(), runner));
  EXPECT_EQ(ipt.Status(bg(), runner).value(), "inactive");
  EXPECT_EQ(runner.commands,
            (Commands{
                "iptables -A INPUT -p tcp --dport 80 -m comment --comment 'web app' -j ACCEPT",
                "iptables -A INPUT -p tcp --dport 8000:8080 -m comment --comment 'web app' -j ACCEPT",
                "iptables -A INPUT -p udp --dport 80 -j ACCEPT",
                "iptables -D INPUT -p tcp --dport 8000:8080 -j ACCEPT",
                "iptables -C INPUT -s 203.0.113.7 -j DROP 2>/dev/null || iptables -I INPUT -s 203.0.113.7 -j DROP",
                "ip6tables -C INPUT -s 2001:db8::7 -j DROP 2>/dev/null || ip6tables -I INPUT -s 2001:db8::7 -j DROP",
                releaseScript("ip6tables", "2001:db8::7"),
                "systemctl start iptables",
                "systemctl stop iptables",
                "systemctl is-active iptables",
            }));
}

// iptables -D matches the whole rule, comment included, so the plain delete misses a rule written
// with one. Remove then lists the chain and retries with each comment found there for the same
// port and protocol.
TEST(IPTables, RemoveFindsARuleWrittenWithAComment) {
  IPTables ipt;
  const std::string plainDelete = "iptables -D INPUT -p tcp --dport 3000 -j ACCEPT";
  const Reply badRule{"iptables: Bad rule (does a matching rule exist in that chain?).", 1};
  {
    ScriptedRunner runner;
    runner.replies[plainDelete] = badRule;
    // A second commented rule for port 3000 is added to the chain, so that there is another
    // candidate after "web app". Its apostrophe also tests the quoting.
    runner.replies["iptables -S INPUT"] = {std::string(kIptablesChain) +
                                           "-A INPUT -p tcp -m tcp --dport 3000 -m comment --comment \"it's\" -j ACCEPT\n"};
    // The first retry fails on purpose: Remove has to go on to the next comment and succeed with
    // that one.
    runner.replies["iptables -D INPUT -p tcp --dport 3000 -m comment --comment 'web app' -j ACCEPT"] = badRule;
    ASSERT_TRUE(ipt.Remove(bg(), runner, {3000, 3000}, "tcp"));
    // The shell has no escape inside single quotes, so it's is written as 'it'\''s': close the
    // quote, add an escaped apostrophe, open it again. The doubled backslash belongs to the C++
    // literal.
    EXPECT_EQ(runner.commands, (Commands{
                                   plainDelete,
                                   "iptables -S INPUT",
                                   "iptables -D INPUT -p tcp --dport 3000 -m comment --comment 'web app' -j ACCEPT",
                                   "iptables -D INPUT -p tcp --dport 3000 -m comment --comment 'it'\\''s' -j ACCEPT",
                               }));
  }
  {
    // No such rule at all: the plain delete's own error.
    ScriptedRunner runner;
    // The chain has port 3000 for tcp and port 3001 for udp, but not 3000 for udp. No retry is
    // possible, so two commands run and the first error is returned.
    runner.replies["iptables -D INPUT -p udp --dport 3000 -j ACCEPT"] = badRule;
    runner.replies["iptables -S INPUT"] = {std::string(kIptablesChain)};
    auto st = ipt.Remove(bg(), runner, {3000, 3000}, "udp");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), badRule.output);
    EXPECT_EQ(runner.commands.size(), 2u);
  }
}

// An IPv4 release looks in both tables: the ban's rule is in iptables, an
// earlier console's ::ffff: rule in ip6tables. Whether one stood is read from
// the release's own line wherever it arrived, also before the tool's last
// complaint on standard error.
TEST(IPTables, ReleaseReadsWhetherARuleStood) {
  const std::string v4 = releaseScript("iptables", "198.51.100.16");
  // Only the mapped address gets the lenient form of the script; a failing check in iptables, as
  // in the case without rights, must reach the caller.
  const std::string mapped = releaseScript("ip6tables", "::ffff:198.51.100.16", true);
  // The tool's complaint with status 0: the final check of each release misses by design, so this
  // text comes with successful releases as well and says nothing about whether a rule was lifted.
  const Reply absent{"iptables: Bad rule (does a matching rule exist in that chain?)."};
  struct Case {
    const char* what;
    std::string ip;
    Reply v4, mapped;
    std::string want;
  };
  const Case cases[] = {
      {"the ban's rule", "::ffff:198.51.100.16", {"iptables: Bad rule (does a matching rule exist in that chain?).\nvarnok-lifted"},
       absent, "lifted"},
      {"the line before the last complaint", "198.51.100.16",
       {"varnok-lifted\niptables: Bad rule (does a matching rule exist in that chain?)."}, absent, "lifted"},
      {"an earlier console's rule", "198.51.100.16", absent, {"varnok-lifted"}, "lifted"},
      {"never banned", "198.51.100.16", absent, absent, "absent"},
      {"no rights", "198.51.100.16",
       {"iptables v1.8.9 (nf_tables): Could not fetch rule set generation id: Permission denied (you must be root)", 4},
       {}, "iptables v1.8.9 (nf_tables): Could not fetch rule set generation id: Permission denied (you must be root)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner;
    runner.replies[v4] = c.v4;
    runner.replies[mapped] = c.mapped;
    auto got = IPTables().Unblock(bg(), runner, c.ip);
    EXPECT_EQ(got ? (*got ? "lifted" : "absent") : got.error().Message(), c.want);
  }
}

// The release scripts run in a real shell, against stand-ins for iptables
// and ip6tables that keep their INPUT chain in a file beside them and
// complain on standard error as the tools do; the reply is the script's
// standard output first, then its standard error, as a server may deliver
// them. The real tools are never on the PATH.
class ReleaseInAShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's directory. The
    // tests within one process share the name, which is why it is cleared before it is created.
    dir = ::testing::TempDir() + "/firewall-release-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Both tools work by default; a test that needs a broken one overwrites it afterwards. The
    // directory has to exist by now, because writeTool does not create it.
    for (const char* tool : {"iptables", "ip6tables"}) writeTool(tool, kWorkingTool);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A tool that keeps one "INPUT -s ADDRESS -j DROP" rule a line.
  static constexpr std::string_view kWorkingTool = R"(#!/bin/sh
rules="$0.rules"
op=$1
shift
rule="$*"
if grep -Fxq -- "$rule" "$rules" 2>/dev/null; then
  case $op in
    -C) exit 0 ;;
    -D) awk -v r="$rule" '!done && $0 == r { done = 1; next } { print }' "$rules" >"$rules.new" &&
          mv "$rules.new" "$rules"; exit 0 ;;
  esac
fi
echo "${0##*/}: Bad rule (does a matching rule exist in that chain?)." >&2
exit 1
)";
  // ip6tables on a kernel without IPv6 filtering.
  static constexpr std::string_view kNoIPv6Tool = R"sh(#!/bin/sh
echo "ip6tables v1.8.9 (legacy): can't initialize ip6tables table \`filter': Table does not exist (do you need to insmod?)" >&2
echo "Perhaps ip6tables or your kernel needs to be upgraded." >&2
exit 3
)sh";

  // The temporary stream closes at the end of its statement, so the script is fully written before
  // it gets its execute permission and before a shell runs it. An existing tool of that name is
  // replaced.
  void writeTool(const std::string& name, std::string_view script) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // The name must match the "$0.rules" of the script. The tool compares whole lines after taking
  // off the -C or -D, so a rule has to be written exactly as "INPUT -s ADDRESS -j DROP".
  void chain(const std::string& tool, const std::string& rules) { std::ofstream(dir + "/" + tool + ".rules") << rules; }
  // A file that was never written reads as an empty string, the same as a chain whose rules are
  // all gone.
  std::string chainOf(const std::string& tool) {
    std::ifstream in(dir + "/" + tool + ".rules");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string unblock(std::string_view ip) {
    testing::LocalRunner runner("PATH=" + dir + ":/usr/bin:/bin");
    auto got = IPTables().Unblock(bg(), runner, ip);
    return got ? (*got ? "lifted" : "absent") : got.error().Message();
  }

  std::string dir;
};

TEST_F(ReleaseInAShell, SaysWhetherARuleStood) {
  chain("iptables", "INPUT -s 198.51.100.16 -j DROP\n");
  EXPECT_EQ(unblock("198.51.100.16"), "lifted");
  EXPECT_EQ(chainOf("iptables"), "");
  EXPECT_EQ(unblock("198.51.100.16"), "absent");

  // The earlier console's rule, twice over: every copy goes.
  chain("ip6tables", "INPUT -s ::ffff:198.51.100.16 -j DROP\nINPUT -s ::ffff:198.51.100.16 -j DROP\n");
  EXPECT_EQ(unblock("198.51.100.16"), "lifted");
  EXPECT_EQ(chainOf("ip6tables"), "");
}

// On a host whose IPv6 filter cannot be used, an IPv4 release answers what
// it lifted; an IPv6 one fails with the tool's words.
TEST_F(ReleaseInAShell, AnUnusableIPv6FilterHoldsNoEarlierRule) {
  writeTool("ip6tables", kNoIPv6Tool);
  chain("iptables", "INPUT -s 203.0.113.7 -j DROP\n");
  EXPECT_EQ(unblock("203.0.113.7"), "lifted");
  EXPECT_EQ(chainOf("iptables"), "");
  // Nothing is left in iptables and ip6tables exits 3 before any deletion, which the lenient form
  // counts as no rule. The mapped spelling on the next line takes the same IPv4 path and must
  // answer alike.
  EXPECT_EQ(unblock("203.0.113.7"), "absent");
  EXPECT_EQ(unblock("::ffff:203.0.113.7"), "absent");
  EXPECT_EQ(unblock("2001:db8::7"),
            "ip6tables v1.8.9 (legacy): can't initialize ip6tables table `filter': Table does not exist (do you need "
            "to insmod?)\nPerhaps ip6tables or your kernel needs to be upgraded.");
}

TEST(IPTables, BanListingFailsOnlyWhenNeitherFamilyReads) {
  IPTables ipt;
  const Reply noRights{"iptables v1.8.9 (nf_tables): Could not fetch rule set generation id: Permission denied (you "
                       "must be root)",
                       4};
  struct Case {
    std::string name;
    Reply v4, v6;
    std::string want;
  };
  // The duplicate in the IPv4 chain comes out once, with the IPv6 addresses after it. A host
  // without ip6tables (status 127) still lists its IPv4 bans. Only the case where both tools fail
  // is an error, and it carries the tool's text.
  const Case cases[] = {
      {"both", {"-A INPUT -s 203.0.113.7/32 -j DROP\n-A INPUT -s 203.0.113.7/32 -j DROP"},
       {"-A INPUT -s 2001:db8::7/128 -j DROP"}, "203.0.113.7 2001:db8::7"},
      {"no ip6tables", {"-A INPUT -s 203.0.113.7/32 -j DROP"}, {"bash: ip6tables: command not found", 127},
       "203.0.113.7"},
      {"none banned", {"-P INPUT ACCEPT"}, {"-P INPUT ACCEPT"}, ""},
      {"no rights", noRights, noRights, "error: " + noRights.output},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.replies["iptables -S INPUT"] = c.v4;
    runner.replies["ip6tables -S INPUT"] = c.v6;
    auto got = ipt.ListBlockedIPs(bg(), runner);
    // The prefix keeps a failure apart from a list, since an empty list joins to an empty string.
    EXPECT_EQ(got ? base::Join(*got, " ") : "error: " + got.error().Message(), c.want);
  }
}

TEST(Backends, RefuseAnythingButASingleAddressBeforeRunning) {
  const UFW ufw;
  const Firewalld firewalld;
  const IPTables iptables;
  // The element type is spelled out because the three pointers have different types, from which a
  // plain braced list could not deduce a common one.
  for (const Backend* b : std::initializer_list<const Backend*>{&ufw, &firewalld, &iptables}) {
    // The address becomes part of a shell command line, so text with ";" or "$(" has to be turned
    // away before a command is built. A network, an address with a zone and an empty string are
    // refused as well, since a ban covers one plain address.
    for (std::string_view bad : {"203.0.113.0/24", "1.2.3.4; reboot", "fe80::1%eth0", "$(id)", ""}) {
      SCOPED_TRACE(std::string(b->Name()) + " " + std::string(bad));
      ScriptedRunner runner;
      auto blocked = b->Block(bg(), runner, bad);
      auto unblocked = b->Unblock(bg(), runner, bad);
      ASSERT_FALSE(blocked);
      ASSERT_FALSE(unblocked);
      EXPECT_EQ(blocked.error().Message(), "invalid ip");
      // Checked after both calls, so neither the ban nor the release may have run anything, not
      // even a listing.
      EXPECT_TRUE(runner.commands.empty());
    }
    ScriptedRunner runner;
    const PortRange port[] = {{80, 80}};
    // The protocol goes into the command line too. Extra text after "tcp" is refused, and so is
    // the upper-case "TCP": it is not converted to lower case.
    EXPECT_FALSE(b->Allow(bg(), runner, port, "tcp;reboot", ""));
    EXPECT_FALSE(b->Remove(bg(), runner, {80, 80}, "TCP"));
    EXPECT_TRUE(runner.commands.empty());
  }
}

}  // namespace
}  // namespace varnok::firewall
