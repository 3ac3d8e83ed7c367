// Times in SSH login logs: the forms hosts write them in, the zone they are
// read in, and the form the console shows them in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/timefmt.h"

namespace varnok::sysadmin {

using TimePoint = base::WallClock::time_point;

// The zone a host writes its log times in: a fixed offset east of UTC, or,
// when the host's offset is not known, the console process's local zone.
struct LogZone {
  std::optional<int> offsetSeconds;  // nullopt: the console's local zone
  bool operator==(const LogZone&) const = default;
};

// The zone of `date +%z` output: "+0530" and "+05:30" are five and a half
// hours east; anything else (empty, "UTC", "+2400") is the local zone.
[[nodiscard]] LogZone sshLogTimeLocation(std::string_view dateOutput);

// The instant of the civil time y-mon-d h:mi:s in z. Days beyond the month
// roll into the next one (29 February of a common year is 1 March).
[[nodiscard]] TimePoint civilTime(int y, int mon, int d, int h, int mi, int s, const LogZone& z);

// An ISO 8601 date and time as hosts log it: date, "T", hours, minutes,
// seconds and an optional fraction, then "Z", "+hh:mm", "+hhmm" (deciding
// the instant) or nothing (read in z). Anything else is nullopt.
//   "2024-03-05T10:15:30.5+0100" -> 09:15:30.5 UTC
[[nodiscard]] std::optional<TimePoint> parseSSHLogISO(std::string_view field, const LogZone& z);

// "2024-03-05 10:15:30" (date, blank, time, optional fraction) read in z.
[[nodiscard]] std::optional<TimePoint> parseSpacedLogTime(std::string_view text, const LogZone& z);

// The classic syslog stamp ("Mar", "5", "10:15:30"), which has no year: the
// year is now's year in z, or the year before when that would put the stamp
// more than 24 hours after now. A fraction is accepted and dropped.
[[nodiscard]] std::optional<TimePoint> parseFileLogTime(std::string_view month, std::string_view day,
                                                        std::string_view clock, const LogZone& z, TimePoint now);

// A time-range parameter in the console's local zone: RFC 3339 (its offset
// decides), "2006-01-02T15:04" or "2006-01-02 15:04". nullopt for empty or
// unreadable text.
[[nodiscard]] std::optional<TimePoint> parseLogTimeParam(std::string_view text);

// t in the console's local zone as "2006-01-02 15:04:05" (no fraction).
[[nodiscard]] std::string formatLogTime(TimePoint t);

// The console's zone as formatLogTime writes the times shown: "UTC+08:00",
// "UTC-05:00", "UTC" for no offset; where the times fall on both sides of a
// daylight-saving change, each offset, west first ("UTC+01:00/UTC+02:00").
// With no times, the zone's offset now.
[[nodiscard]] std::string formatLogZone(std::span<const TimePoint> shown);

// Whole seconds since the Unix epoch, rounded down.
[[nodiscard]] int64_t unixSeconds(TimePoint t);

}  // namespace varnok::sysadmin
