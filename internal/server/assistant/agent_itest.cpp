// Agent runs and the command socket against the test sshd
// (scripts/test-peers), with the fake provider scripting the model's tool
// calls. Skipped when the peers' environment is absent.
#include <gtest/gtest.h>

#include <random>

#include "internal/agent/manager.h"
#include "internal/server/assistant/aitest_support.h"
#include "internal/server/assistant/assistant.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "tests/fakeai/fakeai.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using aitest::SSERecord;
using aitest::SSEStream;
using aitest::WSClient;
using testing::Client;
using testing::Harness;

// One scripted model turn. The fake hands out pushed replies in order, one for each request, so a
// test pushes as many as the run will ask for.
fakeai::Response toolCalls(std::vector<fakeai::ToolCallReply> calls, std::string content = "") {
  fakeai::Reply reply;
  reply.content = std::move(content);
  reply.toolCalls = std::move(calls);
  return fakeai::ReplyResponse(reply);
}

// The arguments are a JSON text inside the call, not a nested object, hence the encoding. The id
// comes back as tool_call_id with the command's result, so calls of one turn need different ids.
fakeai::ToolCallReply runCommand(std::string id, std::string command) {
  return {std::move(id), "run_command",
          base::EncodeJSONCompact(base::Json{{"command", command}, {"description", "检查"}})};
}

// The call that ends a run with "done". Its id can be fixed, since a script here uses it once.
fakeai::ToolCallReply finish(std::string answer) {
  return {"f", "finish_task", base::EncodeJSONCompact(base::Json{{"answer", answer}})};
}

// Gives each test its own fake provider, application and administrator, plus the peer registered
// as a server. Tests script the model through `fake`, start a run with startRun and follow its
// events, and use run-command to look at the peer from outside the run.
class AgentWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::PeerFromEnv();
    // GTEST_SKIP returns from SetUp and the test body does not run, so the pointers below may stay
    // null.
    if (!found) GTEST_SKIP() << testing::kNoPeer;
    p = *found;
    auto started = fakeai::Server::Start();
    ASSERT_TRUE(started.has_value());
    fake = std::move(*started);
    h = std::make_unique<Harness>();
    admin = std::make_unique<Client>(h->AdminClient());
    // The provider's base URL is the fake's, which is what sends the agent's model requests to the
    // scripted replies.
    auto prov = admin->Post("/api/ai/providers", base::Json{{"name", "fake"},
                                                            {"base_url", fake->BaseURL()},
                                                            {"api_key", "k"},
                                                            {"models", {{{"name", "m"}}}}}
                                                     .dump());
    ASSERT_EQ(prov.status, 200) << prov.body;
    serverID = testing::AddPeerServer(*admin, p, "peer");
    ASSERT_NE(serverID, 0);
  }

  std::unique_ptr<SSEStream> startRun(const std::string& prompt, const std::string& mode = "",
                                      std::map<std::string, std::string> headers = {}, const std::string& query = "") {
    // The administrator's cookie is added only when no headers are given; a caller that passes its
    // own must bring the credentials along.
    if (headers.empty()) headers["Cookie"] = admin->CookieHeader();
    base::Json body{{"server_id", serverID}, {"prompt", prompt}, {"approval_mode", mode}};
    // The query is appended as it stands, so it must start with "?". The stream is returned
    // whatever the answer was, and the caller checks its status.
    return SSEStream::Open(h->Port(), "POST", "/api/ai/agent/run" + query, body.dump(), headers);
  }

  std::string guestToken() {
    auto c = h->NewClient();
    return testing::GuestToken(c, p);
  }

  // A fresh path under /tmp on the peer, made by the test user.
  std::string scratchFile() {
    std::random_device rd;
    std::string path = "/tmp/varnok-agent-" + std::to_string(rd()) + std::to_string(rd());
    auto r = admin->Post("/api/servers/" + std::to_string(serverID) + "/run-command",
                         base::Json{{"command", "touch " + path}}.dump());
    // The file must exist before the run starts, or a later check that it is gone would prove
    // nothing.
    EXPECT_EQ(r.Json()["error"], "");
    return path;
  }
  bool exists(const std::string& path) {
    // The echo on both branches makes the shell exit with 0 either way, so a missing file gives
    // "no" and not a command error. Any other output also counts as missing.
    auto r = admin->Post("/api/servers/" + std::to_string(serverID) + "/run-command",
                         base::Json{{"command", "test -e " + path + " && echo yes || echo no"}}.dump());
    return r.Json()["output"] == "yes";
  }

  testing::TestPeer p;
  // Members are destroyed from the last to the first, so the application goes before the fake
  // provider that its runs call.
  std::unique_ptr<fakeai::Server> fake;
  std::unique_ptr<Harness> h;
  std::unique_ptr<Client> admin;
  int64_t serverID = 0;
};

