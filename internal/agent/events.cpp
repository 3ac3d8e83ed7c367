/*
 * Folds a run's events into a snapshot, renders both as JSON and hands events to subscribers
 * through a queue. applyEvent picks the change by event kind; text goes through accumulate and
 * steps through putStep, and the text, step outputs and answers are cut back to their bounds as
 * soon as they grow. The snapshot functions take no lock, so callers must keep two of them from
 * working on one snapshot at once. EventQueue guards its own state and wakes waiters after
 * releasing its mutex.
 */
#include "internal/agent/events.h"

#include <algorithm>

namespace varnok::agent {

namespace {

constexpr size_t kOldQuestionBytes = 256;
constexpr size_t kOldAnswerBytes = 512;

// Appends piece to an accumulated text bounded by kSnapshotTextBytes. Once the
// text was cut, the marker stays last and later pieces are dropped.
void accumulate(std::string& text, bool& clipped, std::string_view piece) {
  if (clipped || piece.empty()) return;
  if (text.size() + piece.size() <= kSnapshotTextBytes) {
    text += piece;
    return;
  }
  std::string joined = text;
  joined += piece;
  // The marker replaces text already gathered when the piece is short: 65530 bytes and a piece of
  // 10 are cut at 65518, which drops the last 12 bytes of the old text as well.
  text = clipText(joined, kSnapshotTextBytes);
  clipped = true;
}

// Replaces the step with the same index where it stands, or appends it. Position therefore follows
// first arrival, which is the order compactSteps takes as age. The whole step is overwritten, so
// an event must carry all its fields and the full output so far.
void putStep(std::vector<Step>& steps, int index, const Step& step) {
  auto it = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.index == index; });
  if (it != steps.end()) {
    *it = step;
  } else {
    steps.push_back(step);
  }
  compactSteps(steps);
}

}  // namespace

base::Json Step::ToJson() const {
  base::Json j = base::Json::object();
  j["index"] = index;
  j["name"] = name;
  j["command"] = command;
  j["description"] = description;
  j["output"] = output;
  if (outputTruncated) j["output_truncated"] = true;
  j["requires_approval"] = requiresApproval;
  j["dangerous"] = dangerous;
  j["status"] = status;
  j["error"] = error;
  return j;
}

base::Json Question::ToJson() const {
  base::Json j = base::Json::object();
  j["id"] = id;
  j["text"] = text;
  j["options"] = base::JsonList(options, base::EmptyList::kNull);
  return j;
}

base::Json Snapshot::ToJson() const {
  base::Json j = base::Json::object();
  j["status"] = status;
  j["steps"] = base::JsonList(steps);
  j["text"] = text;
  j["reasoning"] = reasoning;
  j["answer"] = answer;
  j["message"] = message;
  j["question"] = base::JsonOpt(question);
  j["decision_id"] = decisionID;
  j["approval_index"] = approvalIndex;
  j["interactions"] = base::JsonList(interactions);
  return j;
}

base::Json Event::ToJson() const {
  base::Json j = base::Json::object();
  j["kind"] = kind;
  j["sequence"] = sequence;
  if (!decisionID.empty()) j["decision_id"] = decisionID;
  if (question) j["question"] = question->ToJson();
  if (state) j["state"] = state->ToJson();
  j["run_id"] = runID;
  j["max_steps"] = maxSteps;
  j["text"] = text;
  j["index"] = index;
  j["step"] = step.ToJson();
  j["answer"] = answer;
  // A final event with an empty list gives a list, not null.
  j["steps"] = steps ? base::JsonList(*steps) : base::Json(nullptr);
  j["message"] = message;
  return j;
}

// With outputs of 300000 and then 400000 bytes, the newer stays whole and the older is cut to the
// 124288 left. Each output fits the budget by the time it is subtracted, so the unsigned value
// can't wrap. Once the budget is 0, a step with no output is not marked as truncated.
void compactSteps(std::vector<Step>& steps) {
  size_t budget = kStepOutputBudget;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->output.size() > budget) {
      it->output = clipText(it->output, budget);
      it->outputTruncated = true;
    }
    budget -= it->output.size();
  }
}

