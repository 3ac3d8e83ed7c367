// The monitoring routes and the live monitor socket against the test sshd
// (scripts/test-peers). Skipped when its environment is absent.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/httpd/testclient.h"
#include "internal/monitor/hub.h"
#include "internal/monitor/testrunner.h"
#include "internal/server/core.h"
#include "internal/server/guests.h"
#include "internal/server/monitor/monitor.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/relay.h"
#include "internal/server/testing/streamsocket.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using testing::AddPeerServer;
using testing::Client;
using testing::GuestToken;
using testing::Harness;

class Monitoring : public testing::PeerTest {
 protected:
  sshx::Credential cred() const {
    return sshx::Credential{.Host = p.host, .Port = p.port, .Username = p.user, .Password = p.password};
  }
};

std::string path(int64_t id, const std::string& sub) { return "/api/servers/" + std::to_string(id) + "/" + sub; }

// The loopback host's own name, as the probe reads it.
std::string localHostname() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_F(Monitoring, SnapshotsRatesHistoryAndWatchedServices) {
  // The samplers measure with a clock the test moves.
  auto clock = std::make_shared<std::atomic<int64_t>>(1000);
  Harness h([&](AppOptions& o) {
    o.monitor.historyPoints = 3;
    o.monitor.samplerClock = [clock] { return base::Clock::time_point(std::chrono::seconds(clock->load())); };
  });
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");

  auto first = admin.Get(path(id, "monitor"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto s = first.Json();
  EXPECT_FALSE(s.contains("error")) << first.body;
  EXPECT_EQ(s["hostname"], localHostname());
  EXPECT_TRUE(s["cpu_ready"].get<bool>());
  EXPECT_GT(s["memory"]["total_mb"].get<uint64_t>(), 0u);
  EXPECT_TRUE(s["disk_io"].is_null());  // a first collection measures no disk rates
  // The default watched services; systemd is absent here, so both are "unknown".
  ASSERT_EQ(s["services"].size(), 2u);
  EXPECT_EQ(s["services"][0]["name"], "sshd");
  EXPECT_EQ(s["services"][1]["name"], "docker");

  // The clock did not move: every non-loopback interface is listed at 0.
  auto still = admin.Get(path(id, "monitor")).Json();
  ASSERT_FALSE(still["nets"].is_null());
  for (const auto& n : still["nets"]) EXPECT_EQ(n["rx_bps"], 0) << n;
  // A second later only interfaces with traffic are listed, at real rates.
  clock->fetch_add(1);
  auto moved = admin.Get(path(id, "monitor")).Json();
  if (!moved["nets"].is_null()) {
    for (const auto& n : moved["nets"]) EXPECT_GT(n["rx_bps"].get<double>() + n["tx_bps"].get<double>(), 0) << n;
  }

  // Three ready snapshots so far, plus one: the ring keeps the newest three.
  ASSERT_EQ(admin.Get(path(id, "monitor")).status, 200);
  auto history = admin.Get(path(id, "monitor/history"));
  ASSERT_EQ(history.status, 200);
  auto series = history.Json()["series"];
  ASSERT_EQ(series.size(), 3u);
  EXPECT_LE(series[0]["t"].get<double>(), series[2]["t"].get<double>());
  EXPECT_EQ(admin.Post(path(id, "monitor/history"), "").status, 405);
  EXPECT_EQ(admin.Get(path(id + 100, "monitor/history")).status, 400);

  // The watched services come from the setting, read for every snapshot.
  auto set = admin.Put("/api/settings", R"({"monitor_services":" cron.service , nginx "})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(admin.Get("/api/settings").Json()["monitor_services"], " cron.service , nginx ");
  auto named = admin.Get(path(id, "monitor")).Json()["services"];
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0]["name"], "cron.service");
  EXPECT_EQ(named[1]["name"], "nginx");
  ASSERT_EQ(admin.Put("/api/settings", R"({"monitor_services":" , ,"})").status, 200);
  EXPECT_TRUE(admin.Get(path(id, "monitor")).Json()["services"].is_null());
  auto bad = admin.Put("/api/settings", R"({"monitor_services":"sshd, x;reboot"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["error"], "监控服务名无效: \"x;reboot\"");

  // A server that does not exist: the credential lookup's error.
  auto missing = admin.Get(path(id + 100, "monitor"));
  EXPECT_EQ(missing.status, 400);
}

TEST_F(Monitoring, GuestsHaveTargetsOfTheirOwnThatEndWithTheirSession) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  ASSERT_EQ(admin.Get(path(id, "monitor")).status, 200);

  auto guest = h.NewClient();
  std::string token = GuestToken(guest, p);
  ASSERT_FALSE(token.empty());
  auto snap = guest.Get("/api/guest/monitor?guest=" + token);
  ASSERT_EQ(snap.status, 200) << snap.body;
  EXPECT_EQ(snap.Json()["hostname"], localHostname());
  auto mine = guest.Do("GET", "/api/guest/monitor/history", "", {{"X-Guest-Token", token}});
  EXPECT_EQ(mine.Json()["series"].size(), 1u);
  auto& hub = h.app->Monitor().Hub();
  EXPECT_EQ(hub.Targets(), 2u);
  // Without a live token the guest routes have no host.
  EXPECT_EQ(h.NewClient().Get("/api/guest/monitor").status, 401);

  // The guest's session ends: its sampler and history go.
  auto& guests = h.app->Shared().Guests();
  guests.setExpiryForTest(token, std::chrono::steady_clock::now() - 1s);
  guests.sweep();
  EXPECT_EQ(hub.Targets(), 1u);
  EXPECT_TRUE(hub.Series("guest:" + token).empty());
  EXPECT_EQ(hub.Series("server:" + std::to_string(id)).size(), 1u);
  // So do a deleted server's.
  ASSERT_EQ(admin.Delete("/api/servers/" + std::to_string(id)).status, 200);
  EXPECT_EQ(hub.Targets(), 0u);
}

