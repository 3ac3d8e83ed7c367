/*
 * Edits a host's crontab over SSH in answer to HTTP requests. The constructor enters both handlers
 * in the core's route table; each resolves the credential, opens a deadline and a runner, and only
 * then looks at the method. A new line from the body must get through lineFrom before it is sent
 * to the host. Bad input answers 400, a failed read 502, and a failed change the status that
 * remoteFailureStatus picks for its error.
 */
#include "internal/server/hostadmin/crontab/crontab.h"

#include <chrono>

#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"
#include "internal/sysadmin/crontab.h"

namespace varnok::server {

using namespace std::chrono_literals;

namespace {

// Covers the whole remote part of a request: for PUT and DELETE the index check and the change
// share these 30 s.
constexpr auto kDeadline = 30s;

// The body of POST and PUT alike.
struct lineInput {
  std::string line;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"line", line}}); }
};

// The body's line once it passed the rules; otherwise the answer is written
// and nullopt returned.
std::optional<std::string> lineFrom(httpd::ResponseWriter& w, httpd::Request& r) {
  auto in = decodeBody<lineInput>(r);
  if (!in) {
    writeErr(w, 400, "invalid JSON");
    return std::nullopt;
  }
  if (auto ok = sysadmin::validateCronLine(in->line); !ok) {
    writeErr(w, 400, ok.error().Message());
    return std::nullopt;
  }
  // A member of a local is not moved implicitly; without std::move the string would be copied.
  return std::move(in->line);
}

}  // namespace

CrontabArea::CrontabArea(Core& core) : core(core) {
  auto& routes = core.Routes();
  // The handlers capture this, so the area must stay at its address for as long as the routes can
  // call them.
  routes.Handle("crontab", [this](auto& w, auto& r, const auto& t) { handleCrontab(w, r, t); });
  routes.Handle("crontab/{line}", [this](auto& w, auto& r, const auto& t) { handleCrontabLine(w, r, t); });
}

void CrontabArea::registerRoutes(httpd::Mux&) {}

void CrontabArea::handleCrontab(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kDeadline);
  runner rn(core.ssh, std::move(*cred));
  if (r.Method() == "GET") {
    auto lines = sysadmin::CrontabLines(ctx, rn);
    if (!lines) return writeErr(w, 502, "读取定时任务失败: " + lines.error().Message());
    // Two levels are unpacked here: the Result was tested above, and the optional inside it tells
    // an absent crontab (null) from a list.
    return writeJSON(w, 200, base::Json{{"lines", *lines ? base::JsonList(**lines) : base::Json(nullptr)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto line = lineFrom(w, r);
  if (!line) return;
  auto done = sysadmin::AppendCronLine(ctx, rn, *line);
  if (!done) return writeErr(w, remoteFailureStatus(done.error()), done.error().Message());
  writeOK(w);
}

void CrontabArea::handleCrontabLine(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto [ctx, cancel] = r.Context().WithTimeout(kDeadline);
  runner rn(core.ssh, std::move(*cred));
  const int64_t index = t.number;
  // Both branches that reach the test below assign this; any other method has already returned.
  base::Status done;
  if (r.Method() == "PUT") {
    auto line = lineFrom(w, r);
    if (!line) return;
    // The line goes into a single-quoted awk program.
    if (line->find('\'') != std::string::npos) return writeErr(w, 400, "修改的任务内容不能包含单引号");
    if (auto ok = sysadmin::checkCrontabIndex(ctx, rn, index); !ok) return writeErr(w, 400, ok.error().Message());
    done = sysadmin::ReplaceCronLine(ctx, rn, index, *line);
  } else if (r.Method() == "DELETE") {
    if (auto ok = sysadmin::checkCrontabIndex(ctx, rn, index); !ok) return writeErr(w, 400, ok.error().Message());
    done = sysadmin::DeleteCronLine(ctx, rn, index);
  } else {
    return writeMethodNotAllowed(w);
  }
  if (!done) return writeErr(w, remoteFailureStatus(done.error()), done.error().Message());
  writeOK(w);
}

}  // namespace varnok::server
