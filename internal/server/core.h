// The shared core of the HTTP API: what every area of the console uses and
// none of them owns.
//
// Core holds the services that live as long as the process (the store, the
// sealer, the SSH service and the host-key record), the administrator's
// session and the guest table, and offers the two guards and the resolution
// of a request's SSH credential. Each area (internal/server/<area>/) is one
// class built with a Core& that owns its own state and registers its own
// routes; areas never reach into each other. The per-server sub-paths under
// "/api/servers/{id}/" and their guest twins under "/api/guest/" are served
// through ServerRoutes, where each area adds the rows it serves.
//
// Core's references and its dataDir never change after construction, so
// handlers share it without a lock; the session holder, the guest table and
// the route registry guard themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"
#include "internal/server/guests.h"
#include "internal/server/sessions.h"
#include "internal/sshx/sshx.h"

namespace varnok::store {
class Store;
}
namespace varnok::crypto {
class Manager;
}

namespace varnok::server {

// Cuts a URL path at every "/" and drops the empty pieces; bytes that are not
// valid UTF-8 become U+FFFD. "//7///monitor/" -> {"7", "monitor"}.
std::vector<std::string> splitPath(std::string_view path);

// What a per-server handler is asked for: the server (0 on the guest twins,
// so that requestCredential takes the guest's credential), the path segments
// that the row's "*" and "**" matched, in order, and the number of a
// "{pid}" or "{line}" segment.
struct ServerTarget {
  int64_t id = 0;
  std::vector<std::string> args;
  int64_t number = 0;
};

using ServerHandler = std::function<void(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t)>;

// The handlers of the per-server sub-paths, by the sub-path they serve. The
// keys are fixed (kServerSubpaths in dispatch.cpp): "run-command", "monitor",
// "monitor/history", "monitor/connections", "monitor/install-net-tool",
// "monitor/ssh-login-logs", "monitor/ssh-login-logs/archives",
// "monitor/ssh-login-logs/ban", ".../unban", ".../banned", "processes",
// "processes/{pid}", "processes/{pid}/kill", "disks", "disks/mount",
// "disks/unmount", "disks/format", "disks/partition-table",
// "disks/partitions" (args {""}), "disks/partitions/*",
// "disks/partitions/*/resize", "docker/**" (args: every segment after
// "docker"), "services", "services/*/action", "services/*/status",
// "services/*/logs", "firewall" (also "firewall/rules"), "firewall/install",
// "firewall/start", "firewall/stop", "firewall/rules/*/*", "crontab",
// "crontab/{line}". The administrator's dispatcher and the guest routes
// match paths to these keys; a key without a handler answers 404
// {"error":"not found"}. Areas add their rows in their constructors.
class ServerRoutes {
 public:
  // Serves key with h; a key that is not one of the fixed ones, or one that
  // already has a handler, is a programming error and aborts.
  void Handle(std::string_view key, ServerHandler h);
  // The handler of key, or nullptr.
  [[nodiscard]] const ServerHandler* Find(std::string_view key) const;
  // The administrator's dispatch of the segments after the id: false when
  // no row has their shape; else the row's handler serves them (404 when it
  // has none, 400 "invalid pid" / "invalid line index" for a bad number).
  bool Serve(httpd::ResponseWriter& w, httpd::Request& r, int64_t id, const std::vector<std::string>& segs) const;
  // Calls key's handler with t, or answers 404 {"error":"not found"}.
  void ServeKey(httpd::ResponseWriter& w, httpd::Request& r, std::string_view key, const ServerTarget& t) const;

