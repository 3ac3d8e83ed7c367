// Agent runs against a scripted model and a fake command tool: the loop's
// rounds and tools, approvals, questions, stops, the event hub with its
// snapshot and subscribers, and the manager's cap, eviction and decisions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/agent/manager.h"
#include "internal/agent/run.h"

namespace varnok::agent {
namespace {

using namespace std::chrono_literals;

// Encodes the arguments to compact JSON text, because a tool receives its arguments raw and parses
// them itself. Tests can therefore pass wrong or blank arguments as easily as good ones.
ai::ToolCall call(std::string id, std::string name, base::Json args) {
  return ai::ToolCall{std::move(id), std::move(name), base::EncodeJSONCompact(args)};
}

// The fixed description lets a test check that it travels from the call's arguments into the step
// the run records.
ai::ToolCall command(std::string id, std::string cmd) {
  return call(std::move(id), "run_command", {{"command", cmd}, {"description", "说明"}});
}

// One scripted model round: pieces handed to the stream callback, then the
// answer (or the error).
struct Round {
  std::vector<ai::StreamEvent> pieces;
  // The default is a successful but empty response. A test that wants an error assigns a failed
  // result here instead.
  base::Result<ai::Response> answer = ai::Response{};
  // When set, answer is ignored: the round hands out its pieces, then holds the run inside the
  // model call until its context is cancelled, and returns the cancellation as the error.
  bool blockUntilCancelled = false;
  // Slept before each piece, to slow a stream down enough for a reader on another thread to follow
  // it.
  std::chrono::microseconds pieceDelay{0};
};

// An answer with an empty call list is a plain text reply, which does not finish a run.
Round answerWith(std::vector<ai::ToolCall> calls, std::string content = "") {
  Round r;
  r.answer = ai::Response{std::move(content), std::move(calls)};
  return r;
}

// The shortest way to end a run well: a lone finish_task call whose answer becomes the text of the
// done event.
Round finishWith(std::string answer) { return answerWith({call("f", "finish_task", {{"answer", answer}})}); }

// Held by shared_ptr from both the fixture and the model client. The client is moved into the run,
// so this is how a test can still add rounds and read requests while the run is going.
struct script {
  std::mutex mu;
  std::deque<Round> rounds;            // guarded by mu
  std::vector<ai::Request> requests;   // guarded by mu
};

class scriptedAI final : public AI {
 public:
  explicit scriptedAI(std::shared_ptr<script> s) : s(std::move(s)) {}
  // Plays the next round of the script on the run's task. The lock covers only the bookkeeping and
  // is released before the pieces, the sleeps and the wait, so that a test can push rounds or read
  // requests while this call is blocked.
  base::Result<ai::Response> AssistStream(const base::Context& ctx, const ai::Request& req,
                                          const ai::StreamCallback& cb) const override {
    Round r;
    {
      std::scoped_lock lock(s->mu);
      // Recorded before the check for an empty script, so a model call the test did not expect
      // still shows up in the request count.
      s->requests.push_back(req);
      // A script that is too short fails the round, and with it the run, so the test sees an error
      // event instead of hanging.
      if (s->rounds.empty()) return base::Fail("script exhausted");
      r = std::move(s->rounds.front());
      s->rounds.pop_front();
    }
    for (const auto& p : r.pieces) {
      if (r.pieceDelay.count() > 0) std::this_thread::sleep_for(r.pieceDelay);
      cb(p);
    }
    if (r.blockUntilCancelled) {
      ctx.Wait();
      // The context's own error is passed on, since the run must be able to tell a stop from a
      // failure of the model.
      return base::Fail(*ctx.Err());
    }
    return r.answer;
  }

 private:
  std::shared_ptr<script> s;
};

// Runs commands from a table: command -> result; unknown commands print
// their text. Records what ran.
struct fakeHost {
  std::mutex mu;
  std::map<std::string, ToolResult> results;  // guarded by mu
  std::vector<std::string> ran;               // guarded by mu
  // Read without the lock on the run's task, so set it before the run starts.
  bool blockUntilCancelled = false;

  // The returned function keeps a pointer to this host, so the host must outlive any run that uses
  // it. The timeout argument is ignored; a test that needs a time-out puts the matching error into
  // results.
  CommandRunner runner() {
    return [this](const base::Context& ctx, std::string_view cmd, base::Clock::duration) -> ToolResult {
      {
        // The command is recorded before a possible block, and the lock is dropped before the
        // wait, so Ran() answers while a command hangs.
        std::scoped_lock lock(mu);
        ran.emplace_back(cmd);
      }
      if (blockUntilCancelled) {
        ctx.Wait();
        // Gives output together with an error, as a command killed halfway would.
        return {"partial", base::Fail(*ctx.Err())};
      }
      std::scoped_lock lock(mu);
      auto it = results.find(std::string(cmd));
      if (it != results.end()) return it->second;
      return {"out:" + std::string(cmd), base::Ok()};
    };
  }
  std::vector<std::string> Ran() {
    std::scoped_lock lock(mu);
    return ran;
  }
};

// Collects every event a run emits (the observer).
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;  // guarded by mu

