/*
 * Tests how cached SSH login records become result pages and when the store collects them again.
 * The paging test builds an entry by hand and checks filtering, clamping, counts and the exact
 * JSON. The store tests go through a fixture whose collector counts its runs, so that count tells
 * a cache hit from a new collection. Both sides share entryOf, whose fixed pattern of users, times
 * and successes gives the expected values.
 */
#include "internal/sysadmin/logstore.h"

#include <gtest/gtest.h>

#include "internal/sysadmin/testrunner_test.h"

namespace varnok::sysadmin {
namespace {

using namespace std::chrono_literals;

TimePoint at(int64_t unix) { return TimePoint(std::chrono::seconds(unix)); }

// Records at t0 + 0, 10, 20 ... seconds, newest first; every third one a
// success.
sshLogCacheEntry entryOf(int count, int64_t t0) {
  sshLogCacheEntry e;
  // Counting down puts the latest record first: with count 10, i = 9 gives u9 at t0 + 90 and i = 0
  // gives u0 at t0. The successes are then u0, u3, u6 and u9, hence the 4 and 6 in the cases
  // below.
  for (int i = count - 1; i >= 0; --i)
    e.recs.push_back({at(t0 + 10 * i), "192.0.2.1", "u" + std::to_string(i), i % 3 == 0});
  e.source = "journalctl";
  return e;
}

// User names are unique within an entry, so this list shows both which records were chosen and
// their order.
std::vector<std::string> users(const SSHLoginLogsResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.logs) out.push_back(l.user);
  return out;
}

constexpr int64_t t0 = 1709629200;  // 2024-03-05 09:00:00 UTC

TEST(PageSSHLoginLogs, RangeStatusAndPages) {
  setConsoleZone("UTC0");
  auto e = entryOf(10, t0);  // u9 (t0+90) ... u0 (t0)
  struct {
    const char* name;
    SSHLoginLogQuery q;
    std::vector<std::string> logs;
    // total is what remains after range and status, and drives paging. In the range u2 to u5 only
    // u3 succeeded, so status "fail" gives total 3 while success and failed stay 1 and 3.
    int64_t total, page, pageSize, success, failed;
  } cases[] = {
      {"first page", {.page = 1, .pageSize = 3}, {"u9", "u8", "u7"}, 10, 1, 3, 4, 6},
      {"last short page", {.page = 4, .pageSize = 3}, {"u0"}, 10, 4, 3, 4, 6},
      {"page past the end", {.page = 99, .pageSize = 3}, {}, 10, 99, 3, 4, 6},
      {"huge page number", {.page = INT64_MAX, .pageSize = 500}, {}, 10, INT64_MAX, 500, 4, 6},
      {"page 0 is 1, size 0 is 50",
       {.page = 0, .pageSize = 0},
       {"u9", "u8", "u7", "u6", "u5", "u4", "u3", "u2", "u1", "u0"},
       10,
       1,
       50,
       4,
       6},
      {"size above 500",
       {.page = 1, .pageSize = 1000},
       {"u9", "u8", "u7", "u6", "u5", "u4", "u3", "u2", "u1", "u0"},
       10,
       1,
       500,
       4,
       6},
      // Both bounds inclusive; counts follow the range, not the status.
      {"range", {.from = at(t0 + 20), .to = at(t0 + 50)}, {"u5", "u4", "u3", "u2"}, 4, 1, 50, 1, 3},
      {"failures in range",
       {.from = at(t0 + 20), .to = at(t0 + 50), .status = "fail"},
       {"u5", "u4", "u2"},
       3,
       1,
       50,
       1,
       3},
      {"successes", {.status = "success"}, {"u9", "u6", "u3", "u0"}, 4, 1, 50, 4, 6},
      {"another word filters nothing", {.status = "failed", .pageSize = 2}, {"u9", "u8"}, 10, 1, 2, 4, 6},
      {"only from", {.from = at(t0 + 75)}, {"u9", "u8"}, 2, 1, 50, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For page INT64_MAX with size 500 the product (page - 1) * pageSize does not fit in int64_t,
    // so that case covers the overflow of the start offset.
    auto got = pageSSHLoginLogs(e, c.q);
    EXPECT_EQ(users(got), c.logs);
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.page, c.page);
    EXPECT_EQ(got.pageSize, c.pageSize);
    EXPECT_EQ(got.successCount, c.success);
    EXPECT_EQ(got.failedCount, c.failed);
  }

  // Range, status and page size together show the scope of each JSON field: total 1 counts u3
  // alone, while the two counts, first_time (u2) and last_time (u5) span the whole range.
  auto page = pageSSHLoginLogs(e, {.from = at(t0 + 20), .to = at(t0 + 50), .status = "success", .pageSize = 1});
  EXPECT_EQ(base::EncodeJSONCompact(page.ToJson()),
            R"({"logs":[{"ip":"192.0.2.1","user":"u3","success":true,"time":"2024-03-05 09:00:30"}],"total":1,)"
            R"("page":1,"page_size":1,"success_count":1,"failed_count":3,"first_time":"2024-03-05 09:00:20",)"
            R"("last_time":"2024-03-05 09:00:50","time_zone":"UTC","source":"journalctl"})");
  // An entry with an error and no records leaves first_time, last_time and source out of the JSON,
  // while page and page_size still get their defaults.
  sshLogCacheEntry failed{.errMsg = "权限不足，请使用root权限登录"};
  EXPECT_EQ(base::EncodeJSONCompact(pageSSHLoginLogs(failed, {}).ToJson()),
            R"({"logs":[],"total":0,"page":1,"page_size":50,"success_count":0,"failed_count":0,)"
            R"("time_zone":"UTC","error":"权限不足，请使用root权限登录"})");

  // The zone is the one the times were written in: the console's.
  setConsoleZone("CST-8");
  // t0 + 90 is 09:01:30 UTC, and the POSIX zone CST-8 lies eight hours east, hence 17:01:30. The
  // entry is the one used above, so the zone is applied on output and not stored with the records.
  auto east = pageSSHLoginLogs(e, {.from = at(t0 + 90), .pageSize = 1}).ToJson();
  EXPECT_EQ(east["logs"][0]["time"], "2024-03-05 17:01:30");
  EXPECT_EQ(east["time_zone"], "UTC+08:00");
  // Puts UTC back so that the zone set above does not carry over into later tests of the same
  // process.
  setConsoleZone("UTC0");
}

TEST(ParseLogPageParam, PositiveDecimalsOnly) {
  struct {
    const char* in;
    int64_t want;
  } cases[] = {{"3", 3}, {"", 7}, {"0", 7}, {"-2", 7}, {"abc", 7}, {"2x", 7}, {"99999999999999999999", 7}};
  // The fallback 7 is not the value of a valid input here, so a fallback cannot pass for a parsed
  // number. The last input is a decimal too large for int64_t.
  for (const auto& c : cases) EXPECT_EQ(parseLogPageParam(c.in, 7), c.want) << c.in;
}

// A store whose collector counts its runs and whose clock the test moves.
struct storeFixture {
  // The store reads this through its second lambda, so entries age only when a test advances it.
  base::Clock::time_point clock = base::Clock::now();
  int collections = 0;
  std::string message;
  // Entries live 60 seconds and at most 3 are kept. Both lambdas capture this, so a fixture must
  // not be copied or moved: the new store would still use the old object's members.
  SSHLoginLogStore store{60s, 3,
                         [this](const base::Context&, sshx::CommandRunner&, std::optional<TimePoint>,
                                std::optional<TimePoint>, std::string_view) {
                           ++collections;
                           SSHLoginCollection c;
                           c.records = entryOf(5, t0).recs;
                           c.source = "auth.log";
                           // Read when a collection runs, so changing message affects later
                           // collections but not an entry already cached.
                           c.message = message;
                           return c;
                         },
                         [this] { return clock; }};
  // Query needs a runner, but the collector above leaves that parameter unused.
  fakeRunner runner{[](const std::string&) { return ok(""); }};

