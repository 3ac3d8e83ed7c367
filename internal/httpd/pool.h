// The threads that run the server's event loop and its request handlers.
//
// A request's handler runs on the event-loop thread that read the request,
// so an answer crosses no thread on its way in or out. Handlers block for
// seconds or hours (SSH, SFTP, SQLite, WebSockets, event streams), so the
// pool keeps a thread free to serve the sockets besides those in handlers:
// when a handler starts with no other thread free, a thread is started at
// once up to the number of cores, and past it once no thread has come free
// for a moment (most handlers are short: starting more threads than cores
// for them only makes them wait for each other). A slow handler thus never
// stalls another connection for more than that moment. Threads idle for
// longer than the idle time end, down to the minimum.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varnok::httpd::detail {

class RunnerPool {
 public:
  // One turn of the event loop on the calling thread: runs at most one piece
  // of work, waiting up to the given time for it. `worked` tells whether
  // something ran; `stopped` that the loop has stopped for good.
  struct Turn {
    bool worked = false;
    bool stopped = false;
  };
  using RunOne = std::function<Turn(std::chrono::milliseconds)>;

  // eagerThreads: started as soon as they are needed (the number of cores).
  RunnerPool(RunOne runOne, size_t minThreads, size_t eagerThreads, size_t maxHandlers,
             std::chrono::milliseconds idleTime);
  // How long every thread may be in a handler before one more starts, past
  // the number of cores.
  static constexpr auto kSpawnDelay = std::chrono::milliseconds(1);
  // Joins every thread; the loop must have stopped (or Join been called).
  ~RunnerPool();
  RunnerPool(const RunnerPool&) = delete;
  RunnerPool& operator=(const RunnerPool&) = delete;

  // Starts the minimum number of threads and the watcher.
  void Start();
  // Counts a handler that is about to run on one of the pool's threads and
  // makes sure a thread stays free for the loop besides the busy ones; false
  // (nothing counted) when maxHandlers handlers run already, or after Drain.
  [[nodiscard]] bool Reserve();
  // The handler counted by Reserve has returned.
  void Release();
  // Refuses every handler from now on and waits until none is counted.
  void Drain();
  // Joins every thread; for after the loop has stopped.
  void Join();

  // Threads alive now, and handlers counted now (for tests).
  [[nodiscard]] size_t Threads();
  [[nodiscard]] size_t Busy();

 private:
  void spawnLocked();
  void run(uint64_t id);
  // Starts a thread when every thread has been in a handler for kSpawnDelay.
  void watch(std::stop_token st);
  [[nodiscard]] bool saturatedLocked() const;

  const RunOne runOne;
  const size_t minThreads;
  const size_t eagerThreads;  // started as soon as they are needed
  const size_t maxHandlers;
  const std::chrono::milliseconds idleTime;

  std::mutex mu;
  std::condition_variable idle;               // signalled when busy drops to 0
  std::condition_variable_any watchCv;        // wakes the watcher
  size_t alive = 0;                           // guarded by mu: threads not retired
  size_t busy = 0;                            // guarded by mu: handlers counted
  bool draining = false;                      // guarded by mu
  bool saturated = false;                     // guarded by mu: no thread free since saturatedAt
  uint64_t saturations = 0;                   // guarded by mu: times that began
  std::chrono::steady_clock::time_point saturatedAt;  // guarded by mu
  bool watching = false;                      // guarded by mu: the watcher times a saturation
  uint64_t nextId = 0;                        // guarded by mu
  std::vector<uint64_t> exited;               // guarded by mu: retired threads not yet joined
  std::map<uint64_t, std::jthread> threads;   // guarded by mu
  std::jthread watcher;                       // last: stopped and joined before the rest goes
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
