// The parsers of the probe's sections and the number readings they share.
// Each reads the text a standard Linux tool or pseudo-file prints and ignores
// lines it does not understand; none of them fails a snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/monitor/snapshot.h"

namespace varnok::monitor {

// ---- Numbers ----

// A decimal floating number that fills the whole text ("1.5", "-2", "1e3",
// ".5"); nullopt for anything else, NaN and the infinities included.
[[nodiscard]] std::optional<double> parseFloat(std::string_view s);
// An unsigned decimal that fills the whole text and fits in 64 bits.
[[nodiscard]] std::optional<uint64_t> parseUint(std::string_view s);

// ---- Sections ----

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
// /proc/loadavg: the first three fields; nullopt with fewer or a non-number.
[[nodiscard]] std::optional<LoadAverage> parseLoadAvg(std::string_view text);

// /proc/meminfo in KiB to MiB figures; nullopt without a non-zero MemTotal.
// Without MemAvailable, available = free + buffers + cached + reclaimable
// slab - shared memory, capped at the total. Swap is all zero without
// SwapTotal.
[[nodiscard]] std::optional<std::pair<MemoryInfo, SwapInfo>> parseMemInfo(std::string_view text);

// The control group's memory limit and usage in bytes (version 2's
// memory.max and memory.current, else version 1's): when the limit is set
// and below the host's memory, Memory describes the group instead. "max",
// zero and version 1's huge "no limit" value change nothing.
void applyCgroupLimit(Snapshot& snap, std::string_view text);

// The "Mem:" line of "free -m"; nullopt without one or with fewer than four
// fields. AvailableMB is 0.
[[nodiscard]] std::optional<MemoryInfo> parseFreeM(std::string_view text);
// The "Swap:" line of "free -m": zeros without one, nullopt when it has fewer
// than four fields.
[[nodiscard]] std::optional<SwapInfo> parseSwapM(std::string_view text);

// "df -P -B1M" rows (MiB) as GiB figures, in the order printed; nullopt
// without any row. The mount point is the rest of the row after the percent
// column, so a mount point with blanks stays whole.
[[nodiscard]] std::optional<std::vector<DiskInfo>> parseDF(std::string_view text);

// Thermal zones: type line i paired with the i-th value of the temperature
// text (millidegrees); values that do not read are skipped, the zones after
// them keep their positions ("thermal_zone<i>").
[[nodiscard]] std::vector<TempInfo> parseTemps(const std::vector<std::string>& typeLines, std::string_view temps);

// The machine type, and the hwmon sensor lines "kind\tbase\tchip label\tvalue"
// (temp in millidegrees, fan in RPM, power in microwatts). A virtual machine
// reports no temperatures, fans or power; sensor temperatures, when there are
// any, replace the thermal zones.
void applyHardware(Snapshot& snap, std::string_view machine, std::string_view hardware);

// "systemctl is-active" words, one per name in order; "unknown" for a name
// without a word.
[[nodiscard]] std::vector<ServiceStatus> parseSystemctlIsActive(const std::vector<std::string>& names,
                                                                std::string_view text);

struct CPUReading {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // the first eight counters
};
// The aggregate "cpu " line of /proc/stat; nullopt without one, with fewer
// than eight counters, or with one that is not a number.
[[nodiscard]] std::optional<CPUReading> parseProcStatCPU(std::string_view text);

// /proc/net/dev: interface -> (received bytes, sent bytes); loopback kept.
[[nodiscard]] std::map<std::string, CounterPair> parseNetDev(std::string_view text);

// /proc/net/route: the interface of the default route through a gateway with
// the smallest metric (the earlier line on a tie); "" when none.
[[nodiscard]] std::string parseMainIface(std::string_view text);

// /proc/diskstats: whole physical disk -> (sectors read, sectors written).
[[nodiscard]] std::map<std::string, CounterPair> parseDiskstats(std::string_view text);

// Whole physical disks: sda, vdb, nvme0n1; not partitions (sda1, nvme0n1p1),
// loop, ram, zram, dm-, sr, fd, md devices, nor names ending in a digit.
[[nodiscard]] bool isPhysicalDisk(std::string_view name);

}  // namespace varnok::monitor
