// A NUL byte in a request's text never reaches a host: every route that
// builds a host command from request text answers 400 before anything holding
// that text runs. Checked on the managed test host (scripts/test-host),
// whose sshd logs every command it is sent: each row carries a marker of its
// own, and no command naming it may show up in the log, nor any trace of a
// run (a file the cut command would have made, a crontab line).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using testing::Harness;
using testing::TestPeer;

constexpr std::string_view kRefused = "内容含有 NUL 字符，无法原样发送到主机，未执行";

// A NUL inside a JSON string.
constexpr std::string_view kNUL = "\\u0000";

TEST(CommandsWithANul, AreRefusedBeforeAnythingRuns) {
  const std::string user = testhost::Env("VARNOK_TEST_HOST_SUDO_USER");
  const int port = std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str());
  if (user.empty() || port == 0 || testhost::Env("VARNOK_TEST_HOST_COMMAND_LOG").empty()) {
    GTEST_SKIP() << "VARNOK_TEST_HOST_* not set (scripts/test-host)";
  }
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = testing::AddPeerServer(admin, TestPeer{"127.0.0.1", user, testhost::Env("VARNOK_TEST_HOST_SUDO_PASSWORD"), port},
                                      "nul");
  const std::string srv = "/api/servers/" + std::to_string(id) + "/";
  const std::string image = testhost::Env("VARNOK_TEST_HOST_DOCKER_IMAGE").empty() ? "busybox"
                                                                                  : testhost::Env("VARNOK_TEST_HOST_DOCKER_IMAGE");
  // Each row's marker, unique to this process and row.
  auto marker = [](std::string_view row) { return "varnok-nul-" + std::to_string(::getpid()) + "-" + std::string(row); };
  auto nul = [](const std::string& before, const std::string& after) {
    return before + std::string(kNUL) + after;
  };

  auto plugin = admin.Post("/api/plugins/session", base::Json{{"server_id", id}}.dump());
  ASSERT_EQ(plugin.status, 200) << plugin.body;
  const std::string session = plugin.Json()["session_id"];

  struct Case {
    const char* what;
    std::string method, path, body;  // body: JSON text, the NUL written as \u0000
    std::string error;               // "" when any 400 will do
  };
  const std::string touch = "touch /tmp/";
  const Case cases[] = {
      {"cron add", "POST", srv + "crontab",
       "{\"line\":\"" + nul("* * * * * echo " + marker("cron"), " >/dev/null") + "\"}",
       "添加定时任务失败: " + std::string(kRefused)},
      {"service name", "POST", srv + "services/" + marker("unit") + "%00.service/action", R"({"action":"restart"})", ""},
      {"container name", "POST", srv + "docker/containers",
       "{\"image\":\"" + image + "\",\"name\":\"" + nul(marker("name"), "") + "\"}", "无效的容器名"},
      {"container environment", "POST", srv + "docker/containers",
       "{\"image\":\"" + image + "\",\"envs\":[\"" + nul("M=" + marker("env"), "x") + "\"]}",
       "创建容器失败: " + std::string(kRefused)},
      {"run-command", "POST", srv + "run-command", "{\"command\":\"" + nul(touch + marker("run"), "; true") + "\"}",
       std::string(kRefused)},
      {"batch run", "POST", "/api/servers/batch-run-command",
       "{\"server_ids\":[" + std::to_string(id) + "],\"command\":\"" + nul(touch + marker("batch"), "") + "\"}",
       std::string(kRefused)},
      {"plugin run", "POST", "/api/plugins/exec",
       "{\"session_id\":\"" + session + "\",\"command\":\"" + nul(touch + marker("plugin"), "") + "\"}",
       std::string(kRefused)},
      {"plugin stream", "POST", "/api/plugins/exec-stream",
       "{\"session_id\":\"" + session + "\",\"command\":\"" + nul(touch + marker("stream"), "") + "\"}",
       std::string(kRefused)},
  };
  size_t mark = testhost::CommandLogMark();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = admin.Do(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 400) << res.body;
    auto answer = res.Json();
    if (!c.error.empty()) {
      EXPECT_EQ(answer.is_object() ? answer.value("error", "") : res.body, c.error);
    }
  }

  // No command holding a marker reached the host, and nothing the cut
  // commands would have left is there.
  for (const auto& cmd : testhost::CommandsSince(mark)) {
    EXPECT_FALSE(base::Contains(cmd, "varnok-nul-" + std::to_string(::getpid()))) << cmd;
  }
  std::string traces = testhost::HostExec("ls /tmp; crontab -u " + base::ShellQuote(user) + " -l 2>&1");
  EXPECT_FALSE(base::Contains(traces, "varnok-nul-" + std::to_string(::getpid()))) << traces;
}

}  // namespace
}  // namespace varnok::server
