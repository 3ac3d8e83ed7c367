#include "internal/server/app.h"

#include "internal/agent/manager.h"
#include "internal/app/bootstrap.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/server/guests.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/server/terminals.h"
#include "internal/server/update.h"
#include "internal/store/store.h"

namespace varnok::server {

App::App(AppOptions options)
    : store(*options.store),
      crypto(*options.crypto),
      ssh(*options.ssh),
      hostKeys(*options.hostKeys),
      guests(std::make_unique<guestSessions>()),
      terminals(std::make_unique<terminalHub>(options.terminalIdleTTL, options.terminalReapPeriod)),
      dataDir(std::move(options.dataDir)),
      aiFactory(std::move(options.aiFactory)),
      agents(std::make_unique<agent::Manager>()),
      updateEndpoint(std::move(options.updateEndpoint)) {
  applyAgentConcurrency();
  migrateAIProviders();
}

App::~App() = default;

namespace {

httpd::Handler withSecurityHeaders(httpd::Handler h) {
  return [h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("X-Frame-Options", "DENY");
    h(w, r);
  };
}

}  // namespace

httpd::Handler App::Handler() {
  auto mux = std::make_shared<httpd::Mux>();
  auto bind = [this](void (App::*fn)(httpd::ResponseWriter&, httpd::Request&)) -> httpd::Handler {
    return [this, fn](httpd::ResponseWriter& w, httpd::Request& r) { (this->*fn)(w, r); };
  };
  mux->Handle("/api/login", bind(&App::handleLogin));
  mux->Handle("/api/setup/status", bind(&App::handleSetupStatus));
  mux->Handle("/api/setup", bind(&App::handleSetup));
  mux->Handle("/api/logout", requireAuth(bind(&App::handleLogout)));
  mux->Handle("/api/session", bind(&App::handleSession));
  mux->Handle("/api/update", newUpdateHandler(app::kVersion, {.endpoint = updateEndpoint}));
  mux->Handle("/api/settings", requireAuth(bind(&App::handleSettings)));
  mux->Handle("/api/ui/settings", bind(&App::handleUISettings));
  mux->Handle("/api/ui/background", requireAuth(bind(&App::handleUIBackgroundUpload)));
  mux->Handle("/api/ui/files/", bind(&App::handleUIFile));

  // The areas register their own routes, in this order.
  mux->Handle("/api/groups", requireAuth(bind(&App::handleGroups)));
  mux->Handle("/api/groups/", requireAuth(bind(&App::handleGroupByID)));
  mux->Handle("/api/servers", requireAuth(bind(&App::handleServers)));
  mux->Handle("/api/servers/batch-run-command", requireAuth(bind(&App::handleBatchRunCommand)));
  mux->Handle("/api/servers/", requireAuth(bind(&App::handleServerByID)));
  registerAssistantRoutes(*mux);
  mux->Handle("/api/proxies", requireAuth(bind(&App::handleProxies)));
  mux->Handle("/api/proxies/", requireAuth(bind(&App::handleProxyByID)));
  registerAIHistoryRoutes(*mux);
  registerAIProviderRoutes(*mux);
  registerWSRoutes(*mux);
  // registerSFTPRoutes.
  registerQuickCommandRoutes(*mux);
  registerBackupRoutes(*mux);
  registerGuestRoutes(*mux);
  // registerPluginRoutes.

  mux->Handle("/", staticHandler());
  return withSecurityHeaders([mux](httpd::ResponseWriter& w, httpd::Request& r) { mux->Serve(w, r); });
}

httpd::Handler App::bindHandler(void (App::*fn)(httpd::ResponseWriter&, httpd::Request&)) {
  return [this, fn](httpd::ResponseWriter& w, httpd::Request& r) { (this->*fn)(w, r); };
}

void App::migrateAIProviders() {
  auto providers = store.ListAIProviders();
  if (!providers || !providers->empty()) return;
  auto baseURL = readSetting(store, "ai_base_url");
  if (!baseURL || !*baseURL || base::TrimSpace(**baseURL).empty()) return;
  std::string key;
  if (auto sealed = readSetting(store, "ai_api_key"); sealed && *sealed && !(*sealed)->empty()) {
    auto opened = crypto.Decrypt(**sealed);
    // Keys written before keys were sealed are stored as they are.
    key = opened ? *opened : **sealed;
  }
  std::string model = "gpt-4o-mini";
  if (auto m = readSetting(store, "ai_model"); m && *m && !base::TrimSpace(**m).empty()) model = **m;
  std::string storedKey;
  if (!key.empty()) {
    auto sealed = crypto.Encrypt(key);
    if (!sealed) return;
    storedKey = std::move(*sealed);
  }
  store::AIProvider p;
  p.name = "默认供应商";
  p.baseURL = **baseURL;
  p.apiKey = storedKey;
  store::AIModel m;
  m.name = model;
  p.models.push_back(m);
  (void)store.CreateAIProvider(p);
}

}  // namespace varnok::server
