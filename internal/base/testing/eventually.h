// Tests wait for what other threads do by polling, never by sleeping a fixed
// time: a slow machine then only makes a test slower, not red.
#pragma once

#include <chrono>
#include <thread>

namespace varnok::base::testing {

// Polls pred every few milliseconds until it holds or `within` has passed;
// true when it holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration within = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace varnok::base::testing
