// Host monitoring: snapshots with CPU, network and disk rates, the metric
// history behind the trend charts, the live monitor socket and processes.
//
// Serves the per-server keys "monitor" (a snapshot), "monitor/history",
// "processes", "processes/{pid}" and "processes/{pid}/kill" (for a stored
// server and, through the guest routes, for a guest's host) and the socket
// "/ws/monitor/{id}?interval=&pinterval=" (administrator or guest).
// Owns the monitor hub: one shared sampler, history and latest process list
// per watched target ("server:<id>" or "guest:<token>"), at most
// MonitorOptions::maxTargets of them; a guest's are dropped when its session
// ends, a server's when it is deleted. Uses the core's guards, credentials,
// SSH service and the setting "monitor_services" of the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/monitor/sampler.h"
#include "internal/sshx/sshx.h"

namespace varnok::monitor {
class Hub;
}

namespace varnok::server {

class Core;
struct ServerTarget;

// Live monitor sockets one owner may hold open at once: the administrator's
// login is one owner, each guest token another, so one guest's sockets never
// take the administrator's places. A page opens one socket per host it
// watches; each socket holds three threads while it lives.
//
// A guest watches the one host of its token.
inline constexpr size_t kMaxLiveSocketsPerGuest = 32;
// Every browser of the administrator shares the one login (one session
// cookie), so its cap is sized for a fleet seen from several screens at once:
// four browsers, each watching as many servers as one batch run reaches
// (100).
inline constexpr size_t kMaxLiveSocketsOfAdministrator = 400;

struct MonitorOptions {
  size_t historyPoints = 240;  // per target
  size_t maxTargets = 512;     // targets kept; the least recently used go first
  // The samplers' monotonic clock (rates are measured with it); tests pass
  // their own.
  monitor::NowFunc samplerClock;
  // The bounds of the live socket's first look at the host (its name), of
  // one snapshot push and of one process-list push; tests shorten them.
  std::chrono::milliseconds probeTimeout{10000};
  std::chrono::milliseconds snapshotPushTimeout{10000};
  std::chrono::milliseconds processPushTimeout{20000};
  // Tests lower them.
  size_t maxSocketsPerGuest = kMaxLiveSocketsPerGuest;
  size_t maxSocketsOfAdministrator = kMaxLiveSocketsOfAdministrator;
};

class MonitorArea {
 public:
  MonitorArea(Core& core, MonitorOptions options);
  ~MonitorArea();
  void registerRoutes(httpd::Mux& mux);

  // Any method: a snapshot of the host (30 s), also when it failed (its
  // "error" says why).
  void handleMonitor(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // GET: {"series": [...]}, the target's history, oldest first.
  void handleMonitorHistory(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // Any method, queries "limit" (100; 1 to 500) and "search":
  // {"processes": [...]} by CPU use.
  void handleProcesses(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // Any method: one process's details; 404 "进程不存在" when it is gone.
  void handleProcessDetail(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST {"signal": "TERM" | "KILL"}: ends the process.
  void handleProcessKill(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // "/ws/monitor/{id}": snapshot frames every "interval" seconds and process
  // frames every "pinterval" seconds until the browser leaves.
  void handleWSMonitor(httpd::ResponseWriter& w, httpd::Request& r);

  // For tests.
  [[nodiscard]] monitor::Hub& Hub() { return *hub; }
  // The live sockets the owner (Core::requestOwner) holds open now.
  [[nodiscard]] size_t LiveSockets(const std::string& owner) const;

 private:
  // "guest:<token>" for a request with a live guest token, else
  // "server:<id>".
  [[nodiscard]] std::string monitorKey(const httpd::Request& r, int64_t serverID);
  // The watched services of the setting, read anew for every snapshot.
  [[nodiscard]] std::vector<std::string> monitorServices();
  // The live socket after the upgrade; returns when it ends.
  void serveLiveMonitor(httpd::WebSocket& ws, httpd::Request& r, const std::string& key,
                        const sshx::Credential& cred);

  // A place among the owner's live sockets, given back when it is destroyed.
  class socketPlace;
  // A place for one more socket of the owner, or nothing when it holds
  // `cap` already.
  [[nodiscard]] std::unique_ptr<socketPlace> takeSocketPlace(const std::string& owner, size_t cap);

  Core& core;
  MonitorOptions options;
  std::unique_ptr<monitor::Hub> hub;
  mutable std::mutex socketsMu;
  std::map<std::string, size_t, std::less<>> socketsByOwner;  // guarded by socketsMu; owners with none left out
};

}  // namespace varnok::server