  // Runs on the run's task for each event. It stores a copy, because the event belongs to the run,
  // and captures this, so the recorder must outlive the run.
  Observer observer() {
    return [this](const Event& e) {
      {
        std::scoped_lock lock(mu);
        events.push_back(e);
      }
      cv.notify_all();
    };
  }
  // The first event of that kind after `from` events, waiting for it.
  std::optional<Event> waitFor(std::string_view kind, size_t from = 0) {
    // The predicate scans from the start index each time it wakes, so an event that arrived before
    // the call is found at once. After 5 seconds without a match the result is nullopt, which
    // callers check before they use it when the event may be missing.
    std::unique_lock lock(mu);
    std::optional<Event> found;
    cv.wait_for(lock, 5s, [&] {
      for (size_t i = from; i < events.size(); ++i) {
        if (events[i].kind == kind) {
          found = events[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> kinds() {
    std::scoped_lock lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
};

// Member order matters: members are destroyed in reverse, so the manager goes first, while the
// script, host and recorder that its runs point into still exist.
struct fixture {
  std::shared_ptr<script> model = std::make_shared<script>();
  fakeHost host;
  recorder rec;
  Manager manager;

  RunRequest request(std::string mode = "", bool withTool = true) {
    RunRequest req;
    req.client = std::make_unique<scriptedAI>(model);
    // The zero timeout takes the tool's default of 60 s. Without this line the request has no tool
    // at all, which a run tolerates until the first command.
    if (withTool) req.tool = NewCommandToolWithTimeout(host.runner(), 0s);
    req.prompt = "检查磁盘";
    req.systemInfo = "主机名: h";
    req.owner = "s:owner";
    req.config.approvalMode = std::move(mode);
    return req;
  }
  void push(Round r) {
    std::scoped_lock lock(model->mu);
    model->rounds.push_back(std::move(r));
  }
  std::vector<ai::Request> requests() {
    std::scoped_lock lock(model->mu);
    return model->requests;
  }
  // Starts a run with the shared recorder as observer. Several runs started from one fixture
  // therefore mix their events in one list and take rounds from one script. A refused start fails
  // the test and returns null.
  std::shared_ptr<Run> start(RunRequest req) {
    auto run = manager.Start(base::Context::Background(), rec.observer(), std::move(req));
    EXPECT_TRUE(run.has_value());
    return run ? *run : nullptr;
  }
};

TEST(AgentRun, FinishesAtOnce) {
  fixture f;
  Round r = finishWith("磁盘正常");
  r.pieces = {{"reasoning", "想"}, {"content", "好的"}};
  f.push(std::move(r));
  auto run = f.start(f.request());
  ASSERT_TRUE(run->WaitDone(5s));
  // finish_task itself makes no step and no step event. The four events are numbered from 1, which
  // is why done carries sequence 4 below.
  EXPECT_EQ(f.rec.kinds(), (std::vector<std::string>{"run_start", "reasoning", "content", "done"}));
  auto done = f.rec.waitFor("done");
  EXPECT_EQ(done->answer, "磁盘正常");
  // The final event always has to carry a step list here, empty for a run without commands; an
  // unset list would be sent as null.
  ASSERT_TRUE(done->steps.has_value());
  EXPECT_TRUE(done->steps->empty());
  EXPECT_EQ(done->sequence, 4u);
  EXPECT_EQ(done->runID, run->ID());
  EXPECT_EQ(run->Status(), "done");
  EXPECT_TRUE(run->IsDone());

  // The request carried the task, the server description and the agent flag.
  auto reqs = f.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].Agent);
  EXPECT_EQ(reqs[0].SystemInfo, "主机名: h");
  ASSERT_EQ(reqs[0].Messages.size(), 1u);
  EXPECT_EQ(reqs[0].Messages[0].Content, "检查磁盘");

  // A finished run still gives its snapshot, with a closed queue.
  auto sub = run->Subscribe();
  ASSERT_EQ(sub.initial.size(), 1u);
  EXPECT_EQ(sub.initial[0].kind, "snapshot");
  // A snapshot takes no number of its own: it carries that of the last event folded into it, here
  // 4. A subscriber can thus continue with the next number without a gap or a repeat.
  EXPECT_EQ(sub.initial[0].sequence, 4u);
  EXPECT_EQ(sub.initial[0].state->status, "done");
  EXPECT_EQ(sub.initial[0].state->answer, "磁盘正常");
  EXPECT_EQ(sub.initial[0].state->text, "好的");
  EXPECT_EQ(sub.initial[0].state->reasoning, "想");
  EXPECT_TRUE(sub.queue->Closed());
}

TEST(AgentRun, TwoCommandsThenFinish) {
  fixture f;
  // A non-zero exit counts as a result, not as a broken step: the step still ends as done, and the
  // exit code is appended to the output, so "x" becomes "x" plus a line with code 1 for both the
  // owner and the model.
  f.host.results["false"] = {"x", base::Fail("Process exited with status 1")};
  f.push(answerWith({command("c1", "df -h"), command("c2", "false")}));
  f.push(finishWith("完成"));
  auto run = f.start(f.request());
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_EQ(f.host.Ran(), (std::vector<std::string>{"df -h", "false"}));

  auto steps = run->Steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].index, 1);
  EXPECT_EQ(steps[0].status, "done");
  EXPECT_EQ(steps[0].output, "out:df -h");
  EXPECT_EQ(steps[0].description, "说明");
  EXPECT_EQ(steps[1].status, "done");
  EXPECT_EQ(steps[1].output, "x\n[退出码 1]");

  // The second round saw both tool results, each answering its call.
  auto reqs = f.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& m = reqs[1].Messages;
  // Four messages: the prompt, one assistant message holding both calls, then one tool message per
  // call in call order. Each tool message must name its call id so the model can match result and
  // request.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].Role, "assistant");
  EXPECT_EQ(m[1].ToolCalls.size(), 2u);
  EXPECT_EQ(m[2].Role, "tool");
  EXPECT_EQ(m[2].ToolCallID, "c1");
  EXPECT_EQ(m[2].Content, "out:df -h");
  EXPECT_EQ(m[3].ToolCallID, "c2");
  EXPECT_EQ(m[3].Content, "x\n[退出码 1]");

  auto kinds = f.rec.kinds();
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_start", "step_start", "step_status", "step_output", "step_start",
                                             "step_status", "step_output", "done"}));
  ASSERT_EQ(f.rec.waitFor("done")->steps->size(), 2u);
}

TEST(AgentRun, FailedCommandKeepsItsStatusLineWithinTheLimit) {
  fixture f;
  // 200000 bytes exceed both the 16000 bytes sent to the model and the 131072 bytes kept in the
  // step, so both cuts are exercised by the same output.
  std::string big(200000, 'a');
  f.host.results["big-exit"] = {big, base::Fail("Process exited with status 3")};
  f.host.results["big-timeout"] = {big, base::Fail(base::Wrap("run", base::ErrDeadlineExceeded))};
  f.push(answerWith({command("c1", "big-exit"), command("c2", "big-timeout")}));
  f.push(finishWith("完成"));
  auto run = f.start(f.request());
  ASSERT_TRUE(run->WaitDone(5s));
  auto m = f.requests()[1].Messages;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_LE(m[2].Content.size(), kToolResultBytes);
  // The status line must survive the cut, or the model would take a failed command for a long
  // successful one. The output is shortened enough for the marker and the status line to fit
  // inside the 16000 bytes.
  EXPECT_TRUE(m[2].Content.ends_with("\n[内容已截断]\n[退出码 3]")) << m[2].Content.substr(m[2].Content.size() - 60);
  EXPECT_LE(m[3].Content.size(), kToolResultBytes);
  EXPECT_TRUE(m[3].Content.ends_with("\n错误: 命令执行超时（超过单步命令超时上限）"));

  auto steps = run->Steps();
  EXPECT_EQ(steps[0].status, "done");
  EXPECT_TRUE(steps[0].output.ends_with("\n[退出码 3]"));
  // Unlike a non-zero exit, a time-out ends the step as error. The loop still goes on to the next
  // round, which finishes the run.
  EXPECT_EQ(steps[1].status, "error");
  EXPECT_EQ(steps[1].error, "命令执行超时（超过单步命令超时上限）");
}

TEST(AgentRun, ApprovalWaitsThenRuns) {
  fixture f;
  f.push(answerWith({command("c1", "rm -rf /tmp/x")}));
  f.push(finishWith("删掉了"));
  // Even in auto mode this command waits, because it deletes.
  auto run = f.start(f.request("auto"));
  // Once this event is seen the run is parked on its decision, so the status, the snapshot and the
  // empty command list below can be checked without a race.
  auto req = f.rec.waitFor("approval_request");
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->step.requiresApproval);
  EXPECT_TRUE(req->step.dangerous);
  EXPECT_EQ(run->Status(), "awaiting_approval");
  EXPECT_TRUE(f.host.Ran().empty());

