// The application object behind every HTTP handler.
//
// App holds the store, the sealer and every hub and table that lives as long
// as the process; each hub guards its own state with its own lock, and App's
// own fields never change after NewApp, so handlers share it without a lock.
// Handlers are App's operations; each area of the API lives in a file of its
// own (auth.cpp, settings.cpp, servers.cpp, terminals.cpp, ...) and registers
// its routes from Handler().
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include <vector>

#include "internal/ai/ai.h"
#include "internal/httpd/httpd.h"
#include "internal/server/sessions.h"
#include "internal/sshx/sshx.h"

namespace varnok::store {
class Store;
struct AIProvider;
}
namespace varnok::crypto {
class Manager;
}
namespace varnok::agent {
class Manager;
class Run;
}  // namespace varnok::agent

namespace varnok::server {

class guestSessions;
class terminalHub;

// Cuts a URL path at every "/" and drops the empty pieces; bytes that are not
// valid UTF-8 become U+FFFD. "//7///monitor/" -> {"7", "monitor"}.
std::vector<std::string> splitPath(std::string_view path);

struct AppOptions {
  store::Store* store = nullptr;          // required; outlives App
  const crypto::Manager* crypto = nullptr;  // required; outlives App
  sshx::SSHService* ssh = nullptr;        // required; outlives App
  sshx::HostKeyStore* hostKeys = nullptr; // required; outlives App (the SSH service dials with it too)
  std::string dataDir;                    // the database's directory; "" for none
  // Makes the AI client of each request; empty for the default (ai::NewClient).
  ai::Factory aiFactory;
  // How long a browser terminal may stay without any attached browser, and
  // how often that is checked; tests shorten them.
  std::chrono::steady_clock::duration terminalIdleTTL = std::chrono::minutes(30);
  std::chrono::steady_clock::duration terminalReapPeriod = std::chrono::seconds(30);
  std::string updateEndpoint;             // the update check's version endpoint; "" for the publisher's
};

class App {
 public:
  // Builds every hub with its defaults and runs the start-up steps (agent
  // concurrency, legacy AI settings); never fails.
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The process's request handler: the router with every route behind its
  // guard, wrapped so every answer carries the two security headers.
  [[nodiscard]] httpd::Handler Handler();

  // ---- guards ----
  // The administrator guard: 401 {"error":"未登录"} unless the request's
  // varnok_session cookie carries the live token.
  [[nodiscard]] httpd::Handler requireAuth(httpd::Handler h);
  [[nodiscard]] bool isAdmin(const httpd::Request& r) const;
  // The administrator-or-guest guard: admits the administrator's cookie, else
  // a live guest token (sliding its expiry); otherwise 401 {"error":"未登录"}.
  [[nodiscard]] httpd::Handler requireAnyAuth(httpd::Handler h);

  // ---- credentials (access.cpp, servers.cpp) ----
  // The live guest session's credential for the request's guest token.
  [[nodiscard]] std::optional<sshx::Credential> guestCredential(const httpd::Request& r);
  // The guest's credential when the request carries a live guest token, else
  // the stored server's (credentialFor); errors are answered with 400.
  [[nodiscard]] base::Result<sshx::Credential> requestCredential(const httpd::Request& r, int64_t serverID);
  // The stored server's credential with its secrets unsealed and its proxy.
  [[nodiscard]] base::Result<sshx::Credential> credentialFor(int64_t serverID);
  // POST "/api/guest/session" and "/api/admin/quick".
  void handleQuickSession(httpd::ResponseWriter& w, httpd::Request& r);

