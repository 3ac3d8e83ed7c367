// The firewall API and the IP bans on the managed test host
// (scripts/test-host): the real ufw, iptables and ip6tables inside the
// host's namespaces, and the host's firewall-cmd stand-in. Each test checks
// the host's real rule set besides the console's answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/firewall/firewall.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using testing::Harness;
using testing::TestPeer;

struct TestHost {
  std::string ctl;
  int port = 0;
  std::string fwPassword, plainUser, plainPassword;
  std::string ufwUser, iptablesUser, firewalldUser, firewalldState;
  std::string ufw036User;  // its ufw prepends as 0.36 does
};

std::optional<TestHost> hostFromEnv() {
  TestHost h{testhost::Env("VARNOK_TEST_HOST_CTL"),
             std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str()),
             testhost::Env("VARNOK_TEST_HOST_FW_PASSWORD"),
             testhost::Env("VARNOK_TEST_HOST_PLAIN_USER"),
             testhost::Env("VARNOK_TEST_HOST_PLAIN_PASSWORD"),
             testhost::Env("VARNOK_TEST_HOST_FW_UFW_USER"),
             testhost::Env("VARNOK_TEST_HOST_FW_IPTABLES_USER"),
             testhost::Env("VARNOK_TEST_HOST_FW_FIREWALLD_USER"),
             testhost::Env("VARNOK_TEST_HOST_FW_FIREWALLD_STATE"),
             testhost::Env("VARNOK_TEST_HOST_FW_UFW036_USER")};
  if (h.ctl.empty() || h.port == 0 || h.ufwUser.empty()) return std::nullopt;
  return h;
}

class FirewallHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = hostFromEnv();
    if (!env) GTEST_SKIP() << "VARNOK_TEST_HOST_* with the firewall logins not set (scripts/test-host)";
    host = *env;
    resetHost();
    admin = std::make_unique<testing::Client>(h.AdminClient());
  }
  void TearDown() override {
    if (!host.ctl.empty()) resetHost();
  }
  void resetHost() { ASSERT_EQ(std::system((base::ShellQuote(host.ctl) + " firewall-reset").c_str()), 0); }

  // The base path of a stored server for one of the host's logins.
  std::string serverFor(const std::string& user, const std::string& password) {
    int64_t id = testing::AddPeerServer(*admin, TestPeer{"127.0.0.1", user, password, host.port}, user);
    return "/api/servers/" + std::to_string(id) + "/";
  }

  testing::Response post(const std::string& path, const base::Json& body) { return admin->Post(path, body.dump()); }
  // POST {"ip"} on ban or unban; the answer's error, "" on success.
  std::string ban(const std::string& base, std::string_view action, const std::string& ip) {
    auto res = post(base + "monitor/ssh-login-logs/" + std::string(action), {{"ip", ip}});
    return res.status == 200 ? "" : res.Json().value("error", res.body);
  }
  // The whole answer of an unban.
  std::string unban(const std::string& base, const std::string& ip) {
    auto res = post(base + "monitor/ssh-login-logs/unban", {{"ip", ip}});
    return std::to_string(res.status) + " " + res.body;
  }
  base::Json banned(const std::string& base) { return admin->Get(base + "monitor/ssh-login-logs/banned").Json(); }
  base::Json rules(const std::string& base) { return admin->Get(base + "firewall").Json(); }

  TestHost host;
  Harness h;
  std::unique_ptr<testing::Client> admin;
};

base::Json rule(int64_t port, int64_t end, const std::string& proto, const std::string& comment = "") {
  base::Json r{{"port", port}, {"port_end", end}, {"proto", proto}};
  if (!comment.empty()) r["comment"] = comment;
  return r;
}

