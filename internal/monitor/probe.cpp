/*
 * Builds the probe script, runs it in one remote command and turns the reply into a Batch.
 * collectScript and collectBatch are tied by the marker names: a section written as HOST is looked
 * up as ">>HOST<<", so a rename must touch both. The order of the reading steps matters, because
 * later ones overwrite or refine earlier ones: load and core count before the CPU estimate, memory
 * before the control group's limit, thermal zones before the hardware sensors.
 */
#include "internal/monitor/probe.h"

#include <algorithm>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/monitor/parse.h"

namespace varnok::monitor {

namespace {

// Prints "virtual", "physical" or "unknown": what systemd-detect-virt says,
// else the usual traces of a hypervisor or a container.
constexpr std::string_view kMachineBlock =
    "virt=$(systemd-detect-virt 2>/dev/null)\n"
    "if [ -n \"$virt\" ] && [ \"$virt\" != none ]; then echo virtual\n"
    "elif grep -qi hypervisor /proc/cpuinfo 2>/dev/null"
    " || grep -Eqi 'kvm|qemu|vmware|virtualbox|virtual machine|xen|bochs|parallels'"
    " /sys/class/dmi/id/product_name /sys/class/dmi/id/sys_vendor 2>/dev/null"
    " || [ -d /proc/xen ] || [ -e /.dockerenv ] || [ -e /run/.containerenv ]; then echo virtual\n"
    "elif [ \"$virt\" = none ]; then echo physical\n"
    "else echo unknown\n"
    "fi\n";

// One line per hwmon sensor: kind, base path, "chip label" and raw value,
// TAB-separated. A power input is left out when its average is readable, a
// sensor whose fault flag reads 1 is left out, and the label falls back to
// the base's last component (temp1).
constexpr std::string_view kHardwareBlock =
    "for chip in /sys/class/hwmon/hwmon*; do\n"
    "  [ -d \"$chip\" ] || continue\n"
    "  name=$(cat \"$chip/name\" 2>/dev/null)\n"
    "  for f in \"$chip\"/temp*_input \"$chip\"/fan*_input \"$chip\"/power*_average \"$chip\"/power*_input; do\n"
    "    [ -r \"$f\" ] || continue\n"
    "    base=${f%_*}\n"
    "    case ${f##*/} in temp*) kind=temp ;; fan*) kind=fan ;; *) kind=power ;; esac\n"
    "    case $f in *_input) [ \"$kind\" = power ] && [ -r \"${base}_average\" ] && continue ;; esac\n"
    "    [ \"$(cat \"${base}_fault\" 2>/dev/null)\" = 1 ] && continue\n"
    "    label=$(cat \"${base}_label\" 2>/dev/null)\n"
    "    [ -n \"$label\" ] || label=${base##*/}\n"
    "    val=$(cat \"$f\" 2>/dev/null) || continue\n"
    "    printf '%s\\t%s\\t%s %s\\t%s\\n' \"$kind\" \"$base\" \"$name\" \"$label\" \"$val\"\n"
    "  done\n"
    "done\n";

// The name goes between single quotes unescaped, so it must be a plain word; the callers pass
// literals.
void marker(std::string& s, std::string_view name) {
  s += "echo '>>";
  s += name;
  s += "<<'\n";
}

// The text of a section, "" when it is absent.
std::string_view section(const std::map<std::string, std::string, std::less<>>& s, std::string_view key) {
  // The returned view points into the map, so the map has to outlive it.
  auto it = s.find(key);
  return it == s.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string collectScript(const std::vector<std::string>& services, bool secondCPUReading) {
  std::string s;
  s.reserve(4096);
  // The reply is cut at the markers: a tool's complaint on standard error
  // could arrive under a later one (df's about a mount it may not read).
  s += base::kOutputOnlyLine;
  s += '\n';
  marker(s, "HOST");
  s += "hostname\n";
  marker(s, "OS");
  // cut -f2- keeps any further "=" that is part of the value.
  s += "grep '^PRETTY_NAME=' /etc/os-release 2>/dev/null | head -1 | cut -d= -f2- | tr -d '\"'\n";
  marker(s, "CPU_MODEL");
  s += "grep -m1 -E 'model name|Hardware|model :' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^[[:space:]]*//'\n";
  marker(s, "KERNEL");
  s += "uname -r\n";
  marker(s, "UPTIME");
  s += "uptime -p\n";
  marker(s, "LOAD");
  s += "cat /proc/loadavg\n";
  marker(s, "NPROC");
  s += "nproc\n";
  marker(s, "MEMINFO");
  s += "cat /proc/meminfo 2>/dev/null\n";
  marker(s, "CGROUP");
  // Limit first, usage second: the reader tells them apart only by position. Paths of the version
  // the host does not use fail quietly and print nothing.
  s += "cat /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory.current 2>/dev/null\n";
  s += "cat /sys/fs/cgroup/memory/memory.limit_in_bytes /sys/fs/cgroup/memory/memory.usage_in_bytes 2>/dev/null\n";
  marker(s, "FREE");
  s += "free -m\n";
  marker(s, "DF");
  s += "df -P -B1M\n";
  marker(s, "THERM_TYPE");
  // The shell expands this pattern and the one for temp in the same sorted order, which is what
  // lets parseTemps pair the two lists by position.
  s += "cat /sys/class/thermal/thermal_zone*/type 2>/dev/null\n";
  marker(s, "THERM_TEMP");
  s += "cat /sys/class/thermal/thermal_zone*/temp 2>/dev/null\n";
  marker(s, "MACHINE");
  // Prints "physical" only when systemd-detect-virt itself said "none"; a host without that tool
  // and without other traces is "unknown".
  s += kMachineBlock;
  marker(s, "HARDWARE");
  s += kHardwareBlock;
  // Without names, systemctl would have nothing to check, so the section is left out altogether.
  if (!services.empty()) {
    marker(s, "SERVICES");
    s += "systemctl is-active --no-legend";
    for (const auto& name : services) {
      s += ' ';
      s += base::ShellQuote(name);
    }
    s += " 2>/dev/null\n";
  }
  marker(s, "STAT");
  s += "cat /proc/stat\n";
  if (secondCPUReading) {
    marker(s, "STAT2");
    // /proc/stat counts up from boot, so a current percentage needs the difference of two
    // readings. The pause counts against kProbeTimeout.
    s += "sleep 1\n";
    s += "cat /proc/stat\n";
  }
  marker(s, "NET_DEV");
  s += "cat /proc/net/dev\n";
  marker(s, "ROUTE");
  s += "cat /proc/net/route\n";
  marker(s, "DISKSTATS");
  s += "cat /proc/diskstats\n";
  // Otherwise the script's status would be that of the last cat, and a host without
  // /proc/diskstats would look like a failed run.
  s += "exit 0";
  return s;
}

Batch collectBatch(const base::Context& ctx, sshx::CommandRunner& runner, const std::vector<std::string>& services,
                   bool secondCPUReading) {
  Batch b;
  auto run = runner.RunCommand(ctx, collectScript(services, secondCPUReading), kProbeTimeout);
  // Both conditions are needed: a failed run with some output is still parsed, and a successful
  // run with none simply goes on without sections.
  if (!run.status && base::TrimSpace(run.output).empty()) {
    b.snapshot.Error = run.status.error().Message();
    b.status = run.status;
    return b;
  }
  // A run cut short after some output keeps the sections that arrived.
  const auto sections = base::SplitSections(run.output);
  auto has = [&](std::string_view key) { return sections.contains(key); };
  // The views it returns point into sections, which lives until the function returns.
  auto text = [&](std::string_view key) { return section(sections, key); };
  Snapshot& s = b.snapshot;

  s.Hostname = text(">>HOST<<");
  s.CPUModel = text(">>CPU_MODEL<<");
  s.Kernel = text(">>KERNEL<<");
  s.Uptime = text(">>UPTIME<<");
  // The script has removed double quotes already; this also takes off single ones, which
  // os-release allows.
  s.OS = base::Trim(text(">>OS<<"), "\"'");
  if (has(">>LOAD<<")) {
    if (auto load = parseLoadAvg(text(">>LOAD<<"))) {
      s.Load1 = load->load1;
      s.Load5 = load->load5;
      s.Load15 = load->load15;
    }
  }
  // An unreadable count becomes 0, which skips the estimate below and its division. A load of 3 on
  // 4 cores gives 75 percent; a load of 6 would give 150 and is capped at 100.
  if (has(">>NPROC<<")) s.Cores = base::ParseInt(text(">>NPROC<<")).value_or(0);
  // Until the counters say better: the load per core, as a percentage.
  if (s.Cores > 0 && s.Load1 > 0) s.CPUPercent = std::min(100.0, s.Load1 / double(s.Cores) * 100);

  if (has(">>MEMINFO<<")) {
    if (auto mem = parseMemInfo(text(">>MEMINFO<<"))) {
      s.Memory = mem->first;
      s.Swap = mem->second;
    }
  }
  // A total of 0 means that /proc/meminfo gave nothing usable; free then supplies both memory and
  // swap, so the two come from one source.
  if (s.Memory.TotalMB == 0 && has(">>FREE<<")) {
    if (auto mem = parseFreeM(text(">>FREE<<"))) s.Memory = *mem;
    s.Swap = parseSwapM(text(">>FREE<<")).value_or(SwapInfo{});
  }
  // Has to follow both memory sources, since the limit is compared with the host's total and then
  // replaces it.
  if (has(">>CGROUP<<")) applyCgroupLimit(s, text(">>CGROUP<<"));
  if (has(">>DF<<")) {
    if (auto disks = parseDF(text(">>DF<<"))) s.Disks = std::move(*disks);
  }
  if (has(">>THERM_TYPE<<") && has(">>THERM_TEMP<<")) {
    auto types = base::Split(text(">>THERM_TYPE<<"), "\n");
    // An empty first line means that no zone was listed; Temps then stays unset.
    if (!types.front().empty()) s.Temps = parseTemps(types, text(">>THERM_TEMP<<"));
  }
  // Comes after the thermal zones because it may replace or clear them. It runs even when both
  // sections are absent, with empty texts.
  applyHardware(s, text(">>MACHINE<<"), text(">>HARDWARE<<"));
  if (has(">>SERVICES<<")) s.Services = parseSystemctlIsActive(services, text(">>SERVICES<<"));

  RawCounters& c = b.counters;
  // An absent section reads as "" and gives nullopt, so statOK tells a real reading from zeros
  // left by default.
  if (auto r = parseProcStatCPU(text(">>STAT<<"))) {
    c.statIdle = r->idle;
    c.statTotal = r->total;
    c.statOK = true;
  }
  if (auto r = parseProcStatCPU(text(">>STAT2<<"))) {
    c.stat2Idle = r->idle;
    c.stat2Total = r->total;
    c.stat2OK = true;
  }
  if (has(">>NET_DEV<<")) {
    c.netCounters = parseNetDev(text(">>NET_DEV<<"));
    // Says that the section arrived, even if no interface was read from it.
    c.netOK = true;
  }
  if (has(">>ROUTE<<")) c.mainIface = parseMainIface(text(">>ROUTE<<"));
  if (has(">>DISKSTATS<<")) {
    c.diskCounters = parseDiskstats(text(">>DISKSTATS<<"));
    c.diskOK = true;
  }
  return b;
}

}  // namespace varnok::monitor
