/*
 * Decides who sent a request, finds the SSH credential it may use, and tells registered listeners
 * when a login, a guest session or a stored server ends. A guard checks the cookie or guest token
 * before the wrapped handler runs; the handler can then ask for a credential, which comes from the
 * guest table or is loaded from the store and decrypted. A background thread sweeps the guest
 * table, whose end listener leads to the guest hooks. Hook lists are shared between threads, so
 * they are changed under one mutex and run from a copy.
 */
#include "internal/server/core.h"

#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/server/respond.h"
#include "internal/store/store.h"

namespace varnok::server {

Core::Core(CoreOptions options)
    : store(*options.store),
      crypto(*options.crypto),
      ssh(*options.ssh),
      hostKeys(*options.hostKeys),
      dataDir(std::move(options.dataDir)),
      guestSweepPeriod(options.guestSweepPeriod) {
  // Set before the thread starts, so that the first sweep already has someone to report to.
  guests.setEndListener([this](const std::vector<std::string>& tokens) { notifyGuestsEnded(tokens); });
  guestSweeper = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv: the wait ends when the period is over, giving false and a sweep, or as
    // soon as a stop is requested, giving true and the end of the loop. The mutex is local and
    // exists because the wait needs a lock.
    while (!cv.wait_for(lock, stop, guestSweepPeriod, [&] { return stop.stop_requested(); })) {
      lock.unlock();
      guests.sweep();
      lock.lock();
    }
  });
}

Core::~Core() = default;

bool Core::isAdmin(const httpd::Request& r) const {
  auto cookie = r.Cookie(kSessionCookie);
  return cookie && adminSession.validate(*cookie);
}

httpd::Handler Core::requireAuth(httpd::Handler h) {
  return [this, h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!isAdmin(r)) return writeErr(w, 401, "未登录");
    h(w, r);
  };
}

httpd::Handler Core::requireAnyAuth(httpd::Handler h) {
  return [this, h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    // The cookie is tested first, so for an administrator this guard does not touch the guest
    // token or its expiry.
    if (!isAdmin(r) && !guestCredential(r)) return writeErr(w, 401, "未登录");
    h(w, r);
  };
}

std::optional<sshx::Credential> Core::guestCredential(const httpd::Request& r) {
  return guests.resolve(guestTokenFromRequest(r));
}

base::Result<sshx::Credential> Core::requestCredential(const httpd::Request& r, int64_t serverID) {
  // A live guest token wins whatever serverID says, so a guest can't reach a stored server by
  // naming its id.
  if (auto guest = guestCredential(r)) return *guest;
  return credentialFor(serverID);
}

std::string Core::requestOwner(const httpd::Request& r) {
  // Only a credential the guard accepts names an owner: a stale cookie next
  // to a live guest token must not make the guest's run the cookie's.
  if (isAdmin(r)) return "s:" + r.Cookie(kSessionCookie).value_or("");
  if (auto token = liveGuestToken(r); !token.empty()) return "g:" + token;
  return "";
}

std::string Core::liveGuestToken(const httpd::Request& r) {
  std::string token = guestTokenFromRequest(r);
  if (token.empty() || !guestCredential(r)) return "";
  return token;
}

void Core::onServerDeleted(std::function<void(int64_t id)> fn) {
  std::scoped_lock lock(hooksMu);
  serverDeletedHooks.push_back(std::move(fn));
}

void Core::serverDeleted(int64_t id) {
  // Working on a copy lets a hook register another one without deadlocking on hooksMu; the new one
  // first runs at the next event.
  for (auto& fn : hooksNow(serverDeletedHooks)) fn(id);
}

void Core::onGuestEnded(std::function<void(const std::string& token)> fn) {
  std::scoped_lock lock(hooksMu);
  guestEndedHooks.push_back(std::move(fn));
}

void Core::onLoggedOut(std::function<void(const std::string& owner)> fn) {
  std::scoped_lock lock(hooksMu);
  loggedOutHooks.push_back(std::move(fn));
}

void Core::logOut() {
  // Read before end(), which replaces the token; the key must equal the one requestOwner gave out
  // during this login.
  const std::string owner = "s:" + adminSession.Token();
  adminSession.end();
  for (auto& fn : hooksNow(loggedOutHooks)) fn(owner);
}

void Core::stopSweeping() {
  // A second call finds nothing to join and does nothing. Must not be called from a hook on the
  // sweeper's own thread, which can't join itself.
  guestSweeper.request_stop();
  if (guestSweeper.joinable()) guestSweeper.join();
}

void Core::notifyGuestsEnded(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return;
  auto hooks = hooksNow(guestEndedHooks);
  for (const auto& token : tokens) {
    for (auto& fn : hooks) fn(token);
  }
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  for (auto& piece : base::Split(path, "/")) {
    if (piece.empty()) continue;
    out.push_back(base::ReplaceInvalidUTF8(piece));
  }
  return out;
}

base::Result<sshx::Credential> Core::credentialFor(int64_t serverID) {
  auto srv = store.GetServer(serverID);
  if (!srv) return std::unexpected(srv.error());
  sshx::Credential c;
  c.Host = srv->host;
  c.Port = static_cast<int>(srv->port);
  c.Username = srv->username;
  if (srv->authType == "key") {
    auto key = crypto.Decrypt(srv->keyEnc);
    if (!key) return std::unexpected(key.error());
    c.KeyPEM = std::move(*key);
  } else if (srv->authType == "password") {
    auto pw = crypto.Decrypt(srv->passwordEnc);
    if (!pw) return std::unexpected(pw.error());
    c.Password = std::move(*pw);
  } else {
    return base::Fail("unknown auth_type " + base::Quote(srv->authType));
  }
  // A proxy that can't be read or decrypted fails the whole lookup; carrying on without it would
  // dial the host directly. An empty sealed password means a proxy without one and is not
  // decrypted.
  if (srv->proxyID) {
    auto p = store.GetProxy(*srv->proxyID);
    if (!p) return std::unexpected(base::Wrap("读取代理配置失败", p.error()));
    sshx::ProxyConfig pc;
    pc.Type = p->type;
    pc.Host = p->host;
    pc.Port = static_cast<int>(p->port);
    pc.Username = p->username;
    if (!p->passwordEnc.empty()) {
      auto pw = crypto.Decrypt(p->passwordEnc);
      if (!pw) return std::unexpected(base::Wrap("解密代理密码失败", pw.error()));
      pc.Password = std::move(*pw);
    }
    c.Proxy = std::move(pc);
  }
  return c;
}

}  // namespace varnok::server
