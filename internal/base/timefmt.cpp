/*
 * Each formatter breaks the time point into calendar fields, local or UTC, and hands them to one
 * shared strftime wrapper.
 */
#include "internal/base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace varnok::base {

namespace {
std::tm localTm(WallClock::time_point t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
std::tm utcTm(WallClock::time_point t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}
std::string strftimeTm(const std::tm& tm, const char* layout) {
  char buf[128];
  // Text that does not fit buf makes strftime return 0, so the result is empty.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string FormatLocal(WallClock::time_point t, const char* layout) { return strftimeTm(localTm(t), layout); }

std::string FormatRFC3339Local(WallClock::time_point t) {
  std::tm tm = localTm(t);
  std::string out = strftimeTm(tm, "%Y-%m-%dT%H:%M:%S");
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before off turns positive, so that division works on a magnitude: -12600
  // seconds gives "-", 3 and 30, printed as "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatRFC3339UTC(WallClock::time_point t) { return strftimeTm(utcTm(t), "%Y-%m-%dT%H:%M:%SZ"); }

std::string FormatSQLiteUTC(WallClock::time_point t) { return strftimeTm(utcTm(t), "%Y-%m-%d %H:%M:%S"); }

}  // namespace varnok::base