  // A late subscriber sees the waiting state in its snapshot.
  auto sub = run->Subscribe();
  const auto& state = *sub.initial[0].state;
  EXPECT_EQ(state.status, "awaiting_approval");
  EXPECT_EQ(state.decisionID, req->decisionID);
  EXPECT_EQ(state.approvalIndex, 1);
  ASSERT_EQ(state.steps.size(), 1u);
  EXPECT_TRUE(state.steps[0].requiresApproval);

  // Wrong owner, wrong id, wrong kind of decision.
  EXPECT_TRUE(f.manager.Decide(run->ID(), "g:other", "approve", Decision{req->decisionID, "", ""})
                  .error()
                  .Is(ErrNotOwner));
  // The refused calls from here down, like the one above, must leave the pending decision
  // untouched; the approval that follows them still succeeds with the same id.
  EXPECT_TRUE(f.manager.Decide(run->ID(), "s:owner", "approve", Decision{"run-x", "", ""}).error().Is(ErrStaleDecision));
  // An approval without a decision has no id to match and counts as stale. Stopping is the action
  // that needs none.
  EXPECT_TRUE(f.manager.Decide(run->ID(), "s:owner", "approve", std::nullopt).error().Is(ErrStaleDecision));
  EXPECT_TRUE(
      f.manager.Decide(run->ID(), "s:owner", "answer", Decision{req->decisionID, "", "yes"}).error().Is(ErrStaleDecision));
  EXPECT_TRUE(f.manager.Decide(run->ID(), "s:owner", "maybe", Decision{req->decisionID, "", ""}).error().Is(ErrInvalidAction));

