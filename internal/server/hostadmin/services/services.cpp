/*
 * Serves the HTTP routes that list a server's services, act on one of them, and read its status or
 * logs. The constructor binds four path patterns to handlers, and each handler checks the method
 * first, then its input where it has any, then looks up the credential for the target's id. That
 * credential moves into a runner, which a sysadmin call uses under a deadline taken from the
 * request's context. Refused input and a failed credential lookup answer 400, a failed sysadmin
 * call 502.
 */
#include "internal/server/hostadmin/services/services.h"

#include <chrono>

#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"
#include "internal/sysadmin/services.h"

namespace varnok::server {

using namespace std::chrono_literals;

namespace {

// Each deadline starts after the checks and the credential lookup, so it bounds the sysadmin call
// and not the whole request.
constexpr auto kListDeadline = 45s;
constexpr auto kUnitDeadline = 30s;
constexpr char kInvalidName[] = "invalid service name";

struct actionInput {
  std::string action;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"action", action}}); }
};

}  // namespace

// The handlers capture this, so the object must stay alive and at the same address for as long as
// the routes can be called.
ServicesArea::ServicesArea(Core& core) : core(core) {
  auto& routes = core.Routes();
  routes.Handle("services", [this](auto& w, auto& r, const auto& t) { handleServices(w, r, t); });
  routes.Handle("services/*/action", [this](auto& w, auto& r, const auto& t) { handleServiceAction(w, r, t); });
  routes.Handle("services/*/status", [this](auto& w, auto& r, const auto& t) { handleServiceStatus(w, r, t); });
  routes.Handle("services/*/logs", [this](auto& w, auto& r, const auto& t) { handleServiceLogs(w, r, t); });
}

// Empty because the constructor has already registered the routes through core.Routes().
void ServicesArea::registerRoutes(httpd::Mux&) {}

void ServicesArea::handleServices(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kListDeadline);
  // The credential is moved from here, so cred must not be read after this line.
  runner rn(core.ssh, std::move(*cred));
  auto list = sysadmin::ListServices(ctx, rn);
  if (!list) return writeErr(w, 502, list.error().Message());
  writeJSON(w, 200, base::Json{{"services", base::JsonList(*list, base::EmptyList::kNull)}});
}

void ServicesArea::handleServiceAction(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  // The name is the part of the path matched by the pattern's "*": for services/nginx/action it is
  // "nginx". Checking it first means a bad name is refused before the body is read or a credential
  // looked up.
  const std::string& name = t.args.at(0);
  if (!sysadmin::validServiceName(name)) return writeErr(w, 400, kInvalidName);
  auto in = decodeBody<actionInput>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Only an accepted action reaches ServiceAction; an unsupported one gets 400 with no credential
  // looked up.
  if (!sysadmin::validServiceAction(in->action)) {
    return writeErr(w, 400, "action 仅支持 start/stop/restart/reload/enable/disable");
  }
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kUnitDeadline);
  runner rn(core.ssh, std::move(*cred));
  auto done = sysadmin::ServiceAction(ctx, rn, name, in->action);
  if (!done) return writeErr(w, 502, done.error().Message());
  writeJSON(w, 200, base::Json{{"ok", true}, {"name", name}, {"action", in->action}});
}

void ServicesArea::handleServiceStatus(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  const std::string& name = t.args.at(0);
  if (!sysadmin::validServiceName(name)) return writeErr(w, 400, kInvalidName);
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kUnitDeadline);
  runner rn(core.ssh, std::move(*cred));
  auto status = sysadmin::ServiceStatus(ctx, rn, name);
  if (!status) return writeErr(w, 502, status.error().Message());
  writeJSON(w, 200, base::Json{{"name", name}, {"status", *status}});
}

void ServicesArea::handleServiceLogs(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  const std::string& name = t.args.at(0);
  if (!sysadmin::validServiceName(name)) return writeErr(w, 400, kInvalidName);
  // The tail is parsed before the credential lookup, so a bad value is answered 400 even when the
  // server id is unknown too.
  auto tail = sysadmin::parseServiceLogTail(r.Query("tail"));
  if (!tail) return writeErr(w, 400, "tail 必须在 1-1000 之间");
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kUnitDeadline);
  runner rn(core.ssh, std::move(*cred));
  auto logs = sysadmin::ServiceLogs(ctx, rn, name, *tail);
  if (!logs) return writeErr(w, 502, logs.error().Message());
  writeJSON(w, 200, base::Json{{"name", name}, {"logs", *logs}});
}

}  // namespace varnok::server
