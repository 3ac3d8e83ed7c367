#include "internal/server/app.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/server/access/access.h"
#include "internal/server/assistant/assistant.h"
#include "internal/server/commands/commands.h"
#include "internal/server/guestroutes.h"
#include "internal/server/hostadmin/crontab/crontab.h"
#include "internal/server/hostadmin/disks/disks.h"
#include "internal/server/hostadmin/docker/docker.h"
#include "internal/server/hostadmin/firewall/firewall.h"
#include "internal/server/hostadmin/services/services.h"
#include "internal/server/inventory/inventory.h"
#include "internal/server/respond.h"
#include "internal/server/static.h"
#include "internal/server/traffic/traffic.h"

namespace varnok::server {

App::App(AppOptions options)
    : core(CoreOptions{.store = options.store,
                       .crypto = options.crypto,
                       .ssh = options.ssh,
                       .hostKeys = options.hostKeys,
                       .dataDir = std::move(options.dataDir),
                       .guestSweepPeriod = options.guestSweepPeriod}),
      access(std::make_unique<AccessArea>(core)),
      inventory(std::make_unique<InventoryArea>(core)),
      terminals(std::make_unique<TerminalsArea>(
          core, TerminalOptions{.idleTTL = options.terminalIdleTTL, .reapPeriod = options.terminalReapPeriod})),
      commands(std::make_unique<CommandsArea>(core)),
      assistant(std::make_unique<AssistantArea>(core, std::move(options.aiFactory))),
      prefs(std::make_unique<PrefsArea>(core, PrefsOptions{.update = std::move(options.update)})),
      files(std::make_unique<FilesArea>(core, std::move(options.files))),
      monitor(std::make_unique<MonitorArea>(core, std::move(options.monitor))),
      disks(std::make_unique<DisksArea>(core)),
      docker(std::make_unique<DockerArea>(core)),
      firewall(std::make_unique<FirewallArea>(core)),
      services(std::make_unique<ServicesArea>(core)),
      crontab(std::make_unique<CrontabArea>(core)),
      logins(std::make_unique<LoginLogsArea>(core, std::move(options.logins))),
      traffic(std::make_unique<TrafficArea>(core)),
      plugins(std::make_unique<PluginsArea>(core, std::move(options.plugins))),
      pluginRuns(std::make_unique<PluginRunsArea>(core, std::move(options.pluginRuns))) {}

// The areas go first (in reverse order of building), then the core whose
// services they use.
App::~App() {
  core.stopSweeping();
  pluginRuns.reset();
  plugins.reset();
  traffic.reset();
  logins.reset();
  crontab.reset();
  services.reset();
  firewall.reset();
  docker.reset();
  disks.reset();
  monitor.reset();
  files.reset();
  prefs.reset();
  assistant.reset();
  commands.reset();
  terminals.reset();
  inventory.reset();
  access.reset();
}

namespace {

// The start of every refusal of a foreign origin, which callers match on;
// what follows it says why.
constexpr std::string_view kForeignOrigin = "请求来源不被允许";

// Why a request may not change state, or nothing when it may. Reads (GET,
// HEAD, OPTIONS) always may; anything else only from the console's own
// origin. The session cookie is SameSite=Lax, which lets another port of the
// host or a sibling subdomain send a form or a text/plain POST with it; the
// Origin header such a page's request carries, or the browser's own verdict
// in Sec-Fetch-Site, tells it apart. Requests with neither (curl, scripts)
// go through. The text names both sides, since the usual cause is not an
// attack but a reverse proxy that hands on a Host of its own.
std::optional<std::string> stateChangeRefusal(const httpd::Request& r) {
  const std::string& m = r.Method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return std::nullopt;
  if (!httpd::OriginAllowed(r)) {
    return fmt::format("{}: Origin {} 与 Host {} 不一致", kForeignOrigin, r.Header().Get("Origin"), r.Host());
  }
  // The header's values are tokens, which compare without regard to case.
  if (base::EqualFoldASCII(base::TrimSpace(r.Header().Get("Sec-Fetch-Site")), "cross-site")) {
    return fmt::format("{}: 浏览器判定为跨站请求（Sec-Fetch-Site: cross-site）", kForeignOrigin);
  }
  return std::nullopt;
}

httpd::Handler withSecurityHeaders(httpd::Handler h) {
  return [h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("X-Frame-Options", "DENY");
    if (auto refusal = stateChangeRefusal(r)) return writeErr(w, 403, *refusal);
    h(w, r);
  };
}

}  // namespace

// The route table. Each area mounts its own paths (exact paths and
// "/"-terminated prefixes; the most specific wins, so the order below only
// groups them) and adds its per-server sub-paths to the core's ServerRoutes,
// which the inventory's "/api/servers/" dispatcher and the guest twins serve.
httpd::Handler App::Handler() {
  auto mux = std::make_shared<httpd::Mux>();
  access->registerRoutes(*mux);     // login, setup, logout, session, settings
  prefs->registerRoutes(*mux);      // update, interface preferences, backgrounds, backups
  inventory->registerRoutes(*mux);  // groups, servers, proxies, guest sessions
  commands->registerRoutes(*mux);   // quick commands, batch runs
  assistant->registerRoutes(*mux);  // AI providers, history, assistance, agent runs, /ws/ai/exec
  terminals->registerRoutes(*mux);  // /ws/terminal/, /ws/quick/, terminal close
  files->registerRoutes(*mux);      // /api/sftp/
  monitor->registerRoutes(*mux);    // /ws/monitor/
  disks->registerRoutes(*mux);
  docker->registerRoutes(*mux);     // /ws/docker/terminal/
  firewall->registerRoutes(*mux);
  services->registerRoutes(*mux);
  crontab->registerRoutes(*mux);
  logins->registerRoutes(*mux);
  traffic->registerRoutes(*mux);
  registerGuestTwinRoutes(core, *mux);  // /api/guest/<per-server sub-path>
  plugins->registerRoutes(*mux);    // /api/plugins and the plugins under it
  pluginRuns->registerRoutes(*mux);  // plugin sessions and runs, /ws/plugins/interactive, the bridge script
  mux->Handle("/", newStaticHandler());
  return withSecurityHeaders([mux](httpd::ResponseWriter& w, httpd::Request& r) { mux->Serve(w, r); });
}

}  // namespace varnok::server
