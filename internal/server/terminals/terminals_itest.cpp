// Browser terminals over real WebSockets against the test sshd
// (scripts/test-peers). Skipped when its environment is absent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/httpd/testclient.h"
#include "internal/server/terminals/hub.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/base/testing/relay.h"
#include "internal/server/testing/streamsocket.h"
#include "internal/base/testing/eventually.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using testing::AddPeerServer;
using testing::Client;
using testing::GuestToken;
using testing::Harness;


class Terminals : public testing::PeerTest {};

const std::vector<std::string> kEnded{std::string(kTerminalEndedFrame)};

TEST_F(Terminals, EchoResizeDetachAndReattachWithReplay) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  std::string target = "/ws/terminal/" + std::to_string(id) + "?sid=tab-1";

  {
    testing::StreamSocket t(h.Port(), target, testing::CookieLine(admin));
    ASSERT_EQ(t.status, 101) << t.body;
    t.type("echo hello-$((6*7))\r");
    ASSERT_TRUE(t.waitFor("hello-42")) << t.output;
    t.resize(120, 40);
    t.type("stty size\r");
    ASSERT_TRUE(t.waitFor("40 120")) << t.output;
    // A text frame that is not a resize is typed into the shell as it is.
    t.text("echo typed-$((1+1))\r");
    ASSERT_TRUE(t.waitFor("typed-2")) << t.output;
    t.text(R"({"type":"resize","cols":"90","rows":10})");
    ASSERT_TRUE(t.waitFor(R"("cols":"90")")) << t.output;
    t.type("\x15");  // kill the typed line
    t.type("cd /tmp; MARK=kept\r");
    t.type("echo state-$MARK-ready\r");
    ASSERT_TRUE(t.waitFor("state-kept-ready")) << t.output;
    t.close();
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return h.app->Terminals().Hub().size() == 1; }));

  // The same tab re-attaches to the same shell: first the replay, then live.
  testing::StreamSocket again(h.Port(), target, testing::CookieLine(admin));
  ASSERT_EQ(again.status, 101);
  ASSERT_TRUE(again.waitFor("state-kept-ready")) << again.output;
  EXPECT_NE(again.output.find("hello-42"), std::string::npos);
  again.type("echo \"[$MARK $PWD]\"\r");
  ASSERT_TRUE(again.waitFor("[kept /tmp]")) << again.output;

  // A new tab is a second shell.
  testing::StreamSocket other(h.Port(), "/ws/terminal/" + std::to_string(id) + "?sid=tab-2", testing::CookieLine(admin));
  other.type("echo \"<$MARK>\"\r");
  ASSERT_TRUE(other.waitFor("<>")) << other.output;
  EXPECT_EQ(h.app->Terminals().Hub().size(), 2u);

  // Without "sid" a socket is the tab "default".
  testing::StreamSocket plain(h.Port(), "/ws/terminal/" + std::to_string(id), testing::CookieLine(admin));
  plain.type("echo default-$((2*2))\r");
  ASSERT_TRUE(plain.waitFor("default-4"));
  EXPECT_EQ(h.app->Terminals().Hub().size(), 3u);
}

// Input larger than the shell's input queue and the SSH window together,
// typed while the shell does not read, with window sizes in between: each
// frame reaches the shell whole and in the order it was sent.
TEST_F(Terminals, LargeInputArrivesWholeAndInOrder) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  testing::StreamSocket t(h.Port(), "/ws/terminal/" + std::to_string(id) + "?sid=paste", testing::CookieLine(admin));
  ASSERT_EQ(t.status, 101) << t.body;
  // The 4 MB go through the shell without a byte of output until the end,
  // and a busy machine takes far longer than the socket's usual 10 s for
  // them (to send as well as to hear back).
  t.conn.SetTimeout(std::chrono::minutes(3));
  constexpr size_t kBlock = 600000, kBlocks = 7;
  // Raw mode: the shell's reader gets the bytes as they are; each block
  // starts with its number, and fold cuts the stream back into blocks. The
  // blocks are typed only once the shell says raw mode is on: before that
  // the line discipline would echo them and cut lines at 4,095 bytes. The
  // sleep after it keeps the shell from reading while they queue up.
  t.type("stty raw -echo; echo raw-$((2+3)); sleep 1; head -c " + std::to_string(kBlock * kBlocks) + " | fold -w " +
         std::to_string(kBlock) + " | cut -c1-8 | tr '\\n' ' '; stty sane; echo pasted-$((6*7))\r");
  ASSERT_TRUE(t.waitFor("raw-5")) << t.output;
  std::string want;
  for (size_t i = 0; i < kBlocks; i++) {
    std::string marker = fmt::format("blk{:05}", i);
    std::string block = marker + std::string(kBlock - marker.size(), static_cast<char>('a' + i));
    t.type(block);
    t.resize(100 + static_cast<int>(i), 30);
    want += marker + " ";
  }
  ASSERT_TRUE(t.waitFor("pasted-42")) << t.output.substr(0, 400);
  EXPECT_NE(t.output.find(want), std::string::npos) << t.output.substr(0, 400);
}

