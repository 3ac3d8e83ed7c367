// The firewall and ban routes as far as they need no firewall: every
// refusal that comes before a command runs, in the order the checks are
// made, and the detection error of an unreachable host.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"

namespace varnok::server {
namespace {

using testing::Harness;

TEST(FirewallRoutes, RefuseBeforeAnythingRuns) {
  Harness h;
  auto admin = h.AdminClient();
  // A server whose port nobody listens on: a check that wrongly let a
  // request through would show as a connection error, not as its refusal.
  int64_t id = testing::AddPeerServer(admin, {"127.0.0.1", "nobody", "pw", 9}, "closed");
  ASSERT_GT(id, 0);
  const std::string srv = "/api/servers/" + std::to_string(id) + "/";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "firewall", "{}", 400, "请输入端口或端口范围"},
      {"POST", "firewall/rules", R"({"ports":"  ","port":0})", 400, "请输入端口或端口范围"},
      {"POST", "firewall", R"({"port":"80"})", 400, "invalid JSON"},
      {"POST", "firewall", "not json", 400, "invalid JSON"},
      {"POST", "firewall", R"({"port":70000,"proto":"tcp"})", 400, "端口必须在 1-65535 之间"},
      {"POST", "firewall", R"({"ports":"90-80","proto":"tcp"})", 400, "端口范围起点不能大于终点: \"90-80\""},
      {"POST", "firewall", R"({"ports":"22,80-90","proto":"TCP"})", 400, "协议仅支持 tcp 或 udp"},
      {"POST", "firewall", R"({"port":8080})", 400, "协议仅支持 tcp 或 udp"},
      {"DELETE", "firewall/rules/22,80/tcp", "", 400, "端口或范围格式无效"},
      {"DELETE", "firewall/rules/http/tcp", "", 400, "端口或范围格式无效"},
      {"DELETE", "firewall/rules/22/icmp", "", 400, "协议仅支持 tcp 或 udp"},
      {"GET", "firewall/rules/22/tcp", "", 405, "method not allowed"},
      {"GET", "firewall/start", "", 405, "method not allowed"},
      {"DELETE", "firewall/stop", "", 405, "method not allowed"},
      {"GET", "firewall/install", "", 405, "method not allowed"},
      {"GET", "monitor/ssh-login-logs/ban", "", 405, "method not allowed"},
      {"POST", "monitor/ssh-login-logs/banned", "{}", 405, "method not allowed"},
      {"POST", "monitor/ssh-login-logs/unban", "[1", 400, "invalid JSON"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":7})", 400, "invalid JSON"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"203.0.113.0/24"})", 400, "invalid ip"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"example.com"})", 400, "invalid ip"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":""})", 400, "invalid ip"},
      {"POST", "monitor/ssh-login-logs/unban", R"({"ip":"fe80::1%eth0"})", 400, "invalid ip"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"1.2.3.4; reboot"})", 400, "invalid ip"},
      // No connection ever comes from these: a ban of one would mean nothing.
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"0.0.0.0"})", 400,
       "无法封禁 0.0.0.0: 这是未指定地址，不会作为连接的来源出现"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":" :: "})", 400, "无法封禁 ::: 这是未指定地址，不会作为连接的来源出现"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"255.255.255.255"})", 400,
       "无法封禁 255.255.255.255: 这是广播地址，不会作为连接的来源出现"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"224.0.0.251"})", 400,
       "无法封禁 224.0.0.251: 这是组播地址，不会作为连接的来源出现"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"ff02::1"})", 400, "无法封禁 ff02::1: 这是组播地址，不会作为连接的来源出现"},
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":"::ffff:0.0.0.0"})", 400,
       "无法封禁 ::ffff:0.0.0.0: 这是未指定地址，不会作为连接的来源出现"},
      // Past the checks, the host's firewall is looked for: an unreachable
      // host says so rather than that it has no firewall.
      {"POST", "monitor/ssh-login-logs/ban", R"({"ip":" 203.0.113.7 "})", 502, "主机连接失败"},
      {"GET", "firewall", "", 502, "主机连接失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto res = admin.Do(c.method, srv + c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Json()["error"], c.error);
  }
}

TEST(FirewallRoutes, AddressIsCheckedBeforeTheCredential) {
  Harness h;
  auto admin = h.AdminClient();
  // No server 999: the address check answers first, then the lookup.
  auto bad = admin.Post("/api/servers/999/monitor/ssh-login-logs/ban", R"({"ip":"10.0.0.0/8"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["error"], "invalid ip");
  auto good = admin.Post("/api/servers/999/monitor/ssh-login-logs/ban", R"({"ip":"10.0.0.1"})");
  EXPECT_EQ(good.status, 400);
  EXPECT_EQ(good.Json()["error"], "not found");
  auto meaningless = admin.Post("/api/servers/999/monitor/ssh-login-logs/ban", R"({"ip":"0.0.0.0"})");
  EXPECT_EQ(meaningless.Json()["error"], "无法封禁 0.0.0.0: 这是未指定地址，不会作为连接的来源出现");
  // A release takes any address the listing may show, as it is.
  auto release = admin.Post("/api/servers/999/monitor/ssh-login-logs/unban", R"({"ip":"0.0.0.0"})");
  EXPECT_EQ(release.Json()["error"], "not found");
  // The firewall listing looks the credential up before anything else.
  auto rules = admin.Post("/api/servers/999/firewall", R"({"port":"80"})");
  EXPECT_EQ(rules.Json()["error"], "not found");
  // The guest twins need a guest (or the administrator, who has no server 0).
  EXPECT_EQ(h.NewClient().Get("/api/guest/firewall").status, 401);
  EXPECT_EQ(h.NewClient().Post("/api/guest/monitor/ssh-login-logs/ban", R"({"ip":"10.0.0.1"})").status, 401);
  EXPECT_EQ(admin.Get("/api/guest/monitor/ssh-login-logs/banned").status, 400);
}

}  // namespace
}  // namespace varnok::server
