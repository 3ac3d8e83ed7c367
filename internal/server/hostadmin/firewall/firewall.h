// The firewall of a managed server through ufw, firewalld or iptables: its
// open-port rules, start and stop, the installer for a host that has no
// firewall tool, and the IP bans of the SSH login-log view.
//
// Serves the per-server rows (each also under "/api/guest/" for the guest's
// host): "firewall" and "firewall/rules" (GET the backend, its state and
// rules; POST open ports), "firewall/rules/*/*" (DELETE one port or range of
// a protocol), "firewall/start", "firewall/stop", "firewall/install", and
// "monitor/ssh-login-logs/ban", ".../unban" and ".../banned". No mux routes
// of its own.
//
// Owns nothing: every request detects the host's firewall tool afresh and
// runs its commands through a runner bound to the request's credential (the
// installer through the SSH service's Run). Uses the core's
// requestCredential and SSH service.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;
struct ServerTarget;
struct hostFirewall;

class FirewallArea {
 public:
  explicit FirewallArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

  // GET: 200 {"backend", "status", "rules"}; POST {"port", "ports", "proto",
  // "comment"}: opens the ports, 200 {"ok": true}. 30 s.
  void handleFirewall(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // DELETE with the port (or "start-end") and protocol segments in t.args.
  void handleFirewallRule(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST; action is "start" or "stop".
  void handleFirewallService(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t,
                             std::string_view action);
  // POST: installs the firewall tool of the host's distribution (150 s);
  // 200 {"backend", "installed": true}.
  void handleFirewallInstall(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST {"ip"}: bans one address; 200 {"ok": true, "ip": the address
  // banned, an IPv4-mapped one as its IPv4 form}; 400 for an address a ban
  // means nothing for; 409 when the firewall is off, so the ban would not act
  // (the only 409: the page adds where to switch the firewall on).
  void handleSSHBanIP(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST {"ip"}: lifts every ban of one address, in the form a ban writes and
  // in an earlier console's ::ffff: form; 200 {"ok": true, "found": whether
  // a ban of it stood}.
  void handleSSHUnbanIP(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // GET: 200 {"ips": [...]}.
  void handleSSHBannedIPs(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);

 private:
  enum class banAction { kBan, kUnban };
  // The request's credential (400 on failure), a 30 s deadline and the
  // detected firewall of its host (502 on failure); nullptr once answered.
  std::unique_ptr<hostFirewall> openFirewall(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleBan(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t, banAction action);

  Core& core;
};

}  // namespace varnok::server