// Reads events until one of the kind (included), or the end; a run's next
// event may take long on a busy machine (its step runs on the peer).
std::vector<base::Json> readUntil(SSEStream& s, std::string_view kind) {
  std::vector<base::Json> out;
  // The 90 seconds hold for each event, not for the whole read. On a timeout or a closed stream
  // the events so far are returned, so callers must check that the wanted kind really came.
  while (auto rec = s.NextEvent(90s)) {
    out.push_back(rec->Json());
    if (rec->event == kind) break;
  }
  return out;
}

// Returns the first event of the kind, or null. The pointer goes into `events`, so the vector must
// outlive it and not grow.
const base::Json* find(const std::vector<base::Json>& events, std::string_view kind) {
  for (const auto& e : events) {
    if (e["kind"] == kind) return &e;
  }
  return nullptr;
}

TEST_F(AgentWithPeer, RunsTwoCommandsAndFinishes) {
  // Both commands come in one model turn, so the run should carry out the two steps before it asks
  // the model again.
  fake->Push(toolCalls({runCommand("c1", "echo hello-agent"), runCommand("c2", "echo partial; exit 3")}, "开始"));
  fake->Push(toolCalls({finish("两条命令已执行")}));
  auto s = startRun("执行两条命令");
  ASSERT_EQ(s->status, 200);
  auto events = readUntil(*s, "done");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["kind"], "snapshot");
  // readUntil also returns when time runs out, so the last kind is checked before its steps are
  // read.
  ASSERT_EQ(events.back()["kind"], "done");
  const auto& steps = events.back()["steps"];
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["status"], "done");
  EXPECT_EQ(steps[0]["output"], "hello-agent");
  EXPECT_EQ(steps[1]["status"], "done");
  // A non-zero exit does not fail the step: it stays "done", and the exit code follows the output
  // on a line of its own, so the model sees both.
  EXPECT_EQ(steps[1]["output"], "partial\n[退出码 3]");
  EXPECT_FALSE(steps[0]["requires_approval"].get<bool>());

  // The model got the server's description and both results.
  auto reqs = fake->Requests();
  // One request opens the run and one carries the results, which shows that both results went back
  // together.
  ASSERT_EQ(reqs.size(), 2u);
  auto first = *reqs[0].JSON();
  std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("主机名: "), std::string::npos);
  EXPECT_NE(system.find(" | 用户: " + p.user), std::string::npos);
  EXPECT_NE(system.find("Linux"), std::string::npos);
  auto second = *reqs[1].JSON();
  const auto& msgs = second["messages"];
  // The last two messages are the tool results in call order. The size check keeps the index
  // size() - 2 inside the array.
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "hello-agent");
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "partial\n[退出码 3]");
  EXPECT_EQ(msgs[msgs.size() - 1]["tool_call_id"], "c2");
}

