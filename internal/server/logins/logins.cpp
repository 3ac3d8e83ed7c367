/*
 * Answers two routes about a host's SSH logins by reading them from the host itself. Both handlers
 * take the same path: method check, credential lookup, a runner bound to that credential under a
 * deadline, then the result as JSON. The log route goes through the store under the key from
 * monitorKey, while the archive list is collected anew for each request. The constructor's guest
 * callback must build the same "guest:" key, or an ended guest's entries would stay in the store.
 */
#include "internal/server/logins/logins.h"

#include <algorithm>
#include <chrono>

#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"
#include "internal/sysadmin/logstore.h"

namespace varnok::server {

using namespace std::chrono_literals;

namespace {

constexpr auto kLogsDeadline = 360s;
constexpr auto kArchivesDeadline = 60s;
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;

sysadmin::SSHLoginLogQuery queryOf(const httpd::Request& r) {
  sysadmin::SSHLoginLogQuery q;
  q.from = sysadmin::parseLogTimeParam(r.Query("from"));
  q.to = sysadmin::parseLogTimeParam(r.Query("to"));
  std::string status = r.Query("status");
  // Another value, such as "status=foo", is dropped without an error and leaves the query's status
  // at its default.
  if (status == "success" || status == "fail") q.status = status;
  q.page = sysadmin::parseLogPageParam(r.Query("page"), 1);
  // The cap applies after parsing: page_size=1000 gives 200, and a missing one gives 50.
  q.pageSize = std::min(sysadmin::parseLogPageParam(r.Query("page_size"), kDefaultPageSize), kMaxPageSize);
  q.force = r.Query("force") == "1";
  // A name that is not an archive reads the live sources.
  q.archive = sysadmin::SanitizeSSHLogArchive(r.Query("archive"));
  return q;
}

}  // namespace

LoginLogsArea::LoginLogsArea(Core& core, LoginLogsOptions options)
    : core(core), store(std::make_unique<sysadmin::SSHLoginLogStore>(options.ttl, options.maxKeys)) {
  auto& routes = core.Routes();
  routes.Handle("monitor/ssh-login-logs", [this](auto& w, auto& r, const auto& t) { handleSSHLoginLogs(w, r, t); });
  routes.Handle("monitor/ssh-login-logs/archives",
                [this](auto& w, auto& r, const auto& t) { handleSSHLogArchives(w, r, t); });
  core.onGuestEnded([this](const std::string& token) { store->DropTarget("guest:" + token); });
}

LoginLogsArea::~LoginLogsArea() = default;

// Nothing goes on the mux, because the constructor has already put both rows in the core's
// per-server route table.
void LoginLogsArea::registerRoutes(httpd::Mux&) {}

std::string LoginLogsArea::monitorKey(const httpd::Request& r, int64_t serverID) {
  std::string token = core.liveGuestToken(r);
  return token.empty() ? "server:" + std::to_string(serverID) : "guest:" + token;
}

void LoginLogsArea::handleSSHLoginLogs(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto q = queryOf(r);
  auto [ctx, cancel] = r.Context().WithTimeout(kLogsDeadline);
  // The credential is moved into the runner, so cred must not be read below this line.
  runner rn(core.ssh, std::move(*cred));
  writeJSON(w, 200, store->Query(ctx, monitorKey(r, t.id), rn, q).ToJson());
}

void LoginLogsArea::handleSSHLogArchives(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kArchivesDeadline);
  runner rn(core.ssh, std::move(*cred));
  writeJSON(w, 200, sysadmin::CollectSSHLogArchives(ctx, rn).ToJson());
}

}  // namespace varnok::server
