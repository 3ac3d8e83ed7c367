#include "internal/agent/manager.h"

#include <algorithm>
#include <vector>

namespace varnok::agent {

Manager::~Manager() {
  std::map<std::string, std::shared_ptr<Run>, std::less<>> all;
  {
    std::scoped_lock lock(mu);
    all.swap(runs);
  }
  for (auto& [id, run] : all) run->Abort();
  // A stream may still hold a run: its task must not outlive the manager
  // whose markDone it calls.
  for (auto& [id, run] : all) run->join();
}

void Manager::SetMaxConcurrent(int n) {
  std::scoped_lock lock(mu);
  maxConcurrent = std::max(n, 1);
}

int Manager::MaxConcurrent() const {
  std::scoped_lock lock(mu);
  return maxConcurrent;
}

size_t Manager::Size() const {
  std::scoped_lock lock(mu);
  return runs.size();
}

base::Result<std::shared_ptr<Run>> Manager::Start(const base::Context& ctx, Observer observer, RunRequest req) {
  std::vector<std::shared_ptr<Run>> evicted;  // destroyed after the lock is released
  std::shared_ptr<Run> run;
  {
    std::scoped_lock lock(mu);
    auto unfinished = std::count_if(runs.begin(), runs.end(), [](const auto& kv) { return !kv.second->IsDone(); });
    if (unfinished >= maxConcurrent) return base::Fail(ErrTooManyRuns);
    evictDoneLocked(evicted);
    auto [runCtx, runCancel] = ctx.WithCancel();
    std::string id = newRunID();
    run = std::shared_ptr<Run>(new Run(id, req.owner, std::move(runCtx), std::move(runCancel)));
    runs[id] = run;
    // The task is started under the lock so that it cannot report its end
    // before the run is registered; markDone waits for the lock.
    run->task = std::jthread([this, r = run.get(), observer = std::move(observer), req = std::move(req)]() mutable {
      r->loop(std::move(observer), std::move(req), [this, id = r->ID()] { markDone(id); });
    });
  }
  return run;
}

std::shared_ptr<Run> Manager::Get(std::string_view id) const {
  std::scoped_lock lock(mu);
  auto it = runs.find(id);
  return it == runs.end() ? nullptr : it->second;
}

void Manager::markDone(const std::string& id) {
  std::scoped_lock lock(mu);
  if (auto it = runs.find(id); it != runs.end()) it->second->setDone();
}

void Manager::evictDoneLocked(std::vector<std::shared_ptr<Run>>& out) {
  std::vector<std::pair<base::Clock::time_point, std::string>> finished;
  for (const auto& [id, run] : runs) {
    std::scoped_lock lock(run->mu);
    if (run->done) finished.emplace_back(run->doneAt, id);
  }
  if (finished.size() <= kKeptFinishedRuns) return;
  std::sort(finished.begin(), finished.end());
  for (size_t i = 0; i + kKeptFinishedRuns < finished.size(); ++i) {
    auto it = runs.find(finished[i].second);
    out.push_back(std::move(it->second));
    runs.erase(it);
  }
}

base::Status Manager::Decide(std::string_view runID, std::string_view owner, std::string_view action,
                             std::optional<Decision> decision) {
  std::shared_ptr<Run> run = Get(runID);
  if (!run || run->IsDone()) return base::Fail(ErrRunNotFound);
  if (run->Owner() != owner) return base::Fail(ErrNotOwner);
  if (action == "stop") {
    run->Abort();
    return base::Ok();
  }
  if (action != "approve" && action != "reject" && action != "answer") return base::Fail(ErrInvalidAction);
  std::scoped_lock lock(run->mu);
  // Without a decision the empty id can match no pending request.
  return run->admitLocked(action, decision.value_or(Decision{}));
}

}  // namespace varnok::agent
