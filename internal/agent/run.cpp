#include "internal/agent/run.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "internal/agent/manager.h"
#include "internal/agent/policy.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace varnok::agent {

namespace {

constexpr std::string_view kToolRunCommand = "run_command";
constexpr std::string_view kToolAskUser = "ask_user";
constexpr std::string_view kToolFinishTask = "finish_task";

constexpr std::string_view kNoProgressQuestion =
    "连续尝试未取得进展，已暂停。请补充处理方向，或确认继续尝试；也可停止任务。";
constexpr std::string_view kNoProgressOption = "继续尝试其他方案";
constexpr std::string_view kContinueNudge =
    "请继续完成任务。需要用户决定请调用 ask_user；完成后调用 finish_task。正文只是进度说明。";
constexpr std::string_view kBatchRefused =
    "本批次未执行：ask_user 和 finish_task 必须独立调用，获得用户回答后再规划操作。";
constexpr std::string_view kNotRunNoProgress = "未执行：连续尝试无进展，等待用户决定后重新规划。";
constexpr std::string_view kUnknownTool = "未知工具: ";
constexpr std::string_view kBadAskUser = "ask_user 需要非空 question（最多4000字节），options最多6项";
constexpr std::string_view kFinishNotAlone = "finish_task 必须独立调用，在所有执行和验证操作完成后结束";
constexpr std::string_view kEmptyAnswer = "answer 不能为空";
constexpr std::string_view kBadCommandArgs = "工具参数解析失败: command 必须非空且不超过16000字节";
constexpr std::string_view kNoTool = "未配置命令执行工具";
constexpr std::string_view kAIFailed = "AI 调用失败: ";
constexpr std::string_view kNoAnswer = "AI 未给出回答";
constexpr std::string_view kRejected = "已拒绝执行：";
constexpr std::string_view kStopped = "已停止";
constexpr std::string_view kExitPattern = "Process exited with status ";
constexpr size_t kRecentResults = 3;

struct commandArgs {
  std::string command;
  std::string description;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"command", command}, {"description", description}});
  }
};

struct askArgs {
  std::string question;
  std::vector<std::string> options;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"question", question}, {"options", options}});
  }
};

struct finishArgs {
  std::string answer;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"answer", answer}}); }
};

class streamingAI final : public AI {
 public:
  explicit streamingAI(std::unique_ptr<ai::AIClient> c) : client(std::move(c)) {}
  base::Result<ai::Response> AssistStream(const base::Context& ctx, const ai::Request& req,
                                          const ai::StreamCallback& cb) const override {
    return client->AssistStream(ctx, req, cb);
  }

 private:
  std::unique_ptr<ai::AIClient> client;
};

class commandTool final : public Tool {
 public:
  commandTool(CommandRunner r, base::Clock::duration t) : runner(std::move(r)), timeout(t) {}
  std::string Name() const override { return std::string(kToolRunCommand); }
  ToolResult Run(const base::Context& ctx, std::string_view rawArguments) override {
    auto args = base::DecodeJSON<commandArgs>(rawArguments);
    if (!args) return {"", base::Fail(base::Wrap("工具参数解析失败", args.error()))};
    if (base::TrimSpace(args->command).empty()) return {"", base::Fail("command 不能为空")};
    return runner(ctx, args->command, timeout);
  }

 private:
  CommandRunner runner;
  base::Clock::duration timeout;
};

ai::Message textMessage(std::string_view role, std::string content) {
  ai::Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

}  // namespace

std::unique_ptr<AI> StreamingAI(std::unique_ptr<ai::AIClient> client) {
  return std::make_unique<streamingAI>(std::move(client));
}

std::unique_ptr<Tool> NewCommandToolWithTimeout(CommandRunner runner, base::Clock::duration timeout) {
  if (timeout <= base::Clock::duration::zero()) timeout = kDefaultStepTimeout;
  return std::make_unique<commandTool>(std::move(runner), timeout);
}

base::Clock::duration roundTimeout(const Config& c) {
  return c.roundTimeout > base::Clock::duration::zero() ? c.roundTimeout : kDefaultRoundTimeout;
}

base::Clock::duration stepTimeout(const Config& c) {
  return c.stepTimeout > base::Clock::duration::zero() ? c.stepTimeout : kDefaultStepTimeout;
}