TEST_F(FirewallHost, UfwOpensClosesStartsStopsAndBans) {
  auto srv = serverFor(host.ufwUser, host.fwPassword);
  auto before = admin->Get(srv + "firewall");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body, "{\"backend\":\"ufw\",\"status\":\"inactive\",\"rules\":null}\n");

  auto opened = post(srv + "firewall", {{"ports", "22, 6000-6010，6005"}, {"proto", "tcp"}, {"comment", " test (a); "}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_EQ(post(srv + "firewall/rules", {{"ports", ""}, {"port", 5353}, {"proto", "udp"}}).status, 200);
  auto started = post(srv + "firewall/start", {});
  ASSERT_EQ(started.status, 200) << started.body;
  auto listed = rules(srv);
  EXPECT_EQ(listed["status"], "active");
  EXPECT_EQ(listed["rules"],
            (base::Json{rule(22, 22, "tcp", "test a"), rule(6000, 6010, "tcp", "test a"), rule(5353, 5353, "udp")}));
  auto real = testhost::HostExec("ufw status");
  EXPECT_NE(real.find("6000:6010/tcp"), std::string::npos) << real;
  EXPECT_NE(real.find("# test a"), std::string::npos) << real;

  ASSERT_EQ(admin->Delete(srv + "firewall/rules/6000-6010/tcp").status, 200);
  EXPECT_EQ(rules(srv)["rules"], (base::Json{rule(22, 22, "tcp", "test a"), rule(5353, 5353, "udp")}));
  EXPECT_EQ(testhost::HostExec("ufw status").find("6000:6010"), std::string::npos);

  // Bans, the address trimmed; both families. ufw's first matching rule
  // decides, so each ban must stand above the allow of port 22 in its
  // family, in ufw's listing and in the chains ufw writes.
  EXPECT_EQ(ban(srv, "ban", " 203.0.113.7 "), "");
  EXPECT_EQ(ban(srv, "ban", "2001:db8::7"), "");
  EXPECT_EQ(banned(srv)["ips"], (base::Json{"203.0.113.7", "2001:db8::7"}));
  real = testhost::HostExec("ufw status numbered");
  EXPECT_EQ(testhost::Count(real, "DENY IN     203.0.113.7"), 1u) << real;
  EXPECT_EQ(testhost::Count(real, "DENY IN     2001:db8::7"), 1u) << real;
  auto above = [](const std::string& text, const std::string& first, const std::string& then) {
    size_t a = text.find(first), b = text.find(then);
    return a != std::string::npos && b != std::string::npos && a < b;
  };
  EXPECT_TRUE(above(real, "] Anywhere                   DENY IN     203.0.113.7", "] 22/tcp                     ALLOW IN")) << real;
  EXPECT_TRUE(above(real, "] Anywhere (v6)              DENY IN     2001:db8::7", "] 22/tcp (v6)                ALLOW IN"))
      << real;
  auto chain4 = testhost::HostExec("iptables -S ufw-user-input");
  EXPECT_TRUE(above(chain4, "-A ufw-user-input -s 203.0.113.7/32 -j DROP", "--dport 22 -j ACCEPT")) << chain4;
  auto chain6 = testhost::HostExec("ip6tables -S ufw6-user-input");
  EXPECT_TRUE(above(chain6, "-A ufw6-user-input -s 2001:db8::7/128 -j DROP", "--dport 22 -j ACCEPT")) << chain6;

  // A ban that already stood at the end (added by hand, or by an older
  // console) is moved above the allow, not left where it loses.
  testhost::HostExec("ufw deny from 198.51.100.5 to any");
  real = testhost::HostExec("ufw status numbered");
  ASSERT_TRUE(above(real, "22/tcp                     ALLOW IN", "DENY IN     198.51.100.5")) << real;
  EXPECT_EQ(ban(srv, "ban", "198.51.100.5"), "");
  real = testhost::HostExec("ufw status numbered");
  EXPECT_EQ(testhost::Count(real, "DENY IN     198.51.100.5"), 1u) << real;
  EXPECT_TRUE(above(real, "DENY IN     198.51.100.5", "22/tcp                     ALLOW IN")) << real;

  for (const char* ip : {"203.0.113.7", "2001:db8::7", "198.51.100.5"}) EXPECT_EQ(ban(srv, "unban", ip), "") << ip;
  EXPECT_EQ(banned(srv)["ips"], base::Json::array());
  EXPECT_EQ(testhost::HostExec("ufw status").find("DENY"), std::string::npos);

  // The guest's twin reaches the same host through the guest's credential.
  auto guest = h.NewClient();
  auto token = testing::GuestToken(guest, TestPeer{"127.0.0.1", host.ufwUser, host.fwPassword, host.port});
  auto asGuest = guest.Get("/api/guest/firewall?guest=" + token);
  EXPECT_EQ(asGuest.Json()["backend"], "ufw") << asGuest.body;

  ASSERT_EQ(post(srv + "firewall/stop", {}).status, 200);
  EXPECT_EQ(rules(srv)["status"], "inactive");
  EXPECT_NE(testhost::HostExec("ufw status").find("Status: inactive"), std::string::npos);
}

// An inactive ufw would take a ban into its files and neither apply nor
// list it: the ban is refused with the reason, and nothing is written.
TEST_F(FirewallHost, AnInactiveUfwTakesNoBanAndSaysWhy) {
  auto srv = serverFor(host.ufwUser, host.fwPassword);
  auto refused = post(srv + "monitor/ssh-login-logs/ban", {{"ip", "203.0.113.9"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Json()["error"], "防火墙（ufw）未启用，封禁 203.0.113.9 不会生效");
  EXPECT_EQ(testhost::HostExec("cat /etc/ufw/user.rules /etc/ufw/user6.rules").find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(banned(srv)["ips"], base::Json::array());

  // Switched on, the same ban is in force and listed.
  ASSERT_EQ(post(srv + "firewall/start", {}).status, 200);
  auto done = post(srv + "monitor/ssh-login-logs/ban", {{"ip", "203.0.113.9"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"ok\":true,\"ip\":\"203.0.113.9\"}\n");
  EXPECT_NE(testhost::HostExec("iptables -S ufw-user-input").find("-A ufw-user-input -s 203.0.113.9/32 -j DROP"),
            std::string::npos);

  // An IPv4-mapped address is banned as the IPv4 address its packets carry;
  // an IPv6 rule for it would meet none of them.
  auto mapped = post(srv + "monitor/ssh-login-logs/ban", {{"ip", "::ffff:198.51.100.16"}});
  EXPECT_EQ(mapped.status, 200);
  EXPECT_EQ(mapped.body, "{\"ok\":true,\"ip\":\"198.51.100.16\"}\n");
  EXPECT_NE(testhost::HostExec("iptables -S ufw-user-input").find("-A ufw-user-input -s 198.51.100.16/32 -j DROP"),
            std::string::npos);
  EXPECT_EQ(testhost::HostExec("ip6tables -S ufw6-user-input").find("ffff"), std::string::npos);
  EXPECT_EQ(banned(srv)["ips"], (base::Json{"198.51.100.16", "203.0.113.9"}));
}

const std::string kLifted = "200 {\"ok\":true,\"found\":true}\n";
const std::string kNoneStood = "200 {\"ok\":true,\"found\":false}\n";

// An unban lifts the rule a ban of the address writes (IPv4 for a mapped
// address) and the ::ffff: rule an earlier console wrote, and says when
// none stood; the host's own listing and chains show what is left.
TEST_F(FirewallHost, UfwUnbanLiftsEveryFormOfTheAddressAndSaysWhenNoneStood) {
  auto srv = serverFor(host.ufwUser, host.fwPassword);
  ASSERT_EQ(post(srv + "firewall/start", {}).status, 200);
  auto ufwStatus = [] { return testhost::HostExec("LC_ALL=C ufw status"); };

  // Banned mapped, written as IPv4; released in the mapped form.
  ASSERT_EQ(ban(srv, "ban", "::ffff:198.51.100.16"), "");
  ASSERT_NE(testhost::HostExec("iptables -S ufw-user-input").find("-s 198.51.100.16/32 -j DROP"), std::string::npos);
  EXPECT_EQ(unban(srv, "::ffff:198.51.100.16"), kLifted);
  EXPECT_EQ(ufwStatus().find("198.51.100.16"), std::string::npos) << ufwStatus();
  EXPECT_EQ(testhost::HostExec("iptables -S ufw-user-input").find("198.51.100.16"), std::string::npos);

  // The literal IPv6 rule an earlier console placed for the mapped text,
  // lifted from its listed form and from the IPv4 form alike.
  for (const char* asked : {"::ffff:198.51.100.16", "198.51.100.16"}) {
    SCOPED_TRACE(asked);
    testhost::HostExec("LC_ALL=C ufw deny from ::ffff:198.51.100.16 to any");
    ASSERT_EQ(banned(srv)["ips"], base::Json{"::ffff:198.51.100.16"});
    ASSERT_NE(testhost::HostExec("ip6tables -S ufw6-user-input").find("::ffff:198.51.100.16"), std::string::npos);
    EXPECT_EQ(unban(srv, asked), kLifted);
    EXPECT_EQ(ufwStatus().find("198.51.100.16"), std::string::npos) << ufwStatus();
    EXPECT_EQ(testhost::HostExec("ip6tables -S ufw6-user-input").find("198.51.100.16"), std::string::npos);
  }

  // Never banned: said so, in both families.
  EXPECT_EQ(unban(srv, "198.51.100.16"), kNoneStood);
  EXPECT_EQ(unban(srv, "2001:db8::16"), kNoneStood);

  // Switched off, ufw keeps a ban in its files only: lifted from there.
  ASSERT_EQ(post(srv + "firewall/stop", {}).status, 200);
  testhost::HostExec("LC_ALL=C ufw deny from 203.0.113.16 to any");
  ASSERT_NE(testhost::HostExec("cat /etc/ufw/user.rules").find("203.0.113.16"), std::string::npos);
  EXPECT_EQ(unban(srv, "203.0.113.16"), kLifted);
  EXPECT_EQ(testhost::HostExec("cat /etc/ufw/user.rules").find("203.0.113.16"), std::string::npos);
  EXPECT_EQ(unban(srv, "203.0.113.16"), kNoneStood);
}

TEST_F(FirewallHost, IptablesUnbanLiftsEveryFormOfTheAddressAndSaysWhenNoneStood) {
  auto srv = serverFor(host.iptablesUser, host.fwPassword);
  ASSERT_EQ(ban(srv, "ban", "::ffff:198.51.100.16"), "");
  EXPECT_EQ(testhost::Count(testhost::HostExec("iptables -S INPUT"), "-A INPUT -s 198.51.100.16/32 -j DROP"), 1u);
  EXPECT_EQ(testhost::HostExec("ip6tables -S INPUT").find("ffff"), std::string::npos);
  EXPECT_EQ(unban(srv, "::ffff:198.51.100.16"), kLifted);
  EXPECT_EQ(testhost::HostExec("iptables -S INPUT").find("198.51.100.16"), std::string::npos);

  // The literal rule in the IPv6 chain, twice over (added by hand): every
  // copy goes, from the listed form and from the IPv4 form alike.
  for (const char* asked : {"::ffff:198.51.100.16", "198.51.100.16"}) {
    SCOPED_TRACE(asked);
    testhost::HostExec("ip6tables -I INPUT -s ::ffff:198.51.100.16 -j DROP; ip6tables -I INPUT -s ::ffff:198.51.100.16 -j DROP");
    ASSERT_EQ(banned(srv)["ips"], base::Json{"::ffff:198.51.100.16"});
    EXPECT_EQ(unban(srv, asked), kLifted);
    EXPECT_EQ(testhost::HostExec("ip6tables -S INPUT").find("198.51.100.16"), std::string::npos);
    EXPECT_EQ(banned(srv)["ips"], base::Json::array());
  }

  EXPECT_EQ(unban(srv, "198.51.100.16"), kNoneStood);
  EXPECT_EQ(unban(srv, "2001:db8::16"), kNoneStood);
}

// On a host whose IPv6 filter cannot be used (its ip6tables fails as on a
// kernel without IPv6), an IPv4 unban lifts the ban, says so and says when
// none stood; only an IPv6 unban fails there, with the tool's own words.
TEST_F(FirewallHost, IptablesUnbanOnAHostWhoseIPv6FilterCannotBeUsed) {
  auto srv = serverFor(host.iptablesUser, host.fwPassword);
  ASSERT_EQ(std::system((base::ShellQuote(host.ctl) + " firewall-ipv6 off").c_str()), 0);
  ASSERT_EQ(ban(srv, "ban", "198.51.100.31"), "");
  EXPECT_EQ(banned(srv)["ips"], base::Json{"198.51.100.31"});
  EXPECT_EQ(unban(srv, "198.51.100.31"), kLifted);
  EXPECT_EQ(testhost::HostExec("iptables -S INPUT").find("198.51.100.31"), std::string::npos);
  EXPECT_EQ(unban(srv, "198.51.100.31"), kNoneStood);
  EXPECT_EQ(unban(srv, "::ffff:198.51.100.31"), kNoneStood);

  auto v6 = post(srv + "monitor/ssh-login-logs/unban", {{"ip", "2001:db8::31"}});
  EXPECT_EQ(v6.status, 502);
  EXPECT_EQ(v6.Json().value("error", v6.body),
            "解封IP失败: ip6tables v1.8.9 (legacy): can't initialize ip6tables table `filter': Table does not exist "
            "(do you need to insmod?)\nPerhaps ip6tables or your kernel needs to be upgraded.");
}

// ufw 0.36 (Ubuntu 20.04) cannot prepend to an address family without
// rules; the ban then goes in as a plain rule, which is first anyway.
TEST_F(FirewallHost, Ufw036BansIntoAnEmptyFamilyWithAPlainRule) {
  if (host.ufw036User.empty()) GTEST_SKIP() << "no ufw 0.36 login on the test host";
  // The login's ufw answers as 0.36 does.
  auto login = testhost::Connect(host.ufw036User, host.fwPassword);
  ASSERT_TRUE(login);
  auto asked = login->RunCommand(base::Context::Background(), "LC_ALL=C ufw prepend deny from 192.0.2.1 to any",
                                 std::chrono::seconds(30));
  ASSERT_FALSE(asked.status);
  EXPECT_NE(asked.output.find("ERROR: Invalid position '1'"), std::string::npos) << asked.output;

  auto srv = serverFor(host.ufw036User, host.fwPassword);
  ASSERT_EQ(post(srv + "firewall/start", {}).status, 200);
  EXPECT_EQ(ban(srv, "ban", "203.0.113.7"), "");
  EXPECT_EQ(ban(srv, "ban", "2001:db8::7"), "");  // the IPv6 family is empty too
  EXPECT_EQ(banned(srv)["ips"], (base::Json{"203.0.113.7", "2001:db8::7"}));
  auto real = testhost::HostExec("ufw status numbered");
  EXPECT_EQ(testhost::Count(real, "DENY IN     203.0.113.7"), 1u) << real;
  EXPECT_EQ(testhost::Count(real, "DENY IN     2001:db8::7"), 1u) << real;
  EXPECT_EQ(real.find("192.0.2.1"), std::string::npos) << real;

  // With rules in the family, a ban goes first as with later versions.
  ASSERT_EQ(post(srv + "firewall", {{"port", 22}, {"proto", "tcp"}}).status, 200);
  EXPECT_EQ(ban(srv, "ban", "198.51.100.5"), "");
  real = testhost::HostExec("ufw status numbered");
  size_t banAt = real.find("DENY IN     198.51.100.5"), allowAt = real.find("22/tcp                     ALLOW IN");
  EXPECT_TRUE(banAt != std::string::npos && allowAt != std::string::npos && banAt < allowAt) << real;
}

TEST_F(FirewallHost, IptablesRulesWithCommentsAndBansOfBothFamilies) {
  auto srv = serverFor(host.iptablesUser, host.fwPassword);
  EXPECT_EQ(admin->Get(srv + "firewall").body, "{\"backend\":\"iptables\",\"status\":\"inactive\",\"rules\":[]}\n");

  ASSERT_EQ(post(srv + "firewall", {{"ports", "8000-8080, 9000"}, {"proto", "tcp"}, {"comment", "web app"}}).status, 200);
  ASSERT_EQ(post(srv + "firewall", {{"ports", "9100"}, {"proto", "udp"}, {"comment", "dns"}}).status, 200);
  ASSERT_EQ(post(srv + "firewall", {{"port", 9200}, {"proto", "udp"}}).status, 200);
  auto chain = testhost::HostExec("iptables -S INPUT");
  EXPECT_NE(chain.find("-A INPUT -p tcp -m tcp --dport 8000:8080 -m comment --comment \"web app\" -j ACCEPT"),
            std::string::npos)
      << chain;
  EXPECT_NE(chain.find("--dport 9100 -m comment --comment dns -j ACCEPT"), std::string::npos) << chain;
  EXPECT_EQ(rules(srv)["rules"], (base::Json{rule(8000, 8080, "tcp", "web app"), rule(9000, 9000, "tcp", "web app"),
                                             rule(9100, 9100, "udp", "dns"), rule(9200, 9200, "udp")}));

  // Rules written with a comment close with only their port and protocol,
  // a quoted comment and a bare one alike.
  for (const char* path : {"firewall/rules/9000/tcp", "firewall/rules/9100/udp", "firewall/rules/9200/udp"}) {
    auto res = admin->Delete(srv + path);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
  }
  auto again = admin->Delete(srv + "firewall/rules/9200/udp");
  EXPECT_EQ(again.status, 502);
  EXPECT_EQ(again.Json()["error"], "删除规则失败: iptables: Bad rule (does a matching rule exist in that chain?).");
  EXPECT_EQ(rules(srv)["rules"], (base::Json{rule(8000, 8080, "tcp", "web app")}));

  EXPECT_EQ(ban(srv, "ban", "203.0.113.7"), "");
  EXPECT_EQ(ban(srv, "ban", "203.0.113.7"), "");
  EXPECT_EQ(ban(srv, "ban", "2001:db8::7"), "");
  EXPECT_EQ(testhost::Count(testhost::HostExec("iptables -S INPUT"), "-A INPUT -s 203.0.113.7/32 -j DROP"), 1u);
  EXPECT_EQ(testhost::Count(testhost::HostExec("ip6tables -S INPUT"), "-A INPUT -s 2001:db8::7/128 -j DROP"), 1u);
  EXPECT_EQ(banned(srv)["ips"], (base::Json{"203.0.113.7", "2001:db8::7"}));
  EXPECT_EQ(unban(srv, "203.0.113.7"), kLifted);
  EXPECT_EQ(unban(srv, "198.51.100.9"), kNoneStood);  // never banned
  EXPECT_EQ(testhost::HostExec("iptables -S INPUT").find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(banned(srv)["ips"], (base::Json{"2001:db8::7"}));

  // Debian has no iptables unit: the failure is the service manager's.
  auto start = post(srv + "firewall/start", {});
  EXPECT_EQ(start.status, 502);
  EXPECT_EQ(start.Json()["error"], "防火墙服务操作失败: Failed to start iptables.service: Unit iptables.service not found.");
}

// What every failure of a login other than root says (the tools need root
// and run without sudo).
std::string noRights(const std::string& user, const std::string& tool) {
  return "登录用户 " + user + " 不是 root，无权查看或修改防火墙（" + tool + " 需要 root 权限）；请以 root 登录该服务器后再操作";
}

TEST_F(FirewallHost, ALoginWithoutRootFindsUfwInSbinAndIsToldItLacksTheRights) {
  // The plain user's PATH has no sbin folder; ufw is found there all the
  // same, and every answer is the missing rights, not a missing firewall.
  auto srv = serverFor(host.plainUser, host.plainPassword);
  const std::string why = noRights(host.plainUser, "ufw");
  auto get = admin->Get(srv + "firewall");
  EXPECT_EQ(get.status, 502);
  EXPECT_EQ(get.Json()["error"], "获取防火墙规则失败: " + why);
  struct Case {
    std::string what, prefix;
    testing::Response res;
  };
  const Case cases[] = {
      {"ban", "封禁IP失败: ", post(srv + "monitor/ssh-login-logs/ban", {{"ip", "203.0.113.7"}})},
      // A release that the host refused is not reported as done.
      {"unban", "解封IP失败: ", post(srv + "monitor/ssh-login-logs/unban", {{"ip", "2001:db8::7"}})},
      // The bans cannot be read: an error, not "no bans".
      {"banned", "获取已封禁IP失败: ", admin->Get(srv + "monitor/ssh-login-logs/banned")},
      {"allow", "放行端口失败: ", post(srv + "firewall", {{"port", 8080}, {"proto", "tcp"}})},
      {"remove", "删除规则失败: ", admin->Delete(srv + "firewall/rules/8080/tcp")},
      {"start", "防火墙服务操作失败: ", post(srv + "firewall/start", {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.res.status, 502);
    EXPECT_EQ(c.res.Json().value("error", ""), c.prefix + why);
  }
  EXPECT_EQ(testhost::HostExec("ufw status").find("203.0.113.7"), std::string::npos);
  // apt-get itself refuses a user without rights.
  auto install = post(srv + "firewall/install", {});
  EXPECT_EQ(install.status, 502);
  std::string error = install.Json().value("error", "");
  EXPECT_TRUE(error.starts_with("防火墙安装失败: ")) << error;
  EXPECT_NE(error.find("lock"), std::string::npos) << error;
}

TEST_F(FirewallHost, FirewalldReloadsOnlyAfterAChangeWentThrough) {
  auto srv = serverFor(host.firewalldUser, host.fwPassword);
  EXPECT_EQ(admin->Get(srv + "firewall").body, "{\"backend\":\"firewalld\",\"status\":\"running\",\"rules\":[]}\n");
  const std::string calls = host.firewalldState + "/calls";

  ASSERT_EQ(post(srv + "firewall", {{"ports", "443,80"}, {"proto", "tcp"}}).status, 200);
  EXPECT_NE(testhost::ReadFile(calls).find("--permanent --add-port=80/tcp --permanent --add-port=443/tcp\n--reload\n"),
            std::string::npos);
  EXPECT_EQ(rules(srv)["rules"], (base::Json{rule(80, 80, "tcp"), rule(443, 443, "tcp")}));
  ASSERT_EQ(admin->Delete(srv + "firewall/rules/80/tcp").status, 200);
  EXPECT_EQ(rules(srv)["rules"], (base::Json{rule(443, 443, "tcp")}));

  EXPECT_EQ(ban(srv, "ban", "203.0.113.7"), "");
  EXPECT_EQ(ban(srv, "ban", "203.0.113.7"), "");
  EXPECT_EQ(ban(srv, "ban", "2001:db8::7"), "");
  EXPECT_EQ(banned(srv)["ips"], (base::Json{"203.0.113.7", "2001:db8::7"}));
  EXPECT_EQ(testhost::Count(testhost::ReadFile(host.firewalldState + "/permanent.rich"), "203.0.113.7"), 1u);

  // An IPv4-mapped address is banned as its IPv4 address, in an ipv4 rule.
  EXPECT_EQ(ban(srv, "ban", "::ffff:203.0.113.8"), "");
  EXPECT_EQ(testhost::Count(testhost::ReadFile(host.firewalldState + "/permanent.rich"),
                            "rule family=\"ipv4\" source address=\"203.0.113.8\" reject"),
            1u);

  // A rule firewalld refuses (the backend handed the mapped form itself) is
  // the answer, and no reload follows it.
  size_t reloads = testhost::Count(testhost::ReadFile(calls), "--reload");
  auto login = testhost::Connect(host.firewalldUser, host.fwPassword);
  ASSERT_TRUE(login);
  firewall::SbinRunner tools(*login);
  auto invalid = firewall::Firewalld().Block(base::Context::Background(), tools, "::ffff:203.0.113.9");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "Error: INVALID_ADDR: ::ffff:203.0.113.9");
  EXPECT_EQ(testhost::Count(testhost::ReadFile(calls), "--reload"), reloads);

  EXPECT_EQ(unban(srv, "203.0.113.7"), kLifted);
  EXPECT_EQ(unban(srv, "::ffff:203.0.113.8"), kLifted);
  EXPECT_EQ(unban(srv, "198.51.100.9"), kNoneStood);
  EXPECT_EQ(banned(srv)["ips"], (base::Json{"2001:db8::7"}));

  // Stopped, it lists nothing and refuses changes.
  ASSERT_EQ(post(srv + "firewall/stop", {}).status, 200);
  EXPECT_EQ(admin->Get(srv + "firewall").body, "{\"backend\":\"firewalld\",\"status\":\"not running\",\"rules\":[]}\n");
  EXPECT_EQ(banned(srv)["ips"], base::Json::array());
  auto refused = post(srv + "firewall", {{"port", 8080}, {"proto", "tcp"}});
  EXPECT_EQ(refused.Json()["error"], "放行端口失败: FirewallD is not running");
  EXPECT_EQ(ban(srv, "unban", "2001:db8::7"), "解封IP失败: FirewallD is not running");
  ASSERT_EQ(post(srv + "firewall/start", {}).status, 200);
  EXPECT_EQ(rules(srv)["rules"], (base::Json{rule(443, 443, "tcp")}));
}

TEST_F(FirewallHost, InstallerRunsThePackageManagerOfTheDistribution) {
  // The host is Debian: apt-get, recorded by the stand-in, not run.
  auto srv = serverFor(host.firewalldUser, host.fwPassword);
  auto res = post(srv + "firewall/install", {});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"backend\":\"ufw\",\"installed\":true}\n");
  EXPECT_EQ(testhost::ReadFile(host.firewalldState + "/installs"),
            "apt-get update\napt-get install -y --no-install-recommends ufw\n");
}

}  // namespace
}  // namespace varnok::server
