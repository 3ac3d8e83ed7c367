// The probe script, the sampler and the process commands on the real sshd
// of scripts/test-peers (the loopback host is a real Linux). Skipped when its
// environment ($FIX/env) is not loaded.
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/monitor/processes.h"
#include "internal/monitor/sampler.h"
#include "internal/monitor/testrunner.h"
#include "internal/sshx/sshx.h"

namespace varnok::monitor {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs every command on the pooled connection of the test user.
class peerRunner final : public sshx::CommandRunner {
 public:
  peerRunner()
      : pool(sshx::NewPool(hostKeys, 60s, 15s, 5s)), ssh(sshx::NewSSHService(*pool)) {
    cred.Host = env("VARNOK_TEST_SSH_HOST");
    cred.Port = std::atoi(env("VARNOK_TEST_SSH_PORT").c_str());
    cred.Username = env("VARNOK_TEST_SSH_USER");
    cred.Password = env("VARNOK_TEST_SSH_PASSWORD");
  }
  sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                             base::Clock::duration timeout) override {
    return ssh->Run(ctx, cred, command, timeout);
  }

 private:
  sshx::HostKeyStore hostKeys;
  std::unique_ptr<sshx::Pool> pool;
  std::unique_ptr<sshx::SSHService> ssh;
  sshx::Credential cred;
};

class MonitorPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("VARNOK_TEST_SSH_PORT").empty()) GTEST_SKIP() << "test peers not running (source $FIX/env)";
  }
};

TEST_F(MonitorPeer, SnapshotsOfTheLoopbackHost) {
  peerRunner runner;
  auto t = base::Clock::now();
  Sampler sampler([&] { return t; });
  auto ctx = base::Context::Background();

  auto first = sampler.Collect(ctx, runner, {"sshd"});
  ASSERT_TRUE(first.Error.empty()) << first.Error;
  struct utsname uts {};
  ::uname(&uts);
  EXPECT_EQ(first.Kernel, uts.release);
  EXPECT_FALSE(first.Hostname.empty());
  EXPECT_FALSE(first.OS.empty());
  EXPECT_GT(first.Cores, 0);
  EXPECT_TRUE(first.CPUReady);  // measured over the script's own second reading
  EXPECT_GE(first.CPUPercent, 0);
  EXPECT_LE(first.CPUPercent, 100);
  EXPECT_GT(first.Memory.TotalMB, 0u);
  EXPECT_FALSE(first.MachineType.empty());
  ASSERT_EQ(first.Services.size(), 1u);  // no systemd here: "unknown"
  bool root = false;
  for (const auto& d : first.Disks) root = root || d.Mount == "/";
  EXPECT_TRUE(root);
  int marked = 0;
  for (const auto& n : first.Nets) {
    EXPECT_FALSE(n.Interface.starts_with("lo"));
    EXPECT_EQ(n.RxBps, 0);
    marked += n.Main;
  }
  EXPECT_EQ(marked, first.Nets.empty() ? 0 : 1);
  EXPECT_TRUE(first.DiskIO.empty());

  // A second probe a (pretended) second later measures against the first.
  t += 1s;
  auto second = sampler.Collect(ctx, runner, {"sshd"});
  ASSERT_TRUE(second.Error.empty()) << second.Error;
  EXPECT_TRUE(second.CPUReady);
  for (const auto& n : second.Nets) EXPECT_TRUE(n.RxBps > 0 || n.TxBps > 0) << n.Interface;
  auto j = base::EncodeJSON(second.ToJson());
  EXPECT_EQ(j.find("nan"), std::string::npos);
}

TEST_F(MonitorPeer, ListDetailAndKillOfAProcessTheTestStarted) {
  peerRunner runner;
  auto ctx = base::Context::Background();
  std::string arg = std::to_string(4000 + ::getpid() % 5000);
  auto started = runner.RunCommand(ctx, startSleeperCommand(arg), 10s);
  ASSERT_TRUE(started.status) << started.status.error().Message();
  auto pid = base::ParseInt(base::TrimSpace(started.output));
  ASSERT_TRUE(pid) << started.output;

  auto rows = collectProcessList(ctx, runner, 0);
  ASSERT_TRUE(rows) << rows.error().Message();
  auto mine = filterProcesses(*rows, std::to_string(*pid));
  ASSERT_FALSE(mine.empty());
  // top is asked for command lines, so the sleeper's argument is found too.
  EXPECT_EQ(mine[0].Command, "sleep " + arg);
  auto byArgument = filterProcesses(*rows, arg);
  EXPECT_TRUE(std::any_of(byArgument.begin(), byArgument.end(), [&](const ProcessInfo& r) { return r.PID == *pid; }));
  // ps and top cut user names longer than their column ("varnokt+").
  EXPECT_TRUE(env("VARNOK_TEST_SSH_USER").starts_with(base::TrimRight(mine[0].User, "+"))) << mine[0].User;

  auto ps = runner.RunCommand(ctx, processDetailCommand(*pid), kProcessCommandTimeout);
  ASSERT_TRUE(ps.status) << ps.output;
  auto detail = ParseProcessDetail(ps.output, *pid);
  ASSERT_TRUE(detail) << detail.error().Message();
  EXPECT_EQ(detail->Command, "sleep " + arg);
  EXPECT_TRUE(env("VARNOK_TEST_SSH_USER").starts_with(base::TrimRight(detail->User, "+"))) << detail->User;
  EXPECT_GT(detail->RSSMB, 0);

  auto killed = runner.RunCommand(ctx, processKillCommand("TERM", *pid), kProcessCommandTimeout);
  EXPECT_TRUE(killed.status) << killed.output;
  // Gone once the sleeper's parent has reaped it, which a busy machine may
  // take a moment for (until then a second kill still finds it): then kill
  // says so, and ps prints nothing and fails.
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return !runner.RunCommand(ctx, processDetailCommand(*pid), kProcessCommandTimeout).status; }));
  auto again = runner.RunCommand(ctx, processKillCommand("KILL", *pid), kProcessCommandTimeout);
  EXPECT_FALSE(again.status);
  EXPECT_TRUE(base::Contains(again.output, "No such process")) << again.output;
  auto gone = runner.RunCommand(ctx, processDetailCommand(*pid), kProcessCommandTimeout);
  EXPECT_FALSE(gone.status);
  EXPECT_TRUE(base::TrimSpace(gone.output).empty()) << gone.output;
}

}  // namespace
}  // namespace varnok::monitor
