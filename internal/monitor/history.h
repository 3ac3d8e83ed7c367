// The metric history behind the monitor page's trend charts: a fixed-size
// ring of points per monitored target, kept in memory only.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/monitor/snapshot.h"

namespace varnok::monitor {

struct DiskPct {
  std::string Mount;
  double UsedPercent = 0;
  [[nodiscard]] base::Json ToJson() const;
};

struct DiskIORate {
  std::string Device;
  double RBps = 0;
  double WBps = 0;
  [[nodiscard]] base::Json ToJson() const;
};

struct TempReading {
  std::string Zone;
  std::string Type;
  double TempC = 0;
  [[nodiscard]] base::Json ToJson() const;
};

// One history point; lists without entries are written as null.
struct HistorySample {
  double T = 0;  // Unix time in whole seconds
  double CPUPercent = 0;
  double MemPercent = 0;
  double SwapPercent = 0;
  double Load1 = 0;
  double RxBps = 0;  // of the main interface, else of all interfaces together
  double TxBps = 0;
  std::vector<DiskPct> Disks;
  std::vector<DiskIORate> DiskIO;
  std::vector<TempReading> Temps;
  [[nodiscard]] base::Json ToJson() const;
};

// The point a snapshot adds to the history at Unix time unixSeconds: its CPU,
// memory, swap and load figures, the main interface's rates (the sums over
// every interface when none is marked), and its file systems, disk rates and
// temperatures in order.
[[nodiscard]] HistorySample sampleFromSnapshot(const Snapshot& snap, double unixSeconds);

// A ring of at most cap points, oldest first: once full, each new point
// pushes the oldest out. Not thread-safe on its own.
class RingBuffer {
 public:
  explicit RingBuffer(size_t cap) : cap(cap) {}
  void Append(HistorySample s);
  [[nodiscard]] std::vector<HistorySample> All() const;
  [[nodiscard]] size_t Size() const { return items.size(); }

 private:
  size_t cap;
  std::deque<HistorySample> items;
};

// The rings of every target, by monitor key, each made at its key's first
// point. Thread-safe: one lock guards the map and every ring.
class HistoryStore {
 public:
  explicit HistoryStore(size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  void Append(const std::string& key, HistorySample s);
  // A copy of the key's points, oldest first; empty for a key without any.
  [[nodiscard]] std::vector<HistorySample> Series(const std::string& key) const;
  // Forgets the key's points.
  void Drop(const std::string& key);
  // The number of keys with points.
  [[nodiscard]] size_t Keys() const;

 private:
  const size_t capacity;
  mutable std::mutex mu;
  std::map<std::string, RingBuffer, std::less<>> buffers;  // guarded by mu
};

}  // namespace varnok::monitor
