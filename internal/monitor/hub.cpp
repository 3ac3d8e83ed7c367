#include "internal/monitor/hub.h"

#include <algorithm>

namespace varnok::monitor {

namespace {

// The latest run of one kind on a target, answered again to whoever asks for
// one started at or after a given time with the same parameters. Its lock is
// held across a whole run, the remote command included, so that the callers
// of one target queue and the later ones take the earlier's result.
template <typename Result, typename Param>
class sharedRun {
 public:
  // run() makes a new result when the last one will not do. When started is
  // given, it is set to when the answered result's run started.
  template <typename Run>
  Result get(base::Clock::time_point freshSince, const Param& asked, const Run& run,
             base::Clock::time_point* started = nullptr) {
    std::scoped_lock lock(mu);
    if (!last || at < freshSince || param != asked) {
      at = base::Clock::now();
      last = run();
      param = asked;
    }
    if (started) *started = at;
    return *last;
  }

 private:
  std::mutex mu;
  std::optional<Result> last;  // guarded by mu
  base::Clock::time_point at;  // guarded by mu: when last's run started
  Param param{};               // guarded by mu
};

}  // namespace

struct Hub::target {
  explicit target(NowFunc clock) : sampler(std::move(clock)) {}

  uint64_t lastUsed = 0;  // guarded by Hub::mu
  Sampler sampler;
  sharedRun<Snapshot, std::vector<std::string>> snapshots;  // by watched services
  sharedRun<base::Result<std::vector<ProcessInfo>>, int> processes;  // by row limit
  sharedRun<sshx::RunResult, bool> names;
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
                      const std::vector<std::string>& services, base::Clock::time_point freshSince,
                      base::Clock::time_point* started) {
  auto t = find(key);
  auto collect = [&] {
    Snapshot snap = t->sampler.Collect(ctx, runner, services);
    if (snap.CPUReady) {
      // Only a target still kept records history: a dropped one leaves none.
      std::scoped_lock lock(mu);
      if (current(key, t)) history.Append(key, sampleFromSnapshot(snap, unixSeconds()));
    }
    return snap;
  };
  return t->snapshots.get(freshSince, services, collect, started);
}

base::Result<std::vector<ProcessInfo>> Hub::Processes(const std::string& key, const base::Context& ctx,
                                                      sshx::CommandRunner& runner, int limit,
                                                      base::Clock::time_point freshSince) {
  auto t = find(key);
  return t->processes.get(freshSince, limit, [&] { return collectProcessList(ctx, runner, limit); });
}

sshx::RunResult Hub::Hostname(const std::string& key, const base::Context& ctx, sshx::CommandRunner& runner,
                              base::Clock::duration timeout, base::Clock::time_point freshSince) {
  auto t = find(key);
  return t->names.get(freshSince, true, [&] { return runner.RunCommand(ctx, kHostnameCommand, timeout); });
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