TEST_F(Terminals, RefusalsBeforeAndAfterTheUpgrade) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  int64_t wrong = AddPeerServer(admin, p, "wrong", {.password = "not-the-password"});
  struct Case {
    std::string target;
    bool withCookie;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/ws/terminal/" + std::to_string(id), false, 401, "未登录"},
      {"/ws/terminal/abc", true, 400, "invalid server id"},
      {"/ws/terminal/" + std::to_string(id) + "/", true, 400, "invalid server id"},
      {"/ws/terminal/" + std::to_string(id) + "/x", true, 400, "invalid server id"},
      {"/ws/terminal/", true, 400, "invalid server id"},
      {"/ws/terminal/999", true, 400, "not found"},
      // The administrator's cookie alone opens no guest terminal.
      {"/ws/quick/?sid=a", true, 401, "invalid guest token"},
      {"/ws/quick/?sid=a", false, 401, "未登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::StreamSocket t(h.Port(), c.target, c.withCookie ? testing::CookieLine(admin) : "");
    EXPECT_EQ(t.status, c.status);
    auto j = base::ParseJSON(t.body);
    ASSERT_TRUE(j.has_value()) << t.body;
    EXPECT_EQ((*j)["error"], c.error);
  }
  // A refused login: the socket opens, says why, and closes.
  testing::StreamSocket t(h.Port(), "/ws/terminal/" + std::to_string(wrong) + "?sid=x", testing::CookieLine(admin));
  ASSERT_EQ(t.status, 101);
  EXPECT_TRUE(t.waitEnd());
  EXPECT_EQ(t.texts, std::vector<std::string>{R"({"error":"验证失败"})"});
  EXPECT_EQ(h.app->Terminals().Hub().size(), 0u);
}

TEST_F(Terminals, CloseRouteAndServerDeletionEndSessions) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t a = AddPeerServer(admin, p, "a");
  int64_t b = AddPeerServer(admin, p, "b");
  auto ws = [&](int64_t id, const std::string& sid) {
    return std::make_unique<testing::StreamSocket>(h.Port(), "/ws/terminal/" + std::to_string(id) + "?sid=" + sid,
                                        testing::CookieLine(admin));
  };
  auto ready = [](testing::StreamSocket& t, const std::string& tag) {
    t.type("echo ready-" + tag + "-$((1+2))\r");
    return t.waitFor("ready-" + tag + "-3");
  };

  // Two browsers on one tab both hear of the end, and the socket closes.
  auto first = ws(a, "one"), second = ws(a, "one");
  ASSERT_TRUE(ready(*first, "f"));
  ASSERT_TRUE(second->waitFor("ready-f-3"));
  EXPECT_EQ(admin.Get("/api/terminal/close").status, 405);
  EXPECT_EQ(admin.Post("/api/terminal/close", "x").Json()["error"], "invalid JSON");
  EXPECT_EQ(admin.Post("/api/terminal/close", R"({"server_id":1})").Json()["error"], "sid is required");
  EXPECT_EQ(admin.Post("/api/terminal/close", R"({"server_id":1,"sid":"nothing"})").body, "{\"ok\":true}\n");
  auto closed = admin.Post("/api/terminal/close", base::Json{{"server_id", a}, {"sid", "one"}}.dump());
  EXPECT_EQ(closed.body, "{\"ok\":true}\n");
  for (auto* t : {first.get(), second.get()}) {
    EXPECT_TRUE(t->waitEnd());
    EXPECT_EQ(t->texts, kEnded);
  }
  EXPECT_EQ(h.app->Terminals().Hub().size(), 0u);

  // Deleting a server ends all its terminals, under every tab, and no other.
  auto a1 = ws(a, "t1"), a2 = ws(a, "t2"), b1 = ws(b, "t1");
  ASSERT_TRUE(ready(*a1, "a1"));
  ASSERT_TRUE(ready(*a2, "a2"));
  ASSERT_TRUE(ready(*b1, "b1"));
  EXPECT_EQ(admin.Delete("/api/servers/" + std::to_string(a)).status, 200);
  for (auto* t : {a1.get(), a2.get()}) {
    EXPECT_TRUE(t->waitEnd());
    EXPECT_EQ(t->texts, kEnded);
  }
  ASSERT_TRUE(ready(*b1, "b1-after"));
  EXPECT_EQ(h.app->Terminals().Hub().size(), 1u);

  // A shell that exits ends its terminal the same way.
  b1->type("exit\r");
  EXPECT_TRUE(b1->waitEnd());
  EXPECT_EQ(b1->texts, kEnded);
  EXPECT_TRUE(base::testing::Eventually([&] { return h.app->Terminals().Hub().size() == 0; }));
}