TEST_F(AgentWithPeer, ApprovalWaitsAndRunsAfterReattach) {
  std::string path = scratchFile();
  // Even in "auto" mode this command waits for approval, because the step is marked dangerous.
  fake->Push(toolCalls({runCommand("c1", "rm -rf " + path)}));
  fake->Push(toolCalls({finish("已删除")}));
  auto s = startRun("删除临时文件", "auto");
  auto events = readUntil(*s, "approval_request");
  const auto* req = find(events, "approval_request");
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE((*req)["step"]["dangerous"].get<bool>());
  // Looked up on the peer while the approval is pending: the command must not have run yet.
  EXPECT_TRUE(exists(path));
  std::string runID = (*req)["run_id"], decisionID = (*req)["decision_id"];
  // The number of the last event the first stream saw. The snapshot must carry the same number,
  // which shows that nothing happened between the two streams.
  uint64_t lastSeen = (*req)["sequence"];

  // The browser reloads: the first stream goes away, a second one attaches
  // and starts from the snapshot, which shows the waiting approval.
  s->Close();
  auto again = SSEStream::Open(h->Port(), "GET", "/api/ai/agent/run/" + runID + "/stream", "",
                               {{"Cookie", admin->CookieHeader()}});
  ASSERT_EQ(again->status, 200);
  auto snap = again->NextEvent();
  ASSERT_TRUE(snap.has_value());
  auto state = snap->Json();
  EXPECT_EQ(state["kind"], "snapshot");
  EXPECT_EQ(state["sequence"].get<uint64_t>(), lastSeen);
  EXPECT_EQ(state["state"]["status"], "awaiting_approval");
  EXPECT_EQ(state["state"]["decision_id"], decisionID);
  // The index counts from 1, while the matching step is steps[0].
  EXPECT_EQ(state["state"]["approval_index"], 1);
  EXPECT_TRUE(state["state"]["steps"][0]["requires_approval"].get<bool>());

  // The decision id ties the approval to this one wait, so a late or repeated click cannot approve
  // another step.
  auto ok = admin->Post("/api/ai/agent/decide",
                        base::Json{{"run_id", runID}, {"action", "approve"}, {"decision_id", decisionID}}.dump());
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  // The same approval again: the run no longer waits for it.
  auto twice = admin->Post("/api/ai/agent/decide",
                           base::Json{{"run_id", runID}, {"action", "approve"}, {"decision_id", decisionID}}.dump());
  // Either status is right: the run goes on meanwhile, and it may or may not have ended when the
  // second approval arrives.
  EXPECT_TRUE(twice.status == 409 || twice.status == 404) << twice.body;

  auto rest = readUntil(*again, "done");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front()["kind"], "decision_resolved");
  // The new stream continues where the snapshot stopped, without a gap or a repeat: with lastSeen
  // at 5, the events must be numbered 6, 7, 8 and so on.
  EXPECT_EQ(rest.front()["sequence"].get<uint64_t>(), lastSeen + 1);
  for (size_t i = 1; i < rest.size(); ++i) EXPECT_EQ(rest[i]["sequence"], rest[i - 1]["sequence"].get<uint64_t>() + 1);
  EXPECT_EQ(rest.back()["kind"], "done");
  EXPECT_EQ(rest.back()["steps"][0]["status"], "done");
  // The file is gone, so the approved command ran on the peer and was not merely reported as done.
  EXPECT_FALSE(exists(path));
}

TEST_F(AgentWithPeer, RejectionEndsTheRunAndRunsNothing) {
  std::string path = scratchFile();
  // Only one reply is scripted, as a rejected run must not ask the model again; the request count
  // at the end checks this.
  fake->Push(toolCalls({runCommand("c1", "rm -rf " + path)}));
  auto s = startRun("删除");
  auto events = readUntil(*s, "approval_request");
  const auto* req = find(events, "approval_request");
  ASSERT_NE(req, nullptr);
  auto no = admin->Post("/api/ai/agent/decide", base::Json{{"run_id", (*req)["run_id"]},
                                                          {"action", "reject"},
                                                          {"decision_id", (*req)["decision_id"]}}
                                                    .dump());
  EXPECT_EQ(no.status, 200);
  auto rest = readUntil(*s, "aborted");
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back()["kind"], "aborted");
  // The message names the refused command in full, so the text depends on the scratch path.
  EXPECT_EQ(rest.back()["message"], "已拒绝执行：rm -rf " + path);
  EXPECT_EQ(rest.back()["steps"][0]["status"], "rejected");
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(fake->Requests().size(), 1u);
}

