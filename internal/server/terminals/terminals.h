// Browser terminals: persistent shells on stored servers and guest hosts,
// attached to browser WebSockets and surviving page reloads.
//
// Serves the sockets "/ws/terminal/{id}?sid=" (administrator) and
// "/ws/quick/?sid=" (guest or quick session), and "/api/terminal/close".
// Owns the terminal hub (its sessions, reaper and per-browser writers).
// Uses the core's guards, credentials and SSH service; closes a deleted
// server's terminals when the core announces the deletion.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/httpd/httpd.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

class Core;
class terminalHub;

struct TerminalOptions {
  // How long a terminal may stay without any attached browser, and how often
  // that is checked; tests shorten them.
  std::chrono::steady_clock::duration idleTTL = std::chrono::minutes(30);
  std::chrono::steady_clock::duration reapPeriod = std::chrono::seconds(30);
};

class TerminalsArea {
 public:
  TerminalsArea(Core& core, TerminalOptions options);
  ~TerminalsArea();
  void registerRoutes(httpd::Mux& mux);

  // "/ws/terminal/{id}?sid=": a persistent shell on a stored server.
  void handleWSTerminal(httpd::ResponseWriter& w, httpd::Request& r);
  // "/ws/quick/?sid=": a persistent shell on the guest session's host.
  void handleWSQuick(httpd::ResponseWriter& w, httpd::Request& r);
  // POST {"server_id", "sid"}: ends that terminal for good.
  void handleCloseTerminal(httpd::ResponseWriter& w, httpd::Request& r);

  // For tests.
  [[nodiscard]] terminalHub& Hub() { return *hub; }

 private:
  // Upgrades the request and relays it to the shell of key, opening one on
  // cred when the key has none; returns when the socket ends.
  void serveTerminal(httpd::ResponseWriter& w, httpd::Request& r, const std::string& key,
                     const sshx::Credential& cred);

  Core& core;
  std::unique_ptr<terminalHub> hub;
};

}  // namespace varnok::server
