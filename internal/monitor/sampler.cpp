/*
 * Turns the running counters that a probe reads from the host into a CPU share and into network
 * and disk rates. Collect runs the probe, then hands the snapshot and counters to applyCPU,
 * applyNet and applyDisk, which compare them with the reading kept from an earlier call and keep
 * the new one in its place. The first call has nothing kept, so CPU use then comes from two
 * readings within one probe, and the rates start with a later call.
 */
#include "internal/monitor/sampler.h"

#include <algorithm>

#include "internal/monitor/probe.h"

namespace varnok::monitor {

namespace {

// The CPU busy share between two readings; the unsigned differences wrap
// when the idle sum went down, and the result is clamped to 0..100.
double cpuPercentBetween(uint64_t idleA, uint64_t totalA, uint64_t idleB, uint64_t totalB) {
  double busy = (1 - double(idleB - idleA) / double(totalB - totalA)) * 100;
  return std::clamp(finiteOrZero(busy), 0.0, 100.0);
}

double secondsBetween(base::Clock::time_point from, base::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

Sampler::Sampler(NowFunc now) : now(now ? std::move(now) : NowFunc([] { return base::Clock::now(); })) {}

Snapshot Sampler::Collect(const base::Context& ctx, sshx::CommandRunner& runner,
                          const std::vector<std::string>& services) {
  // Held over the whole remote run, so calls on one Sampler go one after another and each works
  // from the readings the previous one left.
  std::scoped_lock lock(mu);
  auto batch = collectBatch(ctx, runner, services, !cpuSampled);
  applyCPU(batch.snapshot, batch.counters);
  // Without a net reading the kept counters and their time both stay, and the next rate spans the
  // longer gap.
  if (batch.counters.netOK) applyNet(batch.snapshot, batch.counters);
  if (batch.counters.diskOK) applyDisk(batch.snapshot, batch.counters);
  return std::move(batch.snapshot);
}

void Sampler::applyCPU(Snapshot& snap, const RawCounters& c) {
  // Without a /proc/stat reading the load-based estimate stands.
  snap.CPUReady = true;
  cpuSampled = true;
  if (!c.statOK) return;
  // The total must have grown: an equal one would divide by zero, and a smaller one, as after a
  // reboot, gives no usable interval.
  if (cpuTotal > 0 && c.statTotal > cpuTotal) {
    snap.CPUPercent = cpuPercentBetween(cpuIdle, cpuTotal, c.statIdle, c.statTotal);
  } else if (c.stat2OK && c.stat2Total > c.statTotal) {
    snap.CPUPercent = cpuPercentBetween(c.statIdle, c.statTotal, c.stat2Idle, c.stat2Total);
  } else {
    // A single reading gives no difference. The load estimate is dropped as well and the value is
    // marked as not ready.
    snap.CPUPercent = 0;
    snap.CPUReady = false;
  }
  // The later reading is kept, so that the next interval starts where this probe ended.
  cpuIdle = c.stat2OK ? c.stat2Idle : c.statIdle;
  cpuTotal = c.stat2OK ? c.stat2Total : c.statTotal;
}

void Sampler::applyNet(Snapshot& snap, const RawCounters& c) {
  auto t = now();
  std::vector<NetInfo> nets;
  auto isLoopback = [](const std::string& name) { return name.starts_with("lo"); };
  if (netPrev && t > netTime) {
    double dt = secondsBetween(netTime, t);
    for (const auto& [name, cur] : c.netCounters) {
      if (isLoopback(name)) continue;
      auto prev = netPrev->find(name);
      if (prev == netPrev->end()) continue;
      double rx = netRate(cur.first, prev->second.first, dt);
      double tx = netRate(cur.second, prev->second.second, dt);
      if (rx > 0 || tx > 0) nets.push_back(NetInfo{name, rx, tx});
    }
  } else {
    for (const auto& [name, cur] : c.netCounters) {
      if (!isLoopback(name)) nets.push_back(NetInfo{name, 0, 0});
    }
  }
  snap.Nets = markMain(std::move(nets), c.mainIface);
  netPrev = c.netCounters;
  netTime = t;
}

void Sampler::applyDisk(Snapshot& snap, const RawCounters& c) {
  auto t = now();
  if (diskPrev && t > diskTime) {
    double dt = secondsBetween(diskTime, t);
    for (const auto& [device, cur] : c.diskCounters) {
      auto prev = diskPrev->find(device);
      if (prev == diskPrev->end()) continue;
      double r = diskRate(cur.first, prev->second.first, dt);
      double w = diskRate(cur.second, prev->second.second, dt);
      if (r > 0 || w > 0) snap.DiskIO.push_back(DiskIOInfo{device, r, w});
    }
  }
  diskPrev = c.diskCounters;
  diskTime = t;
}

std::vector<NetInfo> markMain(std::vector<NetInfo> nets, std::string_view mainIface) {
  if (nets.empty()) return nets;
  size_t best = 0;
  for (size_t i = 0; i < nets.size(); ++i) {
    nets[i].Main = false;
    if (nets[i].RxBps + nets[i].TxBps > nets[best].RxBps + nets[best].TxBps) best = i;
  }
  // With no traffic at all, the interface named by mainIface is marked, or the first one if that
  // is not listed.
  if (nets[best].RxBps + nets[best].TxBps <= 0) {
    auto named = std::find_if(nets.begin(), nets.end(), [&](const NetInfo& n) { return n.Interface == mainIface; });
    if (named != nets.end()) best = size_t(named - nets.begin());
  }
  nets[best].Main = true;
  return nets;
}

double netRate(uint64_t current, uint64_t previous, double dt) {
  if (!(dt > 0)) return 0;
  // A counter that went down is taken to have restarted from 0, so current alone counts: 300 after
  // 5000 over 2 seconds gives 150.
  if (current < previous) return finiteOrZero(double(current) / dt);
  return finiteOrZero(double(current - previous) / dt);
}

double diskRate(uint64_t current, uint64_t previous, double dt) {
  if (!(dt > 0) || current < previous) return 0;
  // The counters are in sectors of 512 bytes: 100 more over 2 seconds is 25600 bytes per second.
  return finiteOrZero(double(current - previous) * 512 / dt);
}

}  // namespace varnok::monitor
