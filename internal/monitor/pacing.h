// The pacing of the live monitor socket: the intervals a browser asks for and
// the delay before each next push, which grows when the host answers slowly.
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

}  // namespace varnok::monitor
