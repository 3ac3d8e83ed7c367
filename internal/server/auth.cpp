// The administrator's login, first-run setup, logout and session probe.
#include <string>

#include "internal/server/app.h"
#include "internal/server/password.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// Login and setup share this body. It fails to decode when the input is not usable JSON, and both
// handlers turn that into a 400.
struct passwordBody {
  std::string password;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"password", password}}); }
};

// Counted in bytes of UTF-8, not in characters: two Chinese characters of three bytes each make 6
// and pass.
constexpr size_t kMinPasswordBytes = 4;

}  // namespace

// A request without the cookie is refused before the session store is asked.
bool App::isAdmin(const httpd::Request& r) const {
  auto cookie = r.Cookie(kSessionCookie);
  return cookie && sessions.validate(*cookie);
}

// The returned handler keeps a pointer to this App, so it must not outlive it. On a 401 the
// wrapped handler is not run.
httpd::Handler App::requireAuth(httpd::Handler h) {
  return [this, h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!isAdmin(r)) return writeErr(w, 401, "未登录");
    h(w, r);
  };
}

// Sends whatever token is current, so callers refresh the sessions first. The cookie lasts 86400
// seconds, one day, and scripts in the page cannot read it.
void App::setSessionCookie(httpd::ResponseWriter& w) {
  w.SetCookie(httpd::Cookie{.name = kSessionCookie,
                            .value = sessions.Token(),
                            .path = "/",
                            .maxAge = 86400,
                            .httpOnly = true,
                            .sameSite = httpd::SameSite::kLax});
}

void App::handleLogin(httpd::ResponseWriter& w, httpd::Request& r) {
  auto in = decodeBody<passwordBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Two levels: the outer one is empty when the read failed, the inner one when no password has
  // been set.
  auto hash = readSetting(store, kWebPasswordHash);
  if (!hash) return writeErr(w, 500, "读取密码配置失败");
  if (!*hash) return writeErr(w, 409, "尚未设置 Web 密码，请先注册");
  // If this setting cannot be read it counts as off, so the password is still asked for.
  auto noPassword = readSetting(store, kWebNoPassword);
  bool passwordFree = noPassword && *noPassword && **noPassword == "1";
  if (!passwordFree && !passwordMatches(in->password, **hash)) return writeErr(w, 401, "密码错误");
  sessions.refresh();
  setSessionCookie(w);
  writeOK(w);
}

void App::handleSetupStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto hash = readSetting(store, kWebPasswordHash);
  if (!hash) return writeErr(w, 500, "读取密码配置失败");
  auto noPassword = readSetting(store, kWebNoPassword);
  bool passwordFree = noPassword && *noPassword && **noPassword == "1";
  writeJSON(w, 200, base::Json{{"no_password", passwordFree}, {"setup_required", !hash->has_value()}});
}

void App::handleSetup(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<passwordBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (in->password.size() < kMinPasswordBytes) return writeErr(w, 400, "密码至少 4 位");
  // Held from the check to the write: of two racing setups exactly one sets
  // the password, and the other is told it is already set.
  std::scoped_lock lock(setupMu);
  auto existing = readSetting(store, kWebPasswordHash);
  if (!existing) return writeErr(w, 500, "读取密码配置失败");
  if (*existing) return writeErr(w, 409, "Web 密码已设置");
  auto hash = hashPassword(in->password);
  if (!hash) return writeErr(w, 500, "密码加密失败");
  // The session starts only once the hash is stored, so a failed write logs nobody in.
  if (!store.SetSetting(kWebPasswordHash, *hash)) return writeErr(w, 500, "保存密码失败");
  sessions.refresh();
  setSessionCookie(w);
  writeOK(w);
}

void App::handleLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  // A negative age makes the browser drop the cookie. The name and path must be those it was set
  // with, or the old cookie would stay.
  w.SetCookie(httpd::Cookie{.name = kSessionCookie, .value = "", .path = "/", .maxAge = -1});
  writeOK(w);
}

void App::handleSession(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!isAdmin(r)) return writeErr(w, 401, "未登录");
  writeOK(w);
}

}  // namespace varnok::server
