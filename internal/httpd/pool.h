// A growable pool of handler threads. Each job gets a thread of its own: an
// idle one when there is one, else a new one, up to a cap; threads idle for
// longer than the idle time end. Handlers block for seconds or hours (SSH,
// WebSockets, event streams), so jobs never wait behind each other unless
// the cap is reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varnok::httpd::detail {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxBacklog, std::chrono::milliseconds idleTime);
  ~WorkerPool();
  // Runs the queued jobs to their end and joins every thread; Submit fails
  // afterwards. Must not be called from a pool thread.
  void Shutdown();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts job on a thread; false when every thread is busy and the backlog
  // is full (the job is dropped). Any thread may call it.
  [[nodiscard]] bool Submit(std::function<void()> job);

  // Threads alive now (for tests).
  [[nodiscard]] size_t Threads();

 private:
  void work(uint64_t id);

  const size_t maxThreads;
  const size_t maxBacklog;
  const std::chrono::milliseconds idleTime;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  size_t idle = 0;                         // guarded by mu: threads waiting for a job
  bool stopping = false;                   // guarded by mu
  uint64_t nextId = 0;                     // guarded by mu
  std::vector<uint64_t> exited;            // guarded by mu: ended threads not yet joined
  std::map<uint64_t, std::jthread> threads;  // guarded by mu; last: joined before the rest goes
};

// A value handed from one thread (an I/O strand) to another that waits for it.
template <class T>
class Handoff {
 public:
  void set(T v) {
    {
      std::scoped_lock lock(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
  // Waits for the value and takes it.
  T wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
  // True when the value arrived within d (it is then left for wait()).
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return value.has_value(); });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by mu
};

}  // namespace varnok::httpd::detail
