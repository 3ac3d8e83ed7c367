/*
 * Tracks the slots that channel opens take on a connection and decides when a queued one may go.
 * Opening takes a slot before the server answers, and Released gives it back. Refusals set the
 * limit; confirmations past it raise it.
 */
#include "internal/sshx/slots.h"

#include <algorithm>

namespace varnok::sshx {

// When a refusal leaves limit below used, no try is made until ended channels bring used down to
// it.
bool sessionSlots::mayTryAbove() const { return learned && limit < kCeiling && !tryingAbove && used == limit; }

bool sessionSlots::MayOpen(Clock::time_point now) const {
  return used < limit || (mayTryAbove() && now >= tryAboveAt);
}

sessionSlots::Clock::time_point sessionSlots::NextOpen(Clock::time_point now) const {
  if (MayOpen(now)) return now;
  if (mayTryAbove()) return tryAboveAt;
  return Clock::time_point::max();
}

bool sessionSlots::Opening() {
  // Compared before the increment: with limit and used both 10, this open is the eleventh.
  const bool above = used >= limit;
  if (above) tryingAbove = true;
  ++used;
  return above;
}

void sessionSlots::Confirmed(Clock::time_point now) {
  ++confirmed;
  if (confirmed <= limit) return;
  // The server holds more than the limit learned: the next waiting channel
  // may try above it at once.
  limit = std::min(confirmed, kCeiling);
  tryAboveAt = now;
}

sessionSlots::Refusal sessionSlots::Refused(Clock::time_point now) {
  const size_t recent = endedRecently(now);
  // Other opens still unanswered also earn a retry, but limit stays unchanged.
  if (confirmed == 0) return used > 0 || recent > 0 ? Refusal::kRetry : Refusal::kFail;
  // With 3 confirmed and 2 just ended, limit becomes 5.
  limit = std::clamp<size_t>(confirmed + recent, 1, kCeiling);
  learned = true;
  tryAboveAt = now + kFreeing;
  return Refusal::kRetry;
}

void sessionSlots::Released(bool wasConfirmed, Clock::time_point now) {
  --used;
  if (!wasConfirmed) return;
  --confirmed;
  ended.push_back(now);
  if (ended.size() > kCeiling) ended.pop_front();
}

size_t sessionSlots::endedRecently(Clock::time_point now) {
  while (!ended.empty() && now - ended.front() >= kFreeing) ended.pop_front();
  return ended.size();
}

}  // namespace varnok::sshx
