// The inventory: server groups, servers with their connection test, proxies,
// the per-server dispatcher, and the routes that open a guest session (or
// the administrator's quick session) from posted credentials.
//
// Serves "/api/groups", "/api/groups/", "/api/servers", "/api/servers/"
// (the server itself and "test"; every other sub-path goes to the core's
// ServerRoutes), "/api/proxies", "/api/proxies/", "/api/guest/session" and
// "/api/admin/quick". Owns nothing beyond what the store keeps. Uses the
// core's store, sealer, SSH service, host keys and guest table; a deleted
// server is announced through Core::serverDeleted.
#pragma once

#include <cstdint>

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class InventoryArea {
 public:
  explicit InventoryArea(Core& core) : core(core) {}
  void registerRoutes(httpd::Mux& mux);

  void handleGroups(httpd::ResponseWriter& w, httpd::Request& r);
  void handleGroupByID(httpd::ResponseWriter& w, httpd::Request& r);
  void handleServers(httpd::ResponseWriter& w, httpd::Request& r);
  void handleServerByID(httpd::ResponseWriter& w, httpd::Request& r);
  void handleServerItself(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleTestConnection(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleProxies(httpd::ResponseWriter& w, httpd::Request& r);
  void handleProxyByID(httpd::ResponseWriter& w, httpd::Request& r);
  // POST "/api/guest/session" and "/api/admin/quick".
  void handleQuickSession(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Core& core;
};

}  // namespace varnok::server
