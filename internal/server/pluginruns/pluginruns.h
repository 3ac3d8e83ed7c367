// Plugins on servers: the sessions that plugin pages open on a server, the
// commands they run through them (with one answer, as a stream of events, or
// interactively over a WebSocket) and the bridge script those pages load.
//
// Serves, behind the administrator-or-guest guard: "/api/plugins/session"
// (open), "/api/plugins/session/close", "/api/plugins/exec",
// "/api/plugins/exec-stream" and the socket "/ws/plugins/interactive"; and
// behind the administrator guard "/api/plugins/bridge.js". These exact paths
// win over the plugins area's "/api/plugins/" prefix.
//
// Owns the plugin session table (its reaper and the set-up tasks that
// outlived their socket). Uses the core's guards, credentials (a session is
// dialled with the request's credential and checked against the core's host
// keys) and owners (a session serves only the request owner that opened it);
// closes the sessions of a guest session when it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/httpd/httpd.h"
#include "internal/server/pluginruns/sessions.h"

namespace varnok::server {

class Core;

// The session table's limits (the administrator and each guest are one
// owner each); tests shorten the times.
using PluginRunsOptions = pluginSessionLimits;

class PluginRunsArea {
 public:
  PluginRunsArea(Core& core, PluginRunsOptions options);
  ~PluginRunsArea();
  void registerRoutes(httpd::Mux& mux);

  // POST {"server_id"}: opens a session on that server (the guest's own
  // with a guest token) and answers {"session_id"}.
  void handlePluginSession(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"session_id"}: closes the caller's session.
  void handlePluginSessionClose(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"session_id", "command", "timeout_seconds"}: runs the command and
  // answers {"output", "error"}.
  void handlePluginExec(httpd::ResponseWriter& w, httpd::Request& r);
  // The same body; the command runs in a pseudo-terminal and its output
  // comes as the events "start", "line"..., then "done" or "error".
  void handlePluginExecStream(httpd::ResponseWriter& w, httpd::Request& r);
  // "/ws/plugins/interactive": one interactive command per socket.
  void handlePluginInteractive(httpd::ResponseWriter& w, httpd::Request& r);
  // GET: the bridge script.
  void handlePluginBridge(httpd::ResponseWriter& w, httpd::Request& r);

  // For tests.
  [[nodiscard]] pluginSessionManager& Sessions() { return *sessions; }

 private:
  Core& core;
  std::unique_ptr<pluginSessionManager> sessions;
};

}  // namespace varnok::server