  SSHLoginLogsResult query(std::string_view key, SSHLoginLogQuery q) {
    return store.Query(base::Context::Background(), key, runner, q);
  }
};

TEST(SSHLoginLogStore, OneCollectionServesEveryPageUntilItExpires) {
  storeFixture f;
  EXPECT_EQ(users(f.query("server:1", {.page = 1, .pageSize = 2})), (std::vector<std::string>{"u4", "u3"}));
  // Of the collected u4 to u0, the successes are u3 and u0, so the second page of one is u0.
  EXPECT_EQ(users(f.query("server:1", {.status = "success", .page = 2, .pageSize = 1})),
            std::vector<std::string>{"u0"});
  // Page and status are applied to the cached entry, so two different queries cost one collection.
  EXPECT_EQ(f.collections, 1);
  // force collects anew; another range or archive is another entry.
  f.query("server:1", {.force = true});
  EXPECT_EQ(f.collections, 2);
  f.query("server:1", {.from = at(t0)});
  f.query("server:1", {.archive = "auth.log.1"});
  EXPECT_EQ(f.collections, 4);
  // A from/to pair and the same bounds swapped are different ranges.
  EXPECT_NE(sshLogCacheKey("server:1", {.from = at(t0)}), sshLogCacheKey("server:1", {.to = at(t0)}));
  // An entry aged exactly 60 seconds still serves, and one second more makes it stale. Only three
  // entries exist by now, so the later miss comes from age and not from eviction.
  f.clock += 60s;
  f.query("server:1", {});
  EXPECT_EQ(f.collections, 4);
  f.clock += 1s;
  f.query("server:1", {});
  EXPECT_EQ(f.collections, 5);
}

TEST(SSHLoginLogStore, FailuresAreCachedTooAndOldestEntryIsEvicted) {
  storeFixture f;
  f.message = "权限不足，请使用root权限登录";
  EXPECT_EQ(f.query("guest:abc", {}).error, f.message);
  // A new collection would now succeed, so the error seen next can only come from the cache.
  f.message.clear();
  EXPECT_EQ(f.query("guest:abc", {}).error, "权限不足，请使用root权限登录");
  EXPECT_EQ(f.collections, 1);

  // The one-second steps give the entries different fetch times, which settles which one is
  // oldest.
  f.clock += 1s;
  f.query("server:1", {});
  f.clock += 1s;
  f.query("server:2", {});
  EXPECT_EQ(f.store.Size(), 3u);
  // A fourth key evicts the entry fetched longest ago (guest:abc).
  f.clock += 1s;
  f.query("server:3", {});
  EXPECT_EQ(f.store.Size(), 3u);
  f.query("server:1", {});
  EXPECT_EQ(f.collections, 4);
  f.query("guest:abc", {});
  // Collecting guest:abc again pushes out server:1, by then the oldest, and leaves server:2,
  // server:3 and guest:abc. Dropping the guest therefore brings the size from 3 to 2.
  EXPECT_EQ(f.collections, 5);

  // An ended guest's entries go; the others stay.
  f.store.DropTarget("guest:abc");
  EXPECT_EQ(f.store.Size(), 2u);
  f.query("server:3", {});
  EXPECT_EQ(f.collections, 5);
}

}  // namespace
}  // namespace varnok::sysadmin