std::optional<int> exitStatus(const base::Status& st) {
  if (st) return std::nullopt;
  std::string_view text = st.error().Message();
  for (size_t at = text.find(kExitPattern); at != std::string_view::npos; at = text.find(kExitPattern, at + 1)) {
    size_t begin = at + kExitPattern.size(), end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == begin) continue;
    auto n = base::ParseInt(text.substr(begin, end - begin));
    if (n && *n >= 0 && *n <= INT32_MAX) return static_cast<int>(*n);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string friendlyExecError(const base::Status& st) {
  if (st) return "";
  const auto& err = st.error();
  if (err.Is(base::ErrDeadlineExceeded)) return "命令执行超时（超过单步命令超时上限）";
  if (err.Is(base::ErrCanceled)) return "命令已终止";
  if (auto code = exitStatus(st)) return fmt::format("命令执行失败（退出码 {}）", *code);
  return "命令执行失败: " + err.Message();
}

std::string newRunID() {
  if (auto hex = base::RandomHex(8)) return "run-" + *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "run-" + std::to_string(ns.count());
}

// ---- Run: construction and locked state ----

Run::Run(std::string id, std::string owner, base::Context ctx, base::CancelFunc cancel)
    : id(std::move(id)), owner(std::move(owner)), ctx(std::move(ctx)), cancel(std::move(cancel)),
      status(kStatusRunning) {}

Run::~Run() { join(); }

void Run::join() {
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
}

bool Run::IsDone() const {
  std::scoped_lock lock(mu);
  return done;
}

bool Run::WaitDone(base::Clock::duration timeout) const {
  std::unique_lock lock(doneMu);
  return doneCv.wait_for(lock, timeout, [&] { return finished; });
}

void Run::Abort() { cancel(); }

std::string Run::Status() const {
  std::scoped_lock lock(mu);
  return status;
}

std::vector<Step> Run::Steps() const { return stepsSnapshot(); }

void Run::appendStep(Step s) {
  std::scoped_lock lock(mu);
  steps.push_back(std::move(s));
}

void Run::setStep(int index, Step s) {
  std::scoped_lock lock(mu);
  for (auto& cur : steps) {
    if (cur.index == index) cur = std::move(s);
  }
  compactSteps(steps);
}

void Run::setStepStatus(int index, std::string_view st) {
  std::scoped_lock lock(mu);
  for (auto& cur : steps) {
    if (cur.index == index) cur.status = std::string(st);
  }
}

void Run::interruptOpenSteps() {
  std::scoped_lock lock(mu);
  for (auto& cur : steps) {
    if (cur.status == "pending" || cur.status == "running") cur.status = "interrupted";
  }
}

std::vector<Step> Run::stepsSnapshot() const {
  std::scoped_lock lock(mu);
  return steps;
}

size_t Run::stepCount() const {
  std::scoped_lock lock(mu);
  return steps.size();
}

void Run::setStatus(std::string_view st) {
  std::scoped_lock lock(mu);
  status = std::string(st);
}

void Run::setDone() {
  std::scoped_lock lock(mu);
  done = true;
  doneAt = base::Clock::now();
}

// ---- events ----

void Run::emit(Event& e) {
  std::scoped_lock lock(hubMu);
  e.sequence = ++sequence;
  e.runID = id;
  applyEvent(snapshot, e);
  // A subscriber whose queue is full has fallen behind: it is dropped (its
  // stream ends and its browser re-attaches) rather than waited for.
  for (auto it = subs.begin(); it != subs.end();) {
    if ((*it)->Offer(e)) {
      ++it;
      continue;
    }
    (*it)->Close();
    it = subs.erase(it);
  }
}

Subscription Run::Subscribe() {
  std::scoped_lock lock(hubMu);
  Event s;
  s.kind = std::string(kSnapshot);
  s.runID = id;
  s.sequence = sequence;
  s.state = snapshot;
  if (s.state->status.empty()) s.state->status = kStatusRunning;
  auto q = std::make_shared<EventQueue>(kSubscriberQueueEvents);
  Subscription sub;
  sub.initial.push_back(std::move(s));
  sub.queue = q;
  if (subsClosed) {
    q->Close();
    sub.unsubscribe = [] {};
    return sub;
  }
  subs.insert(q);
  sub.unsubscribe = [weak = weak_from_this(), q] {
    if (auto run = weak.lock()) {
      std::scoped_lock l(run->hubMu);
      run->subs.erase(q);
    }
    q->Close();
  };
  return sub;
}

void Run::closeSubs() {
  std::scoped_lock lock(hubMu);
  subsClosed = true;
  for (const auto& q : subs) q->Close();
  subs.clear();
}

// ---- decisions ----

std::optional<Decision> Run::waitDecision(std::string_view st, const std::function<void(Event&)>& emitFn, Event& e) {
  std::string decisionID = newRunID();
  e.decisionID = decisionID;
  if (e.question) e.question->id = decisionID;
  {
    std::scoped_lock lock(mu);
    status = std::string(st);
    pendingID = decisionID;
  }
  emitFn(e);

  // Registered before the slot's lock is taken: when the run is already
  // stopped the callback runs here at once and takes that lock itself.
  auto wake = ctx.OnCancel([this] {
    std::scoped_lock l(decisionMu);
    decisionCv.notify_all();
  });
  std::optional<Decision> got;
  {
    std::unique_lock lock(decisionMu);
    while (!decision && !ctx.Done()) {
      // The run's context has no deadline of its own, but a parent may.
      decisionCv.wait_for(lock, ctx.Remaining(std::chrono::hours(1)));
    }
    if (ctx.Done()) return std::nullopt;
    got = std::move(decision);
    decision.reset();
  }
  Event resolved;
  resolved.kind = std::string(kDecisionResolved);
  resolved.decisionID = decisionID;
  emitFn(resolved);
  return got;
}

base::Status Run::admitLocked(std::string_view action, Decision d) {
  if (done || ctx.Done()) return base::Fail(ErrRunNotFound);
  if (d.id.empty() || d.id != pendingID) return base::Fail(ErrStaleDecision);
  std::string_view want = action == "answer" ? kStatusAwaitingUser : kStatusAwaitingApproval;
  if (status != want) return base::Fail(ErrStaleDecision);
  d.action = std::string(action);
  d.answer = std::string(base::TrimSpace(d.answer));
  if (action == "answer" && (d.answer.empty() || d.answer.size() > kMaxAnswerBytes)) {
    return base::Fail(ErrInvalidAnswer);
  }
  {
    std::scoped_lock lock(decisionMu);
    if (decision) return base::Fail(ErrStaleDecision);
    decision = std::move(d);
  }
  decisionCv.notify_all();
  pendingID.clear();
  status = kStatusRunning;
  return base::Ok();
}

// ---- the loop ----

// The state of one loop: it belongs to the run's task alone.
struct Run::loopState {
  Run& run;
  Observer observer;
  RunRequest req;
  std::vector<ai::Message> messages;
  std::vector<Interaction> interactions;
  int noProgress = 0;
  std::deque<std::string> recent;  // keys of the last successful commands

  void event(Event& e) {
    run.emit(e);
    if (observer) observer(e);
  }
  void event(std::string_view kind) {
    Event e;
    e.kind = std::string(kind);
    event(e);
  }

  void finish(std::string_view kind, std::string answer, std::string message) {
    run.setStatus(kind == kDone ? kStatusDone : kind == kError ? kStatusFailed : kStatusAborted);
    Event e;
    e.kind = std::string(kind);
    e.answer = std::move(answer);
    e.message = std::move(message);
    e.steps = run.stepsSnapshot();
    event(e);
  }

  void abort() {
    run.interruptOpenSteps();
    finish(kAborted, "", std::string(kStopped));
  }

  // Ways a round or a call ends the run.
  bool stopped() {
    abort();
    return false;
  }
  bool failed(std::string message) {
    finish(kError, "", std::move(message));
    return false;
  }
  std::optional<std::string> stoppedCall() {
    abort();
    return std::nullopt;
  }

  void toolMessage(const std::string& callID, std::string_view content) {
    ai::Message m = textMessage("tool", clipText(content, kToolResultBytes));
    m.ToolCallID = callID;
    messages.push_back(std::move(m));
  }

  // The owner's answer, or nullopt when the run was stopped while it waited.
  std::optional<std::string> askUser(Question q) {
    Event e;
    e.kind = std::string(kQuestion);
    e.question = std::move(q);
    auto d = run.waitDecision(kStatusAwaitingUser, [this](Event& ev) { event(ev); }, e);
    if (!d) return std::nullopt;
    interactions.push_back(Interaction{e.question->text, d->answer});
    compactInteractions(interactions);
    Event answered;
    answered.kind = std::string(kUserAnswer);
    answered.question = e.question;
    answered.text = d->answer;
    event(answered);
    return d->answer;
  }

  void runLoop() {
    event(kRunStart);
    messages = req.history;
    messages.push_back(textMessage("user", req.prompt));
    for (;;) {
      if (run.ctx.Done()) return abort();
      if (noProgress >= kNoProgressLimit) {
        auto answer = askUser(Question{"", std::string(kNoProgressQuestion), {std::string(kNoProgressOption)}});
        if (!answer) return abort();
        messages.push_back(textMessage("user", *answer));
        noProgress = 0;
        recent.clear();
      }
      messages = compactContext(std::move(messages), req.prompt, decisionContext(interactions));
      if (!round()) return;
    }
  }

  // One model round and its tool calls; false once the run has finished.
  bool round() {
    ai::Request ar;
    ar.SystemInfo = req.systemInfo;
    ar.Messages = messages;
    ar.Agent = true;
    ar.ReasoningEffort = req.reasoningEffort;
    auto [roundCtx, roundCancel] = run.ctx.WithTimeout(roundTimeout(req.config));
    auto resp = req.client->AssistStream(roundCtx, ar, [this](const ai::StreamEvent& se) {
      Event e;
      e.kind = se.Kind;
      e.text = se.Text;
      event(e);
    });
    roundCancel();
    if (run.ctx.Done()) return stopped();
    if (!resp) return failed(std::string(kAIFailed) + ai::Explain(resp.error()).Message());

    if (resp->ToolCalls.empty()) {
      if (base::TrimSpace(resp->Content).empty()) return failed(std::string(kNoAnswer));
      messages.push_back(textMessage("assistant", resp->Content));
      messages.push_back(textMessage("user", std::string(kContinueNudge)));
      ++noProgress;
      return true;
    }

    ai::Message said = textMessage("assistant", resp->Content);
    said.ToolCalls = resp->ToolCalls;
    messages.push_back(std::move(said));
    const auto& calls = resp->ToolCalls;
    bool control = std::any_of(calls.begin(), calls.end(),
                               [](const ai::ToolCall& c) { return c.Name == kToolAskUser || c.Name == kToolFinishTask; });
    if (calls.size() > 1 && control) {
      for (const auto& c : calls) toolMessage(c.ID, kBatchRefused);
      ++noProgress;
      return true;
    }
    for (const auto& call : calls) {
      if (run.ctx.Done()) return stopped();
      if (noProgress >= kNoProgressLimit) {
        toolMessage(call.ID, kNotRunNoProgress);
        continue;
      }
      auto result = handleCall(call, calls.size());
      if (!result) return false;
      toolMessage(call.ID, *result);
    }
    return true;
  }

  // The tool result for the model, or nullopt when the call ended the run.
  std::optional<std::string> handleCall(const ai::ToolCall& call, size_t callsInAnswer) {
    if (call.Name == kToolRunCommand) return runCommand(call);
    if (call.Name == kToolAskUser) return askUserCall(call);
    if (call.Name == kToolFinishTask) return finishTask(call, callsInAnswer);
    ++noProgress;
    return std::string(kUnknownTool) + call.Name;
  }

  std::optional<std::string> askUserCall(const ai::ToolCall& call) {
    auto args = base::DecodeJSON<askArgs>(call.Arguments);
    if (!args || base::TrimSpace(args->question).empty() || args->question.size() > kMaxQuestionBytes ||
        args->options.size() > kMaxOptions) {
      ++noProgress;
      return std::string(kBadAskUser);
    }
    for (auto& o : args->options) o = clipText(o, kOptionBytes);
    auto answer = askUser(Question{"", args->question, args->options});
    if (!answer) return stoppedCall();
    noProgress = 0;
    recent.clear();
    return answer;
  }

  std::optional<std::string> finishTask(const ai::ToolCall& call, size_t callsInAnswer) {
    if (callsInAnswer > 1) {
      ++noProgress;
      return std::string(kFinishNotAlone);
    }
    auto args = base::DecodeJSON<finishArgs>(call.Arguments);
    if (!args || base::TrimSpace(args->answer).empty()) {
      ++noProgress;
      return std::string(kEmptyAnswer);
    }
    finish(kDone, clipText(args->answer, kAnswerBytes), "");
    return std::nullopt;
  }

  void stepEvent(std::string_view kind, const Step& step) {
    Event e;
    e.kind = std::string(kind);
    e.index = step.index;
    e.step = step;
    event(e);
  }

  std::optional<std::string> runCommand(const ai::ToolCall& call) {
    auto args = base::DecodeJSON<commandArgs>(call.Arguments);
    if (!args || base::TrimSpace(args->command).empty() || args->command.size() > kMaxCommandBytes) {
      ++noProgress;
      return std::string(kBadCommandArgs);
    }
    const std::string& command = args->command;
    Verdict verdict = assessCommand(command, req.config.approvalMode);
    Step step;
    step.index = static_cast<int>(run.stepCount()) + 1;
    step.name = call.Name;
    step.command = command;
    step.description = clipText(args->description, kDescriptionBytes);
    step.requiresApproval = verdict.requiresApproval;
    step.dangerous = verdict.dangerous;
    step.status = "pending";
    run.appendStep(step);
    stepEvent(kStepStart, step);

    if (verdict.requiresApproval) {
      Event e;
      e.kind = std::string(kApprovalRequest);
      e.index = step.index;
      e.step = step;
      auto d = run.waitDecision(kStatusAwaitingApproval, [this](Event& ev) { event(ev); }, e);
      if (!d) return stoppedCall();
      if (d->action != "approve") {
        run.setStepStatus(step.index, "rejected");
        finish(kAborted, "", std::string(kRejected) + command);
        return std::nullopt;
      }
    }
    if (run.ctx.Done()) return stoppedCall();

    step.status = "running";
    run.setStep(step.index, step);
    stepEvent(kStepStatus, step);
    if (!req.tool) {
      finish(kError, "", std::string(kNoTool));
      return std::nullopt;
    }

    auto [stepCtx, stepCancel] = run.ctx.WithTimeout(stepTimeout(req.config));
    ToolResult r = req.tool->Run(stepCtx, call.Arguments);
    stepCancel();

    std::string output = clipText(r.output, kStepOutputBytes);
    // How the command ended: the model must see it whatever the output's size.
    std::string statusLine;
    step.status = "done";
    step.output = output;
    if (!r.status) {
      if (auto code = exitStatus(r.status)) {
        statusLine = fmt::format("\n[退出码 {}]", *code);
        step.output += statusLine;
      } else {
        step.status = "error";
        step.error = friendlyExecError(r.status);
        statusLine = "\n错误: " + step.error;
      }
      ++noProgress;
    } else {
      noteSuccess(command, output);
    }
    run.setStep(step.index, step);
    stepEvent(kStepOutput, step);
    if (run.ctx.Done()) return stoppedCall();

    size_t room = statusLine.size() < kToolResultBytes ? kToolResultBytes - statusLine.size() : 0;
    return clipText(output, room) + statusLine;
  }

  // A successful command counts as progress unless it repeats one of the
  // last three results exactly.
  void noteSuccess(const std::string& command, const std::string& result) {
    std::string key = command;
    key += '\0';
    key += result;
    bool repeated = std::find(recent.begin(), recent.end(), key) != recent.end();
    noProgress = repeated ? noProgress + 1 : 0;
    recent.push_back(std::move(key));
    if (recent.size() > kRecentResults) recent.pop_front();
  }
};

void Run::loop(Observer observer, RunRequest req, std::function<void()> onFinished) {
  {
    loopState state{*this, std::move(observer), std::move(req), {}, {}, 0, {}};
    state.runLoop();
  }
  closeSubs();
  if (onFinished) onFinished();
  cancel();
  {
    std::scoped_lock lock(doneMu);
    finished = true;
  }
  doneCv.notify_all();
}

}  // namespace varnok::agent