TEST_F(Terminals, GuestsReachOnlyTheirOwnTerminals) {
  Harness h;
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  auto guest = h.NewClient();
  std::string token = GuestToken(guest, p);
  auto other = h.NewClient();
  std::string otherToken = GuestToken(other, p);

  testing::StreamSocket srv(h.Port(), "/ws/terminal/" + std::to_string(id) + "?sid=tab", testing::CookieLine(admin));
  srv.type("echo admin-$((3*3))\r");
  ASSERT_TRUE(srv.waitFor("admin-9"));

  // A guest has no way to a stored server's socket.
  testing::StreamSocket refused(h.Port(), "/ws/terminal/" + std::to_string(id) + "?sid=tab&guest=" + token);
  EXPECT_EQ(refused.status, 401);

  testing::StreamSocket mine(h.Port(), "/ws/quick/?sid=tab&guest=" + token);
  ASSERT_EQ(mine.status, 101) << mine.body;
  mine.type("echo guest-$((4*4))\r");
  ASSERT_TRUE(mine.waitFor("guest-16"));
  // The token also comes in the header, but the query wins when it is set.
  testing::StreamSocket byHeader(h.Port(), "/ws/quick/?sid=tab&guest=", "X-Guest-Token: " + token + "\r\n");
  ASSERT_EQ(byHeader.status, 101);
  ASSERT_TRUE(byHeader.waitFor("guest-16"));  // the same tab: the replay
  testing::StreamSocket badQuery(h.Port(), "/ws/quick/?sid=tab&guest=" + std::string(64, 'a'),
                      "X-Guest-Token: " + token + "\r\n");
  EXPECT_EQ(badQuery.status, 401);
  // Another guest's tab of the same name is another shell.
  testing::StreamSocket theirs(h.Port(), "/ws/quick/?sid=tab&guest=" + otherToken);
  theirs.type("echo other-$((5*5))\r");
  ASSERT_TRUE(theirs.waitFor("other-25"));
  EXPECT_EQ(theirs.output.find("guest-16"), std::string::npos);
  EXPECT_EQ(h.app->Terminals().Hub().size(), 3u);

  // A guest's close names its own tab whatever server_id it sends; the
  // administrator's terminal of the same tab name stays.
  auto res = guest.Post("/api/terminal/close?guest=" + token, base::Json{{"server_id", id}, {"sid", "tab"}}.dump());
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_TRUE(mine.waitEnd());
  EXPECT_EQ(mine.texts, kEnded);
  EXPECT_TRUE(byHeader.waitEnd());
  // The administrator holding a quick-session token names that token's tabs too.
  res = admin.Post("/api/terminal/close?guest=" + otherToken, base::Json{{"server_id", id}, {"sid", "tab"}}.dump());
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(theirs.waitEnd());
  srv.type("echo still-$((6*6))\r");
  EXPECT_TRUE(srv.waitFor("still-36"));
  EXPECT_EQ(h.app->Terminals().Hub().size(), 1u);
}

