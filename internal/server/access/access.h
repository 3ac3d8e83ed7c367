// Access and settings: the administrator's login, first-run setup, logout
// and session probe, the settings kept on the server (with the web password
// and the no-password mode), and the guest's read-only view of them.
//
// Serves "/api/login", "/api/setup/status", "/api/setup", "/api/logout",
// "/api/session", "/api/settings" and "/api/guest/settings". Owns the lock
// that serialises first-run setups. Uses the core's store, sealer and the
// administrator's session token.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class AccessArea {
 public:
  explicit AccessArea(Core& core) : core(core) {}
  void registerRoutes(httpd::Mux& mux);

  void handleLogin(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSetupStatus(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSetup(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLogout(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSession(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSettings(httpd::ResponseWriter& w, httpd::Request& r);
  // GET: the settings a guest's interface reads, and the running version.
  void handleGuestSettings(httpd::ResponseWriter& w, httpd::Request& r);
  // Checks a password change of a settings PUT ("web_password" with
  // "web_password_old") and returns the new hash to store, nullopt when the
  // request changes no password, or the error to answer with 400.
  [[nodiscard]] base::Result<std::optional<std::string>> changeWebPassword(
      const std::map<std::string, std::string>& in);

 private:
  void setSessionCookie(httpd::ResponseWriter& w);

  Core& core;
  // Serialises the first-run setup, so two racing setups cannot both set a
  // password: the loser sees the winner's hash and gets 409.
  std::mutex setupMu;
};

}  // namespace varnok::server
