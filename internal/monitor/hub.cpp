#include "internal/monitor/hub.h"

#include <algorithm>

namespace varnok::monitor {

struct Hub::target {
  explicit target(NowFunc clock) : sampler(std::move(clock)) {}

  uint64_t lastUsed = 0;  // guarded by Hub::mu
  Sampler sampler;

  // Held across one whole collection, the remote run included, so that the
  // callers of one target queue and the later ones take the earlier's result.
  std::mutex snapMu;
  std::optional<Snapshot> lastSnap;  // guarded by snapMu
  base::Clock::time_point snapStarted;  // guarded by snapMu
  std::vector<std::string> snapServices;  // guarded by snapMu

  // The same for process lists.
  std::mutex procMu;
  std::optional<base::Result<std::vector<ProcessInfo>>> lastProcs;  // guarded by procMu
  base::Clock::time_point procsStarted;  // guarded by procMu
  int procsLimit = 0;  // guarded by procMu
};

namespace {

double unixSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return double(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

Hub::Hub(HubOptions o) : options(std::move(o)), history(options.historyPoints) {
  options.maxTargets = std::max<size_t>(options.maxTargets, 1);
}

Hub::~Hub() = default;

std::shared_ptr<Hub::target> Hub::find(const std::string& key) {
  std::scoped_lock lock(mu);
  auto it = targets.find(key);
  if (it == targets.end()) {
    if (targets.size() >= options.maxTargets) {
      auto oldest = std::min_element(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
        return a.second->lastUsed < b.second->lastUsed;
      });
      history.Drop(oldest->first);
      targets.erase(oldest);
    }
    it = targets.emplace(key, std::make_shared<target>(options.samplerClock)).first;
  }
  it->second->lastUsed = ++useCounter;
  return it->second;
}

bool Hub::current(const std::string& key, const std::shared_ptr<target>& t) const {
  auto it = targets.find(key);
  return it != targets.end() && it->second == t;
}

Snapshot Hub::Collect(const std::string& key, const base::Context& ctx, sshx::CommandRunner& runner,
                      const std::vector<std::string>& services, base::Clock::time_point freshSince) {
  auto t = find(key);
  std::scoped_lock collecting(t->snapMu);
  if (t->lastSnap && t->snapStarted >= freshSince && t->snapServices == services) return *t->lastSnap;
  auto started = base::Clock::now();
  Snapshot snap = t->sampler.Collect(ctx, runner, services);
  t->lastSnap = snap;
  t->snapStarted = started;
  t->snapServices = services;
  if (snap.CPUReady) {
    // Only a target still kept records history: a dropped one leaves none.
    std::scoped_lock lock(mu);
    if (current(key, t)) history.Append(key, sampleFromSnapshot(snap, unixSeconds()));
  }
  return snap;
}

base::Result<std::vector<ProcessInfo>> Hub::Processes(const std::string& key, const base::Context& ctx,
                                                      sshx::CommandRunner& runner, int limit,
                                                      base::Clock::time_point freshSince) {
  auto t = find(key);
  std::scoped_lock listing(t->procMu);
  if (t->lastProcs && t->procsStarted >= freshSince && t->procsLimit == limit) return *t->lastProcs;
  auto started = base::Clock::now();
  auto rows = collectProcessList(ctx, runner, limit);
  t->lastProcs = rows;
  t->procsStarted = started;
  t->procsLimit = limit;
  return rows;
}

std::vector<HistorySample> Hub::Series(const std::string& key) const { return history.Series(key); }

void Hub::Drop(const std::string& key) {
  std::scoped_lock lock(mu);
  targets.erase(key);
  history.Drop(key);
}

size_t Hub::Targets() const {
  std::scoped_lock lock(mu);
  return targets.size();
}

}  // namespace varnok::monitor