 private:
  mutable std::mutex mu;
  std::map<std::string, ServerHandler, std::less<>> handlers;  // guarded by mu
};

struct CoreOptions {
  store::Store* store = nullptr;            // required; outlives Core
  const crypto::Manager* crypto = nullptr;  // required; outlives Core
  sshx::SSHService* ssh = nullptr;          // required; outlives Core
  sshx::HostKeyStore* hostKeys = nullptr;   // required; outlives Core (the SSH service dials with it too)
  std::string dataDir;                      // the database's directory; "" for none
  // How often ended guest sessions are swept (and their listeners told).
  std::chrono::steady_clock::duration guestSweepPeriod = std::chrono::minutes(1);
};

class Core {
 public:
  explicit Core(CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  store::Store& store;
  const crypto::Manager& crypto;
  sshx::SSHService& ssh;
  sshx::HostKeyStore& hostKeys;
  const std::string dataDir;

  // The administrator's session token.
  server::sessions& Sessions() { return adminSession; }
  // The guest table.
  guestSessions& Guests() { return guests; }
  // The per-server sub-path handlers.
  ServerRoutes& Routes() { return routes; }
  const ServerRoutes& Routes() const { return routes; }

  // ---- guards ----
  // 401 {"error":"未登录"} unless the request's varnok_session cookie carries
  // the live token.
  [[nodiscard]] httpd::Handler requireAuth(httpd::Handler h);
  [[nodiscard]] bool isAdmin(const httpd::Request& r) const;
  // Admits the administrator's cookie, else a live guest token (sliding its
  // expiry); otherwise 401 {"error":"未登录"}.
  [[nodiscard]] httpd::Handler requireAnyAuth(httpd::Handler h);

  // ---- credentials ----
  // The live guest session's credential for the request's guest token.
  [[nodiscard]] std::optional<sshx::Credential> guestCredential(const httpd::Request& r);
  // The guest's credential when the request carries a live guest token, else
  // the stored server's (credentialFor). Handlers answer an error with 400
  // and its text.
  [[nodiscard]] base::Result<sshx::Credential> requestCredential(const httpd::Request& r, int64_t serverID);
  // The stored server's credential with its secrets unsealed and its proxy.
  [[nodiscard]] base::Result<sshx::Credential> credentialFor(int64_t serverID);
  // Who a long-lived object started by this request belongs to: "s:" and the
  // administrator's live token, else "g:" and the live guest token, else "".
  [[nodiscard]] std::string requestOwner(const httpd::Request& r);
  // The request's live guest token, or "" (the administrator's cookie does
  // not count).
  [[nodiscard]] std::string liveGuestToken(const httpd::Request& r);

  // ---- ends that other areas follow ----
  // fn runs after a stored server was deleted, with its id; areas close what
  // they hold for it. Register in constructors; fn must not block for long.
  void onServerDeleted(std::function<void(int64_t id)> fn);
  void serverDeleted(int64_t id);
  // fn runs once for every guest session that ended (expired and swept),
  // with its token; areas drop what they hold for that token. Runs on the
  // sweeper's or a request's thread, never under the guest table's lock.
  void onGuestEnded(std::function<void(const std::string& token)> fn);
  // fn runs after the administrator logged out, with the owner key
  // (requestOwner's "s:" and the ended token) of what that login started;
  // areas close what it owns. Runs on the logout request's thread.
  void onLoggedOut(std::function<void(const std::string& owner)> fn);
  // Ends the administrator's token and tells the logout listeners.
  void logOut();
  // Stops the sweeper, so that no hook runs any more; App calls it before it
  // destroys the areas whose hooks were registered.
  void stopSweeping();

 private:
  void notifyGuestsEnded(const std::vector<std::string>& tokens);
  // A copy of a hook list, so that the hooks run without hooksMu held.
  template <typename Fn>
  std::vector<Fn> hooksNow(const std::vector<Fn>& hooks) {
    std::scoped_lock lock(hooksMu);
    return hooks;
  }

  server::sessions adminSession;
  guestSessions guests;
  ServerRoutes routes;

  std::mutex hooksMu;
  std::vector<std::function<void(int64_t)>> serverDeletedHooks;          // guarded by hooksMu
  std::vector<std::function<void(const std::string&)>> guestEndedHooks;  // guarded by hooksMu
  std::vector<std::function<void(const std::string&)>> loggedOutHooks;   // guarded by hooksMu

  std::chrono::steady_clock::duration guestSweepPeriod;
  std::jthread guestSweeper;  // last: stopped first
};

// A route handler that calls one of an area's handlers; the area outlives
// the router.
template <typename Area>
httpd::Handler handlerOf(Area& area, void (Area::*fn)(httpd::ResponseWriter&, httpd::Request&)) {
  return [&area, fn](httpd::ResponseWriter& w, httpd::Request& r) { (area.*fn)(w, r); };
}

}  // namespace varnok::server
