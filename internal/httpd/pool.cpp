#include "internal/httpd/pool.h"

namespace varnok::httpd::detail {

namespace {
// Threads that stay free for the event loop while handlers run.
constexpr size_t kFreeThreads = 1;
}  // namespace

RunnerPool::RunnerPool(RunOne runOne, size_t minThreads, size_t eagerThreads, size_t maxHandlers,
                       std::chrono::milliseconds idleTime)
    : runOne(std::move(runOne)),
      minThreads(std::max<size_t>(minThreads, kFreeThreads)),
      eagerThreads(std::max(this->minThreads, eagerThreads)),
      maxHandlers(maxHandlers),
      idleTime(idleTime) {}

RunnerPool::~RunnerPool() { Join(); }

void RunnerPool::Start() {
  std::scoped_lock lock(mu);
  while (alive < minThreads) spawnLocked();
  if (!watcher.joinable()) watcher = std::jthread([this](std::stop_token st) { watch(st); });
}

bool RunnerPool::saturatedLocked() const { return alive < busy + kFreeThreads; }

bool RunnerPool::Reserve() {
  std::scoped_lock lock(mu);
  if (draining || busy >= maxHandlers) return false;
  busy++;
  if (!saturatedLocked()) return true;
  if (alive < eagerThreads) {
    // Started here, on the thread whose handler is about to run, so the loop
    // never waits for a thread.
    spawnLocked();
    return true;
  }
  if (!saturated) {
    saturated = true;
    saturations++;
    saturatedAt = std::chrono::steady_clock::now();
    if (!watching) {
      watching = true;
      watchCv.notify_one();
    }
  }
  return true;
}

void RunnerPool::Release() {
  bool none;
  {
    std::scoped_lock lock(mu);
    busy--;
    none = busy == 0;
    if (!saturatedLocked()) saturated = false;
  }
  if (none) idle.notify_all();
}

void RunnerPool::watch(std::stop_token st) {
  std::unique_lock lock(mu);
  for (;;) {
    watchCv.wait(lock, st, [&] { return watching; });
    if (st.stop_requested()) return;
    uint64_t seen = saturations;
    auto until = saturatedAt + kSpawnDelay;
    watchCv.wait_until(lock, st, until, [] { return false; });
    if (st.stop_requested()) return;
    if (saturated && saturations == seen && saturatedLocked()) {
      // Every thread has been in a handler the whole time: one more.
      spawnLocked();
      saturated = false;
    }
    watching = saturated;  // a later saturation is timed next
  }
}

void RunnerPool::Drain() {
  std::unique_lock lock(mu);
  draining = true;
  idle.wait(lock, [&] { return busy == 0; });
}

void RunnerPool::Join() {
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  std::map<uint64_t, std::jthread> all;
  {
    std::scoped_lock lock(mu);
    all.swap(threads);
    exited.clear();
  }
  all.clear();  // joins
}

size_t RunnerPool::Threads() {
  std::scoped_lock lock(mu);
  return alive;
}

size_t RunnerPool::Busy() {
  std::scoped_lock lock(mu);
  return busy;
}

void RunnerPool::spawnLocked() {
  // Retired threads have returned from run(): joining them is immediate.
  for (uint64_t id : exited) {
    auto it = threads.find(id);
    if (it == threads.end()) continue;
    it->second.join();
    threads.erase(it);
  }
  exited.clear();
  uint64_t id = nextId++;
  alive++;
  threads.emplace(id, std::jthread([this, id] { run(id); }));
}

void RunnerPool::run(uint64_t id) {
  using Clock = std::chrono::steady_clock;
  auto lastWork = Clock::now();
  for (;;) {
    Turn t = runOne(idleTime);
    if (t.stopped) return;
    auto now = Clock::now();
    if (t.worked) {
      lastWork = now;
      continue;
    }
    if (now - lastWork < idleTime) continue;
    std::scoped_lock lock(mu);
    if (alive > minThreads && alive > busy + kFreeThreads) {
      alive--;
      exited.push_back(id);  // joined by the next spawn, or by Join
      return;
    }
    lastWork = now;
  }
}

}  // namespace varnok::httpd::detail
