// Run-command, batch runs, the runner and the guest twins against the test
// sshd (scripts/test-peers). Skipped when its environment is absent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "internal/base/strings.h"
#include "internal/server/runner.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"

namespace varnok::server {
namespace {

using testing::AddPeerServer;
using testing::Client;
using testing::GuestToken;
using testing::Harness;

// Every test here needs both test sshds and skips without them.
class WithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::PeerFromEnv();
    if (!found || found->defaultSessionsPort == 0) GTEST_SKIP() << testing::kNoPeer;
    p = *found;
  }
  testing::TestPeer p;
};

base::Json command(std::string_view cmd) { return base::Json{{"command", std::string(cmd)}}; }

TEST_F(WithPeer, RunCommandOutputAndErrorSideBySide) {
  Harness h;
  auto admin = h.AdminClient();
  std::string path = "/api/servers/" + std::to_string(AddPeerServer(admin, p, "web")) + "/run-command";

  auto ok = admin.Post(path, command("echo out; echo err >&2").dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["error"], "");
  EXPECT_NE(ok.Json()["output"].get<std::string>().find("out"), std::string::npos);
  EXPECT_NE(ok.Json()["output"].get<std::string>().find("err"), std::string::npos);

  auto failed = admin.Post(path, command("echo partial; exit 2").dump());
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(failed.Json()["output"], "partial");
  EXPECT_TRUE(failed.Json()["error"].get<std::string>().starts_with("执行失败: "));
  EXPECT_NE(failed.Json()["error"].get<std::string>().find("Process exited with status 2"), std::string::npos);

  EXPECT_EQ(admin.Post(path, command(" \t ").dump()).Json()["error"], "命令不能为空");
  EXPECT_EQ(admin.Post(path, "nope").Json()["error"], "invalid JSON");
  EXPECT_EQ(admin.Get(path).status, 405);
  EXPECT_EQ(admin.Post("/api/servers/999/run-command", command("true").dump()).Json()["error"], "not found");
  EXPECT_EQ(h.NewClient().Post(path, command("true").dump()).status, 401);
}

TEST_F(WithPeer, RunCommandDeadlineKeepsPartialOutput) {
  Harness h;
  auto admin = h.AdminClient();
  std::string path = "/api/servers/" + std::to_string(AddPeerServer(admin, p, "slow")) + "/run-command";
  auto started = std::chrono::steady_clock::now();
  auto res = admin.Post(path, command("echo started; sleep 45; echo never").dump());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Json()["output"], "started");
  EXPECT_EQ(res.Json()["error"], "执行超时（30 秒），已返回部分输出");
  EXPECT_LT(took, std::chrono::seconds(40));  // cut at the deadline, not at the command's end
}

TEST_F(WithPeer, RunnerRunsWithTheBoundCredential) {
  Harness h;
  runner run(*h.ssh, sshx::Credential{.Host = p.host, .Port = p.port, .Username = p.user, .Password = p.password});
  auto res = run.RunCommand(base::Context::Background(), "id -un", std::chrono::seconds(10));
  ASSERT_TRUE(res.status.has_value()) << res.status.error().Message();
  EXPECT_EQ(res.output, p.user);
}

// One interval [start, end] per run, in nanoseconds of the host's clock.
struct interval {
  int64_t start = 0, end = 0;
};

size_t maxOverlap(std::vector<interval> runs) {
  std::vector<std::pair<int64_t, int>> edges;
  for (const auto& r : runs) {
    edges.push_back({r.start, +1});
    edges.push_back({r.end, -1});
  }
  std::sort(edges.begin(), edges.end());  // an end sorts before a start at the same instant
  int now = 0, most = 0;
  for (const auto& [t, d] : edges) most = std::max(most, now += d);
  return static_cast<size_t>(most);
}