  // The action is a separate argument, so the action field inside the Decision is left empty.
  ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "approve", Decision{req->decisionID, "", ""}).has_value());
  // The same approval twice: the run no longer waits for it (and may already
  // have finished, since the fake host and model answer at once).
  auto again = f.manager.Decide(run->ID(), "s:owner", "approve", Decision{req->decisionID, "", ""});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrStaleDecision) || again.error().Is(ErrRunNotFound)) << again.error().Message();
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_EQ(f.host.Ran(), (std::vector<std::string>{"rm -rf /tmp/x"}));
  EXPECT_EQ(f.rec.waitFor("decision_resolved")->decisionID, req->decisionID);
  EXPECT_EQ(run->Status(), "done");

  // The subscriber got every later event once, in order, then its queue closed.
  std::vector<uint64_t> seqs;
  Event e;
  while (sub.queue->Pop(e, base::Clock::now() + 2s) == EventQueue::PopStatus::kEvent) seqs.push_back(e.sequence);
  ASSERT_FALSE(seqs.empty());
  // Subscribing takes the snapshot and joins the event stream as one step, so the first queued
  // event is exactly the one after the snapshot's number.
  EXPECT_EQ(seqs.front(), sub.initial[0].sequence + 1);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  // The loop ends on a Pop that delivers nothing, so e still holds the last event received.
  EXPECT_EQ(e.kind, "done");
  EXPECT_TRUE(sub.queue->Closed());
}

TEST(AgentRun, ApprovalModes) {
  struct Case {
    std::string mode, cmd;
    bool waits, dangerous;
  };
  // "sudo -u root ls" is dangerous without deleting anything, so auto lets it run while request
  // and the empty mode wait. "rm x" deletes and waits even in auto. The dangerous flag is reported
  // whether or not the run waits.
  const Case cases[] = {
      {"auto", "sudo -u root ls", false, true},
      {"request", "sudo -u root ls", true, true},
      {"", "sudo -u root ls", true, true},
      {"auto", "rm x", true, true},
      {"", "ls -la", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.cmd);
    fixture f;
    f.push(answerWith({command("c1", c.cmd)}));
    f.push(finishWith("ok"));
    auto run = f.start(f.request(c.mode));
    // step_start already tells whether approval is needed, before any approval request is sent.
    auto started = f.rec.waitFor("step_start");
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->step.requiresApproval, c.waits);
    EXPECT_EQ(started->step.dangerous, c.dangerous);
    if (c.waits) {
      auto req = f.rec.waitFor("approval_request");
      ASSERT_TRUE(req.has_value());
      ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "approve", Decision{req->decisionID, "", ""}).has_value());
    }
    ASSERT_TRUE(run->WaitDone(5s));
    EXPECT_EQ(f.host.Ran().size(), 1u);
  }
}

TEST(AgentRun, RejectionEndsTheRun) {
  fixture f;
  // No second round is scripted: a rejection must end the run without asking the model again. If
  // it did ask, the exhausted script would turn the outcome into an error instead of aborted.
  f.push(answerWith({command("c1", "rm -rf /data")}));
  auto run = f.start(f.request());
  auto req = f.rec.waitFor("approval_request");
  ASSERT_TRUE(req.has_value());
  ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "reject", Decision{req->decisionID, "", ""}).has_value());
  ASSERT_TRUE(run->WaitDone(5s));
  auto end = f.rec.waitFor("aborted");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->message, "已拒绝执行：rm -rf /data");
  ASSERT_EQ(end->steps->size(), 1u);
  EXPECT_EQ((*end->steps)[0].status, "rejected");
  EXPECT_EQ(run->Status(), "aborted");
  EXPECT_TRUE(f.host.Ran().empty());
  // Decisions on a finished run find nothing.
  EXPECT_TRUE(f.manager.Decide(run->ID(), "s:owner", "stop", std::nullopt).error().Is(ErrRunNotFound));
  EXPECT_TRUE(f.manager.Decide("run-nope", "s:owner", "stop", std::nullopt).error().Is(ErrRunNotFound));
}

TEST(AgentRun, QuestionAnswered) {
  fixture f;
  f.push(answerWith({call("q1", "ask_user", {{"question", "重启哪个服务？"}, {"options", {"nginx", "mysql"}}})}));
  f.push(finishWith("已重启"));
  auto run = f.start(f.request());
  auto q = f.rec.waitFor("question");
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->question.has_value());
  // The id is present both in the event and in the question inside it, so either one can be used
  // to answer.
  EXPECT_EQ(q->question->id, q->decisionID);
  EXPECT_EQ(q->question->options, (std::vector<std::string>{"nginx", "mysql"}));
  EXPECT_EQ(run->Status(), "awaiting_user");
  EXPECT_EQ(run->Subscribe().initial[0].state->question->text, "重启哪个服务？");

  EXPECT_TRUE(
      f.manager.Decide(run->ID(), "s:owner", "approve", Decision{q->decisionID, "", ""}).error().Is(ErrStaleDecision));
  // Blank after trimming, so it is refused, as is the oversized answer below. The question stays
  // open after both, and the valid answer then goes through.
  EXPECT_TRUE(
      f.manager.Decide(run->ID(), "s:owner", "answer", Decision{q->decisionID, "", "   "}).error().Is(ErrInvalidAnswer));
  EXPECT_TRUE(f.manager.Decide(run->ID(), "s:owner", "answer", Decision{q->decisionID, "", std::string(16001, 'a')})
                  .error()
                  .Is(ErrInvalidAnswer));
  ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "answer", Decision{q->decisionID, "", "  nginx \n"}).has_value());
  ASSERT_TRUE(run->WaitDone(5s));

  auto answered = f.rec.waitFor("user_answer");
  ASSERT_TRUE(answered.has_value());
  // Surrounding white space is trimmed before the answer is published or handed to the model.
  EXPECT_EQ(answered->text, "nginx");
  auto reqs = f.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The answer goes back as the tool result of the ask_user call, since the model is owed a reply
  // to that call.
  EXPECT_EQ(reqs[1].Messages.back().Role, "tool");
  EXPECT_EQ(reqs[1].Messages.back().Content, "nginx");
  auto snap = run->Subscribe().initial[0].state;
  // Once answered, the question leaves the snapshot's open slot and moves to the interactions as a
  // pair, so a later subscriber still sees the exchange.
  ASSERT_EQ(snap->interactions.size(), 1u);
  EXPECT_EQ(snap->interactions[0].Question, "重启哪个服务？");
  EXPECT_EQ(snap->interactions[0].Answer, "nginx");
  EXPECT_FALSE(snap->question.has_value());
}

