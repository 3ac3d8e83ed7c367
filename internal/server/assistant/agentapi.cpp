// The browser's door to agent runs: starting a run and streaming its events,
// re-attaching to a run after a reload, and the owner's decisions.
//
// A run belongs to whoever the guard admitted when it started: "s:" and the
// live administrator token, or "g:" and the live guest token. Its events
// reach the browser through a subscription; the stream is written only by
// the request's own thread, with a heartbeat every 15 s and a 10 s deadline
// on every write. A browser that is slow or gone ends its stream, never the
// run.
#include "internal/server/assistant/assistant.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/manager.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/guests.h"
#include "internal/server/respond.h"
#include "internal/server/sse.h"

namespace varnok::server {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRunBodyLimit = 512 * 1024;
constexpr size_t kDecideBodyLimit = 20000;
constexpr size_t kMaxPromptBytes = 16000;
constexpr size_t kMaxHistoryEntries = 100;
constexpr size_t kMaxHistoryContentBytes = 64000;
constexpr auto kSystemInfoTimeout = 30s;
constexpr auto kSystemInfoCommandTimeout = 10s;
constexpr auto kHeartbeatPeriod = 15s;
constexpr auto kStreamWriteTimeout = 10s;
constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

struct agentRunBody {
  int64_t serverID = 0;
  std::string prompt;
  std::vector<ai::Message> history;
  std::string reasoningEffort;
  int64_t modelID = 0;
  std::string approvalMode;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"server_id", serverID},
                                  {"prompt", prompt},
                                  {"history", history},
                                  {"reasoning_effort", reasoningEffort},
                                  {"model_id", modelID},
                                  {"approval_mode", approvalMode}});
  }
};

struct decideBody {
  std::string runID, action, decisionID, answer;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(
        j, {{"run_id", runID}, {"action", action}, {"decision_id", decisionID}, {"answer", answer}});
  }
};

// The history a run may start from: user and assistant texts only.
std::optional<std::string> cleanHistory(std::vector<ai::Message>& history) {
  for (auto& m : history) {
    if (m.Role != "user" && m.Role != "assistant") return "history only accepts user/assistant text";
    if (m.Content.size() > kMaxHistoryContentBytes) return "history message too large";
    m.ToolCalls.clear();
    m.ToolCallID.clear();
  }
  return std::nullopt;
}

[[nodiscard]] bool sendAgentEvent(httpd::ResponseWriter& w, const agent::Event& e) {
  w.SetWriteTimeout(kStreamWriteTimeout);
  return writeSSE(w, e.kind, e.ToJson()).has_value();
}

}  // namespace

std::string AssistantArea::collectSystemInfo(const base::Context& ctx, const sshx::Credential& cred) {
  auto part = [&](std::string_view command) {
    auto result = core.ssh.Run(ctx, cred, command, kSystemInfoCommandTimeout);
    return std::string(base::TrimSpace(result.output));
  };
  std::string host = part("hostname");
  std::string system = part("uname -srmo");
  std::string user = part("id -un");
  return "主机名: " + host + " | 系统: " + system + " | 用户: " + user;
}

void AssistantArea::handleAIAgentRun(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<agentRunBody>(r, kRunBodyLimit);
  if (!in || base::TrimSpace(in->prompt).empty()) return writeErr(w, 400, "prompt is required");
  if (!in->approvalMode.empty() && in->approvalMode != "auto" && in->approvalMode != "request") {
    return writeErr(w, 400, "invalid approval_mode");
  }
  if (in->prompt.size() > kMaxPromptBytes || in->history.size() > kMaxHistoryEntries) {
    return writeErr(w, 400, "prompt or history too large");
  }
  if (auto bad = cleanHistory(in->history)) return writeErr(w, 400, *bad);
  auto cred = core.requestCredential(r, in->serverID);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto cfg = modelConfig(in->modelID);
  if (!cfg) return writeErr(w, 400, cfg.error().Message());
  setSSEHeaders(w);

  std::string systemInfo;
  {
    auto [ctx, cancel] = r.Context().WithTimeout(kSystemInfoTimeout);
    systemInfo = collectSystemInfo(ctx, *cred);
    cancel();
  }
  // The browser left while the server was described: no run is started.
  if (r.Context().Done()) return;

  // The run keeps the credential for its life; commands go through the pool.
  agent::CommandRunner runner = [&ssh = core.ssh, cred = *cred](const base::Context& ctx, std::string_view command,
                                                           base::Clock::duration timeout) {
    auto result = ssh.Run(ctx, cred, command, timeout);
    return agent::ToolResult{std::move(result.output), std::move(result.status)};
  };
  agent::RunRequest req;
  req.client = agent::StreamingAI(newAIClient(*cfg));
  req.tool = agent::NewCommandToolWithTimeout(std::move(runner), agentStepTimeout());
  req.prompt = std::move(in->prompt);
  req.systemInfo = std::move(systemInfo);
  req.history = std::move(in->history);
  req.reasoningEffort = std::move(in->reasoningEffort);
  req.owner = core.requestOwner(r);
  req.config.approvalMode = std::move(in->approvalMode);
  req.config.stepTimeout = agentStepTimeout();

  // A background context: the run outlives this request.
  auto run = agents->Start(base::Context::Background(), nullptr, std::move(req));
  if (!run) {
    agent::Event e;
    e.kind = std::string(agent::kError);
    e.message = run.error().Message();
    (void)sendAgentEvent(w, e);
    return;
  }
  forwardAgentRun(w, r, *run);
}

