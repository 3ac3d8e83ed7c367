/*
 * Answers the monitoring and process routes of a host and admits browsers to the live monitor
 * socket. The handlers resolve the request's credential, bind it to a runner and collect under a
 * deadline; the history route instead reads what earlier snapshots left in the hub. Hub state is
 * kept under the key from monitorKey, and the callbacks set in the constructor drop it under the
 * same key. Live sockets are counted per owner under a mutex, and a place object held for the
 * socket's whole life keeps that count right.
 */
#include "internal/server/monitor/monitor.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/monitor/hub.h"
#include "internal/monitor/processes.h"
#include "internal/monitor/services.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"
#include "internal/server/settings_keys.h"

namespace varnok::server {

using namespace std::chrono_literals;

namespace {

constexpr auto kSnapshotRequestTimeout = 30s;
// Bounds the whole request, while kProcessCommandTimeout is passed to single commands; the detail
// route makes two remote steps within it.
constexpr auto kProcessRequestTimeout = 20s;
constexpr int kDefaultProcessLimit = 100;
constexpr int kMaxProcessLimit = 500;

// The list route's row limit: 100 unless "limit" is a decimal integer, which
// is kept within 1 to 500.
int processLimit(const httpd::Request& r) {
  auto v = base::ParseInt(r.Query("limit"));
  if (!v) return kDefaultProcessLimit;
  // The clamp runs in 64 bits before the cast. A limit of 4294967296 becomes 500; cast first, it
  // would wrap to 0 and end up as 1.
  return int(std::clamp<int64_t>(*v, 1, kMaxProcessLimit));
}

struct killInput {
  std::string signal;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"signal", signal}}); }
};

}  // namespace

// The hub is built from the member options, not from opts, which has been moved from by then. This
// relies on options being declared before hub in the class.
MonitorArea::MonitorArea(Core& core, MonitorOptions opts)
    : core(core),
      options(std::move(opts)),
      hub(std::make_unique<monitor::Hub>(monitor::HubOptions{.historyPoints = options.historyPoints,
                                                             .maxTargets = options.maxTargets,
                                                             .samplerClock = options.samplerClock})) {
  auto& routes = core.Routes();
  // Turns a member function into a route handler. The inner lambda copies fn because serve is gone
  // once the constructor returns; it also keeps this, so the area must outlive the routes.
  auto serve = [this](void (MonitorArea::*fn)(httpd::ResponseWriter&, httpd::Request&, const ServerTarget&)) {
    return [this, fn](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) { (this->*fn)(w, r, t); };
  };
  routes.Handle("monitor", serve(&MonitorArea::handleMonitor));
  routes.Handle("monitor/history", serve(&MonitorArea::handleMonitorHistory));
  routes.Handle("processes", serve(&MonitorArea::handleProcesses));
  routes.Handle("processes/{pid}", serve(&MonitorArea::handleProcessDetail));
  routes.Handle("processes/{pid}/kill", serve(&MonitorArea::handleProcessKill));
  // A guest's or a deleted server's state is of no use to anyone any more.
  core.onGuestEnded([this](const std::string& token) { hub->Drop("guest:" + token); });
  // Must spell the key as monitorKey does, or the deleted server's history would stay.
  core.onServerDeleted([this](int64_t id) { hub->Drop("server:" + std::to_string(id)); });
}

MonitorArea::~MonitorArea() = default;

void MonitorArea::registerRoutes(httpd::Mux& mux) {
  // The socket is not a row of the per-server table, so it brings its own guard, and its handler
  // parses the id from the path.
  mux.Handle("/ws/monitor/", core.requireAnyAuth(handlerOf(*this, &MonitorArea::handleWSMonitor)));
}

std::string MonitorArea::monitorKey(const httpd::Request& r, int64_t serverID) {
  // A live guest token wins over the id: "/ws/monitor/0" with a guest's token gives
  // "guest:<token>", never "server:0".
  std::string token = core.liveGuestToken(r);
  return token.empty() ? "server:" + std::to_string(serverID) : "guest:" + token;
}

