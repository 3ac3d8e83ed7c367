// The pacing of the live monitor socket: the intervals a browser asks for and
// when each next push is due, later when the host answers slowly.
#pragma once

#include <chrono>
#include <string_view>

namespace varnok::monitor {

// Seconds between snapshot pushes: a decimal integer of at least 1, capped at
// 60; anything else (missing, not a number, 0 or less) gives 2.
[[nodiscard]] std::chrono::seconds parseMonitorInterval(std::string_view text);
// Seconds between process-list pushes: a decimal integer of at least 2,
// capped at 60; anything else gives 5 (so 1 gives 5).
[[nodiscard]] std::chrono::seconds parseProcessInterval(std::string_view text);

// The delay before the next push of a kind: the interval, or twice the time
// the last push took when that is longer, at least 1 second and, for a slow
// host, at most 30 seconds (or the interval when that is longer). A host that
// takes 3 s per snapshot at an interval of 2 s is asked every 6 s.
[[nodiscard]] std::chrono::milliseconds adaptiveMonitorDelay(std::chrono::milliseconds interval,
                                                             std::chrono::milliseconds elapsed);

// When the next push of a kind is due, given when the last one was due and
// when it ended: one interval after it was due while it took less than the
// interval, so that a socket keeps the rhythm it asked for however long each
// push takes within it; after a push that took longer, adaptiveMonitorDelay
// after its end, so that a slow host is asked less often.
[[nodiscard]] std::chrono::steady_clock::time_point nextMonitorPush(std::chrono::milliseconds interval,
                                                                    std::chrono::steady_clock::time_point due,
                                                                    std::chrono::steady_clock::time_point ended);

}  // namespace varnok::monitor
