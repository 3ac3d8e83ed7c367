// The guest routes under "/api/guest/": the two routes that open guest (and
// the administrator's quick) sessions, the guest's settings and AI provider
// names, and the guest twins of the per-server routes. A guest works on the
// one host of its session, so the twins name no server: they call the
// administrator's per-server handlers with server id 0, and requestCredential
// gives those handlers the guest's own credential whenever the request
// carries a live guest token (without one, id 0 finds no server).
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/bootstrap.h"
#include "internal/base/strings.h"
#include "internal/server/app.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// What a guest route hands its target: the path segments behind the route's
// prefix (empty ones kept) and, for the crontab-line and process routes, the
// number parsed from them.
struct guestPath {
  std::vector<std::string> segments;
  int64_t number = 0;
};

// A guest route's target: one of the per-server handlers, called with server
// id 0 and what it takes from the path. Each area that serves per-server
// paths fills in its targets here when it lands, as a one-line adapter:
//   [](App& a, httpd::ResponseWriter& w, httpd::Request& r, const guestPath&) { a.handleMonitor(w, r, 0); }
// A route whose target is still empty answers 404 {"error":"not found"}.
using guestTarget = void (*)(App& app, httpd::ResponseWriter& w, httpd::Request& r, const guestPath& path);

void notServed(httpd::ResponseWriter& w) { writeErr(w, 404, "not found"); }

void callTarget(guestTarget target, App& app, httpd::ResponseWriter& w, httpd::Request& r, const guestPath& path) {
  if (target == nullptr) return notServed(w);
  target(app, w, r, path);
}

// The twins without a sub-path, each the guest form of one per-server route.
struct guestTwin {
  std::string_view path;
  guestTarget target;
};

constexpr guestTwin kGuestTwins[] = {
    {"/api/guest/monitor", nullptr},                                // handleMonitor
    {"/api/guest/monitor/history", nullptr},                        // handleMonitorHistory
    {"/api/guest/monitor/install-net-tool", nullptr},               // handleInstallNetTool
    {"/api/guest/monitor/connections", nullptr},                    // handleConnections
    {"/api/guest/monitor/ssh-login-logs", nullptr},                 // handleSSHLoginLogs
    {"/api/guest/monitor/ssh-login-logs/archives", nullptr},        // handleSSHLogArchives
    {"/api/guest/monitor/ssh-login-logs/ban", nullptr},             // handleSSHBanIP
    {"/api/guest/monitor/ssh-login-logs/unban", nullptr},           // handleSSHUnbanIP
    {"/api/guest/monitor/ssh-login-logs/banned", nullptr},          // handleSSHBannedIPs
    {"/api/guest/processes", nullptr},                              // handleProcesses
    {"/api/guest/run-command",
     [](App& a, httpd::ResponseWriter& w, httpd::Request& r, const guestPath&) { a.handleRunCommand(w, r, 0); }},
    {"/api/guest/services", nullptr},  // handleServices
    {"/api/guest/firewall", nullptr},  // handleFirewall
    {"/api/guest/crontab", nullptr},   // handleCrontab
    {"/api/guest/disks", nullptr},     // handleDisks
};

// One row of a sub-path router: the segments it matches ("*" matches any one
// segment, an empty one included), compared in count and text.
struct guestSubRoute {
  std::string_view pattern;  // segments joined with "/"
  guestTarget target;
};

// {name} is passed on unchecked: the service handlers validate unit names.
constexpr guestSubRoute kServiceRoutes[] = {
    {"*/logs", nullptr},    // handleServiceLogs (0, segments[0])
    {"*/action", nullptr},  // handleServiceAction (0, segments[0])
    {"*/status", nullptr},  // handleServiceStatus (0, segments[0])
};

constexpr guestSubRoute kFirewallRoutes[] = {
    {"rules", nullptr},      // handleFirewall (0), as "/api/guest/firewall"
    {"install", nullptr},    // handleFirewallInstall (0)
    {"start", nullptr},      // handleFirewallService (0, "start")
    {"stop", nullptr},       // handleFirewallService (0, "stop")
    {"rules/*/*", nullptr},  // handleFirewallRule (0, range, proto)
};

constexpr guestSubRoute kDiskRoutes[] = {
    {"mount", nullptr},               // handleDiskMount (0)
    {"unmount", nullptr},             // handleDiskUnmount (0)
    {"format", nullptr},              // handleDiskFormat (0)
    {"partition-table", nullptr},     // handleDiskInitPartitionTable (0)
    {"partitions", nullptr},          // handleDiskPartitions (0, "")
    {"partitions/*/resize", nullptr}, // handleDiskResizePartition (0, name)
    {"partitions/*", nullptr},        // handleDiskPartitions (0, name)
};

// handleDockerPath (0, segments): an empty list for "/api/guest/docker" and
// for "/api/guest/docker/" with nothing behind it.
constexpr guestTarget kDockerPath = nullptr;
// handleCrontabLine (0, number), the number at least 1.
constexpr guestTarget kCrontabLine = nullptr;
// handleProcessDetail (0, number) and handleProcessKill (0, number); the pid
// is passed on as parsed, zero and negatives included.
constexpr guestTarget kProcessDetail = nullptr;
constexpr guestTarget kProcessKill = nullptr;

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

