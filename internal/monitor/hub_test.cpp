#include "internal/monitor/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/monitor/pacing.h"
#include "internal/monitor/testrunner.h"

namespace varnok::monitor {
namespace {

using namespace std::chrono_literals;
using base::Clock;

constexpr char kProbeReply[] =
    ">>HOST<<\nh\n>>STAT<<\ncpu  1 0 0 1 0 0 0 0\n>>STAT2<<\ncpu  2 0 0 2 0 0 0 0\n>>NET_DEV<<\n"
    "  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";

// Answers the probe, the process list and the host-name look, counting the
// runs of each; a run may be held until the test releases it.
class countingRunner final : public sshx::CommandRunner {
 public:
  sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command, base::Clock::duration) override {
    bool isTop = command == kProcessListCommand;
    ++(isTop ? tops : command == kHostnameCommand ? names : probes);
    std::unique_lock lock(mu);
    held.wait(lock, [&] { return !hold || ctx.Done(); });
    if (ctx.Done()) return {"", base::Fail("context deadline exceeded")};
    if (isTop) return {"  PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND\n 1 root 20 0 1 2 3 S 0.0 0.1 0:01 init\n", base::Ok()};
    return {kProbeReply, base::Ok()};
  }
  void Release() {
    {
      std::scoped_lock lock(mu);
      hold = false;
    }
    held.notify_all();
  }
  std::atomic<int> probes{0}, tops{0}, names{0};
  std::mutex mu;
  std::condition_variable held;
  bool hold = false;  // guarded by mu
};

TEST(Hub, WatchersOfOneTargetShareOneProbe) {
  Hub hub;
  countingRunner runner;
  runner.hold = true;
  auto since = Clock::now() - 1s;  // each watcher takes a snapshot up to one interval old
  std::vector<std::jthread> watchers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 10; ++i) {
    watchers.emplace_back([&] {
      if (hub.Hostname("server:1", base::Context::Background(), runner, 10s, since).status) ++answered;
      auto s = hub.Collect("server:1", base::Context::Background(), runner, {}, since);
      if (s.Hostname == "h") ++answered;
      auto p = hub.Processes("server:1", base::Context::Background(), runner, 500, since);
      if (p && p->size() == 1) ++answered;
    });
  }
  while (runner.names.load() == 0) std::this_thread::sleep_for(1ms);
  runner.Release();
  watchers.clear();
  EXPECT_EQ(answered.load(), 30);
  EXPECT_EQ(runner.names.load(), 1);
  EXPECT_EQ(runner.probes.load(), 1);
  EXPECT_EQ(runner.tops.load(), 1);
  EXPECT_EQ(hub.Series("server:1").size(), 1u);  // one collection, one point

  // A caller that wants a snapshot newer than the last collection gets one;
  // a different process-list limit is a different list.
  (void)hub.Collect("server:1", base::Context::Background(), runner, {}, Clock::now());
  EXPECT_EQ(runner.probes.load(), 2);
  EXPECT_EQ(hub.Series("server:1").size(), 2u);
  (void)hub.Processes("server:1", base::Context::Background(), runner, 100, since);
  EXPECT_EQ(runner.tops.load(), 2);
  // So does one asking for other services.
  (void)hub.Collect("server:1", base::Context::Background(), runner, {"sshd"}, since);
  EXPECT_EQ(runner.probes.load(), 3);
}

// A live socket asks for a snapshot newer than the one it sent last, so it
// never sends one twice, however fresh that one still is.
TEST(Hub, AWatcherCanAskForASnapshotNewerThanItsOwn) {
  Hub hub;
  countingRunner runner;
  auto since = Clock::now() - 1s;
  Clock::time_point mine, theirs, next;
  (void)hub.Collect("server:1", base::Context::Background(), runner, {}, since, &mine);
  (void)hub.Collect("server:1", base::Context::Background(), runner, {}, since, &theirs);
  EXPECT_EQ(theirs, mine);  // shared
  EXPECT_EQ(runner.probes.load(), 1);
  (void)hub.Collect("server:1", base::Context::Background(), runner, {}, mine + Clock::duration(1), &next);
  EXPECT_EQ(runner.probes.load(), 2);
  EXPECT_GT(next, mine);
}

