/*
 * Turns snapshots into compact history points, keeps them in bounded rings by key and renders them
 * as JSON. sampleFromSnapshot builds a point, HistoryStore::Append files it, and Series copies a
 * ring out for the caller to encode. The store's methods hold its mutex throughout, which is what
 * protects the unlocked RingBuffer beneath. Numbers pass through finiteOrZero only on output, so
 * stored points keep the raw values.
 */
#include "internal/monitor/history.h"

namespace varnok::monitor {

using base::EmptyList;
using base::Json;
using base::JsonList;

Json DiskPct::ToJson() const {
  Json j = Json::object();
  j["mount"] = Mount;
  j["used_percent"] = finiteOrZero(UsedPercent);
  return j;
}

Json DiskIORate::ToJson() const {
  Json j = Json::object();
  j["device"] = Device;
  j["rbps"] = finiteOrZero(RBps);
  j["wbps"] = finiteOrZero(WBps);
  return j;
}

Json TempReading::ToJson() const {
  Json j = Json::object();
  j["zone"] = Zone;
  j["type"] = Type;
  j["temp_c"] = finiteOrZero(TempC);
  return j;
}

Json HistorySample::ToJson() const {
  Json j = Json::object();
  j["t"] = finiteOrZero(T);
  j["cpu_percent"] = finiteOrZero(CPUPercent);
  j["mem_percent"] = finiteOrZero(MemPercent);
  j["swap_percent"] = finiteOrZero(SwapPercent);
  j["load1"] = finiteOrZero(Load1);
  j["rx_bps"] = finiteOrZero(RxBps);
  j["tx_bps"] = finiteOrZero(TxBps);
  j["disks"] = JsonList(Disks, EmptyList::kNull);
  j["disk_io"] = JsonList(DiskIO, EmptyList::kNull);
  j["temps"] = JsonList(Temps, EmptyList::kNull);
  return j;
}

HistorySample sampleFromSnapshot(const Snapshot& snap, double unixSeconds) {
  HistorySample h;
  h.T = unixSeconds;
  h.CPUPercent = snap.CPUPercent;
  h.MemPercent = snap.Memory.UsedPercent;
  h.SwapPercent = snap.Swap.UsedPercent;
  h.Load1 = snap.Load1;
  // The first interface marked Main wins, and any later one is ignored.
  const NetInfo* main = nullptr;
  for (const auto& n : snap.Nets) {
    if (n.Main) {
      main = &n;
      break;
    }
  }
  if (main) {
    h.RxBps = main->RxBps;
    h.TxBps = main->TxBps;
  } else {
    // The sums start from the sample's zero defaults, so a snapshot without interfaces gives 0 for
    // both rates.
    for (const auto& n : snap.Nets) {
      h.RxBps += n.RxBps;
      h.TxBps += n.TxBps;
    }
  }
  for (const auto& d : snap.Disks) h.Disks.push_back(DiskPct{d.Mount, d.UsedPercent});
  for (const auto& d : snap.DiskIO) h.DiskIO.push_back(DiskIORate{d.Device, d.RBps, d.WBps});
  if (snap.Temps) {
    for (const auto& t : *snap.Temps) h.Temps.push_back(TempReading{t.Zone, t.Type, t.TempC});
  }
  return h;
}

void RingBuffer::Append(HistorySample s) {
  // Dropping before adding keeps the size within cap: with 240 of 240 held, the oldest goes and
  // the new point makes 240 again.
  if (items.size() >= cap) items.pop_front();
  items.push_back(std::move(s));
}

std::vector<HistorySample> RingBuffer::All() const { return {items.begin(), items.end()}; }

void HistoryStore::Append(const std::string& key, HistorySample s) {
  std::scoped_lock lock(mu);
  auto it = buffers.find(key);
  if (it == buffers.end()) it = buffers.emplace(key, RingBuffer(capacity)).first;
  it->second.Append(std::move(s));
}

std::vector<HistorySample> HistoryStore::Series(const std::string& key) const {
  std::scoped_lock lock(mu);
  auto it = buffers.find(key);
  // Looking up with find leaves an unknown key unknown, so reading never creates a ring.
  if (it == buffers.end()) return {};
  return it->second.All();
}

void HistoryStore::Drop(const std::string& key) {
  std::scoped_lock lock(mu);
  // Erasing an absent key does nothing, so Drop may be repeated.
  buffers.erase(key);
}

size_t HistoryStore::Keys() const {
  std::scoped_lock lock(mu);
  return buffers.size();
}

}  // namespace varnok::monitor
