// The cache of SSH login-log collections, and the paging, time and status
// filters that every request applies to a cached collection.
//
// A collection can take minutes, so one is kept per target, time range and
// archive for the store's time to live; every page and status filter of that
// range is then served from memory. Entries never change once stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"
#include "internal/sysadmin/loginlogs.h"

namespace varnok::sysadmin {

// One collection as the cache keeps it.
struct sshLogCacheEntry {
  base::Clock::time_point fetchedAt;
  std::vector<SSHLoginRecord> recs;  // newest first
  std::string source;
  std::string errMsg;
};

// The filters and the page of one request.
struct SSHLoginLogQuery {
  std::string archive;  // accepted by SanitizeSSHLogArchive, or ""
  std::optional<TimePoint> from, to;
  std::string status;  // "success", "fail" or anything (all)
  int64_t page = 1;
  int64_t pageSize = 50;
  bool force = false;  // collect anew even when a fresh entry exists
};

// One page of login records with the counts of the range.
struct SSHLoginLogsResult {
  std::vector<SSHLoginRecord> logs;
  int64_t total = 0;
  int64_t page = 1;
  int64_t pageSize = 50;
  int64_t successCount = 0;
  int64_t failedCount = 0;
  std::optional<TimePoint> firstTime, lastTime;
  std::string source;
  std::string error;
  // Besides the fields, "time_zone" (always written): the console's zone that
  // the times of the answer, and the range parameters, are in (formatLogZone).
  [[nodiscard]] base::Json ToJson() const;
};

// The page of entry for the range, status and page of q (page below 1 is 1;
// a page size below 1 is 50, above 500 is 500). Pure.
[[nodiscard]] SSHLoginLogsResult pageSSHLoginLogs(const sshLogCacheEntry& entry, const SSHLoginLogQuery& q);

// A positive decimal, else fallback.
[[nodiscard]] int64_t parseLogPageParam(std::string_view text, int64_t fallback);

// Thread-safe. The lock guards only the table; collections run outside it,
// so two requests that miss the same key both collect and the later one is
// kept.
class SSHLoginLogStore {
 public:
  using Collector =
      std::function<SSHLoginCollection(const base::Context&, sshx::CommandRunner&, std::optional<TimePoint>,
                                       std::optional<TimePoint>, std::string_view archive)>;
  using SteadyNow = std::function<base::Clock::time_point()>;

  // Entries live for ttl; before a new entry is stored with maxKeys or more
  // present, the one fetched longest ago goes. collect and now are the real
  // collection and clock unless a test replaces them.
  SSHLoginLogStore(base::Clock::duration ttl, size_t maxKeys, Collector collect = nullptr, SteadyNow now = nullptr);

  // The page for q of the collection cached under the target's monitor key
  // ("server:7", "guest:<token>") and q's range and archive, collecting
  // through runner on a miss (or when q.force is set). Never fails: a failed
  // collection is an answer with "error", cached like any other.
  [[nodiscard]] SSHLoginLogsResult Query(const base::Context& ctx, std::string_view monitorKey,
                                         sshx::CommandRunner& runner, const SSHLoginLogQuery& q);

  // Drops every entry of one target (an ended guest session).
  void DropTarget(std::string_view monitorKey);

  // The number of entries held.
  [[nodiscard]] size_t Size() const;

 private:
  [[nodiscard]] std::shared_ptr<const sshLogCacheEntry> get(const std::string& key, bool force);
  void put(const std::string& key, std::shared_ptr<const sshLogCacheEntry> entry);

  const base::Clock::duration ttl;
  const size_t maxKeys;
  Collector collect;
  SteadyNow now;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const sshLogCacheEntry>, std::less<>> entries;  // guarded by mu
};

// The cache key of a target and a query's range and archive.
[[nodiscard]] std::string sshLogCacheKey(std::string_view monitorKey, const SSHLoginLogQuery& q);

}  // namespace varnok::sysadmin
