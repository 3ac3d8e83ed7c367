#include "internal/base/context.h"

#include <map>
#include <vector>

namespace varnok::base {

// Shared state of one context. Children are kept as weak pointers so that a
// cancelled parent reaches every live child, and a finished child costs the
// parent nothing but an expired entry, pruned on the next registration.
struct CancelFunc::State : std::enable_shared_from_this<CancelFunc::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min with the parent's

  std::mutex mu;
  std::condition_variable_any cv;
  bool cancelled = false;                              // guarded by mu
  std::vector<std::weak_ptr<State>> children;          // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextId = 1;                                  // guarded by mu

  uint64_t running = 0;                                 // guarded by mu: id of the callback being run

  // Callbacks run one at a time outside the lock; a Registration being
  // destroyed waits for its own callback to finish, so a callback never
  // outlives what it captured.
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      while (!callbacks.empty()) {
        auto node = callbacks.extract(callbacks.begin());
        running = node.key();
        lock.unlock();
        node.mapped()();
        lock.lock();
        running = 0;
        cv.notify_all();
      }
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }

  bool isCancelled() {
    std::scoped_lock lock(mu);
    return cancelled;
  }
};

void CancelFunc::operator()() const {
  if (state) state->cancel();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, CancelFunc> Context::derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state;
  child->deadline = state->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  bool parentCancelled;
  {
    std::scoped_lock lock(state->mu);
    parentCancelled = state->cancelled;
    if (!parentCancelled) {
      std::erase_if(state->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state->children.push_back(child);
    }
  }
  if (parentCancelled) child->cancel();
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return derive(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const { return derive(deadline); }

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return derive(Clock::now() + timeout);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (state->isCancelled()) return ErrCanceled;
  if (state->deadline && Clock::now() >= *state->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return state->deadline; }

Clock::duration Context::Remaining(Clock::duration fallback) const {
  if (!state->deadline) return fallback;
  auto left = *state->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state->deadline && *state->deadline < until) until = *state->deadline;
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, until, [&] { return state->cancelled; });
  bool cancelled = state->cancelled;
  lock.unlock();
  return cancelled || (state->deadline && Clock::now() >= *state->deadline);
}

void Context::Wait() const {
  std::unique_lock lock(state->mu);
  if (state->deadline) {
    state->cv.wait_until(lock, *state->deadline, [&] { return state->cancelled; });
  } else {
    state->cv.wait(lock, [&] { return state->cancelled; });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::scoped_lock lock(state->mu);
    if (!state->cancelled) {
      reg.id = state->nextId++;
      reg.state = state;
      state->callbacks.emplace(reg.id, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state = std::move(other.state);
    id = other.id;
    other.id = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id == 0) return;
  if (auto s = std::static_pointer_cast<CancelFunc::State>(state.lock())) {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id);
    s->cv.wait(lock, [&] { return s->running != id; });
  }
  state.reset();
  id = 0;
}

}  // namespace varnok::base