TEST(AgentRun, StopWhileWaitingInterruptsTheStep) {
  fixture f;
  f.push(answerWith({command("c1", "rm -rf /x")}));
  auto run = f.start(f.request());
  ASSERT_TRUE(f.rec.waitFor("approval_request").has_value());
  // Another owner cannot stop it.
  EXPECT_TRUE(f.manager.Decide(run->ID(), "g:tok", "stop", std::nullopt).error().Is(ErrNotOwner));
  // A stop needs the right owner but no decision id, so it works whatever the run is waiting for.
  ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "stop", std::nullopt).has_value());
  ASSERT_TRUE(run->WaitDone(5s));
  auto end = f.rec.waitFor("aborted");
  EXPECT_EQ(end->message, "已停止");
  // A step that never ran is closed as interrupted; rejected is kept for an explicit refusal by
  // the owner.
  EXPECT_EQ((*end->steps)[0].status, "interrupted");
  EXPECT_EQ(run->Status(), "aborted");
}

TEST(AgentRun, StopDuringModelRoundAndCommand) {
  {
    fixture f;
    Round r;
    // The stop may land before or during the blocked model call. Both give the same end, because
    // waiting on a cancelled context returns at once.
    r.blockUntilCancelled = true;
    f.push(std::move(r));
    auto run = f.start(f.request());
    ASSERT_TRUE(f.rec.waitFor("run_start").has_value());
    run->Abort();
    ASSERT_TRUE(run->WaitDone(5s));
    EXPECT_EQ(f.rec.waitFor("aborted")->message, "已停止");
  }
  {
    fixture f;
    f.host.blockUntilCancelled = true;
    f.push(answerWith({command("c1", "sleep 100")}));
    auto run = f.start(f.request());
    // step_status comes when the step moves on to running, so the stop hits the command and not
    // the model round.
    ASSERT_TRUE(f.rec.waitFor("step_status").has_value());
    run->Abort();
    ASSERT_TRUE(run->WaitDone(5s));
    auto out = f.rec.waitFor("step_output");
    // Here the command itself returned the cancellation, so the step ends as error with its own
    // text before the run reports that it was stopped.
    EXPECT_EQ(out->step.status, "error");
    EXPECT_EQ(out->step.error, "命令已终止");
    EXPECT_EQ(f.rec.waitFor("aborted")->message, "已停止");
  }
}

TEST(AgentRun, FailuresEndTheRun) {
  struct Case {
    std::string name;
    Round round;
    bool withTool;
    std::string message;
  };
  Round providerError;
  // As the client fails: its own words, with what they mean in the chain.
  providerError.answer = base::Fail(base::Error("AI API error 401: bad key", ai::ErrKeyRefused));
  // White space with no tool calls is no answer at all and fails the run. Real text without calls
  // only earns the model a reminder.
  Round empty = answerWith({}, "  ");
  std::vector<Case> cases;
  cases.push_back({"provider error", providerError, true,
                   "AI 调用失败: AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）\nAI API error 401: bad key"});
  cases.push_back({"empty answer", empty, true, "AI 未给出回答"});
  // A missing tool ends the run instead of becoming a tool result, since no other command could
  // work either.
  cases.push_back({"no tool", answerWith({command("c", "ls")}), false, "未配置命令执行工具"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.push(std::move(c.round));
    auto run = f.start(f.request("", c.withTool));
    ASSERT_TRUE(run->WaitDone(5s));
    auto end = f.rec.waitFor("error");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->message, c.message);
    EXPECT_EQ(run->Status(), "failed");
  }
}

