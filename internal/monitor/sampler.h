// The sampler of one monitored target: it takes snapshots and turns the
// cumulative counters they carry (CPU jiffies, interface bytes, disk
// sectors) into a CPU percentage and per-second rates, measured against the
// counters of its previous collection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/monitor/snapshot.h"
#include "internal/sshx/sshx.h"

namespace varnok::monitor {

// The monotonic clock the sampler measures elapsed time with; tests give
// their own.
using NowFunc = std::function<base::Clock::time_point()>;

// One target's sampler. A new sampler's first collection runs the probe with
// a second /proc/stat reading one second later, so it already reports a
// measured CPU percentage, every non-loopback interface at 0 bytes per
// second and no disk rates; later collections measure against the counters
// the previous one stored. A failed collection keeps the stored counters.
//
// Thread-safe: Collect holds the sampler's lock for its whole run, the remote
// command included, so two collections of one target run one after the other
// and each measures against what the other stored.
class Sampler {
 public:
  explicit Sampler(NowFunc now = {});

  // One snapshot with CPUPercent, CPUReady, Nets and DiskIO filled in. Never
  // fails on its own: a failed collection is a snapshot with Error set,
  // CPUReady true and CPUPercent 0.
  [[nodiscard]] Snapshot Collect(const base::Context& ctx, sshx::CommandRunner& runner,
                                 const std::vector<std::string>& services);

 private:
  void applyCPU(Snapshot& snap, const RawCounters& c);
  void applyNet(Snapshot& snap, const RawCounters& c);
  void applyDisk(Snapshot& snap, const RawCounters& c);

  NowFunc now;
  std::mutex mu;  // guards everything below; held across a whole Collect
  uint64_t cpuIdle = 0;
  uint64_t cpuTotal = 0;  // 0 while no CPU reading is stored
  bool cpuSampled = false;
  std::optional<std::map<std::string, CounterPair>> netPrev;
  base::Clock::time_point netTime;
  std::optional<std::map<std::string, CounterPair>> diskPrev;
  base::Clock::time_point diskTime;
};

// Marks exactly one entry of a non-empty list as main: the one with the
// greatest received + sent rate (the earliest on a tie); when every rate is
// 0, the entry named mainIface, else the first.
[[nodiscard]] std::vector<NetInfo> markMain(std::vector<NetInfo> nets, std::string_view mainIface);

// Bytes per second between two byte counters dt seconds apart; a counter
// that went back counts from zero. 0 when dt is not above 0.
[[nodiscard]] double netRate(uint64_t current, uint64_t previous, double dt);
// Bytes per second between two 512-byte sector counters; 0 when dt is not
// above 0 or the counter went back.
[[nodiscard]] double diskRate(uint64_t current, uint64_t previous, double dt);

}  // namespace varnok::monitor
