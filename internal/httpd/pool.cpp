#include "internal/httpd/pool.h"

namespace varnok::httpd::detail {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxBacklog, std::chrono::milliseconds idleTime)
    : maxThreads(maxThreads), maxBacklog(maxBacklog), idleTime(idleTime) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Shutdown() {
  std::map<uint64_t, std::jthread> all;
  {
    std::scoped_lock lock(mu);
    stopping = true;
    all.swap(threads);
  }
  wake.notify_all();
  all.clear();  // joins
}

bool WorkerPool::Submit(std::function<void()> job) {
  std::vector<std::jthread> done;
  bool accepted = true;
  {
    std::scoped_lock lock(mu);
    for (uint64_t id : exited) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    exited.clear();
    if (stopping) {
      accepted = false;
    } else if (idle > jobs.size()) {
      jobs.push_back(std::move(job));
      wake.notify_one();
    } else if (threads.size() < maxThreads) {
      jobs.push_back(std::move(job));
      uint64_t id = nextId++;
      idle++;  // counted idle until it takes the job
      threads.emplace(id, std::jthread([this, id] { work(id); }));
    } else if (jobs.size() - std::min(jobs.size(), idle) < maxBacklog) {  // jobs no thread will take yet
      jobs.push_back(std::move(job));
    } else {
      accepted = false;
    }
  }
  return accepted;  // `done` joins threads that already returned
}

size_t WorkerPool::Threads() {
  std::scoped_lock lock(mu);
  return threads.size() - exited.size();
}

void WorkerPool::work(uint64_t id) {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait_for(lock, idleTime, [&] { return stopping || !jobs.empty(); });
    if (jobs.empty()) {
      idle--;
      // Stopping: the destructor joins this thread. Idle too long: the next
      // Submit joins it.
      if (!stopping) exited.push_back(id);
      return;
    }
    auto job = std::move(jobs.front());
    jobs.pop_front();
    idle--;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs catch their own failures; this only keeps a stray one from
      // taking the process down.
    }
    job = nullptr;  // release what it captured before counting as idle
    lock.lock();
    idle++;
  }
}

}  // namespace varnok::httpd::detail
