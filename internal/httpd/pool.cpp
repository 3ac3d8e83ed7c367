#include "internal/httpd/pool.h"

namespace varnok::httpd::detail {

namespace {
// Threads that stay free for the event loop while handlers run.
constexpr size_t kFreeThreads = 1;
}  // namespace

RunnerPool::RunnerPool(RunOne runOne, size_t minThreads, size_t maxHandlers, std::chrono::milliseconds idleTime)
    : runOne(std::move(runOne)),
      minThreads(std::max<size_t>(minThreads, kFreeThreads)),
      maxHandlers(maxHandlers),
      idleTime(idleTime) {}

RunnerPool::~RunnerPool() { Join(); }

void RunnerPool::Start() {
  std::scoped_lock lock(mu);
  while (alive < minThreads) spawnLocked();
}

bool RunnerPool::Reserve() {
  std::scoped_lock lock(mu);
  if (draining || busy >= maxHandlers) return false;
  busy++;
  // Started here, on the thread whose handler is about to block, so the
  // loop never waits for a thread.
  while (alive < busy + kFreeThreads) spawnLocked();
  return true;
}

void RunnerPool::Release() {
  bool none;
  {
    std::scoped_lock lock(mu);
    busy--;
    none = busy == 0;
  }
  if (none) idle.notify_all();
}

void RunnerPool::Drain() {
  std::unique_lock lock(mu);
  draining = true;
  idle.wait(lock, [&] { return busy == 0; });
}

void RunnerPool::Join() {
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