TEST_F(Monitoring, ProcessesListDetailAndKill) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");

  std::string arg = std::to_string(6000 + ::getpid() % 3000);
  auto started = h.ssh->Run(base::Context::Background(), cred(), monitor::startSleeperCommand(arg), 10s);
  ASSERT_TRUE(started.status) << started.output;
  std::string pid(base::TrimSpace(started.output));
  ASSERT_TRUE(base::ParseInt(pid)) << pid;

  auto found = admin.Get(path(id, "processes?search=" + pid));
  ASSERT_EQ(found.status, 200) << found.body;
  auto rows = found.Json()["processes"];
  ASSERT_FALSE(rows.empty()) << found.body;
  EXPECT_EQ(rows[0]["command"], "sleep " + arg);
  // The command line is searched, not only the program's name.
  auto byArgument = admin.Get(path(id, "processes?search=" + arg)).Json()["processes"];
  EXPECT_TRUE(std::any_of(byArgument.begin(), byArgument.end(), [&](const auto& r) { return r["pid"] == std::stoll(pid); }))
      << byArgument.dump();
  EXPECT_EQ(admin.Get(path(id, "processes?limit=0")).Json()["processes"].size(), 1u);
  EXPECT_EQ(admin.Get(path(id, "processes?search=no-such-command-here")).Json()["processes"], base::Json::array());

  auto detail = admin.Get(path(id, "processes/" + pid));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.Json()["command"], "sleep " + arg);
  EXPECT_EQ(detail.Json()["pid"], std::stoll(pid));

  testing::ExpectAnswers(admin, {
                                    {"GET", path(id, "processes/" + pid + "/kill"), "", 405, "method not allowed"},
                                    {"POST", path(id, "processes/" + pid + "/kill"), R"({"signal":"HUP"})", 400,
                                     "signal 仅支持 TERM 或 KILL"},
                                    {"POST", path(id, "processes/0/kill"), "", 400, "invalid pid"},
                                    {"POST", path(id, "processes/x/kill"), "", 400, "invalid pid"},
                                });

  auto killed = admin.Post(path(id, "processes/" + pid + "/kill"), R"({"signal":" kill "})");
  EXPECT_EQ(killed.status, 200) << killed.body;
  // Gone once the sleeper's parent has reaped it, which a busy machine may
  // take a moment for (until then a second kill still finds it).
  EXPECT_TRUE(base::testing::Eventually([&] { return admin.Get(path(id, "processes/" + pid)).status == 404; }));
  auto gone = admin.Get(path(id, "processes/" + pid));
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(gone.Json()["error"], "进程不存在");
  auto again = admin.Post(path(id, "processes/" + pid + "/kill"), "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Json()["error"], "进程不存在");
}