TEST_F(Terminals, TerminalWithoutBrowserEndsAfterTheIdleTime) {
  Harness h([](AppOptions& o) {
    o.terminalIdleTTL = 1s;
    o.terminalReapPeriod = 100ms;
  });
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  std::string target = "/ws/terminal/" + std::to_string(id) + "?sid=idle";
  {
    testing::StreamSocket t(h.Port(), target, testing::CookieLine(admin));
    t.type("echo first-$((7*7))\r");
    ASSERT_TRUE(t.waitFor("first-49"));
    // Attached for longer than the idle time: kept.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(h.app->Terminals().Hub().size(), 1u);
    t.type("echo second-$((8*8))\r");
    ASSERT_TRUE(t.waitFor("second-64"));
  }
  // Gone once nobody has been attached for the idle time.
  ASSERT_TRUE(base::testing::Eventually([&] { return h.app->Terminals().Hub().size() == 0; }));
  testing::StreamSocket fresh(h.Port(), target, testing::CookieLine(admin));
  fresh.type("echo third-$((9*9))\r");
  ASSERT_TRUE(fresh.waitFor("third-81"));
  EXPECT_EQ(fresh.output.find("first-49"), std::string::npos);  // a new shell: no replay
}

// The descriptors this process holds.
size_t openDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Browsers that vanish (a FIN, or a reset) right after the upgrade, while the
// shell is still being opened, or once it runs: every browser socket is given
// back, and so are the shells' connections once the idle time has passed.
TEST_F(Terminals, DroppedSocketsGiveBackTheirDescriptors) {
  Harness h([](AppOptions& o) {
    o.terminalIdleTTL = 500ms;
    o.terminalReapPeriod = 100ms;
  });
  auto admin = h.AdminClient();
  int64_t id = AddPeerServer(admin, p, "box");
  auto stranger = h.NewClient();
  std::string token = GuestToken(stranger, p);
  {
    // Warm up: the first terminal makes the lazily created parts of the process.
    testing::StreamSocket t(h.Port(), "/ws/terminal/" + std::to_string(id) + "?sid=warm", testing::CookieLine(admin));
    t.type("echo warm-$((2*2))\r");
    ASSERT_TRUE(t.waitFor("warm-4"));
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return h.app->Terminals().Hub().size() == 0; }));
  size_t before = openDescriptors();

  int n = 0;
  for (bool guest : {false, true}) {
    for (bool reset : {false, true}) {
      for (bool afterShell : {false, true}) {
        for (int i = 0; i < 3; ++i) {
          std::string sid = "drop-" + std::to_string(n++);
          std::string target = guest ? "/ws/quick/?sid=" + sid + "&guest=" + token
                                     : "/ws/terminal/" + std::to_string(id) + "?sid=" + sid;
          httpd::httptest::Conn conn(h.Port());
          auto hs = conn.WebSocketHandshake(target, guest ? "" : testing::CookieLine(admin));
          ASSERT_TRUE(hs && hs->status == 101);
          if (afterShell) {
            conn.SendFrame(2, "echo up\r");
            auto m = conn.ReadMessage();  // the shell's first output
            ASSERT_TRUE(m.has_value());
          }
          if (reset) {
            conn.Reset();
          } else {
            conn.Close();
          }
        }
      }
    }
  }
  // Every terminal idles out with nobody attached, and with it goes
  // everything the sockets held.
  EXPECT_TRUE(base::testing::Eventually([&] { return h.app->Terminals().Hub().size() == 0; }));
  EXPECT_TRUE(base::testing::Eventually([&] { return openDescriptors() <= before; }))
      << "open descriptors: " << openDescriptors() << ", before: " << before;
}


