/*
 * Turns the text of Linux kernel files and of commands such as free, df and systemctl into the
 * values a Snapshot holds. The parsers keep no state and tolerate damage: an unusable line is
 * mostly skipped, and a text without the needed figures gives nullopt or an empty result. The two
 * apply functions edit a Snapshot in place and build on what it already holds, so memory and
 * thermal-zone temperatures must be filled in before them. CPU, network and disk counters come
 * back as raw running totals, which become rates once two readings are subtracted.
 */
#include "internal/monitor/parse.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/strings.h"

namespace varnok::monitor {

using base::Fields;
using base::Split;
using base::TrimSpace;

std::optional<double> parseFloat(std::string_view s) {
  // std::from_chars takes no leading plus sign, so one is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12%" is refused. from_chars also accepts "inf" and "nan",
  // which the finite check keeps out of later arithmetic.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A minus sign, trailing text or a value beyond 64 bits gives nullopt instead of a wrapped or
  // partial number.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

std::optional<int64_t> parseInt(std::string_view s) {
  auto v = base::ParseInt(s);
  if (!v) return std::nullopt;
  return *v;
}

// Takes bare hexadecimal digits, as the kernel's route table prints them; a "0x" prefix stops the
// parse at the x and gives nullopt.
std::optional<uint64_t> parseHex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A zero whole, such as the swap total of a host without swap, gives 0 rather than a NaN.
double percentOf(double part, double whole) { return whole > 0 ? part / whole * 100 : 0; }

// a - b, or 0 when b is not below a.
uint64_t minusOrZero(uint64_t a, uint64_t b) { return b < a ? a - b : 0; }

// Returns the text after the first `n` white-space separated fields of line,
// trimmed; "" when the line has no more.
std::string_view afterFields(std::string_view line, size_t n) {
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  for (size_t f = 0; f < n; ++f) {
    while (i < line.size() && isSpace(line[i])) ++i;
    while (i < line.size() && !isSpace(line[i])) ++i;
  }
  return TrimSpace(line.substr(i));
}

// A line of "free -m" that starts with label: (total, used, free), unsigned
// decimals with 0 for one that is not a number. nullopt without such a line;
// fewerFields is set when the line has fewer than four fields.
struct FreeRow {
  uint64_t total = 0, used = 0, free = 0;
};
// The first line with the label decides. fewerFields lets parseSwapM tell a damaged line from an
// absent one, as both return nullopt.
std::optional<FreeRow> freeRow(std::string_view text, std::string_view label, bool& fewerFields) {
  fewerFields = false;
  for (const auto& line : Split(text, "\n")) {
    if (!std::string_view(line).starts_with(label)) continue;
    auto f = Fields(line);
    if (f.size() < 4) {
      fewerFields = true;
      return std::nullopt;
    }
    return FreeRow{parseUint(f[1]).value_or(0), parseUint(f[2]).value_or(0), parseUint(f[3]).value_or(0)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<LoadAverage> parseLoadAvg(std::string_view text) {
  auto f = Fields(text);
  if (f.size() < 3) return std::nullopt;
  auto a = parseFloat(f[0]), b = parseFloat(f[1]), c = parseFloat(f[2]);
  if (!a || !b || !c) return std::nullopt;
  return LoadAverage{*a, *b, *c};
}

std::optional<std::pair<MemoryInfo, SwapInfo>> parseMemInfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> kib;
  for (const auto& line : Split(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto f = Fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    auto v = parseUint(f[0]);
    if (!v) continue;
    // Values are in KiB; a repeated key keeps its last value.
    kib[std::string(TrimSpace(std::string_view(line).substr(0, colon)))] = *v;
  }
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = kib.find(key);
    return it == kib.end() ? 0 : it->second;
  };
  uint64_t total = get("MemTotal");
  if (total == 0) return std::nullopt;
  uint64_t free = get("MemFree");
  uint64_t cacheSum = get("Buffers") + get("Cached") + get("SReclaimable");
  // Cached includes shared memory, which cannot simply be dropped, so Shmem is taken out. With
  // 8192 total, 2048 free, a cache sum of 3072 and Shmem 1024, cache is 2048 and used is 4096, or
  // 50%.
  uint64_t cache = minusOrZero(cacheSum, get("Shmem"));
  uint64_t used = free + cache < total ? total - free - cache : 0;
  // Older kernels have no MemAvailable line; free plus cache then stands in for it. Testing for
  // the key, not for 0, keeps a reported 0 as it is.
  uint64_t available = kib.contains("MemAvailable") ? get("MemAvailable") : free + cache;
  available = std::min(available, total);

  MemoryInfo mem;
  mem.TotalMB = total / 1024;
  mem.UsedMB = used / 1024;
  mem.FreeMB = free / 1024;
  mem.AvailableMB = available / 1024;
  mem.UsedPercent = percentOf(double(used), double(total));

  SwapInfo swap;
  if (kib.contains("SwapTotal")) {
    uint64_t swapTotal = get("SwapTotal"), swapFree = get("SwapFree");
    uint64_t swapUsed = minusOrZero(swapTotal, swapFree);
    swap.TotalMB = swapTotal / 1024;
    swap.UsedMB = swapUsed / 1024;
    swap.FreeMB = swapFree / 1024;
    swap.UsedPercent = percentOf(double(swapUsed), double(swapTotal));
  }
  return std::pair{mem, swap};
}

// The text holds the limit and the usage in bytes, in that order; "max" is how cgroup version 2
// writes no limit. An unusable or zero figure leaves the host's memory in place.
void applyCgroupLimit(Snapshot& snap, std::string_view text) {
  auto f = Fields(text);
  if (f.size() < 2 || f[0] == "max") return;
  auto limit = parseUint(f[0]);
  auto usage = parseUint(f[1]);
  if (!limit || *limit == 0 || !usage || *usage == 0) return;
  // A limit at or above the host's memory is no limit (version 1 writes a
  // huge value for an unlimited group).
  constexpr uint64_t kMiB = 1048576;
  // Multiplying a huge TotalMB would wrap and make the comparison meaningless. A host too large
  // for 64-bit bytes exceeds any limit that parsed, so the comparison is skipped.
  bool hostFitsInBytes = snap.Memory.TotalMB < std::numeric_limits<uint64_t>::max() / kMiB;
  if (hostFitsInBytes && *limit >= snap.Memory.TotalMB * kMiB) return;
  // Usage is cut to the limit so that the unsigned subtraction below cannot wrap. A limit of
  // 536870912 with usage 134217728 gives 512 total, 128 used and 384 free, or 25%.
  uint64_t u = std::min(*limit, *usage);
  snap.Memory.TotalMB = *limit / kMiB;
  snap.Memory.UsedMB = u / kMiB;
  snap.Memory.FreeMB = (*limit - u) / kMiB;
  snap.Memory.AvailableMB = snap.Memory.FreeMB;
  if (snap.Memory.TotalMB > 0) {
    snap.Memory.UsedPercent = percentOf(double(snap.Memory.UsedMB), double(snap.Memory.TotalMB));
  }
}

std::optional<MemoryInfo> parseFreeM(std::string_view text) {
  bool fewer = false;
  auto row = freeRow(text, "Mem:", fewer);
  if (!row) return std::nullopt;
  MemoryInfo m;
  m.TotalMB = row->total;
  m.UsedMB = row->used;
  m.FreeMB = row->free;
  m.UsedPercent = percentOf(double(row->used), double(row->total));
  return m;
}

std::optional<SwapInfo> parseSwapM(std::string_view text) {
  bool fewer = false;
  auto row = freeRow(text, "Swap:", fewer);
  // No swap line means a host without swap, reported as zeros; a line that is too short is a
  // failed parse.
  if (!row) return fewer ? std::nullopt : std::optional<SwapInfo>(SwapInfo{});
  SwapInfo s;
  s.TotalMB = row->total;
  s.UsedMB = row->used;
  s.FreeMB = row->free;
  s.UsedPercent = percentOf(double(row->used), double(row->total));
  return s;
}

std::optional<std::vector<DiskInfo>> parseDF(std::string_view text) {
  std::vector<DiskInfo> disks;
  auto lines = Split(text, "\n");
  // Starts at 1 to pass over df's heading line.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto f = Fields(line);
    if (f.size() < 6) continue;
    double total = parseFloat(f[1]).value_or(0);
    double used = parseFloat(f[2]).value_or(0);
    double avail = parseFloat(f[3]).value_or(0);
    double pct = 0;
    if (std::string_view p = f[4]; p.ends_with('%')) pct = parseFloat(p.substr(0, p.size() - 1)).value_or(0);
    // Covers a percentage column that is "-" or unreadable: 100 used of 400 gives 25.
    if (pct == 0 && total > 0) pct = used / total * 100;
    DiskInfo d;
    d.FS = f[0];
    // The mount point is the rest of the line, since it may contain spaces: f[5] would cut
    // "/mnt/my disk" to "/mnt/my".
    d.Mount = std::string(afterFields(line, 5));
    d.TotalGB = total / 1024;
    d.UsedGB = used / 1024;
    d.FreeGB = avail / 1024;
    d.UsedPercent = pct;
    disks.push_back(std::move(d));
  }
  if (disks.empty()) return std::nullopt;
  return disks;
}

std::vector<TempInfo> parseTemps(const std::vector<std::string>& typeLines, std::string_view temps) {
  std::vector<TempInfo> out;
  auto values = Fields(temps);
  for (size_t i = 0; i < typeLines.size() && i < values.size(); ++i) {
    auto v = parseFloat(values[i]);
    if (!v) continue;
    // Type and value are paired by position, and i advances past an unreadable value too, so later
    // zones keep their own number. Readings are in thousandths of a degree: 45000 gives 45.
    out.push_back(TempInfo{"thermal_zone" + std::to_string(i), std::string(TrimSpace(typeLines[i])), *v / 1000});
  }
  return out;
}

void applyHardware(Snapshot& snap, std::string_view machine, std::string_view hardware) {
  snap.MachineType = std::string(TrimSpace(machine));
  // A virtual machine reports no hardware readings: temperatures set earlier are cleared and the
  // sensor lines are not read.
  if (snap.MachineType == "virtual") {
    snap.Temps.reset();
    return;
  }
  std::vector<TempInfo> sensorTemps;
  for (const auto& line : Split(hardware, "\n")) {
    auto parts = Split(line, "\t");
    // Fields are separated by tabs so that labels may contain spaces. Temperatures may be
    // negative, while negative fan and power values are dropped.
    if (parts.size() != 4) continue;
    auto v = parseFloat(parts[3]);
    if (!v) continue;
    const std::string& kind = parts[0];
    if (kind == "temp") {
      sensorTemps.push_back(TempInfo{parts[1], parts[2], *v / 1000});
    } else if (kind == "fan" && *v >= 0) {
      snap.Fans.push_back(HardwareReading{parts[1], parts[2], *v});
    } else if (kind == "power" && *v >= 0) {
      // Microwatts to watts: 15000000 gives 15.
      snap.Power.push_back(HardwareReading{parts[1], parts[2], *v / 1000000});
    }
  }
  // Sensor temperatures replace the thermal-zone ones, which stay when no sensor line could be
  // read.
  if (!sensorTemps.empty()) snap.Temps = std::move(sensorTemps);
}

// States are matched to names by position, so names must be in the order systemctl was asked. The
// result has one entry per name: for two names and the text "active", the second is "unknown" and
// not active.
std::vector<ServiceStatus> parseSystemctlIsActive(const std::vector<std::string>& names, std::string_view text) {
  auto states = Fields(text);
  std::vector<ServiceStatus> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    std::string state = i < states.size() ? states[i] : "unknown";
    out.push_back(ServiceStatus{names[i], state == "active", state});
  }
  return out;
}

std::optional<CPUReading> parseProcStatCPU(std::string_view text) {
  for (const auto& line : Split(text, "\n")) {
    // The trailing space picks the line for all processors and passes over "cpu0" and its like.
    if (!std::string_view(line).starts_with("cpu ")) continue;
    auto f = Fields(line);
    if (f.size() < 9) return std::nullopt;
    CPUReading r;
    // Stops at the eighth counter because the guest times after it are already included in user
    // and nice. Fields 4 and 5, idle and iowait, both count as idle. "cpu  1 0 0 1 0 0 0 0" gives
    // total 2 and idle 1. One unreadable counter rejects the reading, as a partial total would
    // distort the difference to the next.
    for (size_t i = 1; i <= 8; ++i) {
      auto v = parseUint(f[i]);
      if (!v) return std::nullopt;
      r.total += *v;
      if (i == 4 || i == 5) r.idle += *v;
    }
    return r;
  }
  return std::nullopt;
}

std::map<std::string, CounterPair> parseNetDev(std::string_view text) {
  std::map<std::string, CounterPair> out;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("Inter-") || line.starts_with("face")) continue;
    // Splits at the colon first, because the kernel may print the first counter directly after it,
    // as in "eth0:123". Of the fields that follow, 0 is bytes received and 8 is bytes sent.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(line.substr(colon + 1));
    if (f.size() < 9) continue;
    out[std::string(TrimSpace(line.substr(0, colon)))] = {parseUint(f[0]).value_or(0), parseUint(f[8]).value_or(0)};
  }
  return out;
}

