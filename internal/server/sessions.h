// The administrator's session: one token per process.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace varnok::server {

inline constexpr char kSessionCookie[] = "varnok_session";

// One random token for the whole process, live until its expiry or a
// logout. Every login or first-run setup moves the expiry to 24 hours from
// then; using the token does not. A logout replaces the token, so that no
// browser's cookie (a replayed one included) is valid any more. Safe from
// any thread.
class sessions {
 public:
  // Makes the token (32 random bytes as hex) with an expiry 24 h from now.
  sessions();

  // True when value is the token (compared in constant time) and the expiry
  // lies ahead.
  [[nodiscard]] bool validate(std::string_view value) const;
  // Moves the expiry to 24 hours from now.
  void refresh();
  // Ends the session: a new token that no one holds, expired until the next
  // login or setup refreshes it.
  void end();
  [[nodiscard]] std::string Token() const {
    std::scoped_lock lock(mu);
    return token;
  }

  // For tests: the expiry's distance from now.
  void setExpiryForTest(std::chrono::steady_clock::time_point t);

 private:
  mutable std::mutex mu;
  std::string token;                          // guarded by mu; replaced by end()
  std::chrono::steady_clock::time_point exp;  // guarded by mu
};

}  // namespace varnok::server
