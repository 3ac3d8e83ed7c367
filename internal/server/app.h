// The application object: the shared core, every area of the API, and the
// one route table that mounts them.
//
// App builds the Core (store, sealer, SSH service, host keys, the
// administrator's session and the guest table) and then each area with it;
// every area owns its own state and registers its own routes, and the table
// in Handler() names each registration in order. App and everything it holds
// live as long as the process; the areas are destroyed before the core.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/ai/ai.h"
#include "internal/httpd/httpd.h"
#include "internal/server/core.h"
#include "internal/server/files/files.h"
#include "internal/server/logins/logins.h"
#include "internal/server/monitor/monitor.h"
#include "internal/server/pluginruns/pluginruns.h"
#include "internal/server/plugins/plugins.h"
#include "internal/server/prefs/prefs.h"
#include "internal/server/terminals/terminals.h"
#include "internal/sshx/sshx.h"

namespace varnok::store {
class Store;
}
namespace varnok::crypto {
class Manager;
}

namespace varnok::server {

class AccessArea;
class InventoryArea;
class CommandsArea;
class AssistantArea;
class DisksArea;
class DockerArea;
class FirewallArea;
class ServicesArea;
class CrontabArea;
class TrafficArea;

struct AppOptions {
  store::Store* store = nullptr;            // required; outlives App
  const crypto::Manager* crypto = nullptr;  // required; outlives App
  sshx::SSHService* ssh = nullptr;          // required; outlives App
  sshx::HostKeyStore* hostKeys = nullptr;   // required; outlives App (the SSH service dials with it too)
  std::string dataDir;                      // the database's directory; "" for none
  // Makes the AI client of each request; empty for the default (ai::NewClient).
  ai::Factory aiFactory;
  // How long a browser terminal may stay without any attached browser, and
  // how often that is checked; tests shorten them.
  std::chrono::steady_clock::duration terminalIdleTTL = std::chrono::minutes(30);
  std::chrono::steady_clock::duration terminalReapPeriod = std::chrono::seconds(30);
  UpdateCheckOptions update;  // the update check's version endpoint ("" for the publisher's) and client
  // How often ended guest sessions are swept; tests shorten it.
  std::chrono::steady_clock::duration guestSweepPeriod = std::chrono::minutes(1);
  FilesOptions files;
  MonitorOptions monitor;
  LoginLogsOptions logins;
  PluginsOptions plugins;
  PluginRunsOptions pluginRuns;
};

class App {
 public:
  // Builds the core and every area with its defaults and runs their start-up
  // steps (agent concurrency, legacy AI settings); never fails.
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The process's request handler: the router with every route behind its
  // guard, wrapped so every answer carries the two security headers.
  [[nodiscard]] httpd::Handler Handler();

  [[nodiscard]] server::Core& Shared() { return core; }
  [[nodiscard]] server::sessions& Sessions() { return core.Sessions(); }
  [[nodiscard]] AccessArea& Access() { return *access; }
  [[nodiscard]] InventoryArea& Inventory() { return *inventory; }
  [[nodiscard]] TerminalsArea& Terminals() { return *terminals; }
  [[nodiscard]] CommandsArea& Commands() { return *commands; }
  [[nodiscard]] AssistantArea& Assistant() { return *assistant; }
  [[nodiscard]] PrefsArea& Prefs() { return *prefs; }
  [[nodiscard]] FilesArea& Files() { return *files; }
  [[nodiscard]] MonitorArea& Monitor() { return *monitor; }
  [[nodiscard]] DisksArea& Disks() { return *disks; }
  [[nodiscard]] DockerArea& Docker() { return *docker; }
  [[nodiscard]] FirewallArea& Firewall() { return *firewall; }
  [[nodiscard]] ServicesArea& Services() { return *services; }
  [[nodiscard]] CrontabArea& Crontab() { return *crontab; }
  [[nodiscard]] LoginLogsArea& LoginLogs() { return *logins; }
  [[nodiscard]] TrafficArea& Traffic() { return *traffic; }
  [[nodiscard]] PluginsArea& Plugins() { return *plugins; }
  [[nodiscard]] PluginRunsArea& PluginRuns() { return *pluginRuns; }

 private:
  server::Core core;
  // Built after the core and destroyed before it, in reverse order.
  std::unique_ptr<AccessArea> access;
  std::unique_ptr<InventoryArea> inventory;
  std::unique_ptr<TerminalsArea> terminals;
  std::unique_ptr<CommandsArea> commands;
  std::unique_ptr<AssistantArea> assistant;
  std::unique_ptr<PrefsArea> prefs;
  std::unique_ptr<FilesArea> files;
  std::unique_ptr<MonitorArea> monitor;
  std::unique_ptr<DisksArea> disks;
  std::unique_ptr<DockerArea> docker;
  std::unique_ptr<FirewallArea> firewall;
  std::unique_ptr<ServicesArea> services;
  std::unique_ptr<CrontabArea> crontab;
  std::unique_ptr<LoginLogsArea> logins;
  std::unique_ptr<TrafficArea> traffic;
  std::unique_ptr<PluginsArea> plugins;
  std::unique_ptr<PluginRunsArea> pluginRuns;
};

}  // namespace varnok::server
