// Context: a deadline plus a cancellation signal, passed as the first
// argument of everything that blocks on the network.
//
// A Context is a cheap, copyable handle on shared state. Deriving a child
// (WithCancel, WithTimeout, WithDeadline) gives a context that ends when its
// parent ends, at its own deadline, or when its own CancelFunc is called,
// whichever comes first. Cancelling a child never affects its parent.
//
// The deadline is checked by whoever waits (Done(), Wait*), not by a timer:
// OnCancel callbacks fire on explicit cancellation only, so code that sleeps
// on a file descriptor polls with a timeout taken from Deadline().
//
// All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/error.h"

namespace varnok::base {

using Clock = std::chrono::steady_clock;

// The errors a finished context reports.
inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context;

// Cancels the context it was made with; safe to call many times and from any
// thread. A default-constructed CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::shared_ptr<State> state;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that also ends when the returned function is called.
  [[nodiscard]] std::pair<Context, CancelFunc> WithCancel() const;
  // A child whose deadline is the earlier of the parent's and `deadline`.
  [[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // True once cancelled or past the deadline.
  [[nodiscard]] bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(); otherwise nullopt.
  [[nodiscard]] std::optional<Error> Err() const;
  // The effective deadline (the earliest along the chain), if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (never negative), or `fallback` without one.
  [[nodiscard]] Clock::duration Remaining(Clock::duration fallback) const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context is done.
  void Wait() const;

  // Registers fn to run once on cancellation (at once, on this thread, when
  // already cancelled). The returned handle unregisters on destruction.
  // fn runs on the cancelling thread and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept : state(std::move(other.state)), id(other.id) { other.id = 0; }
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    // Unregisters, waiting for the callback when it is running right now.
    void reset();
    std::weak_ptr<void> state;
    uint64_t id = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  using State = CancelFunc::State;
  explicit Context(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::pair<Context, CancelFunc> derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state;
};

}  // namespace varnok::base
