// The per-server sub-paths under "/api/servers/{id}/" that the areas serve,
// and how a path finds its handler. The table is the one list of such
// sub-paths; each area adds handlers for its rows when it is built.
#include <cstdlib>
#include <span>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"

namespace varnok::server {

namespace {

// One row: the segments it matches ("*" any one segment, "{pid}" and
// "{line}" a number segment, "**" every remaining segment, none included),
// the handler key it selects, and, for "disks/partitions", the empty name its
// handler is given.
struct subpathRow {
  std::string_view pattern;
  std::string_view key;
  bool emptyNameArg = false;
};

constexpr subpathRow kServerSubpaths[] = {
    {"run-command", "run-command"},
    {"monitor", "monitor"},
    {"monitor/history", "monitor/history"},
    {"monitor/connections", "monitor/connections"},
    {"monitor/install-net-tool", "monitor/install-net-tool"},
    {"monitor/ssh-login-logs", "monitor/ssh-login-logs"},
    {"monitor/ssh-login-logs/archives", "monitor/ssh-login-logs/archives"},
    {"monitor/ssh-login-logs/ban", "monitor/ssh-login-logs/ban"},
    {"monitor/ssh-login-logs/unban", "monitor/ssh-login-logs/unban"},
    {"monitor/ssh-login-logs/banned", "monitor/ssh-login-logs/banned"},
    {"processes", "processes"},
    {"processes/{pid}", "processes/{pid}"},
    {"processes/{pid}/kill", "processes/{pid}/kill"},
    {"disks", "disks"},
    {"disks/mount", "disks/mount"},
    {"disks/unmount", "disks/unmount"},
    {"disks/format", "disks/format"},
    {"disks/partition-table", "disks/partition-table"},
    {"disks/partitions", "disks/partitions", true},
    {"disks/partitions/*", "disks/partitions/*"},
    {"disks/partitions/*/resize", "disks/partitions/*/resize"},
    {"docker/**", "docker/**"},
    {"services", "services"},
    {"services/*/action", "services/*/action"},
    {"services/*/status", "services/*/status"},
    {"services/*/logs", "services/*/logs"},
    {"firewall", "firewall"},
    {"firewall/rules", "firewall"},
    {"firewall/install", "firewall/install"},
    {"firewall/start", "firewall/start"},
    {"firewall/stop", "firewall/stop"},
    {"firewall/rules/*/*", "firewall/rules/*/*"},
    {"crontab", "crontab"},
    {"crontab/{line}", "crontab/{line}"},
};

bool knownKey(std::string_view key) {
  for (const auto& row : kServerSubpaths) {
    if (row.key == key) return true;
  }
  return false;
}

// Whether segs has the row's shape (count and literal segments); fills the
// wildcard segments into t.args and leaves number segments for the caller.
bool shapeMatches(const subpathRow& row, std::span<const std::string> segs, ServerTarget& t) {
  auto want = base::Split(row.pattern, "/");
  t.args.clear();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "**") {
      t.args.assign(segs.begin() + static_cast<std::ptrdiff_t>(std::min(i, segs.size())), segs.end());
      return segs.size() >= i;
    }
    if (i >= segs.size()) return false;
    if (want[i] == "*") {
      t.args.push_back(segs[i]);
    } else if (want[i] != "{pid}" && want[i] != "{line}" && want[i] != segs[i]) {
      return false;
    }
  }
  return want.size() == segs.size();
}

}  // namespace

void ServerRoutes::Handle(std::string_view key, ServerHandler h) {
  std::scoped_lock lock(mu);
  if (!knownKey(key) || handlers.contains(key)) {
    base::Logf("per-server route {} is unknown or served twice", key);
    std::abort();
  }
  handlers.emplace(std::string(key), std::move(h));
}

const ServerHandler* ServerRoutes::Find(std::string_view key) const {
  std::scoped_lock lock(mu);
  auto it = handlers.find(key);
  return it == handlers.end() ? nullptr : &it->second;
}

bool ServerRoutes::Serve(httpd::ResponseWriter& w, httpd::Request& r, int64_t id,
                         const std::vector<std::string>& segs) const {
  for (const auto& row : kServerSubpaths) {
    ServerTarget t{.id = id};
    if (!shapeMatches(row, segs, t)) continue;
    auto want = base::Split(row.pattern, "/");
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] == "{pid}") {
        auto pid = base::ParseInt(segs[i]);
        if (!pid) {
          writeErr(w, 400, "invalid pid");
          return true;
        }
        t.number = *pid;
      } else if (want[i] == "{line}") {
        auto line = base::ParseInt(segs[i]);
        if (!line || *line < 1) {
          writeErr(w, 400, "invalid line index");
          return true;
        }
        t.number = *line;
      }
    }
    if (row.emptyNameArg) t.args = {""};
    ServeKey(w, r, row.key, t);
    return true;
  }
  return false;
}

void ServerRoutes::ServeKey(httpd::ResponseWriter& w, httpd::Request& r, std::string_view key,
                            const ServerTarget& t) const {
  const ServerHandler* h = Find(key);
  if (h == nullptr) return writeErr(w, 404, "not found");
  (*h)(w, r, t);
}

}  // namespace varnok::server
