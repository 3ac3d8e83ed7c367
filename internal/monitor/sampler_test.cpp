/*
 * Checks the sampler's arithmetic from end to end without a remote host. Each test builds probe
 * replies as text with reply(), hands them to a scripted runner and calls Collect repeatedly on
 * one Sampler, so the order of the replies is the order of the collections and each result depends
 * on the counters stored before it. Time moves only where a test advances its fakeClock, which
 * makes the expected rates exact. The last tests call markMain, netRate and diskRate directly.
 */
#include "internal/monitor/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/monitor/testrunner.h"

namespace varnok::monitor {
namespace {

using namespace std::chrono_literals;

// A probe reply with the counter sections only.
struct Counters {
  // Idle time is the fourth number plus the fifth (iowait): "100 0 100 700 100 0 0 0" is 1000
  // jiffies in total, 800 of them idle.
  std::string stat;   // the "cpu " line's counters
  std::string stat2;  // "" for no STAT2 section
  std::vector<std::pair<std::string, CounterPair>> nets;
  std::vector<std::pair<std::string, CounterPair>> disks;
  std::string route = "eth1";
};

// Builds the text the probe would print, section by section. An empty stat or stat2 drops its
// whole section, while the network, route and disk sections are written even with no entries. The
// fixed load of 1.0 on 4 cores is what the load estimate test relies on.
std::string reply(const Counters& c) {
  std::string r = ">>HOST<<\nh\n>>NPROC<<\n4\n>>LOAD<<\n1.0 0.5 0.2\n";
  // The cpu0 line is a decoy: its small counters must not be taken for those of the "cpu " line.
  if (!c.stat.empty()) r += ">>STAT<<\ncpu  " + c.stat + "\ncpu0 1 1 1 1 1 1 1 1\n";
  if (!c.stat2.empty()) r += ">>STAT2<<\ncpu  " + c.stat2 + "\n";
  r += ">>NET_DEV<<\nInter-|   Receive\n face |bytes\n";
  for (const auto& [name, v] : c.nets) {
    // In /proc/net/dev received bytes are the first number after the colon and sent bytes the
    // ninth, hence the seven filler columns between them.
    r += "  " + name + ": " + std::to_string(v.first) + " 1 0 0 0 0 0 0 " + std::to_string(v.second) +
         " 1 0 0 0 0 0 0\n";
  }
  // A destination of 00000000 marks the default route, so c.route becomes the snapshot's main
  // interface candidate.
  r += ">>ROUTE<<\nIface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n" + c.route +
       "\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\n";
  r += ">>DISKSTATS<<\n";
  for (const auto& [name, v] : c.disks) {
    // After the device name, sectors read are the third number and sectors written the seventh.
    r += "   8 0 " + name + " 1 0 " + std::to_string(v.first) + " 0 1 0 " + std::to_string(v.second) + " 0 0 0 0\n";
  }
  return r;
}

// A clock the test moves by hand.
struct fakeClock {
  base::Clock::time_point t = base::Clock::time_point(100s);
  // The returned function keeps a pointer to this clock, so the clock must outlive the sampler and
  // must not be moved or copied in its place.
  NowFunc Func() {
    return [this] { return t; };
  }
};

// The result points into the snapshot's own list and is valid only while that snapshot lives; null
// when the interface is not listed.
const NetInfo* findNet(const Snapshot& s, std::string_view name) {
  for (const auto& n : s.Nets) {
    if (n.Interface == name) return &n;
  }
  return nullptr;
}

TEST(Sampler, RatesOverThreeCollections) {
  fakeClock clock;
  Counters first{.stat = "100 0 100 700 100 0 0 0",
                 .stat2 = "150 0 150 750 150 0 0 0",  // +100 busy, +100 idle: 50 %
                 .nets = {{"lo", {1000, 1000}}, {"lo0", {5, 5}}, {"eth0", {5000, 100}}, {"eth1", {100, 100}}},
                 .disks = {{"sda", {100, 100}}, {"vdb", {10, 10}}}};
  Counters second{.stat = "240 0 240 770 170 0 0 0",  // +180 busy, +40 idle since STAT2: 81.81 %
                  .nets = {{"lo", {9000, 9000}},
                           {"eth0", {1000, 100}},  // went back: counted from zero
                           {"eth1", {2100, 300}},
                           {"wlan0", {999, 999}}},  // new since the last collection
                  .disks = {{"sda", {50, 300}}, {"vdb", {10, 10}}}};
  Counters third{.stat = "240 0 240 870 170 0 0 0",  // idle only
                 .nets = {{"eth0", {1000, 100}}, {"eth1", {2100, 300}}},
                 .disks = {{"sda", {50, 300}}}};
  scriptedRunner runner({{reply(first), base::Ok()}, {reply(second), base::Ok()}, {reply(third), base::Ok()}});
  Sampler sampler(clock.Func());
  auto ctx = base::Context::Background();

  auto s1 = sampler.Collect(ctx, runner, {});
  EXPECT_TRUE(s1.CPUReady);
  EXPECT_DOUBLE_EQ(s1.CPUPercent, 50);
  // Four interfaces were scripted, but lo0 is dropped as loopback just like lo.
  ASSERT_EQ(s1.Nets.size(), 2u);  // every non-loopback interface at 0
  EXPECT_EQ(findNet(s1, "eth0")->RxBps, 0);
  EXPECT_TRUE(findNet(s1, "eth1")->Main);  // the default route's, as nothing moved yet
  EXPECT_FALSE(findNet(s1, "eth0")->Main);
  EXPECT_TRUE(s1.DiskIO.empty());
  EXPECT_NE(runner.Commands()[0].find(">>STAT2<<"), std::string::npos);

  clock.t += 2s;
  auto s2 = sampler.Collect(ctx, runner, {});
  // Only the first collection asks for the second reading; from here on the stored counters serve
  // as the baseline.
  EXPECT_EQ(runner.Commands()[1].find(">>STAT2<<"), std::string::npos);
  EXPECT_TRUE(s2.CPUReady);
  EXPECT_NEAR(s2.CPUPercent, 180.0 / 220 * 100, 1e-9);
  ASSERT_EQ(s2.Nets.size(), 2u);  // lo and the new wlan0 are not listed
  // The counter fell from 5000 to 1000, so 1000 bytes over 2 seconds give 500.
  EXPECT_EQ(findNet(s2, "eth0")->RxBps, 500);
  EXPECT_EQ(findNet(s2, "eth0")->TxBps, 0);
  EXPECT_EQ(findNet(s2, "eth1")->RxBps, 1000);
  EXPECT_EQ(findNet(s2, "eth1")->TxBps, 100);
  EXPECT_TRUE(findNet(s2, "eth1")->Main);  // the busiest
  ASSERT_EQ(s2.DiskIO.size(), 1u);          // vdb did nothing
  EXPECT_EQ(s2.DiskIO[0].Device, "sda");
  EXPECT_EQ(s2.DiskIO[0].RBps, 0);  // the read counter went back
  // Sectors written rose from 100 to 300: 200 sectors of 512 bytes over 2 seconds are 51200 bytes
  // per second.
  EXPECT_EQ(s2.DiskIO[0].WBps, 200.0 * 512 / 2);

  clock.t += 1s;
  auto s3 = sampler.Collect(ctx, runner, {});
  EXPECT_EQ(s3.CPUPercent, 0);  // only idle time passed
  EXPECT_TRUE(s3.CPUReady);
  EXPECT_TRUE(s3.Nets.empty());  // no traffic: nothing listed, "nets" is null
  EXPECT_TRUE(s3.ToJson()["nets"].is_null());
  EXPECT_TRUE(s3.DiskIO.empty());
}

TEST(Sampler, FailuresAndMissingCounters) {
  auto ctx = base::Context::Background();
  fakeClock clock;
  // The first collection fails: it still counts as sampled, so the second
  // runs without STAT2 and cannot measure; the third can.
  scriptedRunner runner({{"", base::Fail("主机连接失败")},
                         {reply({.stat = "10 0 10 80 0 0 0 0"}), base::Ok()},
                         {reply({.stat = "60 0 60 80 0 0 0 0"}), base::Ok()}});
  Sampler sampler(clock.Func());
  auto failed = sampler.Collect(ctx, runner, {});
  EXPECT_EQ(failed.Error, "主机连接失败");
  EXPECT_TRUE(failed.CPUReady);
  EXPECT_EQ(failed.CPUPercent, 0);
  EXPECT_TRUE(failed.Nets.empty());
  // This reading has no stored one to be compared with, so it only becomes the baseline: 100
  // jiffies in total, 80 of them idle.
  auto unready = sampler.Collect(ctx, runner, {});
  EXPECT_EQ(runner.Commands()[1].find(">>STAT2<<"), std::string::npos);
  EXPECT_FALSE(unready.CPUReady);
  EXPECT_EQ(unready.CPUPercent, 0);
  auto measured = sampler.Collect(ctx, runner, {});
  EXPECT_TRUE(measured.CPUReady);
  // The total went from 100 to 200 while idle stayed at 80, so all the new time was busy.
  EXPECT_EQ(measured.CPUPercent, 100);

  // Without /proc/stat the load estimate stands: load 1.0 on 4 cores.
  scriptedRunner noStat({{reply({}), base::Ok()}});
  Sampler other(clock.Func());
  auto estimate = other.Collect(ctx, noStat, {});
  EXPECT_TRUE(estimate.CPUReady);
  EXPECT_EQ(estimate.CPUPercent, 25);

  // A CPU total that went back (a reboot) gives 0, not ready, and is stored.
  scriptedRunner reboot({{reply({.stat = "100 0 100 100 0 0 0 0", .stat2 = "200 0 200 200 0 0 0 0"}), base::Ok()},
                         {reply({.stat = "1 0 1 1 0 0 0 0"}), base::Ok()},
                         {reply({.stat = "2 0 2 1 0 0 0 0"}), base::Ok()}});
  Sampler rebooted(clock.Func());
  (void)rebooted.Collect(ctx, reboot, {});
  // The total drops from the 600 stored from STAT2 to 3, and a plain unsigned subtraction would
  // wrap to a huge number.
  auto back = rebooted.Collect(ctx, reboot, {});
  EXPECT_FALSE(back.CPUReady);
  EXPECT_EQ(back.CPUPercent, 0);
  // Measured against the reading after the reboot: the total goes from 3 to 5 with idle still at
  // 1, which is 100 % busy.
  EXPECT_EQ(rebooted.Collect(ctx, reboot, {}).CPUPercent, 100);
}

TEST(Sampler, AClockThatDidNotAdvanceMeasuresNoRates) {
  fakeClock clock;
  scriptedRunner runner({{reply({.stat = "1 0 0 1 0 0 0 0", .nets = {{"eth0", {0, 0}}}, .disks = {{"sda", {0, 0}}}}),
                          base::Ok()},
                         {reply({.stat = "2 0 0 1 0 0 0 0", .nets = {{"eth0", {500, 500}}}, .disks = {{"sda", {9, 9}}}}),
                          base::Ok()}});
  Sampler sampler(clock.Func());
  (void)sampler.Collect(base::Context::Background(), runner, {});
  // The clock was not moved, so the elapsed time is 0 although the counters grew; dividing by it
  // would give an infinity.
  auto s = sampler.Collect(base::Context::Background(), runner, {});
  ASSERT_EQ(s.Nets.size(), 1u);
  EXPECT_EQ(s.Nets[0].RxBps, 0);  // listed at 0, as on a first collection
  EXPECT_TRUE(s.DiskIO.empty());
}

// A runner that counts how many runs overlap.
class overlapRunner final : public sshx::CommandRunner {
 public:
  sshx::RunResult RunCommand(const base::Context&, std::string_view, base::Clock::duration) override {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum to now without losing a higher value from another thread: a failed
    // exchange reloads seen, and the loop ends once seen is at least now.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Keeps each run open long enough for the other threads to overlap with it if the sampler's
    // lock did not hold them back.
    std::this_thread::sleep_for(30ms);
    --inFlight;
    return {reply({.stat = "1 0 0 1 0 0 0 0"}), base::Ok()};
  }
  std::atomic<int> inFlight{0}, maxInFlight{0};
};

TEST(Sampler, CollectionsOfOneSamplerRunOneAfterTheOther) {
  overlapRunner runner;
  Sampler sampler;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { (void)sampler.Collect(base::Context::Background(), runner, {}); });
  }
  // Destroying a jthread joins it, so all four collections have ended before the maximum is read.
  threads.clear();
  EXPECT_EQ(runner.maxInFlight.load(), 1);
}

