#include "internal/sysadmin/logtime.h"

#include <gtest/gtest.h>

#include "internal/sysadmin/testrunner_test.h"

namespace varnok::sysadmin {
namespace {

using namespace std::chrono_literals;

// Seconds and nanoseconds since the epoch, for readable expectations.
TimePoint at(int64_t unix, int64_t nanos = 0) {
  return TimePoint(std::chrono::seconds(unix)) + std::chrono::nanoseconds(nanos);
}

constexpr int64_t k20240305T091530Z = 1709630130;  // 2024-03-05 09:15:30 UTC

class LogTime : public ::testing::Test {
 protected:
  void SetUp() override { setConsoleZone("CST-8"); }
};

TEST_F(LogTime, HostZoneFromDate) {
  struct {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"+0530", 19800},      {"+05:30\n", 19800},     {"-0800", -28800},       {"+0000", 0},         {"", std::nullopt},
      {"UTC", std::nullopt}, {"+2400", std::nullopt}, {"+0560", std::nullopt}, {"+5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sshLogTimeLocation(c.text).offsetSeconds, c.want) << c.text;
}

TEST_F(LogTime, ISOStampsOfJournalAndFiles) {
  const LogZone east2{7200};
  struct {
    const char* field;
    std::optional<TimePoint> want;
  } cases[] = {
      // journalctl -o short-iso, both offset styles
      {"2024-03-05T10:15:30+0100", at(k20240305T091530Z)},
      {"2024-03-05T10:15:30+01:00", at(k20240305T091530Z)},
      // rsyslog's high-precision form
      {"2024-03-05T09:15:30.123456Z", at(k20240305T091530Z, 123456000)},
      {"2024-03-05T04:45:30,5-04:30", at(k20240305T091530Z, 500000000)},
      // no offset: the host's zone
      {"2024-03-05T11:15:30", at(k20240305T091530Z)},
      {"2024-03-05T9:15:30Z", at(k20240305T091530Z)},
      {"2024-02-30T10:15:30Z", std::nullopt},
      {"2024-03-05T10:15:30+01", std::nullopt},
      {"2024-03-05T10:15Z", std::nullopt},
      {"2024-03-05 10:15:30", std::nullopt},
      {"2024-03-05T10:15:30Zjunk", std::nullopt},
      {"Mar", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSSHLogISO(c.field, east2), c.want) << c.field;
  EXPECT_EQ(parseSpacedLogTime("2024-03-05 11:15:30", east2), at(k20240305T091530Z));
  // Without a host offset the console's zone (UTC+8) reads it.
  EXPECT_EQ(parseSSHLogISO("2024-03-05T17:15:30", LogZone{}), at(k20240305T091530Z));
}

TEST_F(LogTime, SyslogStampsGetTheirYear) {
  const LogZone utc{0};
  const TimePoint newYear = at(1704067200 + 3600);  // 2024-01-01 01:00 UTC
  struct {
    const char *month, *day, *clock;
    TimePoint now;
    std::optional<TimePoint> want;
  } cases[] = {
      // 31 December read on 1 January: last year.
      {"Dec", "31", "23:59:59", newYear, at(1704067199)},
      // Less than 24 hours ahead of now: this year.
      {"Jan", "2", "00:30:00", newYear, at(1704067200 + 86400 + 1800)},
      {"jan", "01", "00:00:00.250", newYear, at(1704067200)},
      {"Mar", "5", "09:15:30", at(1709630130 + 10), at(k20240305T091530Z)},
      // 29 February seen in a common year rolls into 1 March.
      {"Feb", "29", "12:00:00", at(1677628800 + 86400 * 20), at(1677628800 + 43200)},
      {"Feb", "30", "12:00:00", newYear, std::nullopt},
      {"Foo", "1", "12:00:00", newYear, std::nullopt},
      {"Mar", "0", "12:00:00", newYear, std::nullopt},
      {"Mar", "32", "12:00:00", newYear, std::nullopt},
      {"Mar", "5", "12:00", newYear, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFileLogTime(c.month, c.day, c.clock, utc, c.now), c.want)
        << c.month << " " << c.day << " " << c.clock;
  }
  // The year is the host's: at 2023-12-31 20:00 UTC a host eight hours east
  // is already in 2024.
  EXPECT_EQ(parseFileLogTime("Jan", "1", "03:00:00", LogZone{8 * 3600}, at(1704052800)), at(1704049200));
}

TEST_F(LogTime, RangeParametersInTheConsoleZone) {
  struct {
    const char* text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2024-03-05T09:15:30Z", at(k20240305T091530Z)},
      {" 2024-03-05T10:15:30.75+01:00 ", at(k20240305T091530Z, 750000000)},
      {"2024-03-05T17:15", at(k20240305T091530Z - 30)},
      {"2024-03-05 17:15", at(k20240305T091530Z - 30)},
      // Seconds without an offset, a colon-less offset, words: unset.
      {"2024-03-05T17:15:30", std::nullopt},
      {"2024-03-05T10:15:30+0100", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLogTimeParam(c.text), c.want) << c.text;
  EXPECT_EQ(formatLogTime(at(k20240305T091530Z, 999999999)), "2024-03-05 17:15:30");
}

// The label the page shows beside the times: the offsets of the times
// themselves, so that a range across a daylight-saving change names both.
TEST(LogZone, NamesTheOffsetsOfTheTimesShown) {
  const TimePoint winter = at(1704067200);  // 2024-01-01 00:00 UTC
  const TimePoint summer = at(1719792000);  // 2024-07-01 00:00 UTC
  struct {
    const char* tz;
    std::vector<TimePoint> shown;
    std::string want;
  } cases[] = {
      {"CST-8", {winter, summer}, "UTC+08:00"},
      {"UTC0", {winter}, "UTC"},
      {"EST5", {summer}, "UTC-05:00"},
      {"NPT-5:45", {winter}, "UTC+05:45"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {winter}, "UTC+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", {summer, winter, summer}, "UTC+01:00/UTC+02:00"},
      {"PST8PDT,M3.2.0,M11.1.0", {summer, winter}, "UTC-08:00/UTC-07:00"},
      // Nothing shown: the zone's offset now, which a fixed zone knows.
      {"CST-8", {}, "UTC+08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setConsoleZone(c.tz);
    EXPECT_EQ(formatLogZone(c.shown), c.want);
  }
}

}  // namespace
}  // namespace varnok::sysadmin
