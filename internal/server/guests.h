// Guest sessions: ad-hoc credentials typed in by a user without the
// administrator's password, kept in memory only and named by a random token.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

// The table of guest sessions. A session expires 24 hours after its creation
// or its last successful lookup. Expired entries are deleted when looked up,
// and swept by a creation that finds 256 or more entries. Safe from any
// thread; the lock is held only for map work.
class guestSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores a new session for cred and returns its token (64 hex characters).
  [[nodiscard]] base::Result<std::string> create(const sshx::Credential& cred);
  // The credential of a live session, sliding its expiry; nullopt for an
  // empty, unknown or expired token (an expired one is deleted).
  [[nodiscard]] std::optional<sshx::Credential> resolve(std::string_view token);

  [[nodiscard]] size_t size() const;
  // For tests: moves a session's expiry.
  void setExpiryForTest(const std::string& token, Clock::time_point exp);

 private:
  struct entry {
    sshx::Credential cred;
    Clock::time_point exp;
  };
  mutable std::mutex mu;
  std::map<std::string, entry, std::less<>> data;  // guarded by mu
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
