/*
 * Answers two per-host requests, one that lists connection traffic on a network interface and one
 * that installs the tool for it. Both handlers check the method and input first, then resolve the
 * credential, and only then run a command over SSH under a deadline derived from the request's
 * context.
 */
#include "internal/server/traffic/traffic.h"

#include <chrono>

#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"
#include "internal/sysadmin/traffic.h"

namespace varnok::server {

using namespace std::chrono_literals;

namespace {

// Installing gets far longer than probing because a package manager may have to download.
constexpr auto kProbeDeadline = 20s;
constexpr auto kInstallDeadline = 150s;

}  // namespace

TrafficArea::TrafficArea(Core& core) : core(core) {
  auto& routes = core.Routes();
  routes.Handle("monitor/connections", [this](auto& w, auto& r, const auto& t) { handleConnections(w, r, t); });
  routes.Handle("monitor/install-net-tool", [this](auto& w, auto& r, const auto& t) { handleInstallNetTool(w, r, t); });
}

// Adds nothing to mux: the constructor has registered both handlers with the core's route table.
void TrafficArea::registerRoutes(httpd::Mux&) {}

void TrafficArea::handleConnections(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  std::string nic = r.Query("nic");
  if (nic.empty()) return writeErr(w, 400, "nic 参数必填");
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kProbeDeadline);
  runner rn(core.ssh, std::move(*cred));
  writeJSON(w, 200, sysadmin::CollectConnections(ctx, rn, nic).ToJson());
}

void TrafficArea::handleInstallNetTool(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kInstallDeadline);
  runner rn(core.ssh, std::move(*cred));
  auto done = sysadmin::InstallNetTool(ctx, rn);
  // A failure on the host answers 502, apart from the 400 for a bad request or credential.
  if (!done) return writeErr(w, 502, done.error().Message());
  writeOK(w);
}

}  // namespace varnok::server
