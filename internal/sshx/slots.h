// How many session channels one connection opens at once. Internal to the
// SSH layer: the I/O thread of a connection keeps one and alone uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "internal/base/context.h"

namespace varnok::sshx {

// A server does not announce how many sessions it allows on one connection
// (OpenSSH's MaxSessions, 10 by default): it refuses the open past it. The
// limit is learned from such a refusal, and only while sessions of ours are
// open, since a refusal with none open says nothing of the limit. A server
// also counts a session a moment after its channel ended (until it has read
// our close and reaped the session's process): a refusal that soon after a
// session of ours ended counts that one as still held. A learned limit is
// a guess about the server's state then, so while channels wait at it, one
// of them tries above it every kFreeing; its confirmation raises the limit.
class sessionSlots {
 public:
  using Clock = base::Clock;
  // Sessions open at once before a refusal has told the limit.
  static constexpr size_t kCeiling = 64;
  // How long a server may still count a session that ended.
  static constexpr Clock::duration kFreeing = std::chrono::seconds(2);

  enum class Refusal {
    kRetry,  // the server's limit, or the server still counting ended sessions: queue it again
    kFail,   // nothing of ours is open or just ended: the server refuses sessions as such
  };

  // Whether a queued channel may send its open now.
  [[nodiscard]] bool MayOpen(Clock::time_point now) const;
  // When a queued channel may next send its open: now when MayOpen, the
  // next try above the limit, or Clock::time_point::max() when only a
  // channel's end makes room.
  [[nodiscard]] Clock::time_point NextOpen(Clock::time_point now) const;
  // An open was sent: it holds a slot until Released. True when it goes
  // above the limit (TriedAbove once it is confirmed, refused or gone).
  [[nodiscard]] bool Opening();
  // The server confirmed an open.
  void Confirmed(Clock::time_point now);
  // The open that went above the limit was answered, or its channel is gone.
  void TriedAbove() { tryingAbove = false; }
  // The server refused an open, whose slot Released(false, ...) has given
  // back already.
  [[nodiscard]] Refusal Refused(Clock::time_point now);
  // A channel that held a slot is gone; wasConfirmed: the server had
  // confirmed its open (so it held a session there).
  void Released(bool wasConfirmed, Clock::time_point now);

  [[nodiscard]] size_t Used() const { return used; }
  [[nodiscard]] size_t Limit() const { return limit; }

 private:
  // How many sessions of ours ended within kFreeing; forgets older ends.
  [[nodiscard]] size_t endedRecently(Clock::time_point now);
  [[nodiscard]] bool mayTryAbove() const;

  size_t used = 0;       // opens sent whose channels are not gone
  size_t confirmed = 0;  // of them, those the server confirmed
  size_t limit = kCeiling;
  bool learned = false;  // limit comes from a refusal
  // Learned: from when one open may go above the limit.
  Clock::time_point tryAboveAt{};
  bool tryingAbove = false;  // that open is under way
  // When sessions of ours ended, for those within kFreeing; at most
  // kCeiling kept (the newest), since the limit never counts more.
  std::deque<Clock::time_point> ended;
};

}  // namespace varnok::sshx
