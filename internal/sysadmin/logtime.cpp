/*
 * Turns the time texts of SSH login logs into instants, and instants back into text in the
 * console's zone. The parsers share one path: small readers consume a string_view from the front
 * and fill a Civil, then civilTime applies a fixed offset or the process's local zone. A reader of
 * several parts may have consumed some of the text when it fails, so another form has to start
 * from a fresh view and a fresh Civil. On the output side, times and zone labels both pass through
 * unixSeconds and so describe the same whole second.
 */
#include "internal/sysadmin/logtime.h"

#include <chrono>
#include <ctime>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace varnok::sysadmin {

namespace chr = std::chrono;

namespace {

// A date and time of day read from text, before a zone makes it an instant.
struct Civil {
  // The zeros matter: a form without seconds or fraction leaves these fields untouched and so
  // means the start of the minute.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// Reads exactly n digits from the front of s.
bool fixedDigits(std::string_view& s, size_t n, int& out) {
  // On failure neither s nor out changes, because the value is built in v and both are written
  // only after all n digits have passed.
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// One or two digits, as an hour may be written.
bool shortDigits(std::string_view& s, int& out) {
  // The second character decides: "9:15" has a colon there and reads one digit, "09:15" reads two.
  // fixedDigits still checks the first character.
  if (s.size() >= 2 && s[1] >= '0' && s[1] <= '9') return fixedDigits(s, 2, out);
  return fixedDigits(s, 1, out);
}

// A mismatch leaves s as it was, which lets readOffset use this for an optional colon.
bool literal(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// m must be 1 to 12 because it indexes kDays. The century rule makes 2000 a leap year but not
// 1900.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "2006-01-02"
bool readDate(std::string_view& s, Civil& c) {
  if (!fixedDigits(s, 4, c.year) || !literal(s, '-') || !fixedDigits(s, 2, c.month) || !literal(s, '-') ||
      !fixedDigits(s, 2, c.day)) {
    return false;
  }
  // The month is tested before daysInMonth is called, since month 0 or 13 would index outside its
  // table.
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= daysInMonth(c.year, c.month);
}

// "15:04", then ":05" when withSeconds, then an optional fraction.
bool readClock(std::string_view& s, Civil& c, bool withSeconds) {
  if (!shortDigits(s, c.hour) || !literal(s, ':') || !fixedDigits(s, 2, c.minute)) return false;
  if (c.hour > 23 || c.minute > 59) return false;
  // Any seconds stay unread in s. The caller has to test for leftover text, or "17:15:30" would
  // pass as 17:15.
  if (!withSeconds) return true;
  if (!literal(s, ':') || !fixedDigits(s, 2, c.second) || c.second > 59) return false;
  // A separator counts only with a digit behind it. A bare "." stays in s, where the callers
  // refuse it as leftover text.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
    s.remove_prefix(1);
    // The first digit is worth 100000000 ns and each further one a tenth of that, so ".5" adds
    // 500000000. From the tenth digit on scale is 0: longer fractions are consumed and cut off,
    // and nanos cannot overflow.
    int64_t scale = 100000000;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      c.nanos += (s[0] - '0') * scale;
      scale /= 10;
      s.remove_prefix(1);
    }
  }
  return true;
}

// "Z", "+hh:mm" or "+hhmm" filling all of s; colonOnly refuses "+hhmm".
std::optional<int> readOffset(std::string_view s, bool colonOnly) {
  if (s == "Z") return 0;
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int h = 0, m = 0;
  if (!fixedDigits(s, 2, h)) return std::nullopt;
  bool colon = literal(s, ':');
  // The minutes are required and nothing may follow them, so "+01" and "+0100x" are both refused.
  if ((colonOnly && !colon) || !fixedDigits(s, 2, m) || !s.empty()) return std::nullopt;
  if (h > 24 || m > 59) return std::nullopt;
  return sign * (h * 3600 + m * 60);
}

TimePoint instant(const Civil& c, const LogZone& z) {
  return civilTime(c.year, c.month, c.day, c.hour, c.minute, c.second, z) + chr::nanoseconds(c.nanos);
}

TimePoint withOffset(const Civil& c, int offset) { return instant(c, LogZone{offset}); }

int yearIn(TimePoint t, const LogZone& z) {
  if (z.offsetSeconds) {
    // Shifting first and then reading the UTC calendar gives the host's own year: 2023-12-31 20:00
    // UTC at +8 hours becomes 04:00 on 1 January 2024. floor keeps instants before 1970 on their
    // own day.
    auto shifted = chr::floor<chr::days>(t + chr::seconds(*z.offsetSeconds));
    return static_cast<int>(chr::year_month_day(chr::sys_days(shifted)).year());
  }
  std::time_t tt = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

std::optional<int> monthAbbreviation(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (base::EqualFoldASCII(m, kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

}  // namespace

LogZone sshLogTimeLocation(std::string_view dateOutput) {
  std::string_view s = base::TrimSpace(dateOutput);
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return {};
  int sign = s[0] == '-' ? -1 : 1;
  // The colon goes before the length test, so "+05:30" and "+0530" both leave four digits, while
  // "+5" falls short.
  std::string digits = base::ReplaceAll(s.substr(1), ":", "");
  if (digits.size() != 4) return {};
  std::string_view d = digits;
  int h = 0, m = 0;
  if (!fixedDigits(d, 2, h) || !fixedDigits(d, 2, m) || h > 23 || m > 59) return {};
  return LogZone{sign * (h * 3600 + m * 60)};
}

TimePoint civilTime(int y, int mon, int d, int h, int mi, int s, const LogZone& z) {
  if (z.offsetSeconds) {
    // sys_days of a day past the month's end counts on into the next month.
    auto days = chr::sys_days(chr::year(y) / chr::month(mon) / chr::day(1)) + chr::days(d - 1);
    // An offset east of UTC is subtracted: 10:15:30 with offset 3600 is 09:15:30 UTC.
    return TimePoint(days.time_since_epoch()) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s) -
           chr::seconds(*z.offsetSeconds);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With -1 mktime itself works out whether daylight saving applies at that time; a fixed 0 could
  // put summer times off by an hour. mktime also carries a day past the month's end into the next
  // month, as the branch above does.
  tm.tm_isdst = -1;
  return base::WallClock::from_time_t(std::mktime(&tm));
}

std::optional<TimePoint> parseSSHLogISO(std::string_view field, const LogZone& z) {
  Civil c;
  std::string_view s = field;
  if (!readDate(s, c) || !literal(s, 'T') || !readClock(s, c, true)) return std::nullopt;
  if (s.empty()) return instant(c, z);
  auto off = readOffset(s, false);
  if (!off) return std::nullopt;
  return withOffset(c, *off);
}

std::optional<TimePoint> parseSpacedLogTime(std::string_view text, const LogZone& z) {
  Civil c;
  std::string_view s = text;
  if (!readDate(s, c) || !literal(s, ' ') || !readClock(s, c, true) || !s.empty()) return std::nullopt;
  return instant(c, z);
}

std::optional<TimePoint> parseFileLogTime(std::string_view month, std::string_view day, std::string_view clock,
                                          const LogZone& z, TimePoint now) {
  auto d = base::ParseInt(day);
  if (!d || *d < 1 || *d > 31) return std::nullopt;
  auto m = monthAbbreviation(month);
  if (!m) return std::nullopt;
  // The stamp has no year; it is checked as a date of a leap year, so that
  // 29 February is admitted.
  if (*d > daysInMonth(2000, *m)) return std::nullopt;
  Civil c;
  std::string_view s = clock;
  if (!readClock(s, c, true) || !s.empty()) return std::nullopt;
  int year = yearIn(now, z);
  auto candidate = civilTime(year, *m, static_cast<int>(*d), c.hour, c.minute, c.second, z);
  // With the current year, a December stamp read in January lands almost a year ahead, so it moves
  // back one year. The 24-hour margin keeps a host whose clock runs somewhat ahead in the current
  // year.
  if (candidate > now + chr::hours(24)) {
    candidate = civilTime(year - 1, *m, static_cast<int>(*d), c.hour, c.minute, c.second, z);
  }
  return candidate;
}

std::optional<TimePoint> parseLogTimeParam(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  const LogZone local;
  {
    Civil c;
    std::string_view r = s;
    // A text with seconds but no usable offset falls through to the loop below, where its seconds
    // are left over, and so ends as nullopt.
    if (readDate(r, c) && literal(r, 'T') && readClock(r, c, true)) {
      auto off = readOffset(r, true);
      if (off) return withOffset(c, *off);
    }
  }
  for (char sep : {'T', ' '}) {
    Civil c;
    std::string_view r = s;
    if (readDate(r, c) && literal(r, sep) && readClock(r, c, false) && r.empty()) return instant(c, local);
  }
  return std::nullopt;
}

std::string formatLogTime(TimePoint t) {
  return base::FormatLocal(base::WallClock::from_time_t(static_cast<std::time_t>(unixSeconds(t))), "%Y-%m-%d %H:%M:%S");
}

std::string formatLogZone(std::span<const TimePoint> shown) {
  // The set drops repeated offsets and sorts them ascending, and the west-first order of the label
  // comes from that.
  std::set<long> offsets;  // seconds east of UTC
  auto add = [&](TimePoint t) {
    std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    offsets.insert(tm.tm_gmtoff);
  };
  for (auto t : shown) add(t);
  if (offsets.empty()) add(base::WallClock::now());
  std::vector<std::string> labels;
  for (long off : offsets) {
    if (off == 0) {
      labels.emplace_back("UTC");
      continue;
    }
    // The sign is printed separately, so the divisions work on a positive number: -18000 gives 5
    // and 0 for "UTC-05:00", and 20700 gives 5 and 45.
    long abs = off < 0 ? -off : off;
    labels.push_back(fmt::format("UTC{}{:02}:{:02}", off < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60));
  }
  return base::Join(labels, "/");
}

// floor also rounds down before the epoch, where a plain duration_cast would round towards zero:
// half a second before it is -1, not 0.
int64_t unixSeconds(TimePoint t) { return chr::floor<chr::seconds>(t.time_since_epoch()).count(); }

}  // namespace varnok::sysadmin