void AssistantArea::handleAIAgentRunStream(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  std::string_view rest = r.Path();
  rest.remove_prefix(std::min(rest.size(), std::string_view("/api/ai/agent/run/").size()));
  auto parts = base::Split(rest, "/");
  if (parts.size() != 2 || parts[1] != "stream" || parts[0].empty()) return writeErr(w, 404, "not found");
  auto run = agents->Get(parts[0]);
  // Another owner's run is answered exactly like a missing one.
  if (!run || run->Owner() != core.requestOwner(r)) return writeErr(w, 404, "任务不存在或已结束");
  setSSEHeaders(w);
  forwardAgentRun(w, r, run);
}

void AssistantArea::forwardAgentRun(httpd::ResponseWriter& w, httpd::Request& r, const std::shared_ptr<agent::Run>& run) {
  agent::Subscription sub = run->Subscribe();
  struct unsubscribeOnExit {
    agent::Subscription& s;
    ~unsubscribeOnExit() { s.unsubscribe(); }
  } unsubscribe{sub};
  // A browser that goes away wakes the wait at once.
  auto gone = r.Context().OnCancel([q = sub.queue] { q->Interrupt(); });

  for (const auto& e : sub.initial) {
    if (!sendAgentEvent(w, e)) return;
  }
  auto nextBeat = base::Clock::now() + kHeartbeatPeriod;
  for (;;) {
    agent::Event e;
    switch (sub.queue->Pop(e, nextBeat)) {
      case agent::EventQueue::PopStatus::kEvent:
        if (!sendAgentEvent(w, e)) return;
        break;
      case agent::EventQueue::PopStatus::kTimeout: {
        w.SetWriteTimeout(kStreamWriteTimeout);
        if (!w.Write(kHeartbeat) || !w.Flush()) return;
        // The heartbeat keeps its own clock, whatever the events do.
        nextBeat += kHeartbeatPeriod;
        if (auto now = base::Clock::now(); nextBeat < now) nextBeat = now + kHeartbeatPeriod;
        break;
      }
      case agent::EventQueue::PopStatus::kClosed:
      case agent::EventQueue::PopStatus::kInterrupted:
        return;
    }
  }
}

void AssistantArea::handleAIAgentDecide(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<decideBody>(r, kDecideBodyLimit);
  if (!in || in->runID.empty()) return writeErr(w, 400, "run_id is required");
  const auto& action = in->action;
  if (action != "approve" && action != "reject" && action != "stop" && action != "answer") {
    return writeErr(w, 400, agent::ErrInvalidAction.Message());
  }
  if (action != "stop" && in->decisionID.empty()) return writeErr(w, 400, "decision_id is required");
  auto st = agents->Decide(in->runID, core.requestOwner(r), action, agent::Decision{in->decisionID, "", in->answer});
  if (st) return writeOK(w);
  const auto& err = st.error();
  if (err.Is(agent::ErrRunNotFound)) return writeErr(w, 404, err.Message());
  if (err.Is(agent::ErrNotOwner)) return writeErr(w, 403, err.Message());
  if (err.Is(agent::ErrStaleDecision)) return writeErr(w, 409, err.Message());
  if (err.Is(agent::ErrInvalidAnswer)) return writeErr(w, 400, err.Message());
  writeErr(w, 500, err.Message());
}

}  // namespace varnok::server