TEST(Hub, AStalledTargetDelaysOnlyItsOwnWatchers) {
  Hub hub;
  countingRunner stalled, healthy;
  stalled.hold = true;
  std::jthread waiting([&] { (void)hub.Collect("server:1", base::Context::Background(), stalled, {}, Clock::now()); });
  while (stalled.probes.load() == 0) std::this_thread::sleep_for(1ms);
  // While server 1 hangs, server 2 collects, and its history is recorded.
  auto s = hub.Collect("server:2", base::Context::Background(), healthy, {}, Clock::now());
  EXPECT_EQ(s.Hostname, "h");
  EXPECT_EQ(hub.Series("server:2").size(), 1u);
  stalled.Release();
}

TEST(Hub, HistoryOfFailedAndUnreadySnapshots) {
  Hub hub;
  // A failed first collection is a ready point of zeros; the next one,
  // without a second CPU reading, is not ready and adds nothing.
  scriptedRunner runner({{"", base::Fail("主机连接失败")}, {">>STAT<<\ncpu  1 0 0 1 0 0 0 0\n", base::Ok()}});
  auto failed = hub.Collect("guest:t", base::Context::Background(), runner, {}, Clock::now());
  EXPECT_EQ(failed.Error, "主机连接失败");
  auto unready = hub.Collect("guest:t", base::Context::Background(), runner, {}, Clock::now());
  EXPECT_FALSE(unready.CPUReady);
  auto series = hub.Series("guest:t");
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].CPUPercent, 0);
  EXPECT_GT(series[0].T, 1.6e9);
}

TEST(Hub, KeepsAtMostMaxTargetsAndDropsTheLeastRecentlyUsed) {
  Hub hub(HubOptions{.maxTargets = 2});
  countingRunner runner;
  auto collect = [&](const std::string& key) {
    (void)hub.Collect(key, base::Context::Background(), runner, {}, Clock::now());
  };
  collect("server:1");
  collect("guest:a");
  collect("server:1");  // used again: guest:a is now the oldest
  collect("guest:b");
  EXPECT_EQ(hub.Targets(), 2u);
  EXPECT_EQ(hub.HistoryKeys(), 2u);
  EXPECT_EQ(hub.Series("server:1").size(), 2u);
  EXPECT_TRUE(hub.Series("guest:a").empty());
  EXPECT_EQ(hub.Series("guest:b").size(), 1u);

  hub.Drop("guest:b");
  EXPECT_EQ(hub.Targets(), 1u);
  EXPECT_TRUE(hub.Series("guest:b").empty());
}

TEST(Hub, ADropDuringACollectionLeavesNothingBehind) {
  Hub hub;
  countingRunner runner;
  runner.hold = true;
  std::jthread running([&] { (void)hub.Collect("guest:x", base::Context::Background(), runner, {}, Clock::now()); });
  while (runner.probes.load() == 0) std::this_thread::sleep_for(1ms);
  hub.Drop("guest:x");
  runner.Release();
  running.join();
  EXPECT_EQ(hub.Targets(), 0u);
  EXPECT_EQ(hub.HistoryKeys(), 0u);
}

TEST(Pacing, IntervalsAndAdaptiveDelays) {
  struct Case {
    const char* text;
    int64_t snapshot, process;
  };
  const Case cases[] = {{"", 2, 5},  {"0", 2, 5},  {"1", 1, 5},   {"2", 2, 2}, {"61", 60, 60},
                        {"100", 60, 60}, {"x", 2, 5}, {"-3", 2, 5}, {"1.5", 2, 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseMonitorInterval(c.text).count(), c.snapshot) << c.text;
    EXPECT_EQ(parseProcessInterval(c.text).count(), c.process) << c.text;
  }
  struct Delay {
    std::chrono::milliseconds interval, elapsed, want;
  };
  const Delay delays[] = {{1s, 200ms, 1s}, {2s, 3s, 6s}, {1s, 15s, 30s}, {10s, 20s, 30s}, {60s, 0ms, 60s}, {60s, 40s, 60s}, {1s, 0ms, 1s}};
  for (const auto& d : delays) {
    EXPECT_EQ(adaptiveMonitorDelay(d.interval, d.elapsed), d.want) << d.interval.count() << " " << d.elapsed.count();
  }
  // A push that took less than the interval keeps the rhythm from when it was
  // due; a longer one slows it down from its end.
  const Delay pushes[] = {{1s, 200ms, 1s}, {1s, 999ms, 1s}, {1s, 1200ms, 3600ms}, {2s, 3s, 9s}, {5s, 0ms, 5s}};
  const Clock::time_point due{};
  for (const auto& d : pushes) {
    EXPECT_EQ(nextMonitorPush(d.interval, due, due + d.elapsed) - due, d.want)
        << d.interval.count() << " " << d.elapsed.count();
  }
}

}  // namespace
}  // namespace varnok::monitor