TEST(AgentRun, ToolResultsThatCountAsNoProgress) {
  fixture f;
  // A batch mixing ask_user with a command runs neither.
  f.push(answerWith({command("c1", "ls"), call("q", "ask_user", {{"question", "?"}})}));
  // Bad arguments, an unknown tool, an empty finish answer.
  f.push(answerWith({call("c2", "run_command", {{"command", " "}})}));
  // This is the third round in a row without progress, which reaches kNoProgressLimit.
  f.push(answerWith({call("u", "teleport", base::Json::object())}));
  // Three without progress: the next round first asks the owner.
  auto run = f.start(f.request());
  auto q = f.rec.waitFor("question");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->question->text, "连续尝试未取得进展，已暂停。请补充处理方向，或确认继续尝试；也可停止任务。");
  EXPECT_EQ(q->question->options, (std::vector<std::string>{"继续尝试其他方案"}));
  // Pushed while the run waits for its owner. It makes no model call during that wait, so the
  // script cannot run out first.
  f.push(answerWith({call("f1", "finish_task", {{"answer", ""}})}));
  f.push(finishWith("好"));
  ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "answer", Decision{q->decisionID, "", "换个办法"}).has_value());
  ASSERT_TRUE(run->WaitDone(5s));
  EXPECT_TRUE(f.host.Ran().empty());

  auto reqs = f.requests();
  // Three rounds before the question and two after it. The empty finish answer comes back as an
  // error result and the run goes on, so the owner's reply has cleared the earlier count of three.
  ASSERT_EQ(reqs.size(), 5u);
  auto last = [](const ai::Request& r) { return r.Messages.back(); };
  EXPECT_EQ(reqs[1].Messages[reqs[1].Messages.size() - 2].Content,
            "本批次未执行：ask_user 和 finish_task 必须独立调用，获得用户回答后再规划操作。");
  EXPECT_EQ(last(reqs[1]).Content, "本批次未执行：ask_user 和 finish_task 必须独立调用，获得用户回答后再规划操作。");
  EXPECT_EQ(last(reqs[2]).Content, "工具参数解析失败: command 必须非空且不超过16000字节");
  // This question came from the run and not from an ask_user call, so there is no call to answer
  // and the owner's words enter the conversation as a user message.
  EXPECT_EQ(last(reqs[3]).Role, "user");
  EXPECT_EQ(last(reqs[3]).Content, "换个办法");
  EXPECT_EQ(reqs[3].Messages[reqs[3].Messages.size() - 2].Content, "未知工具: teleport");
  EXPECT_EQ(last(reqs[4]).Content, "answer 不能为空");
}

TEST(AgentRun, RepeatedOutputStopsAtTheGuard) {
  fixture f;
  // The same successful command four times, then a fifth in the same answer.
  std::vector<ai::ToolCall> calls;
  // The ids differ but the command and its output are the same, so it is repetition that the guard
  // must notice.
  for (int i = 0; i < 5; ++i) calls.push_back(command("c" + std::to_string(i), "uptime"));
  f.push(answerWith(calls));
  auto run = f.start(f.request());
  auto q = f.rec.waitFor("question");
  ASSERT_TRUE(q.has_value());
  // The first output is new and the next three repeat it, which makes three without progress. The
  // guard acts inside the batch: the fifth call is not run and gets no step.
  EXPECT_EQ(f.host.Ran().size(), 4u);
  auto snap = run->Subscribe().initial[0].state;
  EXPECT_EQ(snap->steps.size(), 4u);
  ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "stop", std::nullopt).has_value());
  ASSERT_TRUE(run->WaitDone(5s));
}

TEST(AgentRun, PlainTextAnswersNudgeTheModel) {
  fixture f;
  // The three texts differ on purpose: new wording alone is no progress.
  for (int i = 0; i < 3; ++i) f.push(answerWith({}, "进度" + std::to_string(i)));
  auto run = f.start(f.request());
  ASSERT_TRUE(f.rec.waitFor("question").has_value());
  auto reqs = f.requests();
  // The guard asks the owner before a fourth model call, so three requests are all there are.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Messages.back().Content,
            "请继续完成任务。需要用户决定请调用 ask_user；完成后调用 finish_task。正文只是进度说明。");
  run->Abort();
  ASSERT_TRUE(run->WaitDone(5s));
}

TEST(AgentManager, CapOfUnfinishedRuns) {
  fixture f;
  // A cap below one is raised to one, as zero would refuse every run.
  f.manager.SetMaxConcurrent(0);
  EXPECT_EQ(f.manager.MaxConcurrent(), 1);
  f.push(answerWith({call("q", "ask_user", {{"question", "继续？"}})}));
  auto first = f.start(f.request());
  ASSERT_TRUE(f.rec.waitFor("question").has_value());
  // A run that waits for its owner still takes up a place. The null observer is allowed, and the
  // refused run uses no round of the script.
  auto refused = f.manager.Start(base::Context::Background(), nullptr, f.request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrTooManyRuns));
  EXPECT_EQ(refused.error().Message(), "已有其他任务在执行，请稍后再试");
  ASSERT_TRUE(f.manager.Decide(first->ID(), "s:owner", "stop", std::nullopt).has_value());
  ASSERT_TRUE(first->WaitDone(5s));
  // markDone runs right before the done signal; allow the manager to see it.
  for (int i = 0; i < 100 && !first->IsDone(); ++i) std::this_thread::sleep_for(10ms);
  f.push(finishWith("ok"));
  auto second = f.manager.Start(base::Context::Background(), nullptr, f.request());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->WaitDone(5s));
}

