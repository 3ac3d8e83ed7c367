// Guest sessions: ad-hoc credentials typed in by a user without the
// administrator's password, kept in memory only and named by a random token.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

// The table of guest sessions. A session expires 24 hours after its creation
// or its last successful lookup. Expired entries are deleted when looked up,
// by sweep(), and by a creation that finds 256 or more entries; the end
// listener hears of every deleted token. Safe from any thread; the lock is
// held only for map work, never while the listener runs.
class guestSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores a new session for cred and returns its token (64 hex characters).
  [[nodiscard]] base::Result<std::string> create(const sshx::Credential& cred);
  // The credential of a live session, sliding its expiry; nullopt for an
  // empty, unknown or expired token (an expired one is deleted).
  [[nodiscard]] std::optional<sshx::Credential> resolve(std::string_view token);

  // Deletes every expired session.
  void sweep();
  // Set once, before the table is shared: told the tokens of sessions that
  // ended, on the thread that ended them.
  void setEndListener(std::function<void(const std::vector<std::string>& tokens)> fn);

  [[nodiscard]] size_t size() const;
  // For tests: moves a session's expiry.
  void setExpiryForTest(const std::string& token, Clock::time_point exp);

 private:
  struct entry {
    sshx::Credential cred;
    Clock::time_point exp;
  };
  // Removes the expired entries (under mu) and returns their tokens.
  std::vector<std::string> eraseExpired(Clock::time_point now);
  void tell(const std::vector<std::string>& tokens) const;

  mutable std::mutex mu;
  std::map<std::string, entry, std::less<>> data;  // guarded by mu
  std::function<void(const std::vector<std::string>&)> endListener;  // set before use
};

// The request's guest token: the query parameter "guest" when non-empty,
// else the header "X-Guest-Token".
std::string guestTokenFromRequest(const httpd::Request& r);

// Builds an ad-hoc credential from named values (only the first of each is
// read): "hostname" (else "host"), "username", "port", "auth_type", "key",
// "password". Errors: "hostname and username are required",
// "invalid port %q", "auth_type key requires key", "unknown auth_type %q".
[[nodiscard]] base::Result<sshx::Credential> credentialFromQuery(
    const std::map<std::string, std::string>& values);

}  // namespace varnok::server