TEST_F(AgentWithPeer, QuestionAnsweredThenStopped) {
  fake->Push(toolCalls({{"q1", "ask_user", R"({"question":"清理哪个目录？","options":["/tmp","/var/tmp"]})"}}));
  // The command sleeps far longer than the test takes to stop it, so the stop falls while it is
  // running.
  fake->Push(toolCalls({runCommand("c1", "sleep 30")}));
  auto s = startRun("清理");
  auto events = readUntil(*s, "question");
  const auto* q = find(events, "question");
  ASSERT_NE(q, nullptr);
  std::string runID = (*q)["run_id"];
  // An answer of spaces only counts as empty. The refusal must leave the question open, since the
  // same decision id is used again below and accepted.
  auto bad = admin->Post("/api/ai/agent/decide",
                         base::Json{{"run_id", runID}, {"action", "answer"}, {"decision_id", (*q)["decision_id"]},
                                    {"answer", "  "}}
                             .dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["error"], "回答不能为空且不能超过 16000 字节");
  // The decision id is right but the action does not fit: a question takes an answer, not an
  // approval.
  auto wrong = admin->Post("/api/ai/agent/decide",
                           base::Json{{"run_id", runID}, {"action", "approve"}, {"decision_id", (*q)["decision_id"]}}.dump());
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.Json()["error"], "等待请求已变化，请刷新后重试");
  auto ok = admin->Post("/api/ai/agent/decide",
                        base::Json{{"run_id", runID}, {"action", "answer"}, {"decision_id", (*q)["decision_id"]},
                                   {"answer", "/tmp"}}
                            .dump());
  EXPECT_EQ(ok.status, 200);
  // Reads up to the first status of the command's step, so that the stop below meets a started
  // command; the user's answer must appear before it.
  auto rest = readUntil(*s, "step_status");
  const auto* answered = find(rest, "user_answer");
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ((*answered)["text"], "/tmp");
  ASSERT_NE(find(rest, "step_status"), nullptr);

  // The model saw the answer as the tool's result.
  auto second = *fake->Requests()[1].JSON();
  // The first request led to the question, so the second one, at index 1, is the first that can
  // hold the answer.
  EXPECT_EQ(second["messages"].back()["content"], "/tmp");

  // Stop while the command runs: it is cut short.
  auto t0 = std::chrono::steady_clock::now();
  // A stop needs no decision id, as it is allowed while the run waits for nothing.
  EXPECT_EQ(admin->Post("/api/ai/agent/decide", base::Json{{"run_id", runID}, {"action", "stop"}}.dump()).status, 200);
  auto end = readUntil(*s, "aborted");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back()["message"], "已停止");
  // The limit lies below the command's 30 seconds, so a stop that only waited for the sleep to end
  // would fail here, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  const auto* out = find(end, "step_output");
  ASSERT_NE(out, nullptr);
  // The interrupted command still reports its step, with an error, before the run's last event.
  EXPECT_EQ((*out)["step"]["status"], "error");
  EXPECT_EQ((*out)["step"]["error"], "命令已终止");
}