TEST(AgentManager, KeepsTheTwentyNewestFinishedRuns) {
  fixture f;
  // Above 25, so the cap does not get in the way of the runs that wait side by side.
  f.manager.SetMaxConcurrent(30);
  // 25 runs wait on a question; they are stopped one after the other.
  std::vector<std::shared_ptr<agent::Run>> runs;
  for (int i = 0; i < 25; ++i) {
    f.push(answerWith({call("q", "ask_user", {{"question", "继续？"}})}));
    // All runs share one recorder, so the search must begin after the events already there;
    // otherwise an earlier run's question would match. Waiting for it also makes sure this run has
    // taken its round before the next one is pushed.
    size_t seen = f.rec.kinds().size();
    runs.push_back(f.start(f.request()));
    ASSERT_TRUE(f.rec.waitFor("question", seen).has_value());
  }
  for (auto& run : runs) {
    ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "stop", std::nullopt).has_value());
    ASSERT_TRUE(run->WaitDone(5s));
    for (int k = 0; k < 100 && !run->IsDone(); ++k) std::this_thread::sleep_for(5ms);
    // Eviction goes by finish time, so equal times would leave open which runs are the oldest.
    std::this_thread::sleep_for(2ms);  // distinct finish times
  }
  EXPECT_EQ(f.manager.Size(), 25u);  // eviction happens only at a start
  f.push(finishWith("ok"));
  auto next = f.start(f.request());
  ASSERT_TRUE(next->WaitDone(5s));
  // The new start finds 25 finished runs and keeps the 20 newest, dropping the first five. With
  // the new run itself that makes 21.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.manager.Get(runs[i]->ID()), nullptr) << i;
  for (int i = 5; i < 25; ++i) EXPECT_NE(f.manager.Get(runs[i]->ID()), nullptr) << i;
  EXPECT_EQ(f.manager.Size(), 21u);
}

TEST(AgentEvents, SlowSubscriberIsDropped) {
  // A run that emits 200 content pieces while one subscriber reads nothing.
  fixture f;
  Round r = finishWith("ok");
  for (int i = 0; i < 200; ++i) r.pieces.push_back({"content", "p"});
  r.pieceDelay = 500us;  // the reading subscriber keeps up; the other never reads
  f.push(std::move(r));
  // The run first waits on a question, so that both subscribers attach
  // before the burst.
  RunRequest req = f.request();
  std::shared_ptr<script> gate = f.model;
  {
    std::scoped_lock lock(gate->mu);
    // Goes in at the front, ahead of the burst pushed above. The fixture's push appends, hence the
    // direct use of the lock.
    gate->rounds.push_front(answerWith({call("q", "ask_user", {{"question", "开始？"}})}));
  }
  auto run = f.start(std::move(req));
  auto q = f.rec.waitFor("question");
  ASSERT_TRUE(q.has_value());
  auto slow = run->Subscribe();
  auto fast = run->Subscribe();
  std::vector<Event> got;
  // got is written by this thread without a lock, so the test joins it before looking at the list.
  std::jthread reader([&] {
    Event e;
    while (fast.queue->Pop(e, base::Clock::now() + 5s) == EventQueue::PopStatus::kEvent) got.push_back(e);
  });
  ASSERT_TRUE(f.manager.Decide(run->ID(), "s:owner", "answer", Decision{q->decisionID, "", "开始"}).has_value());
  ASSERT_TRUE(run->WaitDone(5s));
  reader.join();
  // The slow one kept the 128 events that fit; the 129th closed its queue.
  EXPECT_TRUE(slow.queue->Closed());
  // Closing a queue stops new events but keeps those already in it. The burst of 200 pieces is
  // well past the 128 places, and the run finishes without waiting for this subscriber.
  EXPECT_EQ(slow.queue->Size(), 128u);
  // The reader got everything up to the final event.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, "done");
  EXPECT_EQ(got.front().sequence, slow.initial[0].sequence + 1);
  slow.unsubscribe();
  fast.unsubscribe();
}

TEST(AgentEvents, SnapshotTextStaysClippedWithItsMarkerLast) {
  Snapshot s;
  Event e;
  e.kind = "content";
  // Chinese text, so that the cut falls back to a character boundary.
  std::string piece;
  // One piece is 1000 characters of 3 bytes, so the 30 pieces add up to 90000 bytes.
  for (int i = 0; i < 1000; ++i) piece += "汉";
  for (int i = 0; i < 30; ++i) {
    e.text = piece;
    applyEvent(s, e);
  }
  EXPECT_LE(s.text.size(), kSnapshotTextBytes);
  EXPECT_TRUE(s.text.ends_with(kClipMarker));
  std::string before = s.text;
  // Two bytes might fit into the gap left by cutting at a character boundary. They must not be
  // added, or text would follow the marker and the gap in it would be misplaced.
  e.text = "ab";
  applyEvent(s, e);
  EXPECT_EQ(s.text, before);
  e.kind = "reasoning";
  // Reasoning is clipped apart from the text, and one oversized event is cut just like many small
  // ones.
  e.text = std::string(70000, 'r');
  applyEvent(s, e);
  EXPECT_TRUE(s.reasoning.ends_with(kClipMarker));
  e.text = "more";
  applyEvent(s, e);
  EXPECT_TRUE(s.reasoning.ends_with(kClipMarker));
}

TEST(AgentEvents, CompactStepsKeepsTheNewestOutputs) {
  std::vector<Step> steps(4);
  steps[0].output = std::string(100, 'a');
  steps[1].output = "";
  steps[2].output = std::string(300000, 'b');
  steps[3].output = std::string(300000, 'c');
  for (int i = 0; i < 4; ++i) steps[i].index = i + 1;
  // Works from the newest step back. Step 4 takes 300000 bytes of the budget, step 3 gets what
  // remains with its marker counted in, and nothing is left for step 1, however small its output.
  compactSteps(steps);
  EXPECT_EQ(steps[3].output.size(), 300000u);
  EXPECT_FALSE(steps[3].outputTruncated);
  EXPECT_EQ(steps[2].output.size(), kStepOutputBudget - 300000);
  EXPECT_TRUE(steps[2].outputTruncated);
  EXPECT_TRUE(steps[2].output.ends_with(kClipMarker));
  EXPECT_EQ(steps[1].output, "");
  // An output that was empty from the start has lost nothing, so it is not flagged. The flag is
  // what tells it apart from step 1, whose output was dropped.
  EXPECT_FALSE(steps[1].outputTruncated);
  EXPECT_EQ(steps[0].output, "");
  EXPECT_TRUE(steps[0].outputTruncated);
  EXPECT_EQ(steps[0].ToJson()["output_truncated"], true);
  // The key is left out of the JSON when nothing was cut.
  EXPECT_FALSE(steps[1].ToJson().contains("output_truncated"));
}

