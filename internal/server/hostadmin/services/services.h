// systemd services of one host: the list of service units with their
// enablement, start/stop/restart/reload/enable/disable of one unit, its
// status text and its journal.
//
// Serves the per-server rows "services", "services/*/action",
// "services/*/status" and "services/*/logs" (and so their guest twins).
// Owns nothing: every request runs systemctl or journalctl on its host
// through the core's SSH service, as the login user, and keeps nothing.
// Uses the core's credentials; the commands and parsers are in
// internal/sysadmin.
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;
struct ServerTarget;

class ServicesArea {
 public:
  explicit ServicesArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

  // GET: 200 {"services": [...]} (null when the host has none), at most 200
  // units; 502 "服务列表获取失败: ..." when the listing fails.
  void handleServices(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST {"action"} on the unit t.args[0]: 200 {"ok", "name", "action"}.
  void handleServiceAction(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // GET: 200 {"name", "status"}, also for a stopped unit.
  void handleServiceStatus(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // GET with "tail" (1 to 1000, default 200): 200 {"name", "logs"}.
  void handleServiceLogs(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);

 private:
  Core& core;
};

}  // namespace varnok::server
