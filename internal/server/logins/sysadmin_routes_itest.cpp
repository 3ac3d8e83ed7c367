// The routes of services, the crontab, SSH login logs and connection traffic
// against the test host (scripts/test-host and its systemd extension), as a
// browser calls them: stored servers for the host's root and plain users,
// and a guest session. The four areas share this one set-up of the host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/logins/logins.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/sysadmin/logstore.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using testing::AddPeerServer;
using testing::Client;
using testing::Harness;
using testing::TestPeer;

// Each test works on the same real host, so SetUp and TearDown both remove the auth logs and the
// plain user's crontab. That keeps the exact counts and bodies expected below independent of the
// order in which the tests run.
class HostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before root is set, and TearDown still runs after a skip; the empty root
    // tells it that there is nothing to clean.
    if (testhost::Env("VARNOK_TEST_HOST_SYSTEMD_DIR").empty()) GTEST_SKIP() << "no test host (scripts/test-host start)";
    const int port = std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str());
    rootHost = TestPeer{testhost::Env("VARNOK_TEST_HOST_ADDR"), "root", testhost::Env("VARNOK_TEST_HOST_ROOT_PASSWORD"), port};
    plainHost = TestPeer{testhost::Env("VARNOK_TEST_HOST_ADDR"), testhost::Env("VARNOK_TEST_HOST_PLAIN_USER"),
                         testhost::Env("VARNOK_TEST_HOST_PLAIN_PASSWORD"), port};
    root = "/api/servers/" + std::to_string(AddPeerServer(admin, rootHost, "host-root")) + "/";
    plain = "/api/servers/" + std::to_string(AddPeerServer(admin, plainHost, "host-plain")) + "/";
    // A failed reset is fatal and keeps the test body from running against state left by another
    // test.
    ASSERT_EQ(std::system((testhost::Env("VARNOK_TEST_HOST_CTL") + " systemd-reset").c_str()), 0);
    run(root, "rm -f /var/log/auth.log /var/log/auth.log.*");
    // "crontab -r" fails when the user has no crontab; the closing "true" keeps the command's exit
    // status at zero, as run() expects an empty error.
    run(plain, "crontab -r 2>/dev/null; true");
  }
  void TearDown() override {
    if (root.empty()) return;
    run(root, "rm -f /var/log/auth.log /var/log/auth.log.*");
    run(plain, "crontab -r 2>/dev/null; true");
  }

  // A shell command through the run-command route; its output.
  std::string run(const std::string& server, const std::string& cmd) {
    auto res = admin.Post(server + "run-command", base::Json{{"command", cmd}}.dump());
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which googletest
    // allows only in functions returning void.
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Json()["error"], "") << cmd << ": " << res.body;
    return res.Json()["output"].get<std::string>();
  }
  static std::string calls() { return testhost::ReadFile(testhost::Env("VARNOK_TEST_HOST_SYSTEMD_DIR") + "/calls"); }

  // Must stay above admin, whose initializer calls it: members are built in the order of their
  // declaration.
  Harness h;
  Client admin = h.AdminClient();
  TestPeer rootHost, plainHost;
  std::string root, plain;
};

TEST_F(HostRoutes, Services) {
  auto list = admin.Get(root + "services");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto units = list.Json()["services"];
  ASSERT_EQ(units.size(), 8u);
  // Comparing the dumped text also pins the names and the order of the keys. The unit has to be
  // read before the restart below, which turns it from inactive to active.
  EXPECT_EQ(units[3].dump(),
            R"({"name":"nginx.service","load":"loaded","active":"inactive","sub":"dead","enabled":"disabled",)"
            R"("description":"A high performance web server and a reverse proxy server"})");

  auto act = admin.Post(root + "services/nginx.service/action", R"({"action":"restart"})");
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(act.body, "{\"ok\":true,\"name\":\"nginx.service\",\"action\":\"restart\"}\n");
  auto status = admin.Get(root + "services/nginx.service/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(base::Contains(status.Json()["status"].get<std::string>(), "Active: active (running)")) << status.body;
  // With tail=1 the answer ends with the line that the restart above has just logged.
  auto logs = admin.Get(root + "services/nginx.service/logs?tail=1");
  ASSERT_EQ(logs.status, 200);
  EXPECT_TRUE(
      logs.Json()["logs"].get<std::string>().ends_with("Started nginx.service - A high performance web server "
                                                       "and a reverse proxy server."))
      << logs.body;

  // A stopped or unknown unit still answers its text.
  auto gone = admin.Get(root + "services/nftables.service/status");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.Json()["status"], "Unit nftables.service could not be found.");
  // The plain user's refusal comes from the host, hence 502; input that the server itself rejects
  // gets 400.
  auto refused = admin.Post(plain + "services/cron.service/action", R"({"action":"stop"})");
  EXPECT_EQ(refused.status, 502);
  // polkit's refusal, told in Chinese with what to do instead.
  EXPECT_EQ(refused.Json()["error"],
            "服务操作失败: 当前登录用户无权管理系统服务（systemd 要求交互式认证）。请以 root 登录该服务器后重试，"
            "或用有 sudo 权限的用户在终端中执行 sudo systemctl stop cron.service");

  // The guest's host through the guest twin.
  auto guest = h.NewClient();
  std::string token = testing::GuestToken(guest, rootHost);
  auto mine = guest.Get("/api/guest/services/cron.service/status?guest=" + token);
  EXPECT_EQ(mine.status, 200) << mine.body;
}