std::vector<std::string> MonitorArea::monitorServices() {
  auto setting = readSetting(core.store, std::string(monitor::kWatchedServicesSetting));
  // A setting that cannot be read is treated like one that was never set, so a store error does
  // not fail the snapshot.
  return monitor::watchedServices(setting ? *setting : std::nullopt);
}

void MonitorArea::handleMonitor(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  // Taken on arrival, so that the hub is given the time of the request and not the time after the
  // credential lookup.
  auto asked = base::Clock::now();
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kSnapshotRequestTimeout);
  runner rn(core.ssh, *cred);
  auto snap = hub->Collect(monitorKey(r, t.id), ctx, rn, monitorServices(), asked);
  cancel();
  writeJSON(w, 200, snap.ToJson());
}

void MonitorArea::handleMonitorHistory(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  // The credential itself is not used here; the lookup makes an unknown server answer 400 instead
  // of an empty series.
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  writeJSON(w, 200, base::Json{{"series", base::JsonList(hub->Series(monitorKey(r, t.id)))}});
}

void MonitorArea::handleProcesses(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  int limit = processLimit(r);
  std::string search(base::TrimSpace(r.Query("search")));
  auto [ctx, cancel] = r.Context().WithTimeout(kProcessRequestTimeout);
  runner rn(core.ssh, *cred);
  // A search looks through every process, whatever the limit.
  auto rows = monitor::collectProcessList(ctx, rn, search.empty() ? limit : 0);
  cancel();
  if (!rows) return writeErr(w, 502, "进程采集失败: " + rows.error().Message());
  // The limit is not applied again to the matches: "limit=5&search=ssh" may return more than five
  // rows.
  if (!search.empty()) *rows = monitor::filterProcesses(*rows, search);
  writeJSON(w, 200, base::Json{{"processes", base::JsonList(*rows)}});
}

void MonitorArea::handleProcessDetail(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kProcessRequestTimeout);
  runner rn(core.ssh, *cred);
  auto run = rn.RunCommand(ctx, monitor::processDetailCommand(t.number), monitor::kProcessCommandTimeout);
  // With no output, a non-zero exit falls through to the 404 below, while a failure of another
  // kind, such as a lost connection, is answered with 502.
  bool silent = base::TrimSpace(run.output).empty();
  // ps fails without a word when no process has the id: that is a process
  // that is gone, not a failure of the host.
  if (!run.status && !(silent && run.status.error().Is(sshx::ErrExitStatus))) {
    return writeErr(w, 502, "进程详情采集失败: " + run.status.error().Message());
  }
  if (silent) return writeErr(w, 404, "进程不存在");
  auto detail = monitor::ParseProcessDetail(run.output, t.number);
  if (!detail) return writeErr(w, 502, "进程详情采集失败: " + detail.error().Message());
  // Uses the same context and runner, so it has to come before cancel().
  monitor::completeUserName(ctx, rn, *detail);
  cancel();
  writeJSON(w, 200, detail->ToJson());
}

void MonitorArea::handleProcessKill(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  // A pid that is not a number arrives as 0 and stops here. The check also matters to kill itself,
  // for which 0 and negative numbers mean process groups rather than one process.
  if (t.number <= 0) return writeErr(w, 400, "invalid pid");
  // A body that does not decode asks for the default signal.
  auto in = decodeBody<killInput>(r);
  auto signal = monitor::parseKillSignal(in ? in->signal : "");
  if (!signal) return writeErr(w, 400, "signal 仅支持 TERM 或 KILL");
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kProcessRequestTimeout);
  runner rn(core.ssh, *cred);
  auto run = rn.RunCommand(ctx, monitor::processKillCommand(*signal, t.number), monitor::kProcessCommandTimeout);
  cancel();
  if (run.status) return writeOK(w);
  if (base::Contains(run.output, "No such process")) return writeErr(w, 404, "进程不存在");
  // The host's own message is preferred, as it tells why the signal was refused; the run's error
  // stands in when the command printed nothing. The view points into run.output, so run must
  // outlive it.
  std::string_view said = base::TrimSpace(run.output);
  writeErr(w, 502, "结束进程失败: " + (said.empty() ? run.status.error().Message() : std::string(said)));
}

