// The test host's processes are its own (scripts/test-host runs it in a PID
// namespace of its own): through the console's process routes, as root on
// the host, a process of this machine is neither listed nor reached, and a
// kill of the host's process 1 leaves the host serving. Skipped without the
// test host.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/monitor/testrunner.h"
#include "internal/server/core.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "tests/testhost/testhost.h"

extern char** environ;

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using testing::AddPeerServer;
using testing::Client;
using testing::Harness;
using testing::TestPeer;

// A "sleep <seconds>" of this machine, outside the test host, ended with the
// test.
class outsideSleeper {
 public:
  explicit outsideSleeper(const std::string& seconds) {
    std::string prog = "sleep";
    char* argv[] = {prog.data(), const_cast<char*>(seconds.c_str()), nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = 0;
  }
  ~outsideSleeper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  outsideSleeper(const outsideSleeper&) = delete;
  outsideSleeper& operator=(const outsideSleeper&) = delete;

  // Whether it still runs (a killed one is reaped here, never left a zombie).
  bool alive() {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) pid = 0;
    return r == 0;
  }
  pid_t pid = 0;
};

class HostProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testhost::Env("VARNOK_TEST_HOST_PORT").empty()) GTEST_SKIP() << "no test host (scripts/test-host start)";
    root = TestPeer{testhost::Env("VARNOK_TEST_HOST_ADDR"), "root", testhost::Env("VARNOK_TEST_HOST_ROOT_PASSWORD"),
                    std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str())};
    base = "/api/servers/" + std::to_string(AddPeerServer(admin, root, "host-root")) + "/processes";
  }

  // The host's rows whose command line holds text.
  base::Json search(const std::string& text) {
    auto res = admin.Get(base + "?search=" + text);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json()["processes"];
  }
  // The command line of the host's process pid; "" when it has none.
  std::string command(int64_t pid) {
    auto res = admin.Get(base + "/" + std::to_string(pid));
    if (res.status == 404) return "";
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json()["command"].get<std::string>();
  }
  testing::Response kill(int64_t pid, const std::string& signal) {
    return admin.Post(base + "/" + std::to_string(pid) + "/kill", base::Json{{"signal", signal}}.dump());
  }

  Harness h;
  Client admin = h.AdminClient();
  TestPeer root;
  std::string base;
};

TEST_F(HostProcesses, AProcessOfThisMachineIsNeitherListedNorReached) {
  // Seconds with a fraction that names this test's own sleepers.
  const std::string marker = "86400." + std::to_string(::getpid());
  auto outside = std::make_unique<outsideSleeper>(marker);
  ASSERT_TRUE(outside->alive());

  // The listing is the host's: the host's own sleeper is in it, this
  // machine's is not, under any number.
  sshx::Credential cred{.Host = root.host, .Port = root.port, .Username = root.user, .Password = root.password};
  auto started = h.ssh->Run(base::Context::Background(), cred, monitor::startSleeperCommand(marker), 10s);
  ASSERT_TRUE(started.status) << started.output;
  auto inside = base::ParseInt(base::TrimSpace(started.output));
  ASSERT_TRUE(inside) << started.output;
  // (The shell that waits for the host's sleeper names it too.)
  auto rows = search(marker);
  std::vector<int64_t> sleepers;
  for (const auto& r : rows) {
    if (r["command"] == "sleep " + marker) sleepers.push_back(r["pid"].get<int64_t>());
  }
  EXPECT_EQ(sleepers, std::vector<int64_t>{*inside}) << rows.dump();

  // A kill of this machine's sleeper's number reaches no process of this
  // machine. The number is one the host does not use, so that the kill
  // reaches nothing at all (a new sleeper is taken while it does).
  for (int i = 0; i < 20 && command(outside->pid) != ""; ++i) outside = std::make_unique<outsideSleeper>(marker);
  ASSERT_EQ(command(outside->pid), "") << "every sleeper's number names a process of the host";
  auto refused = kill(outside->pid, "KILL");
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(refused.Json()["error"], "进程不存在");
  EXPECT_TRUE(outside->alive()) << "the host's kill of " << outside->pid << " ended this machine's process";

  // The host's own sleeper is reached.
  EXPECT_EQ(kill(*inside, "KILL").status, 200);
  EXPECT_TRUE(base::testing::Eventually([&] { return search(marker).empty(); }, 10s));
}

TEST_F(HostProcesses, AKillOfProcessOneLeavesTheHostServing) {
  // Process 1 must be the host's own init before anything is sent to it:
  // were it this machine's, the kill would reach this machine's first process.
  ASSERT_EQ(command(1), "varnok-host-init");
  for (const char* signal : {"TERM", "KILL"}) {
    auto res = kill(1, signal);
    EXPECT_EQ(res.status, 200) << signal << ": " << res.body;
    EXPECT_EQ(command(1), "varnok-host-init") << signal;
  }
  // A new login is still served, and so are its commands.
  auto fresh = testhost::Connect("root", root.password);
  ASSERT_NE(fresh, nullptr);
  auto run = fresh->RunCommand(base::Context::Background(), "echo still-serving", 10s);
  ASSERT_TRUE(run.status) << run.output;
  EXPECT_EQ(base::TrimSpace(run.output), "still-serving");
  EXPECT_EQ(search("varnok-host-init").size(), 1u);
}

}  // namespace
}  // namespace varnok::server