TEST(MarkMain, PicksTheBusiestElseTheDefaultRoute) {
  struct Case {
    const char* name;
    std::vector<NetInfo> nets;
    const char* route;
    int want;  // index marked, -1 for an empty list
  };
  // In the tie case b and c both total 2, and b wins by position even though the route names c.
  const Case cases[] = {
      {"busiest", {{"a", 1, 1}, {"b", 5, 0}, {"c", 2, 2}}, "a", 1},
      {"tie goes to the earlier", {{"a", 1, 0}, {"b", 2, 0}, {"c", 0, 2}}, "c", 1},
      {"all idle: default route", {{"a", 0, 0}, {"b", 0, 0}}, "b", 1},
      {"all idle, route unknown: first", {{"a", 0, 0}, {"b", 0, 0}}, "tun9", 0},
      {"stale marks are cleared", {{"a", 0, 0, true}, {"b", 3, 0, true}}, "", 1},
      {"empty", {}, "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = markMain(c.nets, c.route);
    ASSERT_EQ(out.size(), c.nets.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].Main, int(i) == c.want) << i;
  }
}

// The two rates treat a counter that went back differently: netRate takes the new value as the
// whole growth, 1000 over 2 seconds, while diskRate reports 0. Two sectors in one second are 1024
// bytes.
TEST(Rates, CountersThatWentBackAndZeroSpans) {
  EXPECT_EQ(netRate(3000, 1000, 2), 1000);
  EXPECT_EQ(netRate(1000, 5000, 2), 500);  // the counter restarted
  EXPECT_EQ(netRate(3000, 1000, 0), 0);
  EXPECT_EQ(netRate(3000, 1000, -1), 0);
  EXPECT_EQ(diskRate(12, 10, 1), 1024);
  EXPECT_EQ(diskRate(5, 10, 1), 0);
  EXPECT_EQ(diskRate(12, 10, 0), 0);
}

}  // namespace
}  // namespace varnok::monitor