TEST_F(HostRoutes, Crontab) {
  // A user without a crontab gets null, not an empty list; the end of this test shows the other
  // case.
  EXPECT_EQ(admin.Get(plain + "crontab").body, "{\"lines\":null}\n");
  auto outside = admin.Put(plain + "crontab/1", R"({"line":"* * * * * a"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.Json()["error"], "行号超出范围（1-0）");

  // Single quotes are accepted when a line is added, though the edit below refuses them.
  ASSERT_EQ(admin.Post(plain + "crontab", R"({"line":"*/5 * * * * echo 'hi' >/dev/null"})").status, 200);
  auto bad = admin.Post(plain + "crontab", R"({"line":"61 * * * * date"})");
  // Minute 61 passes the server and is refused by the host's crontab, so the answer is 502 with
  // crontab's own words in it. The list read next shows that the earlier line survived the failed
  // addition.
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(bad.Json()["error"].get<std::string>().starts_with("添加定时任务失败: crontab 拒绝了该任务: ")) << bad.body;
  EXPECT_TRUE(base::Contains(bad.Json()["error"].get<std::string>(), "bad minute")) << bad.body;
  EXPECT_EQ(admin.Get(plain + "crontab").Json()["lines"].dump(), R"(["*/5 * * * * echo 'hi' >/dev/null"])");

  auto quoted = admin.Put(plain + "crontab/1", R"({"line":"0 1 * * * echo 'x'"})");
  EXPECT_EQ(quoted.status, 400);
  EXPECT_EQ(quoted.Json()["error"], "修改的任务内容不能包含单引号");
  // After JSON decoding the command is echo "a\b". Reading it back with the same escapes shows
  // that the double quotes and the backslash survive the edit unchanged.
  ASSERT_EQ(admin.Put(plain + "crontab/1", R"({"line":"0 1 * * * echo \"a\\b\""})").status, 200);
  EXPECT_EQ(admin.Get(plain + "crontab").Json()["lines"].dump(), R"(["0 1 * * * echo \"a\\b\""])");
  EXPECT_EQ(admin.Put(plain + "crontab/2", R"({"line":"* * * * * b"})").Json()["error"], "行号超出范围（1-1）");
  EXPECT_EQ(admin.Post(plain + "crontab", R"({"line":"  "})").Json()["error"], "任务内容不能为空");
  EXPECT_EQ(admin.Do("PATCH", plain + "crontab").status, 405);

  ASSERT_EQ(admin.Delete(plain + "crontab/1").status, 200);
  // Deleting the last line leaves an empty crontab in place, which is told apart from none: []
  // here, null at the start.
  EXPECT_EQ(admin.Get(plain + "crontab").body, "{\"lines\":[]}\n");
}

