// Commands: quick commands (named command texts with placeholders), the
// run-command of one host and the batch run over up to 100 stored servers.
//
// Serves "/api/quick-commands", "/api/quick-commands/",
// "/api/guest/quick-commands", "/api/servers/batch-run-command" and the
// per-server "run-command" (also "/api/guest/run-command"). Owns nothing
// beyond the store's records; batch workers live only within their request.
// Uses the core's store, guards, credentials and SSH service.
#pragma once

#include <cstdint>

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class CommandsArea {
 public:
  explicit CommandsArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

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

 private:
  Core& core;
};

}  // namespace varnok::server
