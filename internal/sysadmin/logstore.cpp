/*
 * Answers login-log requests from memory where it can. Query builds a key, asks get for a fresh
 * entry, on a miss collects and hands the result to put, and then lets pageSSHLoginLogs cut the
 * page. The table is shared between threads under mu, but entries are constant and held by
 * shared_ptr, so a page can be cut without the lock even while another request evicts its entry.
 */
#include "internal/sysadmin/logstore.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"

namespace varnok::sysadmin {

namespace {

constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 500;
// The key part of an unset bound.
constexpr std::string_view kUnsetBound = "-";

std::string boundKey(const std::optional<TimePoint>& t) {
  return t ? std::to_string(unixSeconds(*t)) : std::string(kUnsetBound);
}

}  // namespace

base::Json SSHLoginLogsResult::ToJson() const {
  base::Json list = base::Json::array();
  for (const auto& r : logs) list.push_back(SSHLoginLogJson(r));
  base::Json j{{"logs", std::move(list)},
               {"total", total},
               {"page", page},
               {"page_size", pageSize},
               {"success_count", successCount},
               {"failed_count", failedCount}};
  // The first and last times of the range can lie outside this page, so they are added to the
  // times from which the zone is named.
  std::vector<TimePoint> shown;
  for (const auto& r : logs) shown.push_back(r.at);
  if (firstTime) {
    j["first_time"] = formatLogTime(*firstTime);
    shown.push_back(*firstTime);
  }
  if (lastTime) {
    j["last_time"] = formatLogTime(*lastTime);
    shown.push_back(*lastTime);
  }
  j["time_zone"] = formatLogZone(shown);
  if (!source.empty()) j["source"] = source;
  if (!error.empty()) j["error"] = error;
  return j;
}

SSHLoginLogsResult pageSSHLoginLogs(const sshLogCacheEntry& entry, const SSHLoginLogQuery& q) {
  SSHLoginLogsResult out;
  out.source = entry.source;
  out.error = entry.errMsg;
  out.page = std::max<int64_t>(q.page, 1);
  out.pageSize = q.pageSize < 1 ? kDefaultPageSize : std::min(q.pageSize, kMaxPageSize);

  std::vector<const SSHLoginRecord*> kept;
  const SSHLoginRecord* newest = nullptr;
  const SSHLoginRecord* oldest = nullptr;
  // Relies on recs being newest first: the first record in range is the newest and the last one
  // seen the oldest. Both bounds are inclusive.
  for (const auto& r : entry.recs) {
    if ((q.from && r.at < *q.from) || (q.to && r.at > *q.to)) continue;
    if (!newest) newest = &r;
    oldest = &r;
    (r.success ? out.successCount : out.failedCount)++;
    // Comes after the counting, so the counts cover the whole range and only total follows the
    // status. With 3 successes and 5 failures, "fail" gives total 5 but still successCount 3.
    if ((q.status == "fail" && r.success) || (q.status == "success" && !r.success)) continue;
    kept.push_back(&r);
  }
  if (newest) {
    out.firstTime = oldest->at;
    out.lastTime = newest->at;
  }
  out.total = static_cast<int64_t>(kept.size());
  // Page numbers can be huge; compare before multiplying.
  int64_t start =
      (out.page - 1) > out.total / out.pageSize ? out.total : std::min((out.page - 1) * out.pageSize, out.total);
  // With 120 records and 50 a page, page 3 covers 100 to 120; page 4 starts at 120 and is empty.
  int64_t end = std::min(start + out.pageSize, out.total);
  for (int64_t i = start; i < end; ++i) out.logs.push_back(*kept[static_cast<size_t>(i)]);
  return out;
}

int64_t parseLogPageParam(std::string_view text, int64_t fallback) {
  auto n = base::ParseInt(text);
  return n && *n > 0 ? *n : fallback;
}

// Status and page are left out, so changing them reuses the entry. The monitor key comes first
// because DropTarget matches on it.
std::string sshLogCacheKey(std::string_view monitorKey, const SSHLoginLogQuery& q) {
  return fmt::format("{}|{}|{}|{}", monitorKey, boundKey(q.from), boundKey(q.to), q.archive);
}

SSHLoginLogStore::SSHLoginLogStore(base::Clock::duration ttl, size_t maxKeys, Collector collect, SteadyNow now)
    : ttl(ttl), maxKeys(maxKeys), collect(std::move(collect)), now(std::move(now)) {
  // this-> is needed: the plain name means the parameter, which has already been moved from.
  if (!this->collect) {
    this->collect = [](const base::Context& ctx, sshx::CommandRunner& runner, std::optional<TimePoint> from,
                       std::optional<TimePoint> to, std::string_view archive) {
      return collectSSHLoginRecords(ctx, runner, from, to, archive, base::WallClock::now());
    };
  }
  if (!this->now) this->now = [] { return base::Clock::now(); };
}

SSHLoginLogsResult SSHLoginLogStore::Query(const base::Context& ctx, std::string_view monitorKey,
                                           sshx::CommandRunner& runner, const SSHLoginLogQuery& q) {
  std::string key = sshLogCacheKey(monitorKey, q);
  auto entry = get(key, q.force);
  if (!entry) {
    auto got = collect(ctx, runner, q.from, q.to, q.archive);
    // now() is read after the collection returns, so the minutes it took do not count towards the
    // entry's age.
    entry = std::make_shared<const sshLogCacheEntry>(
        sshLogCacheEntry{now(), std::move(got.records), std::move(got.source), std::move(got.message)});
    put(key, entry);
  }
  return pageSSHLoginLogs(*entry, q);
}

std::shared_ptr<const sshLogCacheEntry> SSHLoginLogStore::get(const std::string& key, bool force) {
  if (force) return nullptr;
  std::scoped_lock lock(mu);
  auto it = entries.find(key);
  if (it == entries.end()) return nullptr;
  if (now() - it->second->fetchedAt > ttl) {
    entries.erase(it);
    return nullptr;
  }
  return it->second;
}

void SSHLoginLogStore::put(const std::string& key, std::shared_ptr<const sshLogCacheEntry> entry) {
  std::scoped_lock lock(mu);
  auto t = now();
  // Expired entries go first, so that a fresh one is not evicted while they take up room.
  std::erase_if(entries, [&](const auto& kv) { return t - kv.second->fetchedAt > ttl; });
  // The empty check keeps erase from getting end() when maxKeys is 0; one entry is then still
  // stored.
  if (entries.size() >= maxKeys && !entries.empty()) {
    auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second->fetchedAt < b.second->fetchedAt;
    });
    entries.erase(oldest);
  }
  entries[key] = std::move(entry);
}

void SSHLoginLogStore::DropTarget(std::string_view monitorKey) {
  // The separator keeps "server:7" from also dropping the entries of "server:70".
  std::string prefix = std::string(monitorKey) + "|";
  std::scoped_lock lock(mu);
  std::erase_if(entries, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

size_t SSHLoginLogStore::Size() const {
  std::scoped_lock lock(mu);
  return entries.size();
}

}  // namespace varnok::sysadmin
