// An agent run: one task, described in words by its owner, carried out on one
// server by alternating model rounds and tool calls (run_command, ask_user,
// finish_task) until the model declares the task finished.
//
// The run's own task (a thread owned by the Run, started by the Manager) runs
// the loop; it alone changes the conversation and the steps. Other threads
// reach a run only through three locks, taken in this order and never the
// reverse: the manager's lock, then the run lock (status, pending decision id,
// steps, finished flag); the event lock (sequence, snapshot, subscribers) is
// never held together with another agent lock. No agent lock is held across a
// model call, a command, a wait or a write to a browser: events go to
// subscribers through bounded queues, and the run never waits for a browser.
//
// A run has no limit on its rounds or steps and no overall time-out; a run
// waiting for its owner's decision waits until the owner decides or stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/compaction.h"
#include "internal/agent/events.h"
#include "internal/ai/ai.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnok::agent {

// Bounds of what a run keeps and sends.
inline constexpr size_t kMaxCommandBytes = 16000;
inline constexpr size_t kToolResultBytes = 16000;
inline constexpr size_t kStepOutputBytes = 131072;
inline constexpr size_t kDescriptionBytes = 2000;
inline constexpr size_t kMaxQuestionBytes = 4000;
inline constexpr size_t kMaxOptions = 6;
inline constexpr size_t kOptionBytes = 500;
inline constexpr size_t kAnswerBytes = 65536;
inline constexpr int kNoProgressLimit = 3;
inline constexpr auto kDefaultRoundTimeout = std::chrono::seconds(120);
inline constexpr auto kDefaultStepTimeout = std::chrono::seconds(60);

// The model as the run sees it: one streamed call per round.
class AI {
 public:
  virtual ~AI() = default;
  [[nodiscard]] virtual base::Result<ai::Response> AssistStream(const base::Context& ctx, const ai::Request& req,
                                                                const ai::StreamCallback& cb) const = 0;
};

// The server's chat client as an AI (it owns the client).
[[nodiscard]] std::unique_ptr<AI> StreamingAI(std::unique_ptr<ai::AIClient> client);

// What a command or tool gave back: the output (standard output and error
// merged) and its failure, both set for a command that exited non-zero.
struct ToolResult {
  std::string output;
  base::Status status;
};

// A tool the model can call.
class Tool {
 public:
  virtual ~Tool() = default;
  [[nodiscard]] virtual std::string Name() const = 0;
  // Runs the call with its raw JSON arguments.
  [[nodiscard]] virtual ToolResult Run(const base::Context& ctx, std::string_view rawArguments) = 0;
};

// Runs one command on the run's server within timeout (and ctx). Called on
// the run's task.
using CommandRunner =
    std::function<ToolResult(const base::Context& ctx, std::string_view command, base::Clock::duration timeout)>;

// The run_command tool over a runner; a timeout of zero or less becomes 60 s.
[[nodiscard]] std::unique_ptr<Tool> NewCommandToolWithTimeout(CommandRunner runner, base::Clock::duration timeout);

// The run settings.
struct Config {
  // "auto" waits only for deletions; every other text (empty, "request")
  // waits for every dangerous command.
  std::string approvalMode;
  base::Clock::duration roundTimeout{0};  // zero or less: 120 s
  base::Clock::duration stepTimeout{0};   // zero or less: 60 s
  // Not read: runs have no step limit and no overall time-out.
  int maxSteps = 0;
  base::Clock::duration runTimeout{0};
};

// A run's input.
struct RunRequest {
  std::unique_ptr<AI> client;
  std::unique_ptr<Tool> tool;  // may be absent: the first command then fails the run
  std::string prompt;
  std::string systemInfo;
  std::vector<ai::Message> history;  // earlier user and assistant texts
  std::string reasoningEffort;
  std::string owner;
  Config config;
};

// An owner's decision on a waiting run.
struct Decision {
  std::string id;      // the decision id it answers
  std::string action;  // "approve", "reject" or "answer"
  std::string answer;  // trimmed
};

// Receives every event after the run has numbered it (on the run's task).
using Observer = std::function<void(const Event&)>;

class Manager;