// Picks the interface of the default route from the kernel's route table, or "" when there is
// none. The lowest metric wins, and the earlier line wins a tie.
std::string parseMainIface(std::string_view text) {
  std::string best;
  std::optional<int64_t> bestMetric;
  for (const auto& line : Split(text, "\n")) {
    auto f = Fields(line);
    if (f.size() < 7 || f[0] == "Iface" || f[1] != "00000000") continue;
    // Bit 0x2 marks a route through a gateway: flags 0003 pass, 0001 do not.
    if ((parseHex(f[3]).value_or(0) & 0x2) == 0) continue;
    int64_t metric = parseInt(f[6]).value_or(0);
    if (!bestMetric || metric < *bestMetric) {
      best = f[0];
      bestMetric = metric;
    }
  }
  return best;
}

std::map<std::string, CounterPair> parseDiskstats(std::string_view text) {
  std::map<std::string, CounterPair> out;
  for (const auto& line : Split(text, "\n")) {
    auto f = Fields(line);
    if (f.size() < 10 || !isPhysicalDisk(f[2])) continue;
    // Fields 5 and 9 are sectors read and written, returned unconverted. Unlike in parseNetDev, an
    // unreadable counter drops the device instead of counting as 0.
    auto read = parseUint(f[5]), written = parseUint(f[9]);
    if (!read || !written) continue;
    out[f[2]] = {*read, *written};
  }
  return out;
}

// Keeps whole disks and leaves out virtual devices and partitions, whose traffic the kernel also
// counts on their disk.
bool isPhysicalDisk(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "sr", "fd", "md"}) {
    if (name.starts_with(prefix)) return false;
  }
  // NVMe disk names end in a digit themselves, so the "p" tells: nvme0n1 is a disk and nvme0n1p1 a
  // partition. For other names a final digit marks a partition, so sda passes and sda1 does not.
  if (name.starts_with("nvme")) return name.find('p') == std::string_view::npos;
  char last = name.back();
  return last < '0' || last > '9';
}

}  // namespace varnok::monitor