// One live monitor socket and the frames it received.
class monitorSocket {
 public:
  monitorSocket(int port, const std::string& target, const std::string& headers) : conn(port, 15s) {
    auto hs = conn.WebSocketHandshake(target, headers);
    if (!hs) return;
    status = hs->status;
    body = hs->body;
  }
  // The next text frame as JSON; null when the socket ended or 15 s passed.
  base::Json next() {
    auto m = conn.ReadMessage();
    if (!m || m->opcode != 1) return nullptr;
    auto j = base::ParseJSON(m->payload);
    return j ? *j : base::Json();
  }
  // The next snapshot frame (process frames are skipped).
  base::Json nextSnapshot() {
    for (int i = 0; i < 20; ++i) {
      auto f = next();
      if (f.is_null() || !f.contains("type")) return f;
    }
    return nullptr;
  }
  void text(std::string_view s) { conn.SendFrame(1, s); }
  int status = 0;
  std::string body;
  httpd::httptest::Conn conn;
};

TEST_F(Monitoring, LiveSocketFramesAndAStalledHost) {
  Harness h([](AppOptions& o) {
    o.monitor.snapshotPushTimeout = 3s;
    o.monitor.processPushTimeout = 3s;
    o.monitor.probeTimeout = 3s;
  });
  auto admin = h.AdminClient();
  base::testing::StallingRelay relay(p.port);
  int64_t stalling = AddPeerServer(admin, p, "stalling", {.port = relay.port});
  int64_t healthy = AddPeerServer(admin, p, "healthy");
  std::string cookies = testing::CookieLine(admin);

  // Refused before the upgrade, as plain answers.
  for (std::string bad : {"/ws/monitor/abc", "/ws/monitor/7/", "/ws/monitor/"}) {
    monitorSocket s(h.Port(), bad, cookies);
    EXPECT_EQ(s.status, 400) << bad;
    EXPECT_NE(s.body.find("invalid server id"), std::string::npos) << s.body;
  }
  monitorSocket unknown(h.Port(), "/ws/monitor/999", cookies);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(monitorSocket(h.Port(), "/ws/monitor/" + std::to_string(healthy), "").status, 401);

  monitorSocket a(h.Port(), "/ws/monitor/" + std::to_string(stalling) + "?interval=1&pinterval=2", cookies);
  ASSERT_EQ(a.status, 101) << a.body;
  auto first = a.next();
  ASSERT_TRUE(first.is_object());
  EXPECT_FALSE(first.contains("type"));  // a snapshot comes first
  EXPECT_EQ(first["hostname"], localHostname());
  // Then snapshots and process lists, each kind at its own pace. On a busy
  // machine a push may miss the test's short time-out and say so; the frames
  // after it answer.
  base::Json snap = first, procs;
  // The first snapshot has no CPU share yet (it needs two samples); a process
  // list may come before the second.
  auto cpuReady = [](const base::Json& j) { return j.contains("cpu_ready") && j["cpu_ready"].get<bool>(); };
  for (int i = 0; i < 16 && (snap.contains("error") || !cpuReady(snap) || !procs.is_object() || procs.contains("error"));
       ++i) {
    auto f = a.next();
    if (!f.is_object()) break;
    (f.contains("type") ? procs : snap) = f;
  }
  EXPECT_TRUE(snap["cpu_ready"].get<bool>()) << snap;
  EXPECT_EQ(procs["type"], "processes") << procs;
  EXPECT_FALSE(procs["processes"].empty()) << procs;
  a.text("anything at all");  // messages from the browser are ignored
  EXPECT_TRUE(a.nextSnapshot().is_object());

  monitorSocket b(h.Port(), "/ws/monitor/" + std::to_string(healthy) + "?interval=1", cookies);
  ASSERT_EQ(b.status, 101) << b.body;
  ASSERT_TRUE(b.nextSnapshot().is_object());

  // The stalling host stops answering: its socket keeps sending frames that
  // say so, while the other host's socket goes on as before.
  relay.Freeze(true);
  base::Json failed;
  for (int i = 0; i < 5 && !failed.contains("error"); ++i) failed = a.nextSnapshot();
  for (int i = 0; i < 3; ++i) {
    auto frame = b.nextSnapshot();
    ASSERT_TRUE(frame.is_object());
    EXPECT_FALSE(frame.contains("error")) << frame;
  }
  ASSERT_TRUE(failed.contains("error")) << failed;
  EXPECT_EQ(failed["hostname"], localHostname());  // the name read when the socket opened
  auto stillFailing = a.nextSnapshot();
  EXPECT_TRUE(stillFailing.contains("error")) << stillFailing;

  // Once it answers again, so do the frames.
  relay.Freeze(false);
  base::Json back;
  for (int i = 0; i < 8 && (back.is_null() || back.contains("error")); ++i) back = a.nextSnapshot();
  EXPECT_TRUE(back.is_object() && !back.contains("error")) << back;

  // A host that does not answer when the socket opens: one error frame, then
  // the end. (A relay of its own: no other run shares its connection.)
  base::testing::StallingRelay silent(p.port);
  silent.Freeze(true);
  int64_t dead = AddPeerServer(admin, p, "dead", {.port = silent.port});
  monitorSocket c(h.Port(), "/ws/monitor/" + std::to_string(dead), cookies);
  ASSERT_EQ(c.status, 101) << c.body;
  auto refused = c.next();
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused.size(), 1u) << refused;
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("无法连接服务器: ")) << refused;
  EXPECT_TRUE(c.next().is_null());  // closed
}