bool matches(std::string_view pattern, const std::vector<std::string>& segments) {
  auto want = base::Split(pattern, "/");
  if (want.size() != segments.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != segments[i]) return false;
  }
  return true;
}

template <size_t N>
void route(const guestSubRoute (&table)[N], App& app, httpd::ResponseWriter& w, httpd::Request& r,
           std::string_view prefix) {
  guestPath path{segmentsOf(restOf(r, prefix)), 0};
  for (const auto& row : table) {
    if (matches(row.pattern, path.segments)) return callTarget(row.target, app, w, r, path);
  }
  notServed(w);
}

struct providerView {
  int64_t id = 0;
  std::string name;
  std::vector<store::AIModel> models;

  base::Json ToJson() const {
    base::Json list = base::Json::array();
    for (const auto& m : models) list.push_back(base::Json{{"id", m.id}, {"name", m.name}});
    return base::Json{{"id", id}, {"name", name}, {"models", list}};
  }
};

constexpr const char* kGuestSettingKeys[] = {"monitor_interval", "monitor_page_interval", "process_interval",
                                             "editor_text_extensions"};

}  // namespace

void App::registerGuestRoutes(httpd::Mux& mux) {
  mux.Handle("/api/guest/session", bindHandler(&App::handleQuickSession));
  mux.Handle("/api/admin/quick", requireAuth(bindHandler(&App::handleQuickSession)));
  for (const auto& twin : kGuestTwins) {
    mux.Handle(std::string(twin.path), requireAnyAuth([this, target = twin.target](httpd::ResponseWriter& w,
                                                                                    httpd::Request& r) {
                 callTarget(target, *this, w, r, guestPath{});
               }));
  }
  mux.Handle("/api/guest/processes/", requireAnyAuth(bindHandler(&App::handleGuestProcessDetail)));
  mux.Handle("/api/guest/settings", requireAnyAuth(bindHandler(&App::handleGuestSettings)));
  mux.Handle("/api/guest/services/", requireAnyAuth(bindHandler(&App::handleGuestServicePath)));
  mux.Handle("/api/guest/firewall/", requireAnyAuth(bindHandler(&App::handleGuestFirewallRule)));
  mux.Handle("/api/guest/crontab/", requireAnyAuth(bindHandler(&App::handleGuestCrontabLine)));
  mux.Handle("/api/guest/providers", requireAnyAuth(bindHandler(&App::handleGuestProviders)));
  mux.Handle("/api/guest/docker", requireAnyAuth(bindHandler(&App::handleGuestDocker)));
  mux.Handle("/api/guest/docker/", requireAnyAuth(bindHandler(&App::handleGuestDockerSub)));
  mux.Handle("/api/guest/disks/", requireAnyAuth(bindHandler(&App::handleGuestDisksSub)));
}

void App::handleGuestSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  std::map<std::string, std::string> out;
  for (const char* key : kGuestSettingKeys) out[key] = settingOrEmpty(store, key);
  out["current_version"] = app::kVersion;
  writeJSON(w, 200, base::JsonMap(out));
}

void App::handleGuestProviders(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto providers = store.ListAIProviders();
  if (!providers) return writeErr(w, 500, providers.error().Message());
  // Display data only: no base URL, key, time or model parameter leaves here.
  std::vector<providerView> views;
  views.reserve(providers->size());
  for (auto& p : *providers) views.push_back(providerView{p.id, std::move(p.name), std::move(p.models)});
  writeJSON(w, 200, base::Json{{"providers", base::JsonList(views)}});
}

void App::handleGuestServicePath(httpd::ResponseWriter& w, httpd::Request& r) {
  route(kServiceRoutes, *this, w, r, "/api/guest/services/");
}

void App::handleGuestFirewallRule(httpd::ResponseWriter& w, httpd::Request& r) {
  route(kFirewallRoutes, *this, w, r, "/api/guest/firewall/");
}

void App::handleGuestDisksSub(httpd::ResponseWriter& w, httpd::Request& r) {
  route(kDiskRoutes, *this, w, r, "/api/guest/disks/");
}

void App::handleGuestDocker(httpd::ResponseWriter& w, httpd::Request& r) {
  callTarget(kDockerPath, *this, w, r, guestPath{});
}

void App::handleGuestDockerSub(httpd::ResponseWriter& w, httpd::Request& r) {
  auto rest = restOf(r, "/api/guest/docker/");
  guestPath path;
  if (!rest.empty()) path.segments = segmentsOf(rest);
  callTarget(kDockerPath, *this, w, r, path);
}

void App::handleGuestCrontabLine(httpd::ResponseWriter& w, httpd::Request& r) {
  auto n = base::ParseInt(restOf(r, "/api/guest/crontab/"));
  if (!n || *n < 1) return writeErr(w, 400, "invalid line index");
  callTarget(kCrontabLine, *this, w, r, guestPath{{}, *n});
}

void App::handleGuestProcessDetail(httpd::ResponseWriter& w, httpd::Request& r) {
  constexpr std::string_view kKill = "/kill";
  auto rest = restOf(r, "/api/guest/processes/");
  bool kill = rest.ends_with(kKill);
  if (kill) rest.remove_suffix(kKill.size());
  auto pid = base::ParseInt(rest);
  if (!pid) return writeErr(w, 400, "invalid pid");
  callTarget(kill ? kProcessKill : kProcessDetail, *this, w, r, guestPath{{}, *pid});
}

}  // namespace varnok::server