  // ---- inventory (servers.cpp, proxies.cpp, dispatch.cpp) ----
  void handleGroups(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGroupByID(httpd::ResponseWriter& w, httpd::Request& r);
  void handleServers(httpd::ResponseWriter& w, httpd::Request& r);
  void handleServerByID(httpd::ResponseWriter& w, httpd::Request& r);
  void handleServerItself(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleTestConnection(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleProxies(httpd::ResponseWriter& w, httpd::Request& r);
  void handleProxyByID(httpd::ResponseWriter& w, httpd::Request& r);
  // Serves a per-server sub-path owned by another area; false when none does.
  bool dispatchServerSubpath(httpd::ResponseWriter& w, httpd::Request& r, int64_t id,
                             const std::vector<std::string>& segs);
  // Ends every terminal and file session of a deleted server.
  void closeServerSessions(int64_t id);

  // ---- browser terminals (terminals.cpp, ws.cpp) ----
  // The WebSocket routes and "/api/terminal/close", each behind its guard.
  void registerWSRoutes(httpd::Mux& mux);
  // "/ws/terminal/{id}?sid=": a persistent shell on a stored server.
  void handleWSTerminal(httpd::ResponseWriter& w, httpd::Request& r);
  // "/ws/quick/?sid=": a persistent shell on the guest session's host.
  void handleWSQuick(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"server_id", "sid"}: ends that terminal for good.
  void handleCloseTerminal(httpd::ResponseWriter& w, httpd::Request& r);
  // Upgrades the request and relays it to the shell of key, opening one on
  // cred when the key has none; returns when the socket ends.
  void serveTerminal(httpd::ResponseWriter& w, httpd::Request& r, const std::string& key,
                     const sshx::Credential& cred);

  // ---- access (auth.cpp) ----
  void handleLogin(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSetupStatus(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSetup(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLogout(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSession(httpd::ResponseWriter& w, httpd::Request& r);

  // ---- settings (settings.cpp) ----
  void handleSettings(httpd::ResponseWriter& w, httpd::Request& r);
  // Checks a password change of a settings PUT ("web_password" with
  // "web_password_old") and returns the new hash to store, nullopt when the
  // request changes no password, or the error to answer with 400.
  [[nodiscard]] base::Result<std::optional<std::string>> changeWebPassword(
      const std::map<std::string, std::string>& in);

  // ---- interface preferences and backgrounds (uiprefs.cpp) ----
  // "/api/ui/settings": GET for anyone, PUT for the administrator.
  void handleUISettings(httpd::ResponseWriter& w, httpd::Request& r);
  // "/api/ui/background" (behind requireAuth): POST of a multipart "image".
  void handleUIBackgroundUpload(httpd::ResponseWriter& w, httpd::Request& r);
  // "/api/ui/files/<name>": GET for anyone, DELETE for the administrator.
  void handleUIFile(httpd::ResponseWriter& w, httpd::Request& r);
  // The background folder "<dataDir>/ui/backgrounds", created (0700) when
  // missing; fails with "未配置数据目录" without a data directory.
  [[nodiscard]] base::Result<std::string> uiFilesDir();

  // ---- backup export and import (backup.cpp) ----
  // "/api/backup/export", "/api/backup/export-file", "/api/backup/import",
  // each behind requireAuth.
  void registerBackupRoutes(httpd::Mux& mux);
  void handleBackupExport(httpd::ResponseWriter& w, httpd::Request& r);
  void handleBackupExportFile(httpd::ResponseWriter& w, httpd::Request& r);
  void handleBackupImport(httpd::ResponseWriter& w, httpd::Request& r);

  // ---- quick commands, run-command, batch, guest routes ----
  // (quickcommands.cpp, runcommand.cpp, guestroutes.cpp)
  // "/api/quick-commands", "/api/quick-commands/", "/api/guest/quick-commands".
  void registerQuickCommandRoutes(httpd::Mux& mux);
  // The two quick-session routes, the guest's settings and providers, and
  // the guest twins of the per-server routes (server id 0).
  void registerGuestRoutes(httpd::Mux& mux);
  void handleQuickCommands(httpd::ResponseWriter& w, httpd::Request& r);
  void handleQuickCommandByID(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestQuickCommands(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"command"} on the request's target (the guest's host when the
  // request carries a live guest token): 200 {"output", "error"} also when
  // the command fails remotely.
  void handleRunCommand(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  // POST {"server_ids", "command"}: up to 100 servers, ten at a time; 200
  // {"results"} in the order asked.
  void handleBatchRunCommand(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestSettings(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestProviders(httpd::ResponseWriter& w, httpd::Request& r);
  // The guest sub-path routers; a sub-path that no row matches answers 404.
  void handleGuestProcessDetail(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestServicePath(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestFirewallRule(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestCrontabLine(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestDocker(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestDockerSub(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGuestDisksSub(httpd::ResponseWriter& w, httpd::Request& r);
  // A route handler that calls one of App's handlers.
  [[nodiscard]] httpd::Handler bindHandler(void (App::*fn)(httpd::ResponseWriter&, httpd::Request&));

  // ---- the assistant (aiproviders.cpp, aihistory.cpp, agentapi.cpp, assist.cpp) ----
  // Administrator: "/api/ai/providers", "/api/ai/providers/", "/api/ai/models/",
  // "/api/ai/settings".
  void registerAIProviderRoutes(httpd::Mux& mux);
  // Administrator: "/api/ai/sessions", "/api/ai/sessions/".
  void registerAIHistoryRoutes(httpd::Mux& mux);
  // Administrator or guest: "/api/ai/assist", "/api/ai/assist/stream",
  // "/api/ai/agent/run", "/api/ai/agent/run/", "/api/ai/agent/decide".
  void registerAssistantRoutes(httpd::Mux& mux);
  void handleAIProviders(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIProviderItem(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIModelItem(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIModelTest(httpd::ResponseWriter& w, httpd::Request& r, int64_t modelID);
  void handleAISettings(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAISessions(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAISessionItem(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAISessionMessages(httpd::ResponseWriter& w, httpd::Request& r, int64_t sessionID);
  void handleAISessionMessageItem(httpd::ResponseWriter& w, httpd::Request& r, int64_t messageID);
  void handleAIAssist(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAssistStream(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAgentRun(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAgentRunStream(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAIAgentDecide(httpd::ResponseWriter& w, httpd::Request& r);
  // "/ws/ai/exec" (administrator or guest): runs one command, all errors as frames.
  void handleWSAIExec(httpd::ResponseWriter& w, httpd::Request& r);
  // The client configuration of a model (120 s): the model with that id when
  // the id is above 0 ("model not found" when missing), else the default
  // model setting when it resolves, else the first model of the first
  // provider that has one ("未配置 AI 模型，请先到 AI 设置添加" when none).
  [[nodiscard]] base::Result<ai::Config> modelConfig(int64_t modelID);
  // A client for cfg from the factory.
  [[nodiscard]] std::unique_ptr<ai::AIClient> newAIClient(const ai::Config& cfg);
  // The stored agent concurrency (1..20, else 8) becomes the manager's cap.
  void applyAgentConcurrency();
  [[nodiscard]] int agentMaxConcurrent();
  // The stored step time-out (30..3600 s, else 600 s).
  [[nodiscard]] std::chrono::seconds agentStepTimeout();
  // Who owns a run started by this request: "s:" and the administrator's
  // live token, else "g:" and the live guest token, else "".
  [[nodiscard]] std::string requestOwner(const httpd::Request& r);
  // "主机名: %s | 系统: %s | 用户: %s" from three commands (10 s each); never fails.
  [[nodiscard]] std::string collectSystemInfo(const base::Context& ctx, const sshx::Credential& cred);
  [[nodiscard]] agent::Manager& Agents() { return *agents; }

  // ---- the embedded interface (static.cpp) ----
  [[nodiscard]] httpd::Handler staticHandler();

  // ---- start-up (app.cpp) ----
  void migrateAIProviders();

  // For tests.
  [[nodiscard]] server::sessions& Sessions() { return sessions; }
  [[nodiscard]] terminalHub& Terminals() { return *terminals; }

 private:
  void forwardAgentRun(httpd::ResponseWriter& w, httpd::Request& r, const std::shared_ptr<agent::Run>& run);
  [[nodiscard]] std::string unsealKey(const store::AIProvider& p);

  void setSessionCookie(httpd::ResponseWriter& w);

  store::Store& store;
  const crypto::Manager& crypto;
  sshx::SSHService& ssh;
  sshx::HostKeyStore& hostKeys;
  server::sessions sessions;
  std::unique_ptr<guestSessions> guests;
  std::unique_ptr<terminalHub> terminals;
  std::string dataDir;
  ai::Factory aiFactory;
  // Its destructor stops every run; the SSH service they use outlives App.
  std::unique_ptr<agent::Manager> agents;
  std::string updateEndpoint;

  // Serialises the first-run setup, so two racing setups cannot both set a
  // password: the loser sees the winner's hash and gets 409.
  std::mutex setupMu;
};

}  // namespace varnok::server