TEST_F(AgentWithPeer, OwnersAreKeptApart) {
  std::string token = guestToken();
  fake->Push(toolCalls({{"q1", "ask_user", R"({"question":"继续？"})"}}));
  // The run is left waiting at a question, so it is sure to be alive while the guest tries to
  // reach it.
  auto adminRun = startRun("管理员的任务");
  auto events = readUntil(*adminRun, "question");
  const auto* q = find(events, "question");
  ASSERT_NE(q, nullptr);
  std::string runID = (*q)["run_id"], decisionID = (*q)["decision_id"];

  // The guest cannot decide on it (403) nor see it (404, like a missing run).
  Client guest = h->NewClient();
  auto refused = guest.Post("/api/ai/agent/decide?guest=" + token,
                            base::Json{{"run_id", runID}, {"action", "stop"}}.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Json()["error"], "无权操作该任务");
  auto hidden = guest.Get("/api/ai/agent/run/" + runID + "/stream?guest=" + token);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.Json()["error"], "任务不存在或已结束");
  // Without any credentials the answer is 401, not the 404 that a known guest gets for a run of
  // somebody else.
  EXPECT_EQ(guest.Get("/api/ai/agent/run/" + runID + "/stream").status, 401);
  ASSERT_EQ(admin->Post("/api/ai/agent/decide", base::Json{{"run_id", runID}, {"action", "stop"}}.dump()).status, 200);
  // The administrator's run must be over before the next replies are pushed: both runs draw on the
  // same fake provider, and a live one could take a reply meant for the guest's.
  ASSERT_TRUE(h->app->Assistant().Agents().Get(runID)->WaitDone(10s));

  // A guest's run on its own host, whatever server id it names; started with
  // a cookie that is not the administrator's: the run is the guest's, so the
  // guest alone (without that cookie) follows it, and the administrator
  // cannot.
  fake->Push(toolCalls({runCommand("c1", "id -un")}));
  fake->Push(toolCalls({{"q2", "ask_user", R"({"question":"还要做什么？"})"}}));
  // The body is built here and not by startRun, which would send the real server id; 999 shows
  // that the id has no say for a guest.
  base::Json body{{"server_id", 999}, {"prompt", "游客的任务"}};
  auto guestRun = SSEStream::Open(h->Port(), "POST", "/api/ai/agent/run?guest=" + token, body.dump(),
                                  {{"Cookie", "varnok_session=stale-or-forged"}});
  ASSERT_EQ(guestRun->status, 200);
  auto gev = readUntil(*guestRun, "question");
  const auto* gq = find(gev, "question");
  ASSERT_NE(gq, nullptr);
  const auto* out = find(gev, "step_output");
  ASSERT_NE(out, nullptr);
  // `id -un` prints the login name on the host, so this output shows that the command ran under
  // the guest's own login.
  EXPECT_EQ((*out)["step"]["output"], p.user);
  std::string guestRunID = (*gq)["run_id"];
  // Closing the stream does not end the run, which is still waiting when the guest attaches again.
  guestRun->Close();

  // The token goes in a header this time, while the run was started with it in the query; both
  // ways must name the same owner.
  auto reattach = SSEStream::Open(h->Port(), "GET", "/api/ai/agent/run/" + guestRunID + "/stream",
                                  "", {{"X-Guest-Token", token}});
  EXPECT_EQ(reattach->status, 200);
  auto snap = reattach->NextEvent();
  ASSERT_TRUE(snap.has_value());
  // A pending question shows as "awaiting_user", a pending approval as "awaiting_approval".
  EXPECT_EQ(snap->Json()["state"]["status"], "awaiting_user");
  // The same rule the other way round: the administrator gets 404 for the stream and 403 for the
  // decision, just as the guest did above.
  EXPECT_EQ(admin->Get("/api/ai/agent/run/" + guestRunID + "/stream").status, 404);
  auto adminDecides = admin->Post("/api/ai/agent/decide", base::Json{{"run_id", guestRunID}, {"action", "stop"}}.dump());
  EXPECT_EQ(adminDecides.status, 403);
  auto guestStops = h->NewClient().Post("/api/ai/agent/decide?guest=" + token,
                                        base::Json{{"run_id", guestRunID}, {"action", "stop"}}.dump());
  EXPECT_EQ(guestStops.status, 200);
  auto end = readUntil(*reattach, "aborted");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back()["kind"], "aborted");
}

TEST_F(AgentWithPeer, StreamSendsHeartbeats) {
  // A run waiting at a question has no events of its own to send, so the next record on the stream
  // can only be a heartbeat.
  fake->Push(toolCalls({{"q1", "ask_user", R"({"question":"等一下"})"}}));
  auto s = startRun("等待");
  auto events = readUntil(*s, "question");
  ASSERT_NE(find(events, "question"), nullptr);
  // The wait sets the bound: a heartbeat has to come within 17 seconds. It has no event name,
  // which keeps it apart from the run's events.
  auto beat = s->Next(17s);
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->event, "");
  EXPECT_EQ(beat->data, "heartbeat");
  std::string runID = events.back()["run_id"];
  // Ends the run, which would otherwise still be waiting for its answer when the fixture is torn
  // down.
  ASSERT_EQ(admin->Post("/api/ai/agent/decide", base::Json{{"run_id", runID}, {"action", "stop"}}.dump()).status, 200);
}

