// One sample of a managed host's state, as the monitor page and the live
// monitor socket receive it, and the raw counters from which the sampler
// computes rates.
//
// Every floating value written to JSON is finite: a figure that could not be
// computed is 0, never NaN or an infinity.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace varnok::monitor {

struct MemoryInfo {
  uint64_t TotalMB = 0;
  uint64_t UsedMB = 0;
  uint64_t FreeMB = 0;
  uint64_t AvailableMB = 0;
  double UsedPercent = 0;
  [[nodiscard]] base::Json ToJson() const;
};

struct SwapInfo {
  uint64_t TotalMB = 0;
  uint64_t UsedMB = 0;
  uint64_t FreeMB = 0;
  double UsedPercent = 0;
  [[nodiscard]] base::Json ToJson() const;
};

// One mounted file system; sizes in GiB.
struct DiskInfo {
  std::string Mount;
  std::string FS;  // the device or name as df prints it
  double TotalGB = 0;
  double UsedGB = 0;
  double FreeGB = 0;
  double UsedPercent = 0;
  [[nodiscard]] base::Json ToJson() const;
};

// One watched systemd unit: the word systemctl printed, and whether it is
// "active".
struct ServiceStatus {
  std::string Name;
  bool Active = false;
  std::string State;
  [[nodiscard]] base::Json ToJson() const;
};

// Bytes per second received and sent by one interface; Main marks the
// interface the charts follow (written only when set).
struct NetInfo {
  std::string Interface;
  double RxBps = 0;
  double TxBps = 0;
  bool Main = false;
  [[nodiscard]] base::Json ToJson() const;
};

// Bytes per second read and written by one whole disk.
struct DiskIOInfo {
  std::string Device;
  double RBps = 0;
  double WBps = 0;
  [[nodiscard]] base::Json ToJson() const;
};

struct TempInfo {
  std::string Zone;  // "thermal_zone0", or a hwmon sensor's path
  std::string Type;  // zone type, or "chip label" of a sensor
  double TempC = 0;
  [[nodiscard]] base::Json ToJson() const;
};

// A fan (revolutions per minute) or power sensor (watts).
struct HardwareReading {
  std::string ID;
  std::string Name;
  double Value = 0;
  [[nodiscard]] base::Json ToJson() const;
};

// One sample of a host. Lists without entries are written as null, except
// Temps, which is [] when the thermal zones were listed but none gave a value.
struct Snapshot {
  std::string MachineType;  // "virtual", "physical", "unknown" or ""
  std::vector<HardwareReading> Fans;
  std::vector<HardwareReading> Power;
  std::string Hostname;
  std::string OS;
  std::string CPUModel;
  std::string Kernel;
  std::string Uptime;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  int64_t Cores = 0;
  double CPUPercent = 0;
  bool CPUReady = false;
  MemoryInfo Memory;
  SwapInfo Swap;
  std::vector<DiskInfo> Disks;
  std::vector<ServiceStatus> Services;
  std::vector<NetInfo> Nets;
  std::vector<DiskIOInfo> DiskIO;
  std::optional<std::vector<TempInfo>> Temps;
  std::string Error;  // why the snapshot failed; written only when set

  [[nodiscard]] base::Json ToJson() const;
};

// A pair of cumulative counters: (received, sent) bytes of an interface, or
// (read, written) sectors of a disk.
using CounterPair = std::pair<uint64_t, uint64_t>;

// The raw counters of one collection, never sent anywhere: the sampler turns
// them into CPU, network and disk rates.
struct RawCounters {
  uint64_t statIdle = 0;   // idle + iowait jiffies of the first /proc/stat reading
  uint64_t statTotal = 0;  // sum of its first eight CPU counters
  bool statOK = false;
  uint64_t stat2Idle = 0;  // the same, read one second later (first collection only)
  uint64_t stat2Total = 0;
  bool stat2OK = false;
  std::map<std::string, CounterPair> netCounters;
  bool netOK = false;  // the /proc/net/dev section arrived (even with no interface)
  std::string mainIface;  // interface of the default route, "" when none
  std::map<std::string, CounterPair> diskCounters;  // whole physical disks only
  bool diskOK = false;
};

// v when it is finite, else 0; every floating figure goes through it before
// it is written.
[[nodiscard]] double finiteOrZero(double v);

}  // namespace varnok::monitor
