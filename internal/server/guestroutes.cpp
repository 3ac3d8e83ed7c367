// The guest twins of the per-server routes under "/api/guest/". A guest
// works on the one host of its session, so the twins name no server: they
// call the per-server handlers (ServerRoutes) with server id 0, and
// requestCredential gives those handlers the guest's own credential whenever
// the request carries a live guest token (without one, id 0 finds no
// server). The areas register the other guest routes (session, settings,
// providers, quick commands) themselves.
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/guestroutes.h"
#include "internal/server/respond.h"

namespace varnok::server {

namespace {

// What a guest route hands on: the path segments behind the route's prefix
// (empty ones kept) and, for the crontab-line and process routes, the number
// parsed from them.
struct guestPath {
  std::vector<std::string> segments;
  int64_t number = 0;
};

// The twins without a sub-path, each the guest form of one per-server key.
struct guestTwin {
  std::string_view path;
  std::string_view key;
};

constexpr guestTwin kGuestTwins[] = {
    {"/api/guest/monitor", "monitor"},
    {"/api/guest/monitor/history", "monitor/history"},
    {"/api/guest/monitor/install-net-tool", "monitor/install-net-tool"},
    {"/api/guest/monitor/connections", "monitor/connections"},
    {"/api/guest/monitor/ssh-login-logs", "monitor/ssh-login-logs"},
    {"/api/guest/monitor/ssh-login-logs/archives", "monitor/ssh-login-logs/archives"},
    {"/api/guest/monitor/ssh-login-logs/ban", "monitor/ssh-login-logs/ban"},
    {"/api/guest/monitor/ssh-login-logs/unban", "monitor/ssh-login-logs/unban"},
    {"/api/guest/monitor/ssh-login-logs/banned", "monitor/ssh-login-logs/banned"},
    {"/api/guest/processes", "processes"},
    {"/api/guest/run-command", "run-command"},
    {"/api/guest/services", "services"},
    {"/api/guest/firewall", "firewall"},
    {"/api/guest/crontab", "crontab"},
    {"/api/guest/disks", "disks"},
};

// One row of a sub-path router: the segments it matches ("*" matches any one
// segment, an empty one included), compared in count and text, and the key
// it selects; the "*" segments become the target's arguments.
struct guestSubRoute {
  std::string_view pattern;  // segments joined with "/"
  std::string_view key;
};

// {name} is passed on unchecked: the service handlers validate unit names.
constexpr guestSubRoute kServiceRoutes[] = {
    {"*/logs", "services/*/logs"},
    {"*/action", "services/*/action"},
    {"*/status", "services/*/status"},
};

constexpr guestSubRoute kFirewallRoutes[] = {
    {"rules", "firewall"},
    {"install", "firewall/install"},
    {"start", "firewall/start"},
    {"stop", "firewall/stop"},
    {"rules/*/*", "firewall/rules/*/*"},
};

constexpr guestSubRoute kDiskRoutes[] = {
    {"mount", "disks/mount"},
    {"unmount", "disks/unmount"},
    {"format", "disks/format"},
    {"partition-table", "disks/partition-table"},
    {"partitions", "disks/partitions"},
    {"partitions/*/resize", "disks/partitions/*/resize"},
    {"partitions/*", "disks/partitions/*"},
};

// The rest of the path behind prefix, less one trailing "/".
std::string_view restOf(const httpd::Request& r, std::string_view prefix) {
  std::string_view rest(r.Path());
  rest.remove_prefix(std::min(prefix.size(), rest.size()));
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return rest;
}

// The rest of the path cut at every "/". Unlike the administrator's
// dispatcher, empty segments stay, and an empty rest is one empty segment.
std::vector<std::string> segmentsOf(std::string_view rest) { return base::Split(rest, "/"); }

bool matches(std::string_view pattern, const std::vector<std::string>& segments, std::vector<std::string>& args) {
  auto want = base::Split(pattern, "/");
  if (want.size() != segments.size()) return false;
  args.clear();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*") {
      args.push_back(segments[i]);
    } else if (want[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

template <size_t N>
void route(const Core& core, const guestSubRoute (&table)[N], httpd::ResponseWriter& w, httpd::Request& r,
           std::string_view prefix) {
  auto segments = segmentsOf(restOf(r, prefix));
  for (const auto& row : table) {
    ServerTarget t;
    if (!matches(row.pattern, segments, t.args)) continue;
    // "partitions" alone is the creation route, whose handler takes an
    // empty partition name.
    if (row.key == "disks/partitions") t.args = {""};
    return core.Routes().ServeKey(w, r, row.key, t);
  }
  writeErr(w, 404, "not found");
}

}  // namespace

void registerGuestTwinRoutes(Core& core, httpd::Mux& mux) {
  const ServerRoutes& routes = core.Routes();
  for (const auto& twin : kGuestTwins) {
    mux.Handle(std::string(twin.path),
               core.requireAnyAuth([&routes, key = twin.key](httpd::ResponseWriter& w, httpd::Request& r) {
                 routes.ServeKey(w, r, key, ServerTarget{});
               }));
  }
  mux.Handle("/api/guest/processes/", core.requireAnyAuth([&routes](httpd::ResponseWriter& w, httpd::Request& r) {
    constexpr std::string_view kKill = "/kill";
    auto rest = restOf(r, "/api/guest/processes/");
    bool kill = rest.ends_with(kKill);
    if (kill) rest.remove_suffix(kKill.size());
    auto pid = base::ParseInt(rest);
    if (!pid) return writeErr(w, 400, "invalid pid");
    routes.ServeKey(w, r, kill ? "processes/{pid}/kill" : "processes/{pid}", ServerTarget{.number = *pid});
  }));
  mux.Handle("/api/guest/services/", core.requireAnyAuth([&core](httpd::ResponseWriter& w, httpd::Request& r) {
    route(core, kServiceRoutes, w, r, "/api/guest/services/");
  }));
  mux.Handle("/api/guest/firewall/", core.requireAnyAuth([&core](httpd::ResponseWriter& w, httpd::Request& r) {
    route(core, kFirewallRoutes, w, r, "/api/guest/firewall/");
  }));
  mux.Handle("/api/guest/crontab/", core.requireAnyAuth([&routes](httpd::ResponseWriter& w, httpd::Request& r) {
    auto n = base::ParseInt(restOf(r, "/api/guest/crontab/"));
    if (!n || *n < 1) return writeErr(w, 400, "invalid line index");
    routes.ServeKey(w, r, "crontab/{line}", ServerTarget{.number = *n});
  }));
  mux.Handle("/api/guest/docker", core.requireAnyAuth([&routes](httpd::ResponseWriter& w, httpd::Request& r) {
    routes.ServeKey(w, r, "docker/**", ServerTarget{});
  }));
  mux.Handle("/api/guest/docker/", core.requireAnyAuth([&routes](httpd::ResponseWriter& w, httpd::Request& r) {
    auto rest = restOf(r, "/api/guest/docker/");
    ServerTarget t;
    if (!rest.empty()) t.args = segmentsOf(rest);
    routes.ServeKey(w, r, "docker/**", t);
  }));
  mux.Handle("/api/guest/disks/", core.requireAnyAuth([&core](httpd::ResponseWriter& w, httpd::Request& r) {
    route(core, kDiskRoutes, w, r, "/api/guest/disks/");
  }));
}

}  // namespace varnok::server