// Follows one cached collection through paging, filtering, a forced refresh and a guest's separate
// copy. The order of the steps matters, since the collection counts add up from one step to the
// next.
TEST_F(HostRoutes, LoginLogsPagesComeFromOneCollection) {
  std::string lines;
  for (int i = 0; i < 5; ++i) {
    // Attempt i happens at minute i from address 203.0.113.i, so an address in an answer tells
    // which line it came from. Attempt 2 is the one success among four failures.
    lines +=
        fmt::format("2024-03-05T10:0{}:00+00:00 web1 sshd[{}]: {} password for root from 203.0.113.{} port 1 ssh2\n", i,
                    i, i == 2 ? "Accepted" : "Failed", i);
  }
  // The lines are passed as an argument to '%s' and not as the format, so printf writes them as
  // they are.
  run(root, fmt::format("printf '%s' {} >/var/log/auth.log", base::ShellQuote(lines)));
  const std::string path = root + "monitor/ssh-login-logs?page_size=2";
  // Counts the journal queries for sshd in the recorded calls, which stand for the number of
  // collections.
  auto collections = [] { return testhost::Count(calls(), "_COMM=sshd]"); };

  auto first = admin.Get(path + "&page=1");
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = first.Json();
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["success_count"], 1);
  EXPECT_EQ(j["failed_count"], 4);
  EXPECT_EQ(j["source"], "journalctl+auth.log");
  EXPECT_EQ(j["logs"][0]["ip"], "203.0.113.4");
  auto second = admin.Get(path + "&page=2").Json();
  // Newest first with two per page, the pages hold addresses 4 and 3, then 2 and 1, then 0; page 2
  // therefore starts with the success.
  EXPECT_EQ(second["logs"][0]["ip"], "203.0.113.2");
  EXPECT_EQ(second["logs"][0]["success"], true);
  // The filter comes before the paging: the failures are 4, 3, 1 and 0, so their second page
  // starts at 1. Cutting pages first would have started it elsewhere.
  auto failures = admin.Get(path + "&status=fail&page=2").Json();
  EXPECT_EQ(failures["total"], 4);
  EXPECT_EQ(failures["logs"][0]["ip"], "203.0.113.1");
  EXPECT_EQ(collections(), 1u);

  run(root,
      "printf '2024-03-05T11:00:00+00:00 web1 sshd[9]: Invalid user x from 192.0.2.9 port 2\\n' >>/var/log/auth.log");
  // The sixth line is already in the file, but the cached collection still answers 5. Only the
  // forced request reads the host again and finds 6, which raises the count to 2.
  EXPECT_EQ(admin.Get(path).Json()["total"], 5);
  EXPECT_EQ(admin.Get(path + "&force=1").Json()["total"], 6);
  EXPECT_EQ(collections(), 2u);

  // The content is no login record; the archive list needs just the file's name.
  run(root, "printf 'x\\n' >/var/log/auth.log.1");
  EXPECT_EQ(admin.Get(root + "monitor/ssh-login-logs/archives").body, "{\"archives\":[\"auth.log.1\"]}\n");
  auto user = admin.Get(plain + "monitor/ssh-login-logs").Json();
  EXPECT_EQ(user["error"], "权限不足，请使用root权限登录");
  EXPECT_EQ(user["logs"].dump(), "[]");

  // A guest's collections are its own and end with its session.
  auto& store = h.app->LoginLogs().Store();
  // Measured here and not assumed to be a fixed number, because the requests above have used the
  // store too.
  const size_t before = store.Size();
  auto guest = h.NewClient();
  std::string token = testing::GuestToken(guest, rootHost);
  EXPECT_EQ(guest.Get("/api/guest/monitor/ssh-login-logs?guest=" + token).Json()["total"], 6);
  // The guest looks at the same host as root does, but its key differs, so it cannot use root's
  // entry and collects for itself. The plain user's refused request added nothing to this count.
  EXPECT_EQ(collections(), 3u);
  EXPECT_EQ(store.Size(), before + 1);
  // Setting the expiry one second into the past lets the sweep end the session at once, without
  // waiting for a real one to run out.
  h.app->Shared().Guests().setExpiryForTest(token, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  h.app->Shared().Guests().sweep();
  EXPECT_EQ(store.Size(), before);
}

TEST_F(HostRoutes, Connections) {
  // The console's own session makes traffic on the host's loopback while
  // iftop listens there.
  testhost::Noise noise;
  std::jthread traffic([&] { run(root, noise.Command()); });
  auto res = admin.Get(root + "monitor/connections?nic=lo");
  // Stop the noise before joining, as the thread is waiting for that command. Both come before the
  // first ASSERT, which may leave the test early and would have the jthread's destructor wait
  // instead.
  noise.Stop();
  traffic.join();
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.Json();
  EXPECT_EQ(j["nic"], "lo");
  EXPECT_EQ(j["source"], "iftop") << res.body;
  ASSERT_TRUE(j["pairs"].is_array()) << res.body;
  EXPECT_FALSE(j.contains("error"));

  // iftop is in sbin, which the plain user's PATH lacks: found all the same,
  // it is the right to capture that is missing.
  EXPECT_EQ(admin.Get(plain + "monitor/connections?nic=lo").body,
            "{\"nic\":\"lo\",\"pairs\":null,\"error\":\"iftop 需要 root 权限\"}\n");
  // "%3B" decodes to a semicolon, so the name asked for is "lo;id", which would be two commands to
  // a shell; it is refused as an invalid name.
  EXPECT_EQ(admin.Get(root + "monitor/connections?nic=lo%3Bid").Json()["error"], "无效的网卡名");
  auto install = admin.Post(plain + "monitor/install-net-tool", "");
  EXPECT_EQ(install.status, 502);
  EXPECT_TRUE(install.Json()["error"].get<std::string>().starts_with("安装失败: ")) << install.body;
}

}  // namespace
}  // namespace varnok::server