// A tab's close that overtakes its socket's request: the socket that
// follows hears that the session ended, and no connection to the host is
// made; the same tab reconnecting then gets a shell.
TEST_F(Terminals, CloseBeforeTheSocketLeavesNoShell) {
  Harness h;
  auto admin = h.AdminClient();
  base::testing::StallingRelay relay(p.port);
  int64_t id = AddPeerServer(admin, p, "early", {.port = relay.port});
  const std::string target = "/ws/terminal/" + std::to_string(id) + "?sid=early";
  auto closed = admin.Post("/api/terminal/close", base::Json{{"server_id", id}, {"sid", "early"}}.dump());
  EXPECT_EQ(closed.body, "{\"ok\":true}\n");
  {
    testing::StreamSocket late(h.Port(), target, testing::CookieLine(admin));
    ASSERT_EQ(late.status, 101) << late.body;
    EXPECT_TRUE(late.waitEnd());
    EXPECT_EQ(late.texts, kEnded);
  }
  EXPECT_EQ(relay.Accepted(), 0u);
  EXPECT_EQ(h.app->Terminals().Hub().size(), 0u);

  testing::StreamSocket again(h.Port(), target, testing::CookieLine(admin));
  again.type("echo back-$((5+5))\r");
  EXPECT_TRUE(again.waitFor("back-10")) << again.output;
  EXPECT_EQ(relay.Accepted(), 1u);
}

// Tabs closed while their shells are still opening (the host has not answered
// yet): most sockets dropped right after the upgrade, some still connected,
// each tab then closed through the close route. No shell survives the close:
// once the host answers, none of the test's connections to it stays, the
// sockets still there hear that the session ended, and the process holds no
// more descriptors than before.
TEST_F(Terminals, CloseWhileOpeningLeavesNoShell) {
  Harness h;
  auto admin = h.AdminClient();
  base::testing::StallingRelay relay(p.port);
  int64_t id = AddPeerServer(admin, p, "slow", {.port = relay.port});
  auto target = [&](const std::string& sid) { return "/ws/terminal/" + std::to_string(id) + "?sid=" + sid; };
  auto closeTab = [&](const std::string& sid) {
    return admin.Post("/api/terminal/close", base::Json{{"server_id", id}, {"sid", sid}}.dump()).body;
  };
  {
    // Warm up: the first terminal makes the lazily created parts of the process.
    testing::StreamSocket t(h.Port(), target("warm"), testing::CookieLine(admin));
    t.type("echo warm-$((2*2))\r");
    ASSERT_TRUE(t.waitFor("warm-4"));
    EXPECT_EQ(closeTab("warm"), "{\"ok\":true}\n");
    EXPECT_TRUE(t.waitEnd());
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return relay.Open() == 0 && h.app->Terminals().Hub().size() == 0; }));
  size_t before = openDescriptors();
  size_t warm = relay.Accepted();

  relay.Freeze(true);
  constexpr int kTabs = 20, kKept = 4;
  std::vector<std::unique_ptr<httpd::httptest::Conn>> dropped;
  std::vector<std::unique_ptr<testing::StreamSocket>> kept;
  for (int i = 0; i < kTabs; ++i) {
    std::string sid = "opening-" + std::to_string(i);
    if (i < kKept) {
      kept.push_back(std::make_unique<testing::StreamSocket>(h.Port(), target(sid), testing::CookieLine(admin)));
      ASSERT_EQ(kept.back()->status, 101);
      continue;
    }
    dropped.push_back(std::make_unique<httpd::httptest::Conn>(h.Port()));
    auto hs = dropped.back()->WebSocketHandshake(target(sid), testing::CookieLine(admin));
    ASSERT_TRUE(hs && hs->status == 101);
  }
  // Every shell is on its way: its connection reached the host.
  ASSERT_TRUE(base::testing::Eventually([&] { return relay.Accepted() == warm + kTabs; }));
  for (auto& c : dropped) c->Close();
  for (int i = 0; i < kTabs; ++i) EXPECT_EQ(closeTab("opening-" + std::to_string(i)), "{\"ok\":true}\n");
  relay.Freeze(false);

  for (auto& t : kept) {
    EXPECT_TRUE(t->waitEnd());
    EXPECT_EQ(t->texts, kEnded);
  }
  kept.clear();
  EXPECT_TRUE(base::testing::Eventually([&] { return relay.Open() == 0; }))
      << relay.Open() << " connections to the host stayed";
  EXPECT_EQ(h.app->Terminals().Hub().size(), 0u);
  EXPECT_TRUE(base::testing::Eventually([&] { return h.app->Terminals().Hub().opening() == 0; }));
  EXPECT_TRUE(base::testing::Eventually([&] { return openDescriptors() <= before; }))
      << "open descriptors: " << openDescriptors() << ", before: " << before;
}

}  // namespace
}  // namespace varnok::server
