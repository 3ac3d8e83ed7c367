// Plugin sessions, command runs, streamed runs and the interactive socket
// against the real sshd of the test peers (scripts/test-peers). Skipped when
// its environment is absent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

#include "internal/base/json.h"
#include "internal/httpd/testclient.h"
#include "internal/server/pluginruns/interactive.h"
#include "internal/server/pluginruns/pluginruns.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/server/testing/streamsocket.h"
#include "internal/base/testing/eventually.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using testing::AddPeerServer;
using testing::Client;
using testing::GuestToken;
using testing::Harness;
using testing::Response;


// The path must not have a query of its own, and the token is put in unescaped.
std::string withGuest(const std::string& path, const std::string& guest) {
  return guest.empty() ? path : path + "?guest=" + guest;
}

// The routes as one browser sees them: the administrator's cookies, or a
// guest token on every request.
struct caller {
  // Not owned: the client must outlive the caller. Two callers may share one client and differ
  // only in the guest token, as the administrator's plain and quick sessions do below.
  Client& c;
  std::string guest;

  Response post(const std::string& path, const base::Json& body) { return c.Post(withGuest(path, guest), body.dump()); }
  // Opens a session and returns its id. A refusal is recorded as a failure but does not stop the
  // test; the id is then empty if the answer has none.
  std::string open(int64_t serverID) {
    auto res = post("/api/plugins/session", {{"server_id", serverID}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json().value("session_id", "");
  }
  // A timeout of 0 leaves the choice to the server, which then takes its default.
  Response exec(const std::string& session, const std::string& command, int64_t timeout = 0) {
    return post("/api/plugins/exec", {{"session_id", session}, {"command", command}, {"timeout_seconds", timeout}});
  }
  Response stream(const std::string& session, const std::string& command, int64_t timeout = 0) {
    return post("/api/plugins/exec-stream", {{"session_id", session}, {"command", command}, {"timeout_seconds", timeout}});
  }
};

struct sseEvent {
  std::string name;
  base::Json data;
};

// Splits the stream at blank lines and each record into its fields. For instance, "event:
// start\ndata: \"true\"\n\n" gives one event with the name start and the JSON string true; the
// empty piece after the last separator is skipped.
std::vector<sseEvent> parseEvents(const std::string& body) {
  std::vector<sseEvent> out;
  for (const auto& record : base::Split(body, "\n\n")) {
    if (record.empty()) continue;
    sseEvent e;
    for (const auto& line : base::Split(record, "\n")) {
      if (line.starts_with("event: ")) e.name = line.substr(7);
      // Data that is not valid JSON becomes null, so a later comparison fails on that event and
      // the parsing goes on.
      if (line.starts_with("data: ")) e.data = base::ParseJSON(line.substr(6)).value_or(nullptr);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The "line" events' text, joined.
std::string lines(const std::vector<sseEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    // Each line event must carry a JSON string; get throws on another type.
    if (e.name == "line") out += e.data.get<std::string>();
  }
  return out;
}

// One interactive socket: what it was answered and what it received.
class runSocket : public testing::StreamSocket {
 public:
  // Sends both the guest token, if there is one, and the client's cookies, so the same socket
  // serves either kind of caller.
  runSocket(int port, const caller& who)
      : StreamSocket(port, withGuest("/ws/plugins/interactive", who.guest), testing::CookieLine(who.c)) {}
  // The frame is a copy, and its type is set here, so callers name only the fields that matter to
  // them.
  void start(base::Json frame) {
    frame["type"] = "start";
    text(base::EncodeJSONCompact(frame));
  }
};

// Encoded with the compact encoder because frames are compared as whole strings, key order and
// spacing included.
std::string errorFrame(std::string_view text) {
  return base::EncodeJSONCompact(base::Json{{"type", "error"}, {"error", text}});
}
const std::string kExited = R"({"type":"exit","reason":"exited"})";
const std::string kAborted = R"({"type":"exit","reason":"aborted"})";

class PluginRuns : public testing::PeerTest {};

// Opens one session as the administrator and one as a guest, then tries each with the other's
// identity on every route that takes a session id. The later steps rely on those attempts having
// left both sessions usable.
TEST_F(PluginRuns, SessionsBelongToTheirOwner) {
  Harness h;
  auto adminClient = h.AdminClient();
  caller admin{adminClient, ""};
  int64_t id = AddPeerServer(adminClient, p, "box");
  auto guestClient = h.NewClient();
  caller guest{guestClient, GuestToken(guestClient, p)};

  struct Case {
    const char* name;
    caller& who;
    // Null stands for a body that is not JSON at all.
    base::Json body;
    int status;
    std::string error;
  };
  const Case opens[] = {
      {"no body", admin, nullptr, 400, "invalid JSON"},
      {"negative id", admin, {{"server_id", -1}}, 400, "invalid server id"},
      {"admin without guest token names no server with 0", admin, {{"server_id", 0}}, 400, "not found"},
      {"stored server with a wrong password", admin,
       {{"server_id", AddPeerServer(adminClient, p, "bad", {.password = "wrong"})}}, 502, "创建插件会话失败: 验证失败"},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(c.name);
    // A lone brace is sent for the null case; dumping null would send valid JSON and so test
    // something else.
    auto res = c.body.is_null() ? c.who.c.Post("/api/plugins/session", "{") : c.who.post("/api/plugins/session", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Json().value("error", ""), c.error);
  }
  EXPECT_EQ(adminClient.Get("/api/plugins/session").status, 405);

  std::string mine = admin.open(id);
  std::string theirs = guest.open(987654);  // a guest gets its own host whatever the id
  ASSERT_TRUE(mine.starts_with("plgs-"));
  // The prefix takes 5 characters, which leaves 32 for the rest of the id.
  ASSERT_EQ(mine.size(), 37u);
  EXPECT_EQ(guest.exec(theirs, "echo guest-$((2+3))").Json()["output"], "guest-5");

  // Another owner is refused on every route, both ways round.
  for (auto [who, session] : {std::pair{&guest, mine}, std::pair{&admin, theirs}}) {
    SCOPED_TRACE(session);
    for (const char* path : {"/api/plugins/exec", "/api/plugins/exec-stream"}) {
      // The stream route refuses with a plain JSON answer too, since the session is checked before
      // the event stream's headers are sent.
      auto res = who->post(path, {{"session_id", session}, {"command", "id"}});
      EXPECT_EQ(res.status, 403) << path;
      EXPECT_EQ(res.Json().value("error", ""), "无权使用该插件会话");
    }
    EXPECT_EQ(who->post("/api/plugins/session/close", {{"session_id", session}}).status, 403);
    runSocket ws(h.Port(), *who);
    // The upgrade succeeds even for a foreign session, because the socket has not yet said which
    // session it wants.
    ASSERT_EQ(ws.status, 101);
    ws.start({{"session_id", session}, {"command", "id"}});
    EXPECT_TRUE(ws.waitEnd());
    // The socket does not tell a foreign session from a malformed request, whereas the HTTP routes
    // answer 403.
    EXPECT_EQ(ws.texts, std::vector{errorFrame("invalid start request")});
  }
  // Nobody logged in is refused by the guard.
  auto stranger = h.NewClient();
  // The session id does not exist, so a 401 and not a 404 shows that the guard answered before the
  // table was asked.
  EXPECT_EQ(stranger.Post("/api/plugins/exec", R"({"session_id":"x","command":"id"})").status, 401);

  // Both sessions still work for their owners; closing is idempotent.
  EXPECT_EQ(admin.exec(mine, "echo still").Json()["output"], "still");
  // The second pass closes an id that is already gone and must get the same bytes as the first.
  for (int i = 0; i < 2; i++) {
    auto res = admin.post("/api/plugins/session/close", {{"session_id", mine}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
  }
  auto gone = admin.exec(mine, "id");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Json().value("error", ""), "插件会话不存在");

  // The bridge script is the administrator's, as a script.
  auto bridge = adminClient.Get("/api/plugins/bridge.js");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_EQ(bridge.Header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_NE(bridge.body.find("window.QUORDA"), std::string::npos);
  // The guest token that opens sessions is not enough here: this route sits behind the
  // administrator's guard.
  EXPECT_EQ(guestClient.Get(withGuest("/api/plugins/bridge.js", guest.guest)).status, 401);
  EXPECT_EQ(adminClient.Post("/api/plugins/bridge.js", "").status, 405);
}

TEST_F(PluginRuns, ExecAnswersOutputAndErrorSideBySide) {
  Harness h;
  auto adminClient = h.AdminClient();
  caller admin{adminClient, ""};
  std::string s = admin.open(AddPeerServer(adminClient, p, "box"));

  struct Case {
    const char* name;
    std::string command;
    int64_t timeout;
    std::string output, error;
  };
  // Expected outputs have no final newline, although echo prints one. In the last case "echo max
  // #" takes 10 bytes, so 65526 more make exactly 65536; the # turns the filler into a shell
  // comment, so only max is printed.
  const Case runs[] = {
      {"success", "echo out; echo err >&2", 0, "out\nerr", ""},
      {"exit status", "echo partial; exit 3", 0, "partial", "执行失败: Process exited with status 3"},
      {"time-out keeps what came", "echo begun; sleep 30", 1, "begun", "执行超时（1 秒），已返回部分输出"},
      {"invalid UTF-8 repaired", "printf 'a\\377b'", 0, "a?b", ""},
      {"exactly the longest command", "echo max #" + std::string(65536 - 10, 'x'), 0, "max", ""},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    auto res = admin.exec(s, c.command, c.timeout);
    // Failed and timed-out commands are answered with 200 as well; the difference shows only in
    // the error field.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Json()["output"], c.output);
    EXPECT_EQ(res.Json()["error"], c.error);
  }

  // Refusals, in the order they are checked.
  struct Refusal {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // Most cases break more than one rule or sit just past a limit, so the message shows which check
  // came first. 140000 bytes exceed the 131072 of the body and fail before decoding, 70000 blanks
  // exceed the command's 65536 but count as empty, and 65537 is one byte too long.
  const Refusal refusals[] = {
      {"body too long", base::Json{{"session_id", s}, {"command", std::string(140000, 'x')}}.dump(), 400, "invalid JSON"},
      {"not JSON", "{", 400, "invalid JSON"},
      {"blank command, however long, before the length", base::Json{{"session_id", ""}, {"command", std::string(70000, ' ')}}.dump(), 400, "命令不能为空"},
      {"command too long before the session", base::Json{{"session_id", ""}, {"command", std::string(65537, 'x')}}.dump(), 400, "命令过长"},
      {"no session", base::Json{{"session_id", " \t"}, {"command", "id"}}.dump(), 400, "缺少插件会话"},
      {"the id is taken as sent", base::Json{{"session_id", " " + s}, {"command", "id"}}.dump(), 404, "插件会话不存在"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Both routes take their refusals from the same checks, so each case must read the same on
    // either.
    for (const char* path : {"/api/plugins/exec", "/api/plugins/exec-stream"}) {
      auto res = adminClient.Post(path, c.body);
      EXPECT_EQ(res.status, c.status) << path << " " << res.body;
      EXPECT_EQ(res.Json().value("error", ""), c.error) << path;
    }
  }
  EXPECT_EQ(adminClient.Get("/api/plugins/exec").status, 405);

  // Runs on one session go side by side, each on a channel of its own.
  auto slow = [&](const char* word) {
    // The word is captured by value because the task outlives this call's parameter. The session
    // id and the client are captured by reference and must live until both futures have been read.
    return std::async(std::launch::async, [&, word] {
      // Each task works on its own copy of the client, so the two threads do not share one.
      Client c = adminClient;
      return caller{c, ""}.exec(s, std::string("sleep 1; echo ") + word).Json()["output"].get<std::string>();
    });
  };
  // Both tasks are started before either is waited for, and the one-second sleep makes the
  // commands overlap. Each answer must carry its own word only.
  auto a = slow("first"), b = slow("second");
  EXPECT_EQ(a.get(), "first");
  EXPECT_EQ(b.get(), "second");
}

TEST_F(PluginRuns, StreamedRunsSendTheirEventsInOrder) {
  Harness h;
  auto adminClient = h.AdminClient();
  caller admin{adminClient, ""};
  std::string s = admin.open(AddPeerServer(adminClient, p, "box"));

  // A command that prints nothing: exactly these bytes.
  auto quiet = admin.stream(s, "true");
  ASSERT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.Header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(quiet.Header("cache-control"), "no-cache");
  EXPECT_EQ(quiet.body, "event: start\ndata: \"true\"\n\nevent: done\ndata: \"ok\"\n\n");

  // Output in a pseudo-terminal, escaped as the system's JSON is, with
  // bytes that are not UTF-8 shown as U+FFFD.
  auto printed = admin.stream(s, R"(printf 'a<b&c\377d\n'; exit 1)");
  auto events = parseEvents(printed.body);
  // At least a start, a line and an error. The count is not exact because the output may arrive in
  // more than one chunk.
  ASSERT_GE(events.size(), 3u) << printed.body;
  EXPECT_EQ(events.front().name, "start");
  // Looks at the bytes as sent, since parsing the JSON would hide whether the characters were
  // escaped.
  EXPECT_NE(printed.body.find(R"(a\u003cb\u0026c\ufffdd)"), std::string::npos) << printed.body;
  // The terminal turns the newline into \r\n. The literal is split before the d because d is a hex
  // digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(lines(events), "a<b&c\xEF\xBF\xBD" "d\r\n");
  EXPECT_EQ(events.back().name, "error");
  EXPECT_NE(events.back().data.get<std::string>().find("Process exited with status 1"), std::string::npos);

  // A command that ignores Ctrl-C ends at its time-out; nothing follows.
  auto stubborn = admin.stream(s, "trap '' INT; echo begun; sleep 30", 1);
  events = parseEvents(stubborn.body);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(lines(events).find("begun"), std::string::npos);
  EXPECT_EQ(events.back().name, "error");
  EXPECT_EQ(events.back().data, "context deadline exceeded");
  // The first error event starts where the last event of any kind starts, so there is exactly one
  // error and nothing comes after it.
  EXPECT_EQ(stubborn.body.find("event: error"), stubborn.body.rfind("event: "));

  // The session outlives it.
  EXPECT_EQ(admin.exec(s, "echo after").Json()["output"], "after");
}

TEST_F(PluginRuns, InteractiveTerminal) {
  Harness h;
  auto adminClient = h.AdminClient();
  caller admin{adminClient, ""};
  std::string s = admin.open(AddPeerServer(adminClient, p, "box"));

  {
    SCOPED_TRACE("typing, resizing and exiting");
    runSocket ws(h.Port(), admin);
    ASSERT_EQ(ws.status, 101);
    // The size is given as columns and rows, but stty prints rows first, hence "30 100" below.
    ws.start({{"session_id", s}, {"command", "sh"}, {"cols", 100}, {"rows", 30}});
    // Typed before the command has started: applied in order once it has.
    ws.type("stty size; echo typed-$((6*7))\r");
    ASSERT_TRUE(ws.waitFor("30 100")) << ws.output;
    // The terminal echoes what is typed, so the text is chosen to differ from its result: typed-42
    // can come only from the shell having run the line.
    ASSERT_TRUE(ws.waitFor("typed-42")) << ws.output;
    ws.resize(120, 40);
    ws.text("stty size\r");  // a text frame that is not a control frame is typed
    ASSERT_TRUE(ws.waitFor("40 120")) << ws.output;
    // Zero columns make this no control frame, so it lands on the shell's command line. The return
    // typed next runs it, and the shell's "not found" proves that it got there.
    ws.text(R"({"type":"resize","cols":0,"rows":40})");  // not a valid resize: typed
    ws.type("\r");
    ASSERT_TRUE(ws.waitFor("not found")) << ws.output;
    ws.type("exit 3\r");
    EXPECT_TRUE(ws.waitEnd());
    // The shell ended with status 3, yet the frame is the same as after a success: the exit status
    // is not passed on.
    EXPECT_EQ(ws.last(), kExited);
    EXPECT_EQ(ws.texts.size(), 1u);
    // All the output must come before the exit frame, since a page may stop listening at that
    // frame.
    EXPECT_FALSE(ws.binaryAfterText);
  }
  {
    SCOPED_TRACE("default size and a word before the exit");
    runSocket ws(h.Port(), admin);
    ws.start({{"session_id", s}, {"command", "stty size; echo bye"}});
    EXPECT_TRUE(ws.waitEnd());
    // Without cols and rows in the start frame the terminal has 80 columns and 24 rows.
    EXPECT_NE(ws.output.find("24 80"), std::string::npos) << ws.output;
    EXPECT_NE(ws.output.find("bye"), std::string::npos) << ws.output;
    EXPECT_EQ(ws.texts, std::vector{kExited});
  }
  {
    SCOPED_TRACE("time-out");
    runSocket ws(h.Port(), admin);
    ws.start({{"session_id", s}, {"command", "sleep 100"}, {"timeout_seconds", 1}});
    EXPECT_TRUE(ws.waitEnd());
    EXPECT_EQ(ws.texts, std::vector{kAborted});
  }
  {
    SCOPED_TRACE("second start frame");
    runSocket ws(h.Port(), admin);
    ws.start({{"session_id", s}, {"command", "sleep 100"}});
    // The first command would sleep for 100 seconds, so the end seen here comes from the second
    // start frame.
    ws.start({{"session_id", s}, {"command", "id"}});
    EXPECT_TRUE(ws.waitEnd());
    EXPECT_EQ(ws.texts, std::vector{errorFrame("duplicate start request")});
  }
  {
    SCOPED_TRACE("oversize input frame");
    runSocket ws(h.Port(), admin);
    ws.start({{"session_id", s}, {"command", "sleep 100"}});
    // 2 << 20 is 2097152 bytes, or 2 MiB, in a single frame. The run ends with neither an exit nor
    // an error frame.
    ws.type(std::string(2 << 20, 'x'));
    EXPECT_TRUE(ws.waitEnd());
    EXPECT_TRUE(ws.texts.empty()) << ws.last();
  }

  // Start frames refused before anything runs.
  struct Bad {
    const char* name;
    std::function<void(runSocket&)> send;
  };
  // Builds a sender for a start frame that is valid except for the given fields, which replace or
  // extend the good ones. The fields and the session id are captured by value because the sender
  // runs after this call has returned.
  auto startWith = [&](base::Json fields) {
    return [fields, s](runSocket& ws) {
      base::Json f = {{"session_id", s}, {"command", "id"}};
      for (auto& [k, v] : fields.items()) f[k] = v;
      ws.start(f);
    };
  };
  // Each case keeps the rest of the frame as sound as it can, so one cause is left for the
  // refusal. The binary case is a proper start request in the wrong kind of frame. The last case
  // pads the real id with blanks to 257 bytes: trimmed it would be valid, so the length must be
  // checked before trimming.
  const Bad bads[] = {
      {"not JSON", [](runSocket& ws) { ws.text("start"); }},
      {"binary", [&](runSocket& ws) { ws.type(base::Json{{"type", "start"}, {"session_id", s}, {"command", "id"}}.dump()); }},
      {"another type", [&](runSocket& ws) { ws.text(base::Json{{"type", "resize"}, {"session_id", s}}.dump()); }},
      {"over 72 KiB", startWith({{"command", "echo " + std::string(73728, 'x')}})},
      {"columns 0", startWith({{"cols", 0}})},
      {"rows -1", startWith({{"rows", -1}})},
      {"time-out -1", startWith({{"timeout_seconds", -1}})},
      {"blank command", startWith({{"command", "  "}})},
      {"unknown session", startWith({{"session_id", "plgs-0000"}})},
      {"session id of 257 bytes", startWith({{"session_id", s + std::string(257 - s.size(), ' ')}})},
  };
  for (const auto& c : bads) {
    SCOPED_TRACE(c.name);
    runSocket ws(h.Port(), admin);
    c.send(ws);
    EXPECT_TRUE(ws.waitEnd());
    EXPECT_EQ(ws.texts, std::vector{errorFrame("invalid start request")});
  }
  {
    SCOPED_TRACE("a blank around the id is trimmed on the socket");
    runSocket ws(h.Port(), admin);
    // The HTTP routes differ here: they take the id as sent and answer 404 for one with a leading
    // blank.
    ws.start({{"session_id", " " + s + " "}, {"command", "echo ok"}});
    EXPECT_TRUE(ws.waitEnd());
    EXPECT_EQ(ws.texts, std::vector{kExited});
  }
  auto post = adminClient.Post("/ws/plugins/interactive", "");
  EXPECT_EQ(post.status, 405);

  // One session has served all the runs and refusals above, so none of them may have closed it or
  // left it unusable.
  EXPECT_EQ(admin.exec(s, "echo usable").Json()["output"], "usable");
}

TEST_F(PluginRuns, ABrowserThatStopsReadingHoldsUpNoOtherRun) {
  Harness h;
  auto adminClient = h.AdminClient();
  caller admin{adminClient, ""};
  std::string s = admin.open(AddPeerServer(adminClient, p, "box"));

  // yes prints its argument without end. The process id makes the line unique, so the count below
  // does not pick up the same test run by another process.
  const std::string marker = "yes stalled-" + std::to_string(::getpid());
  runSocket stalled(h.Port(), admin);
  // A small receive buffer lets the unread output back up to the server sooner.
  stalled.conn.SetReceiveBuffer(4096);
  stalled.start({{"session_id", s}, {"command", marker}});

  // While it is stuck, the same session serves another socket and a run.
  runSocket other(h.Port(), admin);
  other.start({{"session_id", s}, {"command", "echo other-$((1+1))"}});
  EXPECT_TRUE(other.waitEnd());
  EXPECT_NE(other.output.find("other-2"), std::string::npos);
  EXPECT_EQ(other.texts, std::vector{kExited});
  EXPECT_EQ(admin.exec(s, "echo run").Json()["output"], "run");

  // The stalled run is given up on (its socket is closed, though the
  // kernel still holds megabytes for it): its command ends with its terminal.
  std::string count = "ps -eo args | grep -c '^" + marker + "$'";
  // grep -c prints 0 but exits with status 1 when nothing matches, so the answer then has an error
  // as well; only the output is compared.
  EXPECT_TRUE(base::testing::Eventually([&] { return admin.exec(s, count).Json()["output"] == "0"; }));

}

TEST_F(PluginRuns, TerminalOpeningIsBoundedByTheRunsTimeOut) {
  if (p.defaultSessionsPort == 0) GTEST_SKIP() << "no sshd with the default session limit";
  Harness h;
  auto adminClient = h.AdminClient();
  caller admin{adminClient, ""};
  // This sshd allows 10 channels per connection: hold them all.
  std::string s = admin.open(AddPeerServer(adminClient, p, "ten", {.port = p.defaultSessionsPort}));
  std::vector<std::unique_ptr<runSocket>> holders;
  for (int i = 0; i < 10; i++) {
    holders.push_back(std::make_unique<runSocket>(h.Port(), admin));
    holders.back()->start({{"session_id", s}, {"command", "echo holding; sleep 60"}});
    // Waiting for the word shows that this command is running, and so holds its channel, before
    // the next one is opened. The sleep of 60 seconds keeps the channel taken throughout the
    // check.
    ASSERT_TRUE(holders.back()->waitFor("holding")) << i;
  }
  runSocket queued(h.Port(), admin);
  // The eleventh terminal finds no free channel. Its time-out of one second covers the opening
  // too, so the run ends although its command never started.
  queued.start({{"session_id", s}, {"command", "echo never"}, {"timeout_seconds", 1}});
  EXPECT_TRUE(queued.waitEnd());
  EXPECT_EQ(queued.texts, std::vector{errorFrame("unable to open interactive terminal")});

  // Once the channels are free, the session works again.
  holders.clear();
  EXPECT_TRUE(base::testing::Eventually([&] { return admin.exec(s, "echo free").Json()["output"] == "free"; }));
}

TEST_F(PluginRuns, SessionsEndWhenIdle) {
  // Short times keep the test quick: a session may idle for one second, and the reaper looks every
  // 50 ms.
  Harness h([](AppOptions& o) {
    o.pluginRuns.idleTTL = 1s;
    o.pluginRuns.reapPeriod = 50ms;
  });
  auto adminClient = h.AdminClient();
  caller admin{adminClient, ""};
  auto& table = h.app->PluginRuns().Sessions();

  // A run that outlasts the idle time keeps its session; afterwards it idles out.
  std::string s = admin.open(AddPeerServer(adminClient, p, "box"));
  // The command takes two seconds against an idle time of one, so the session survives only
  // because the run holds it.
  EXPECT_EQ(admin.exec(s, "sleep 2; echo kept").Json()["output"], "kept");
  // The table is watched directly, as asking through exec would take a lease on the very session
  // that should idle out.
  EXPECT_TRUE(base::testing::Eventually([&] { return table.Size() == 0; }));
  EXPECT_EQ(admin.exec(s, "id").status, 404);
}

TEST_F(PluginRuns, SessionsEndWithTheirGuestSession) {
  Harness h;
  auto adminClient = h.AdminClient();
  auto& table = h.app->PluginRuns().Sessions();
  auto guestClient = h.NewClient();
  caller guest{guestClient, GuestToken(guestClient, p)};
  // The administrator's quick session on the guest's host uses the guest
  // session's credential, so it ends with it too.
  caller quick{adminClient, guest.guest};
  caller admin{adminClient, ""};
  // The id 0 is enough for both, since the guest token decides the host.
  std::string g = guest.open(0), q = quick.open(0);
  std::string stored = admin.open(AddPeerServer(adminClient, p, "box"));
  EXPECT_EQ(quick.exec(q, "echo quick").Json()["output"], "quick");
  // The guest's, the quick one and the administrator's own.
  EXPECT_EQ(table.Size(), 3u);
  // Moves the guest session's end into the past, and the sweep then ends it at once, so the test
  // need not wait for a real expiry. Its sessions are closed through the area's onGuestEnded
  // callback.
  h.app->Shared().Guests().setExpiryForTest(guest.guest, std::chrono::steady_clock::now() - 1s);
  h.app->Shared().Guests().sweep();
  // Checked without polling: the sessions must be out of the table by the time the sweep returns.
  // The one left was opened with a stored server's credential and does not depend on the guest.
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(admin.exec(stored, "echo mine").Json()["output"], "mine");
}

}  // namespace
}  // namespace varnok::server