// Stands for one counted socket: takeSocketPlace adds to the count and the destructor takes it
// off, on whichever path the handler returns. The destructor locks socketsMu, so a place must not
// be destroyed while that mutex is held, and the area must outlive its places.
class MonitorArea::socketPlace {
 public:
  socketPlace(MonitorArea& area, std::string owner) : area(area), owner(std::move(owner)) {}
  ~socketPlace() {
    std::scoped_lock lock(area.socketsMu);
    auto it = area.socketsByOwner.find(owner);
    if (it != area.socketsByOwner.end() && --it->second == 0) area.socketsByOwner.erase(it);
  }
  socketPlace(const socketPlace&) = delete;
  socketPlace& operator=(const socketPlace&) = delete;

 private:
  MonitorArea& area;
  const std::string owner;
};

std::unique_ptr<MonitorArea::socketPlace> MonitorArea::takeSocketPlace(const std::string& owner, size_t cap) {
  std::scoped_lock lock(socketsMu);
  // Indexing inserts a count of 0 for a new owner. With a cap of 0 that fresh entry is refused at
  // once and has to be erased again, as the map keeps no owners without sockets. With a cap of 32,
  // the 32nd socket finds 31 held and gets in; the next finds 32 and gets nothing.
  size_t& held = socketsByOwner[owner];
  if (held >= cap) {
    if (held == 0) socketsByOwner.erase(owner);
    return nullptr;
  }
  ++held;
  return std::make_unique<socketPlace>(*this, owner);
}

size_t MonitorArea::LiveSockets(const std::string& owner) const {
  std::scoped_lock lock(socketsMu);
  // Looks the owner up with find, because indexing would add an entry for an owner that has none.
  auto it = socketsByOwner.find(owner);
  return it == socketsByOwner.end() ? 0 : it->second;
}

void MonitorArea::handleWSMonitor(httpd::ResponseWriter& w, httpd::Request& r) {
  constexpr std::string_view prefix = "/ws/monitor/";
  std::string_view rest = r.Path();
  // remove_prefix past the end is undefined, hence the min. What remains must be a number as a
  // whole: "abc", "7/" and an empty rest are answered with 400.
  rest.remove_prefix(std::min(prefix.size(), rest.size()));
  auto id = base::ParseInt(rest);
  if (!id) return writeErr(w, 400, "invalid server id");
  auto cred = core.requestCredential(r, *id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  std::string key = monitorKey(r, *id);
  // Taken before the upgrade and held until the socket has ended, so that
  // the owner's count never runs below the sockets still being served.
  const size_t cap = core.isAdmin(r) ? options.maxSocketsOfAdministrator : options.maxSocketsPerGuest;
  // A refusal is not answered yet: a browser's WebSocket interface does not show a page the body
  // of a failed handshake, so the text must wait for the upgrade.
  auto place = takeSocketPlace(core.requestOwner(r), cap);
  auto ws = httpd::Upgrade(w, r);
  // When the upgrade fails, leaving the function gives the place back.
  if (!ws) return;
  if (!place) {
    // Said as the socket says a host that cannot be reached: one error
    // frame, then the end; the page shows the text and tries again later.
    (void)(*ws)->WriteText(base::EncodeJSON(base::Json{
        {"error", fmt::format("实时监控连接过多：同一登录最多同时打开 {} 个，请关闭不用的监控页面后重试",
                              cap)}}));
    (*ws)->Close();
    return;
  }
  // Runs until the socket ends, so place stays alive in this frame for as long as frames are sent.
  serveLiveMonitor(**ws, r, key, *cred);
}

}  // namespace varnok::server
