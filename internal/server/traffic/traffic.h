// Per-connection traffic of one network interface of a host, read afresh
// from one iftop report per request, and the one-click installer of iftop.
//
// Serves the per-server rows "monitor/connections" and
// "monitor/install-net-tool" (and their guest twins). Owns nothing: the
// browser polls, and two polls run two probes side by side. Uses the core's
// credentials and SSH service; the probe and its parser are in
// internal/sysadmin.
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;
struct ServerTarget;

class TrafficArea {
 public:
  explicit TrafficArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

  // GET with "nic": 200 {"nic", "source"?, "pairs", "error"?}; the host's
  // problems (no iftop, no privilege) are the answer's "error".
  void handleConnections(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST: installs iftop with the host's package manager, 200 {"ok": true}.
  void handleInstallNetTool(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);

 private:
  Core& core;
};

}  // namespace varnok::server
