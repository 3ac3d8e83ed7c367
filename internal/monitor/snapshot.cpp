/*
 * Turns one sample into the JSON object its readers receive. Each part writes its own object, and
 * Snapshot::ToJson puts them together, nesting memory and swap and passing the lists to JsonList.
 * Floating figures go through finiteOrZero on the way out; integers, flags and strings are written
 * as they are.
 */
#include "internal/monitor/snapshot.h"

#include <cmath>

namespace varnok::monitor {

using base::Json;

// JSON has no number for NaN or an infinity, so one such figure, say from a division by zero, must
// not reach the output.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

Json MemoryInfo::ToJson() const {
  Json j = Json::object();
  j["total_mb"] = TotalMB;
  j["used_mb"] = UsedMB;
  j["free_mb"] = FreeMB;
  j["available_mb"] = AvailableMB;
  j["used_percent"] = finiteOrZero(UsedPercent);
  return j;
}

Json SwapInfo::ToJson() const {
  Json j = Json::object();
  j["total_mb"] = TotalMB;
  j["used_mb"] = UsedMB;
  j["free_mb"] = FreeMB;
  j["used_percent"] = finiteOrZero(UsedPercent);
  return j;
}

Json DiskInfo::ToJson() const {
  Json j = Json::object();
  j["mount"] = Mount;
  j["fs"] = FS;
  j["total_gb"] = finiteOrZero(TotalGB);
  j["used_gb"] = finiteOrZero(UsedGB);
  j["free_gb"] = finiteOrZero(FreeGB);
  j["used_percent"] = finiteOrZero(UsedPercent);
  return j;
}

Json ServiceStatus::ToJson() const {
  Json j = Json::object();
  j["name"] = Name;
  j["active"] = Active;
  j["state"] = State;
  return j;
}

Json NetInfo::ToJson() const {
  Json j = Json::object();
  j["interface"] = Interface;
  j["rx_bps"] = finiteOrZero(RxBps);
  j["tx_bps"] = finiteOrZero(TxBps);
  // The key is left out rather than written as false, so readers must take a missing "main" as not
  // main.
  if (Main) j["main"] = true;
  return j;
}

Json DiskIOInfo::ToJson() const {
  Json j = Json::object();
  j["device"] = Device;
  j["rbps"] = finiteOrZero(RBps);
  j["wbps"] = finiteOrZero(WBps);
  return j;
}

Json TempInfo::ToJson() const {
  Json j = Json::object();
  j["zone"] = Zone;
  j["type"] = Type;
  j["temp_c"] = finiteOrZero(TempC);
  return j;
}

Json HardwareReading::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["value"] = finiteOrZero(Value);
  return j;
}

Json Snapshot::ToJson() const {
  using base::EmptyList;
  using base::JsonList;
  Json j = Json::object();
  j["machine_type"] = MachineType;
  // Without kNull an empty list would not come out as null, which readers of these keys have to
  // expect.
  j["fans"] = JsonList(Fans, EmptyList::kNull);
  j["power"] = JsonList(Power, EmptyList::kNull);
  j["hostname"] = Hostname;
  j["os"] = OS;
  j["cpu_model"] = CPUModel;
  j["kernel"] = Kernel;
  j["uptime"] = Uptime;
  j["load1"] = finiteOrZero(Load1);
  j["load5"] = finiteOrZero(Load5);
  j["load15"] = finiteOrZero(Load15);
  j["cores"] = Cores;
  j["cpu_percent"] = finiteOrZero(CPUPercent);
  j["cpu_ready"] = CPUReady;
  j["memory"] = Memory.ToJson();
  j["swap"] = Swap.ToJson();
  j["disks"] = JsonList(Disks, EmptyList::kNull);
  j["services"] = JsonList(Services, EmptyList::kNull);
  j["nets"] = JsonList(Nets, EmptyList::kNull);
  j["disk_io"] = JsonList(DiskIO, EmptyList::kNull);
  // Keeps two cases apart: null when Temps holds no list at all, [] when it holds an empty one.
  j["temps"] = Temps ? JsonList(*Temps) : Json(nullptr);
  if (!Error.empty()) j["error"] = Error;
  return j;
}

}  // namespace varnok::monitor
