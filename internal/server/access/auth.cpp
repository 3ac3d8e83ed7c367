// The administrator's login, first-run setup, logout and session probe.
#include "internal/server/access/access.h"

#include <string>

#include "internal/server/access/password.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/store/store.h"

namespace varnok::server {

// Login, setup status, setup and the session probe stand without a guard, because a browser calls
// them before it has a session; handleSession checks the caller itself. The other routes get their
// guard here and not in the handler, so a handler mounted without the wrapper would answer anyone.
void AccessArea::registerRoutes(httpd::Mux& mux) {
  mux.Handle("/api/login", handlerOf(*this, &AccessArea::handleLogin));
  mux.Handle("/api/setup/status", handlerOf(*this, &AccessArea::handleSetupStatus));
  mux.Handle("/api/setup", handlerOf(*this, &AccessArea::handleSetup));
  mux.Handle("/api/logout", core.requireAuth(handlerOf(*this, &AccessArea::handleLogout)));
  mux.Handle("/api/session", handlerOf(*this, &AccessArea::handleSession));
  mux.Handle("/api/settings", core.requireAuth(handlerOf(*this, &AccessArea::handleSettings)));
  mux.Handle("/api/guest/settings", core.requireAnyAuth(handlerOf(*this, &AccessArea::handleGuestSettings)));
}

namespace {

struct passwordBody {
  std::string password;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"password", password}}); }
};

// Counts bytes, not characters: two Chinese characters are 6 bytes in UTF-8 and pass.
// changeWebPassword repeats the 4 as a literal, so both must change together.
constexpr size_t kMinPasswordBytes = 4;

}  // namespace

// Reads the token at the moment of the call, so callers run refresh() first. The cookie lasts
// 86400 seconds, one day.
void AccessArea::setSessionCookie(httpd::ResponseWriter& w) {
  w.SetCookie(httpd::Cookie{.name = kSessionCookie,
                            .value = core.Sessions().Token(),
                            .path = "/",
                            .maxAge = 86400,
                            .httpOnly = true,
                            .sameSite = httpd::SameSite::kLax});
}

void AccessArea::handleLogin(httpd::ResponseWriter& w, httpd::Request& r) {
  auto in = decodeBody<passwordBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // The setting has two layers: an empty outer result means the store could not be read (500), an
  // empty inner one that no password was ever set (409).
  auto hash = readSetting(core.store, kWebPasswordHash);
  if (!hash) return writeErr(w, 500, "读取密码配置失败");
  if (!*hash) return writeErr(w, 409, "尚未设置 Web 密码，请先注册");
  auto noPassword = readSetting(core.store, kWebNoPassword);
  // A failed read of the mode counts as "0", so the password is still asked for.
  bool passwordFree = noPassword && *noPassword && **noPassword == "1";
  // In no-password mode the submitted password is not compared, but the body must still decode and
  // a hash must still be stored.
  if (!passwordFree && !passwordMatches(in->password, **hash)) return writeErr(w, 401, "密码错误");
  core.Sessions().refresh();
  setSessionCookie(w);
  writeOK(w);
}

void AccessArea::handleSetupStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto hash = readSetting(core.store, kWebPasswordHash);
  if (!hash) return writeErr(w, 500, "读取密码配置失败");
  auto noPassword = readSetting(core.store, kWebNoPassword);
  bool passwordFree = noPassword && *noPassword && **noPassword == "1";
  // setup_required is true exactly when no hash is stored, the same condition under which
  // handleSetup goes on.
  writeJSON(w, 200, base::Json{{"no_password", passwordFree}, {"setup_required", !hash->has_value()}});
}

void AccessArea::handleSetup(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<passwordBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (in->password.size() < kMinPasswordBytes) return writeErr(w, 400, "密码至少 4 位");
  // Held from the check to the write: of two racing setups exactly one sets
  // the password, and the other is told it is already set.
  std::scoped_lock lock(setupMu);
  auto existing = readSetting(core.store, kWebPasswordHash);
  if (!existing) return writeErr(w, 500, "读取密码配置失败");
  if (*existing) return writeErr(w, 409, "Web 密码已设置");
  // Hashing comes before the write, so a failure here stores nothing and setup stays open.
  auto hash = hashPassword(in->password);
  if (!hash) return writeErr(w, 500, "密码加密失败");
  if (!core.store.SetSetting(kWebPasswordHash, *hash)) return writeErr(w, 500, "保存密码失败");
  core.Sessions().refresh();
  setSessionCookie(w);
  writeOK(w);
}

void AccessArea::handleLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  // The token itself ends: a copied or replayed cookie is refused too, and
  // every browser logs in again; what that login owned is closed.
  core.logOut();
  // Browsers tell cookies apart by name, domain and path, so the path must be the "/" of
  // setSessionCookie for this one to replace it.
  w.SetCookie(httpd::Cookie{.name = kSessionCookie, .value = "", .path = "/", .maxAge = -1});
  writeOK(w);
}

void AccessArea::handleSession(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!core.isAdmin(r)) return writeErr(w, 401, "未登录");
  writeOK(w);
}

}  // namespace varnok::server