TEST(AgentEvents, CompactInteractionsCutsTheOlderOnes) {
  std::vector<Interaction> list;
  // Each pair weighs 11000 bytes, question and answer together.
  for (int i = 0; i < 5; ++i) list.push_back({std::string(10000, 'q'), std::string(1000, 'a')});
  compactInteractions(list);
  // From the newest: 11000, 22000, 33000 > 32000 -> the third newest and older are cut.
  EXPECT_EQ(list[4].Question.size(), 10000u);
  EXPECT_EQ(list[3].Question.size(), 10000u);
  // Older pairs are shortened, not removed: the question to 256 bytes and the answer to 512, so
  // the exchange can still be followed.
  EXPECT_EQ(list[2].Question.size(), 256u);
  EXPECT_EQ(list[2].Answer.size(), 512u);
  EXPECT_EQ(list[0].Question.size(), 256u);
}

TEST(AgentEvents, EventJSON) {
  Event e;
  e.kind = "step_start";
  e.sequence = 3;
  e.runID = "run-1";
  e.index = 1;
  e.step.index = 1;
  e.step.status = "pending";
  // Compares the whole text, so key order and the unset fields count too: steps is null, while the
  // decision id and the question do not appear at all.
  EXPECT_EQ(base::EncodeJSONCompact(e.ToJson()),
            R"({"kind":"step_start","sequence":3,"run_id":"run-1","max_steps":0,"text":"","index":1,)"
            R"("step":{"index":1,"name":"","command":"","description":"","output":"","requires_approval":false,)"
            R"("dangerous":false,"status":"pending","error":""},"answer":"","steps":null,"message":""})");
  Event q;
  q.kind = "question";
  q.decisionID = "run-2";
  q.question = Question{"run-2", "?", {}};
  auto j = q.ToJson();
  EXPECT_EQ(j["decision_id"], "run-2");
  // In an event an empty option list is null, whereas the snapshot's lists below are arrays even
  // when empty.
  EXPECT_TRUE(j["question"]["options"].is_null());
  Snapshot s;
  auto sj = s.ToJson();
  EXPECT_TRUE(sj["steps"].is_array());
  EXPECT_TRUE(sj["interactions"].is_array());
  EXPECT_TRUE(sj["question"].is_null());
}

TEST(AgentHelpers, ExitStatusAndFriendlyErrors) {
  struct Case {
    base::Status st;
    std::optional<int> code;
    std::string friendly;
  };
  // The exit code is found through wrapped errors and must be a number: "status x" gives no code
  // and falls back to the raw text. Time-outs and cancellations are recognised by their place in
  // the error chain, not by wording.
  const Case cases[] = {
      {base::Ok(), std::nullopt, ""},
      {base::Fail("Process exited with status 2"), 2, "命令执行失败（退出码 2）"},
      {base::Fail(base::Wrap("run", base::Error("Process exited with status 127"))), 127, "命令执行失败（退出码 127）"},
      {base::Fail("Process exited with status x"), std::nullopt, "命令执行失败: Process exited with status x"},
      {base::Fail(base::Wrap("ssh", base::ErrDeadlineExceeded)), std::nullopt, "命令执行超时（超过单步命令超时上限）"},
      {base::Fail(base::ErrCanceled), std::nullopt, "命令已终止"},
      {base::Fail("主机连接失败"), std::nullopt, "命令执行失败: 主机连接失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.friendly);
    EXPECT_EQ(exitStatus(c.st), c.code);
    EXPECT_EQ(friendlyExecError(c.st), c.friendly);
  }
  std::string id = newRunID();
  // Four characters of prefix and 16 hex digits.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_TRUE(id.starts_with("run-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // A default Config holds zero for both, which stands for the defaults.
  EXPECT_EQ(roundTimeout(Config{}), std::chrono::seconds(120));
  EXPECT_EQ(stepTimeout(Config{}), std::chrono::seconds(60));
}

TEST(AgentHelpers, CommandToolChecksItsArguments) {
  fakeHost host;
  // A negative timeout is accepted and treated like zero.
  auto tool = NewCommandToolWithTimeout(host.runner(), -1s);
  EXPECT_EQ(tool->Name(), "run_command");
  auto bad = tool->Run(base::Context::Background(), "{");
  // Bad arguments come back in the status of the result, with a prefix for text that does not
  // parse. A blank command parses but is refused with its own message.
  EXPECT_TRUE(bad.status.error().Message().starts_with("工具参数解析失败: "));
  EXPECT_EQ(tool->Run(base::Context::Background(), R"({"command":"  "})").status.error().Message(),
            "command 不能为空");
  EXPECT_EQ(tool->Run(base::Context::Background(), R"({"command":"ls"})").output, "out:ls");
}

}  // namespace
}  // namespace varnok::agent
