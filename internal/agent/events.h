// What an agent run shows the browser: its steps, its numbered events, the
// snapshot of its visible state that a late subscriber receives first, and
// the bounded queue through which each subscriber receives the events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/compaction.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace varnok::agent {

// Event kinds.
inline constexpr std::string_view kRunStart = "run_start";
inline constexpr std::string_view kContent = "content";
inline constexpr std::string_view kReasoning = "reasoning";
inline constexpr std::string_view kStepStart = "step_start";
inline constexpr std::string_view kStepStatus = "step_status";
inline constexpr std::string_view kStepOutput = "step_output";
inline constexpr std::string_view kApprovalRequest = "approval_request";
inline constexpr std::string_view kQuestion = "question";
inline constexpr std::string_view kDecisionResolved = "decision_resolved";
inline constexpr std::string_view kUserAnswer = "user_answer";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kAborted = "aborted";
inline constexpr std::string_view kSnapshot = "snapshot";

// Run statuses.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kStatusAwaitingUser = "awaiting_user";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusAborted = "aborted";

// Bounds of what a snapshot holds.
inline constexpr size_t kSnapshotTextBytes = 65536;       // text and reasoning, each
inline constexpr size_t kStepOutputBudget = 524288;       // all step outputs together
inline constexpr size_t kInteractionBudget = 32000;       // before older ones are cut
inline constexpr size_t kSubscriberQueueEvents = 128;

// One command of a run.
struct Step {
  int index = 0;
  std::string name;
  std::string command;
  std::string description;
  std::string output;
  bool outputTruncated = false;  // compactSteps cut the output
  bool requiresApproval = false;
  bool dangerous = false;
  std::string status;  // "pending", "running", "done", "error", "rejected", "interrupted"
  std::string error;

  // {"index", "name", "command", "description", "output", "output_truncated"
  //  (only when set), "requires_approval", "dangerous", "status", "error"}
  [[nodiscard]] base::Json ToJson() const;
  bool operator==(const Step&) const = default;
};

// A question the run puts to its owner; an answer must quote its id.
struct Question {
  std::string id;
  std::string text;
  std::vector<std::string> options;

  // {"id", "text", "options"}; options are null when there are none.
  [[nodiscard]] base::Json ToJson() const;
  bool operator==(const Question&) const = default;
};

// The run's visible state.
struct Snapshot {
  std::string status;  // empty before the first event
  std::vector<Step> steps;
  std::string text;
  std::string reasoning;
  std::string answer;
  std::string message;
  std::optional<Question> question;
  std::string decisionID;
  int approvalIndex = 0;
  std::vector<Interaction> interactions;

  // Set once text (or reasoning) was cut to its bound; later pieces are then
  // dropped, so the cut marker stays last. Not part of the JSON.
  bool textClipped = false;
  bool reasoningClipped = false;

  // {"status", "steps", "text", "reasoning", "answer", "message", "question",
  //  "decision_id", "approval_index", "interactions"}; the lists are [] when
  // empty, the question null when none.
  [[nodiscard]] base::Json ToJson() const;
};

// One numbered event of a run.
struct Event {
  std::string kind;
  uint64_t sequence = 0;  // from 1; a snapshot carries the last number given
  std::string decisionID;
  std::optional<Question> question;
  std::optional<Snapshot> state;  // snapshot events only
  std::string runID;
  int maxSteps = 0;  // always 0: runs have no step limit
  std::string text;
  int index = 0;
  Step step;
  std::string answer;
  std::optional<std::vector<Step>> steps;  // final events only
  std::string message;

  // {"kind", "sequence", "decision_id" (when set), "question" (when present),
  //  "state" (when present), "run_id", "max_steps", "text", "index", "step",
  //  "answer", "steps" (null unless present), "message"}
  [[nodiscard]] base::Json ToJson() const;
};

// Shares kStepOutputBudget among the outputs, newest step first: an output
// longer than what is left is cut to it (clipText; empty below the marker's
// size) and marked outputTruncated.
void compactSteps(std::vector<Step>& steps);

// Keeps the newest answers whole: once the questions and answers, counted
// from the newest, pass kInteractionBudget, that one and every older one has
// its question cut to 256 and its answer to 512 bytes.
void compactInteractions(std::vector<Interaction>& interactions);

// Folds one event into a snapshot (what emit does under the event lock).
void applyEvent(Snapshot& s, const Event& e);

// The events of one subscriber, oldest first, with room for a fixed number.
// The run offers events without waiting; the subscriber's forwarding loop
// pops them. A queue is closed once (by the run's end, by the run dropping a
// subscriber that fell behind, or by the subscriber); events queued before the
// close can still be popped. Its mutex is a leaf: it is held only to move
// events and is never held while taking another lock. Thread-safe.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kSubscriberQueueEvents) : capacity(capacity) {}

  // Appends e unless the queue is full or closed; false then.
  [[nodiscard]] bool Offer(Event e);
  // Closes the queue; true for the call that closed it.
  bool Close();
  [[nodiscard]] bool Closed() const;
  // Wakes a waiting Pop (and every later one) with kInterrupted: used when
  // the subscriber's browser has gone away.
  void Interrupt();

  enum class PopStatus { kEvent, kClosed, kTimeout, kInterrupted };
  // Waits until an event is there (kEvent, moved into out), the queue is
  // closed and empty (kClosed), `until` passes (kTimeout) or Interrupt was
  // called (kInterrupted).
  [[nodiscard]] PopStatus Pop(Event& out, base::Clock::time_point until);

  [[nodiscard]] size_t Size() const;

 private:
  const size_t capacity;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;  // guarded by mu
  bool closed = false;       // guarded by mu
  bool interrupted = false;  // guarded by mu
};

// What Subscribe gives: the events to send first (the one snapshot event), the
// queue of later events, and the function that ends the subscription (safe to
// call more than once; it closes the queue if nothing else has).
struct Subscription {
  std::vector<Event> initial;
  std::shared_ptr<EventQueue> queue;
  std::function<void()> unsubscribe;
};

}  // namespace varnok::agent
