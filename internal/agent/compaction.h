// Bounds on what an agent run holds and sends to the model.
//
// clipText cuts any text to a byte limit and marks the cut; compactContext
// replaces the older part of a long conversation by a summary pair (the task
// and the owner's decisions, then an excerpt of what happened) and keeps the
// most recent messages; decisionContext condenses the owner's answers to the
// run's questions into the digest that the summary carries, so the model keeps
// the user's decisions after the details are gone.
//
// Pure functions: no state, safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/ai.h"
#include "internal/base/json.h"

namespace varnok::agent {

// Ends every text that clipText has cut (18 bytes).
inline constexpr std::string_view kClipMarker = "\n[内容已截断]";

// A conversation is compacted once its text reaches kCompactBytes or it holds
// kCompactMessages messages; the last kKeepMessages survive (content cut to
// kKeptContentBytes), behind a transcript of at most kTranscriptBytes.
inline constexpr size_t kCompactBytes = 98304;
inline constexpr size_t kCompactMessages = 120;
inline constexpr size_t kKeepMessages = 12;
inline constexpr size_t kKeptContentBytes = 8000;
inline constexpr size_t kTranscriptBytes = 16384;
inline constexpr size_t kTranscriptEntryBytes = 600;
inline constexpr size_t kDecisionBudget = 24000;

// A question the run put to its owner and the owner's answer.
struct Interaction {
  std::string Question;  // "question"
  std::string Answer;    // "answer"

  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
  bool operator==(const Interaction&) const = default;
};

// text when it has at most max bytes; otherwise its beginning, cut on a UTF-8
// character boundary, followed by kClipMarker, max bytes at most in all (empty
// when max is below the marker's size).
[[nodiscard]] std::string clipText(std::string_view text, size_t max);

// messages unchanged (moved through, not copied) while their content and tool
// arguments total less than kCompactBytes and they are fewer than
// kCompactMessages. Otherwise at most 14 messages: a "user" message with the
// task prompt and the decision digest, an "assistant" message with a
// transcript of the older messages, and the recent tail (never starting with
// tool results) with each content cut to kKeptContentBytes.
[[nodiscard]] std::vector<ai::Message> compactContext(std::vector<ai::Message> messages, std::string_view prompt,
                                                      std::string_view decisions);

// The owner's decisions, oldest first, within kDecisionBudget bytes: the newest
// whole, older ones cut to 600 bytes, the oldest dropped (with a note in front)
// when the budget runs out. No interactions give "".
[[nodiscard]] std::string decisionContext(std::span<const Interaction> interactions);

}  // namespace varnok::agent