class Run : public std::enable_shared_from_this<Run> {
 public:
  ~Run();  // waits for the run's task (call Abort first to end it soon)
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  [[nodiscard]] const std::string& ID() const { return id; }
  [[nodiscard]] const std::string& Owner() const { return owner; }

  // The snapshot event, a queue of the events after it, and the function that
  // ends the subscription. For a finished run the queue is already closed.
  [[nodiscard]] Subscription Subscribe();

  // Finished: the loop has ended and the manager has marked it.
  [[nodiscard]] bool IsDone() const;
  // Waits until the run's task has ended; false when timeout passed first.
  [[nodiscard]] bool WaitDone(base::Clock::duration timeout) const;
  // Cancels the run's context: whatever the run waits for ends, and the loop
  // aborts. Safe from any thread, more than once.
  void Abort();

  // The current status and a copy of the steps.
  [[nodiscard]] std::string Status() const;
  [[nodiscard]] std::vector<Step> Steps() const;

 private:
  friend class Manager;
  Run(std::string id, std::string owner, base::Context ctx, base::CancelFunc cancel);

  // ---- the loop (run.cpp) ----
  void loop(Observer observer, RunRequest req, std::function<void()> onFinished);
  struct loopState;
  // Waits for the task (the manager's shutdown).
  void join();

  // ---- the run's locked state ----
  void appendStep(Step s);
  void setStep(int index, Step s);
  void setStepStatus(int index, std::string_view status);
  void interruptOpenSteps();
  [[nodiscard]] std::vector<Step> stepsSnapshot() const;
  [[nodiscard]] size_t stepCount() const;
  void setStatus(std::string_view status);
  void setDone();

  // Waits for the owner's decision on the event it emits (an approval
  // request or a question); nullopt when the run was stopped meanwhile.
  // The decision id goes into e (and its question) before it is emitted.
  [[nodiscard]] std::optional<Decision> waitDecision(std::string_view status, const std::function<void(Event&)>& emitFn,
                                                     Event& e);
  // Hands a decision to the waiting run (Manager::Decide, run lock held).
  [[nodiscard]] base::Status admitLocked(std::string_view action, Decision d);

  // ---- events ----
  // Numbers e (sequence and run id, in place), folds it into the snapshot and
  // offers it to every subscriber without waiting.
  void emit(Event& e);
  void closeSubs();

  const std::string id;
  const std::string owner;
  const base::Context ctx;
  const base::CancelFunc cancel;

  mutable std::mutex mu;  // the run lock
  std::string status;     // guarded by mu
  std::string pendingID;  // guarded by mu
  std::vector<Step> steps;  // guarded by mu
  bool done = false;        // guarded by mu
  base::Clock::time_point doneAt;  // guarded by mu

  // The one-slot decision queue. Its mutex is a leaf, taken alone or inside
  // the run lock (Decide), never the other way round.
  mutable std::mutex decisionMu;
  std::condition_variable decisionCv;
  std::optional<Decision> decision;  // guarded by decisionMu

  mutable std::mutex hubMu;  // the event lock
  uint64_t sequence = 0;     // guarded by hubMu
  Snapshot snapshot;         // guarded by hubMu
  std::set<std::shared_ptr<EventQueue>> subs;  // guarded by hubMu
  bool subsClosed = false;   // guarded by hubMu

  // The done signal: set as the very last act of the loop.
  mutable std::mutex doneMu;
  mutable std::condition_variable doneCv;
  bool finished = false;  // guarded by doneMu

  std::jthread task;  // last: joined before the fields it uses go
};

// Helpers of the loop, exposed for tests.
[[nodiscard]] base::Clock::duration roundTimeout(const Config& c);
[[nodiscard]] base::Clock::duration stepTimeout(const Config& c);
// The exit code in "Process exited with status N", if the error carries one.
[[nodiscard]] std::optional<int> exitStatus(const base::Status& st);
// The failure of a command as the owner reads it.
[[nodiscard]] std::string friendlyExecError(const base::Status& st);
// "run-" and 16 lower-case hex digits (run and decision ids).
[[nodiscard]] std::string newRunID();

}  // namespace varnok::agent