TEST_F(WithPeer, BatchRunTenAtATimeInTheOrderAsked) {
  Harness h;
  auto admin = h.AdminClient();
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(AddPeerServer(admin, p, "s" + std::to_string(i)));
  int64_t telnet = AddPeerServer(admin, p, "telnet", {.authType = "telnet"});
  int64_t gone = AddPeerServer(admin, p, "gone");
  ASSERT_EQ(admin.Delete("/api/servers/" + std::to_string(gone)).status, 200);

  std::vector<int64_t> asked = ids;
  std::shuffle(asked.begin(), asked.end(), std::mt19937(7));
  asked.insert(asked.begin() + 3, telnet);
  asked.insert(asked.begin() + 5, gone);
  std::vector<int64_t> withDuplicates = asked;
  withDuplicates.push_back(asked[0]);
  withDuplicates.insert(withDuplicates.begin() + 1, asked[0]);

  // The first ten runs meet (a file each in a folder of this test's own)
  // before they go on, so that ten run at once however busy the machine;
  // runs of random length then finish in another order than they started.
  const std::string meet = "/tmp/varnok-batch-" + std::to_string(::getpid());
  std::filesystem::create_directories(meet);
  std::filesystem::permissions(meet, std::filesystem::perms::all);
  struct removeAtEnd {
    std::string path;
    ~removeAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{meet};
  std::string cmd = "s=$(date +%s%N); touch " + meet + "/$$; i=0; while [ $(ls " + meet +
                    " | wc -l) -lt 10 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
                    "sleep 0.$((RANDOM % 6 + 3)); echo \"$s $(date +%s%N)\"";
  base::Json body{{"server_ids", withDuplicates}, {"command", cmd}};
  auto res = admin.Post("/api/servers/batch-run-command", body.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  auto results = res.Json()["results"];
  ASSERT_EQ(results.size(), asked.size());

  std::vector<interval> runs;
  std::vector<int64_t> finishOrder;
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = results[i];
    EXPECT_EQ(e["server_id"], asked[i]);
    if (asked[i] == gone) {
      EXPECT_EQ(e, base::Json::parse(R"({"server_id":)" + std::to_string(gone) +
                                     R"(,"name":"","host":"","output":"","error":"主机不存在"})"));
      continue;
    }
    if (asked[i] == telnet) {
      EXPECT_EQ(e["name"], "telnet");
      EXPECT_EQ(e["host"], p.host);
      EXPECT_EQ(e["output"], "");
      EXPECT_EQ(e["error"], "读取凭据失败: unknown auth_type \"telnet\"");
      continue;
    }
    EXPECT_EQ(e["error"], "");
    EXPECT_EQ(e["host"], p.host);
    EXPECT_EQ(e["name"], "s" + std::to_string(std::find(ids.begin(), ids.end(), asked[i]) - ids.begin()));
    auto fields = base::Fields(e["output"].get<std::string>());
    ASSERT_EQ(fields.size(), 2u) << e["output"];
    runs.push_back({*base::ParseInt(fields[0]), *base::ParseInt(fields[1])});
  }
  ASSERT_EQ(runs.size(), 25u);
  EXPECT_EQ(maxOverlap(runs), 10u);
  // The answer's order is the order asked, not the order the runs ended in.
  auto ends = runs;
  EXPECT_FALSE(std::is_sorted(ends.begin(), ends.end(), [](auto& a, auto& b) { return a.end < b.end; }));
}

// The second sshd keeps OpenSSH's default of ten sessions per connection: a
// full batch wave fits on one pooled connection without a refused channel.
TEST_F(WithPeer, BatchRunFitsTheDefaultSessionLimit) {
  Harness h;
  auto admin = h.AdminClient();
  std::vector<int64_t> ids;
  for (int i = 0; i < 23; ++i) ids.push_back(AddPeerServer(admin, p, "d" + std::to_string(i), {.port = p.defaultSessionsPort}));
  base::Json body{{"server_ids", ids}, {"command", "sleep 0.2; echo done"}};
  auto res = admin.Post("/api/servers/batch-run-command", body.dump());
  ASSERT_EQ(res.status, 200);
  auto results = res.Json()["results"];
  ASSERT_EQ(results.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["server_id"], ids[i]);
    EXPECT_EQ(results[i]["error"], "");
    EXPECT_EQ(results[i]["output"], "done");
  }
}

TEST_F(WithPeer, GuestRoutesTwinsWithAndWithoutAGuestToken) {
  Harness h;
  auto admin = h.AdminClient();
  ASSERT_EQ(admin.Post("/api/quick-commands", R"({"name":"a","command":"uptime","scope":"all"})").status, 200);
  ASSERT_EQ(admin.Post("/api/quick-commands", R"({"name":"b","command":"reboot","scope":"admin"})").status, 200);

  auto guest = h.NewClient();
  std::string token = GuestToken(guest, p);
  ASSERT_EQ(token.size(), 64u);
  std::string q = "?guest=" + token;

  auto run = guest.Post("/api/guest/run-command" + q, command("echo \"$USER\"; exit 3").dump());
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.Json()["output"], p.user);
  EXPECT_TRUE(run.Json()["error"].get<std::string>().starts_with("执行失败: "));
  // The header carries the token as well as the query does.
  auto viaHeader = guest.Do("POST", "/api/guest/run-command", command("echo hi").dump(), {{"X-Guest-Token", token}});
  EXPECT_EQ(viaHeader.Json()["output"], "hi");
  EXPECT_EQ(guest.Post("/api/guest/run-command", command("echo hi").dump()).status, 401);
  EXPECT_EQ(guest.Post("/api/guest/run-command?guest=" + std::string(64, '0'), command("echo hi").dump()).status, 401);

  // Only the commands every user may see.
  auto commands = guest.Get("/api/guest/quick-commands" + q).Json()["commands"];
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["scope"], "all");
  EXPECT_EQ(guest.Get("/api/guest/settings" + q).Json()["current_version"], "1.6.1");
  EXPECT_EQ(guest.Get("/api/guest/providers" + q).status, 200);
  EXPECT_EQ(guest.Get("/api/quick-commands" + q).status, 401);
  EXPECT_EQ(guest.Post("/api/servers/batch-run-command" + q, "{}").status, 401);

  // The twins of the other areas' per-server routes admit only a guest (or
  // the administrator); each area tests what it answers.
  for (const char* path : {"/api/guest/monitor", "/api/guest/processes", "/api/guest/services",
                           "/api/guest/firewall", "/api/guest/crontab", "/api/guest/docker", "/api/guest/disks"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(guest.Get(path).status, 401);
  }

  // A live guest token wins over the server id, for the administrator too.
  int64_t id = AddPeerServer(admin, p, "other", {.port = p.defaultSessionsPort});
  auto adminAsGuest = admin.Post("/api/servers/" + std::to_string(id) + "/run-command" + q, command("echo $SSH_CONNECTION").dump());
  auto connection = base::Fields(adminAsGuest.Json()["output"].get<std::string>());
  ASSERT_EQ(connection.size(), 4u) << adminAsGuest.body;
  EXPECT_EQ(connection[3], std::to_string(p.port));  // the guest's sshd, not server id's
  auto adminOwn = admin.Post("/api/guest/run-command", command("true").dump());
  EXPECT_EQ(adminOwn.status, 400);  // no guest token: server 0 does not exist
}

}  // namespace
}  // namespace varnok::server
