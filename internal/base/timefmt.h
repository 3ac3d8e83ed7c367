// Wall-clock formatting. Durations and deadlines use steady_clock; only what
// is shown to people or stored goes through these helpers.
#pragma once

#include <chrono>
#include <string>

namespace varnok::base {

using WallClock = std::chrono::system_clock;

// RFC 3339 with seconds, in local time with its offset ("2026-12-15T09:20:05+02:00",
// "...Z" when the local zone is UTC).
std::string FormatRFC3339Local(WallClock::time_point t);
// RFC 3339 in UTC ("2026-12-15T07:20:05Z").
std::string FormatRFC3339UTC(WallClock::time_point t);
// strftime in local time.
std::string FormatLocal(WallClock::time_point t, const char* layout);
// SQLite's datetime('now') form in UTC: "2026-12-15 07:20:05".
std::string FormatSQLiteUTC(WallClock::time_point t);

}  // namespace varnok::base