// Each owner (the administrator's login, each guest token) holds at most so
// many live sockets; the next is told why in one error frame and closed, and
// a socket that closes gives its place back. A guest holds as many as its
// cap; the administrator, whose browsers all share one login, more than that.
TEST_F(Monitoring, LiveSocketsAreCappedPerOwner) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  auto guest = h.NewClient();
  const std::string token = GuestToken(guest, p);
  ASSERT_FALSE(token.empty());
  auto& area = h.app->Monitor();
  const std::string owner = "g:" + token;
  const std::string target = "/ws/monitor/0?interval=60&pinterval=60&guest=" + token;
  // The place is taken before the upgrade: a socket that answered 101 holds it.
  auto open = [&](const std::string& to, const std::string& headers = "") {
    auto s = std::make_unique<monitorSocket>(h.Port(), to, headers);
    EXPECT_EQ(s->status, 101) << s->body;
    return s;
  };
  std::vector<std::unique_ptr<monitorSocket>> held;
  for (size_t i = 0; i < kMaxLiveSocketsPerGuest; ++i) held.push_back(open(target));
  EXPECT_EQ(area.LiveSockets(owner), kMaxLiveSocketsPerGuest);

  auto refused = open(target);
  EXPECT_EQ(refused->next(),
            (base::Json{{"error", "实时监控连接过多：同一登录最多同时打开 32 个，请关闭不用的监控页面后重试"}}));
  EXPECT_TRUE(refused->next().is_null());  // closed
  EXPECT_EQ(area.LiveSockets(owner), kMaxLiveSocketsPerGuest);

  // The administrator's login holds more than a guest's cap (the last one
  // streams, so every one before it has a place), and none of them takes the
  // guest's places.
  const std::string mine = "/ws/monitor/" + std::to_string(id) + "?interval=60&pinterval=60";
  std::vector<std::unique_ptr<monitorSocket>> admins;
  for (size_t i = 0; i <= kMaxLiveSocketsPerGuest; ++i) admins.push_back(open(mine, testing::CookieLine(admin)));
  EXPECT_TRUE(admins.back()->nextSnapshot().contains("hostname")) << "the administrator's socket was refused";

  // Once a socket of the guest has ended, its place is free again.
  held.front().reset();
  ASSERT_TRUE(base::testing::Eventually([&] { return area.LiveSockets(owner) == kMaxLiveSocketsPerGuest - 1; }, 30s));
  auto again = open(target);
  EXPECT_TRUE(again->nextSnapshot().contains("hostname"));
  EXPECT_EQ(area.LiveSockets(owner), kMaxLiveSocketsPerGuest);
}

}  // namespace
}  // namespace varnok::server