// A command with a NUL byte would run only up to it: the command socket and
// an agent's step refuse it, and nothing is run.
TEST_F(AgentWithPeer, ACommandWithANulRunsNothing) {
  const std::string refused = "内容含有 NUL 字符，无法原样发送到主机，未执行";
  std::random_device rd;
  const std::string path = "/tmp/varnok-agent-nul-" + std::to_string(rd()) + std::to_string(rd());
  // The NUL is added as a string of length 1, since a "\0" literal would be read as an empty C
  // string and add nothing. Cut at the NUL, the command would still be a valid touch and create
  // the file, which the last check would notice.
  const std::string cut = "touch " + path + std::string(1, '\0') + "; true";

  auto sock = WSClient::Dial(h->Port(), "/ws/ai/exec", {{"Cookie", admin->CookieHeader()}});
  ASSERT_EQ(sock->status, 101);
  sock->SendText(base::Json{{"server_id", serverID}, {"command", cut}}.dump());
  EXPECT_EQ(sock->NextJSON(), (base::Json{{"error", refused}, {"output", ""}}));

  fake->Push(toolCalls({runCommand("c1", cut)}));
  fake->Push(toolCalls({finish("未执行")}));
  auto s = startRun("建一个文件", "auto");
  auto events = readUntil(*s, "done");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["kind"], "done");
  const auto& steps = events.back()["steps"];
  ASSERT_EQ(steps.size(), 1u);
  // The refusal fails the step but not the run: the model gets its second turn, and the run ends
  // with "done".
  EXPECT_EQ(steps[0]["status"], "error");
  EXPECT_EQ(steps[0]["error"], "命令执行失败: " + refused);
  EXPECT_FALSE(exists(path));
}

// Each case dials a socket of its own. A success gives an output frame and then a done frame; a
// failure gives one frame with the error.
TEST_F(AgentWithPeer, CommandSocket) {
  auto ok = WSClient::Dial(h->Port(), "/ws/ai/exec", {{"Cookie", admin->CookieHeader()}});
  ASSERT_EQ(ok->status, 101);
  ok->SendText(base::Json{{"server_id", serverID}, {"command", "echo via-socket"}}.dump());
  EXPECT_EQ(ok->NextJSON(), (base::Json{{"output", "via-socket"}}));
  EXPECT_EQ(ok->NextJSON(), (base::Json{{"done", true}}));

  auto failed = WSClient::Dial(h->Port(), "/ws/ai/exec", {{"Cookie", admin->CookieHeader()}});
  // Sent as a binary frame, which must be understood just like a text frame.
  failed->SendBinary(base::Json{{"server_id", serverID}, {"command", "echo some; exit 2"}}.dump());
  auto f = failed->NextJSON();
  EXPECT_NE(f["error"].get<std::string>().find("Process exited with status 2"), std::string::npos) << f.dump();
  // What the command printed before it failed is not lost: it travels in the same frame as the
  // error.
  EXPECT_EQ(f["output"], "some");
  EXPECT_TRUE(failed->NextJSON().is_null());  // no done frame

  auto bad = WSClient::Dial(h->Port(), "/ws/ai/exec", {{"Cookie", admin->CookieHeader()}});
  bad->SendText("not json");
  EXPECT_EQ(bad->NextJSON(), (base::Json{{"error", "invalid request"}}));

  auto missing = WSClient::Dial(h->Port(), "/ws/ai/exec", {{"Cookie", admin->CookieHeader()}});
  missing->SendText(R"({"server_id":424242,"command":"true"})");
  EXPECT_EQ(missing->NextJSON(), (base::Json{{"error", "not found"}}));

  // A guest runs on its own host whatever the server id says.
  std::string token = guestToken();
  auto guest = WSClient::Dial(h->Port(), "/ws/ai/exec?guest=" + token);
  ASSERT_EQ(guest->status, 101);
  guest->SendText(R"({"server_id":5,"command":"id -un"})");
  EXPECT_EQ(guest->NextJSON(), (base::Json{{"output", p.user}}));

  // Messages are read through a limit; an over-size one closes the socket.
  auto huge = WSClient::Dial(h->Port(), "/ws/ai/exec", {{"Cookie", admin->CookieHeader()}});
  // The command alone is 70005 bytes. The payload is harmless, so only its size can be the reason
  // for closing.
  huge->SendText(base::Json{{"server_id", serverID}, {"command", "echo " + std::string(70000, 'a')}}.dump());
  auto closing = huge->Next(10s);
  ASSERT_TRUE(closing.has_value());
  // Opcode 8 is WebSocket's close frame, so the socket is closed without an error message in JSON.
  EXPECT_EQ(closing->opcode, 8);

  // A plain request without credentials gets 401, so the caller is checked before the upgrade to a
  // WebSocket.
  EXPECT_EQ(h->NewClient().Get("/ws/ai/exec").status, 401);
}

}  // namespace
}  // namespace varnok::server