// Newest answers of 20000 and 10000 bytes stay whole; one of 5000 before them brings the total to
// 35000, so it and all older ones are cut. Running this after each answer adds no second marker,
// since entries already cut are within their limits.
void compactInteractions(std::vector<Interaction>& interactions) {
  size_t total = 0;
  bool over = false;
  for (auto it = interactions.rbegin(); it != interactions.rend(); ++it) {
    if (!over) {
      total += it->Question.size() + it->Answer.size();
      over = total > kInteractionBudget;
    }
    if (over) {
      it->Question = clipText(it->Question, kOldQuestionBytes);
      it->Answer = clipText(it->Answer, kOldAnswerBytes);
    }
  }
}

// Kinds not listed here, kSnapshot among them, change nothing.
void applyEvent(Snapshot& s, const Event& e) {
  const std::string_view k = e.kind;
  if (k == kRunStart) {
    s.status = kStatusRunning;
  } else if (k == kContent) {
    accumulate(s.text, s.textClipped, e.text);
  } else if (k == kReasoning) {
    accumulate(s.reasoning, s.reasoningClipped, e.text);
  } else if (k == kStepStart || k == kStepStatus || k == kStepOutput) {
    putStep(s.steps, e.index, e.step);
  } else if (k == kApprovalRequest) {
    s.status = kStatusAwaitingApproval;
    s.decisionID = e.decisionID;
    s.approvalIndex = e.index;
  } else if (k == kQuestion) {
    s.status = kStatusAwaitingUser;
    s.question = e.question;
    // An answer must quote the question's id, so that id wins over the event's own.
    s.decisionID = e.question ? e.question->id : e.decisionID;
  } else if (k == kDecisionResolved) {
    s.status = kStatusRunning;
    s.question.reset();
    s.decisionID.clear();
    s.approvalIndex = 0;
  } else if (k == kUserAnswer) {
    // Only records the answer; the status and the open question stay until kDecisionResolved.
    s.interactions.push_back(Interaction{e.question ? e.question->text : "", e.text});
    compactInteractions(s.interactions);
  } else if (k == kDone || k == kError || k == kAborted) {
    s.status = k == kDone ? kStatusDone : k == kError ? kStatusFailed : kStatusAborted;
    s.answer = e.answer;
    s.message = e.message;
    // A run can end while a question or approval is open, so the pending decision is cleared here
    // too.
    s.question.reset();
    s.decisionID.clear();
    s.approvalIndex = 0;
    if (e.steps) {
      s.steps = *e.steps;
      compactSteps(s.steps);
    }
  }
}

// ---- EventQueue ----

bool EventQueue::Offer(Event e) {
  {
    std::scoped_lock lock(mu);
    // A full queue refuses the new event and keeps the old ones, so what is queued has no gaps.
    if (closed || events.size() >= capacity) return false;
    events.push_back(std::move(e));
  }
  cv.notify_all();
  return true;
}

bool EventQueue::Close() {
  {
    std::scoped_lock lock(mu);
    if (closed) return false;
    closed = true;
  }
  cv.notify_all();
  return true;
}

bool EventQueue::Closed() const {
  std::scoped_lock lock(mu);
  return closed;
}

void EventQueue::Interrupt() {
  {
    std::scoped_lock lock(mu);
    // Never reset, and checked first in Pop: events still queued are not delivered after this.
    interrupted = true;
  }
  cv.notify_all();
}

// Events are checked before closed, so a closed queue is drained first. out is written only for
// kEvent.
EventQueue::PopStatus EventQueue::Pop(Event& out, base::Clock::time_point until) {
  std::unique_lock lock(mu);
  for (;;) {
    if (interrupted) return PopStatus::kInterrupted;
    if (!events.empty()) {
      out = std::move(events.front());
      events.pop_front();
      return PopStatus::kEvent;
    }
    if (closed) return PopStatus::kClosed;
    if (cv.wait_until(lock, until) == std::cv_status::timeout) {
      // The wait holds the mutex again on return, and something may have arrived just as the time
      // ran out. Checking once more delivers that event instead of reporting a timeout.
      if (interrupted) return PopStatus::kInterrupted;
      if (!events.empty()) continue;
      return closed ? PopStatus::kClosed : PopStatus::kTimeout;
    }
  }
}

size_t EventQueue::Size() const {
  std::scoped_lock lock(mu);
  return events.size();
}

}  // namespace varnok::agent
