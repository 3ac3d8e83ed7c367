/*
 * Keeps guest logins in memory, each a random token mapped to an SSH credential and an expiry that
 * every successful lookup pushes a full lifetime ahead. Expired entries go when looked up, on a
 * sweep, or when a login finds the map large. One mutex guards the map; removed tokens are
 * gathered under it and reported to the listener after its release. The free functions read the
 * token from a request and build a credential from query values.
 */
#include "internal/server/guests.h"

#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace varnok::server {

namespace {
constexpr auto kGuestLifetime = std::chrono::hours(24);
// Not a cap: with 256 live entries, create sweeps, removes nothing and still adds the 257th.
constexpr size_t kSweepThreshold = 256;

std::string first(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}
}  // namespace

base::Result<std::string> guestSessions::create(const sshx::Credential& cred) {
  auto token = base::RandomHex(32);
  if (!token) return std::unexpected(token.error());
  std::vector<std::string> ended;
  {
    std::scoped_lock lock(mu);
    if (data.size() >= kSweepThreshold) ended = eraseExpired(Clock::now());
    data[*token] = entry{cred, Clock::now() + kGuestLifetime};
  }
  tell(ended);
  return token;
}

std::optional<sshx::Credential> guestSessions::resolve(std::string_view token) {
  if (token.empty()) return std::nullopt;
  {
    std::scoped_lock lock(mu);
    auto it = data.find(token);
    if (it == data.end()) return std::nullopt;
    auto now = Clock::now();
    // The exact expiry instant still counts as live, matching the strict comparison in
    // eraseExpired.
    if (now <= it->second.exp) {
      it->second.exp = now + kGuestLifetime;
      return it->second.cred;
    }
    data.erase(it);
  }
  tell({std::string(token)});
  return std::nullopt;
}

void guestSessions::sweep() {
  std::vector<std::string> ended;
  {
    std::scoped_lock lock(mu);
    ended = eraseExpired(Clock::now());
  }
  tell(ended);
}

void guestSessions::setEndListener(std::function<void(const std::vector<std::string>& tokens)> fn) {
  // Neither this write nor the read in tell takes mu, so set the listener before other threads use
  // the object.
  endListener = std::move(fn);
}

// The caller must hold mu, and passes the result to tell once it is released.
std::vector<std::string> guestSessions::eraseExpired(Clock::time_point now) {
  std::vector<std::string> ended;
  for (auto it = data.begin(); it != data.end();) {
    if (it->second.exp < now) {
      // Copied before the erase, which destroys the key.
      ended.push_back(it->first);
      it = data.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void guestSessions::tell(const std::vector<std::string>& tokens) const {
  if (!tokens.empty() && endListener) endListener(tokens);
}

size_t guestSessions::size() const {
  std::scoped_lock lock(mu);
  return data.size();
}

void guestSessions::setExpiryForTest(const std::string& token, Clock::time_point exp) {
  std::scoped_lock lock(mu);
  if (auto it = data.find(token); it != data.end()) it->second.exp = exp;
}

std::string guestTokenFromRequest(const httpd::Request& r) {
  std::string q = r.Query("guest");
  if (!q.empty()) return q;
  return r.Header().Get("X-Guest-Token");
}

base::Result<sshx::Credential> credentialFromQuery(const std::map<std::string, std::string>& values) {
  sshx::Credential c;
  c.Host = std::string(base::TrimSpace(first(values, "hostname")));
  // A hostname of only spaces also falls back to host.
  if (c.Host.empty()) c.Host = std::string(base::TrimSpace(first(values, "host")));
  c.Username = std::string(base::TrimSpace(first(values, "username")));
  if (c.Host.empty() || c.Username.empty()) return base::Fail("hostname and username are required");
  std::string port = first(values, "port");
  if (port.empty()) {
    c.Port = 22;
  } else {
    auto p = base::ParseInt(port);
    if (!p || *p < 1 || *p > 65535) return base::Fail("invalid port " + base::Quote(port));
    c.Port = static_cast<int>(*p);
  }
  std::string authType = first(values, "auth_type");
  if (authType.empty()) authType = "password";
  if (authType == "key") {
    std::string key(base::TrimSpace(first(values, "key")));
    if (key.empty()) return base::Fail("auth_type key requires key");
    c.KeyPEM = std::move(key);
    return c;
  }
  if (authType == "password") {
    // Kept untrimmed, since spaces can belong to a password; an empty one is accepted here.
    c.Password = first(values, "password");
    return c;
  }
  return base::Fail("unknown auth_type " + base::Quote(authType));
}

}  // namespace varnok::server
