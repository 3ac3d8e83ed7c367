// The monitored targets of the process: one shared sampler per target (a
// stored server or a guest's host, by monitor key), its metric history, and
// its latest process list, shared by every request and live socket that
// watches the target, so that ten browsers on one server cost the host one
// probe per interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/monitor/history.h"
#include "internal/monitor/processes.h"
#include "internal/monitor/sampler.h"
#include "internal/sshx/sshx.h"

namespace varnok::monitor {

// The command of a live socket's first look at its host.
inline constexpr std::string_view kHostnameCommand = "hostname";

struct HubOptions {
  size_t historyPoints = 240;  // per target
  // The most targets kept; past it the least recently used one is dropped
  // with its sampler and history.
  size_t maxTargets = 512;
  NowFunc samplerClock;  // the samplers' clock; the steady clock when empty
};

// Thread-safe. The hub's own lock guards only its table of targets and is
// never held while a target collects; each target serialises its own
// collections (and, separately, its process lists and host-name probes), so
// a host that stops answering delays only those who watch it.
class Hub {
 public:
  explicit Hub(HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A snapshot of key's target. When a collection of that target with the
  // same services started at or after freshSince, its snapshot is answered
  // instead of probing again (a caller that waited for another's collection
  // gets that one); otherwise one is collected through the target's sampler
  // and, when its CPU figure is ready, added to the history. Pass the time
  // the caller started to ask for a snapshot at least that new. When started
  // is given, it is set to when the answered snapshot's collection started
  // (so that a caller can ask next for one newer than it has).
  [[nodiscard]] Snapshot Collect(const std::string& key, const base::Context& ctx, sshx::CommandRunner& runner,
                                 const std::vector<std::string>& services, base::Clock::time_point freshSince,
                                 base::Clock::time_point* started = nullptr);

  // key's process list of at most limit rows, shared the same way: a list
  // (or failure) of a run that started at or after freshSince is answered
  // again.
  [[nodiscard]] base::Result<std::vector<ProcessInfo>> Processes(const std::string& key, const base::Context& ctx,
                                                                 sshx::CommandRunner& runner, int limit,
                                                                 base::Clock::time_point freshSince);

  // The run of kHostnameCommand on key's target with the given time-out,
  // shared the same way: a live socket's first look at the host, which many
  // sockets opening on one target at once take together.
  [[nodiscard]] sshx::RunResult Hostname(const std::string& key, const base::Context& ctx, sshx::CommandRunner& runner,
                                         base::Clock::duration timeout, base::Clock::time_point freshSince);

  // The key's history points, oldest first (empty for an unknown key).
  [[nodiscard]] std::vector<HistorySample> Series(const std::string& key) const;

  // Forgets the target: its sampler, latest snapshot, process list and
  // history. A collection running for it finishes but leaves nothing behind.
  void Drop(const std::string& key);

  // The number of targets kept, and of keys with history; for tests.
  [[nodiscard]] size_t Targets() const;
  [[nodiscard]] size_t HistoryKeys() const { return history.Keys(); }

 private:
  struct target;
  [[nodiscard]] std::shared_ptr<target> find(const std::string& key);
  // True while t is still the target kept for key.
  [[nodiscard]] bool current(const std::string& key, const std::shared_ptr<target>& t) const;

  HubOptions options;  // fixed after construction
  HistoryStore history;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<target>, std::less<>> targets;  // guarded by mu
  uint64_t useCounter = 0;                                               // guarded by mu
};

}  // namespace varnok::monitor
