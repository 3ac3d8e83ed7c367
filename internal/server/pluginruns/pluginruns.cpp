// The plugin session routes, the command runs with one answer and as a
// stream of events, the interactive socket's handler and the bridge script.
#include "internal/server/pluginruns/pluginruns.h"

#include <mutex>
#include <string>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/pluginruns/bridge.h"
#include "internal/server/pluginruns/interactive.h"
#include "internal/server/respond.h"
#include "internal/server/sse.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;

// Dial, handshake and login of a new session.
constexpr auto kSessionOpenTimeout = 15s;
constexpr size_t kRunBodyLimit = 131072;
// How long one event may take to leave for the browser; a browser that
// takes no more for this long loses its stream, and the command is stopped.
constexpr auto kEventWriteTimeout = 10s;

struct sessionBody {
  int64_t serverID = 0;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"server_id", serverID}}); }
};

struct closeBody {
  std::string sessionID;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"session_id", sessionID}});
  }
};

struct runBody {
  std::string sessionID, command;
  int64_t timeoutSeconds = 0;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"session_id", sessionID}, {"command", command}, {"timeout_seconds", timeoutSeconds}});
  }
};

// A checked run request with its session held busy.
struct acceptedRun {
  std::string command;
  // Already defaulted and capped by acceptRun, so handlers use it as it is.
  int64_t seconds = 0;
  // Stays in the handler's local until the handler returns, so the session is held through the
  // answer and not just through the command.
  pluginSessionManager::Lease lease;
};

// Only a session of another owner gives 403; whatever else the lookup reports is answered as 404.
void writeSessionError(httpd::ResponseWriter& w, const base::Error& err) {
  if (err.Is(ErrPluginSessionForbidden)) return writeErr(w, 403, err.Message());
  writeErr(w, 404, err.Message());
}

// The body checks shared by the two run routes, in their order. On failure
// the answer has been written and nullopt is returned.
std::optional<acceptedRun> acceptRun(httpd::ResponseWriter& w, httpd::Request& r, pluginSessionManager& sessions,
                                     const std::string& owner) {
  if (r.Method() != "POST") {
    writeMethodNotAllowed(w);
    return std::nullopt;
  }
  auto in = decodeBody<runBody>(r, kRunBodyLimit);
  if (!in) {
    writeErr(w, 400, "invalid JSON");
    return std::nullopt;
  }
  std::string_view refusal;
  // Trimming serves the test only; the command runs as it was sent. Since blankness is tested
  // before length, 70000 spaces are refused as empty and not as too long.
  if (base::TrimSpace(in->command).empty()) {
    refusal = "命令不能为空";
  } else if (in->command.size() > kMaxCommand) {
    refusal = "命令过长";
  } else if (auto sendable = sshx::CheckCommand(in->command); !sendable) {
    refusal = sshx::ErrCommandHasNUL.Message();
  } else if (base::TrimSpace(in->sessionID).empty()) {
    // The id is trimmed for this test alone. The lookup below takes it as sent, so a valid id with
    // a leading space passes here and is then answered 404.
    refusal = "缺少插件会话";
  }
  if (!refusal.empty()) {
    writeErr(w, 400, refusal);
    return std::nullopt;
  }
  // The table is asked last, so a faulty body gets the same 400 whoever owns the session it names.
  auto lease = sessions.Get(in->sessionID, owner);
  if (!lease) {
    writeSessionError(w, lease.error());
    return std::nullopt;
  }
  // Zero and negative values mean the default and too large ones are cut to the maximum; no
  // time-out is refused on these routes, unlike on the interactive socket.
  int64_t seconds = in->timeoutSeconds <= 0 ? kDefaultTimeoutSeconds : std::min(in->timeoutSeconds, kMaxTimeoutSeconds);
  return acceptedRun{std::move(in->command), seconds, std::move(*lease)};
}

}  // namespace

PluginRunsArea::PluginRunsArea(Core& c, PluginRunsOptions options)
    : core(c),
      sessions(std::make_unique<pluginSessionManager>(
          dialPluginClient(c.hostKeys), options)) {
  // Both callbacks hold this and are not withdrawn here, so the core must not call them once the
  // area is gone.
  core.onGuestEnded([this](const std::string& token) { sessions->CloseGuest(token); });
  core.onLoggedOut([this](const std::string& owner) { sessions->CloseOwner(owner); });
}

PluginRunsArea::~PluginRunsArea() = default;

void PluginRunsArea::registerRoutes(httpd::Mux& mux) {
  // Wraps a member handler in the administrator-or-guest guard, which runs before the handler's
  // own method check.
  auto any = [this](void (PluginRunsArea::*fn)(httpd::ResponseWriter&, httpd::Request&)) {
    return core.requireAnyAuth(handlerOf(*this, fn));
  };
  mux.Handle("/api/plugins/session", any(&PluginRunsArea::handlePluginSession));
  mux.Handle("/api/plugins/session/close", any(&PluginRunsArea::handlePluginSessionClose));
  mux.Handle("/api/plugins/exec", any(&PluginRunsArea::handlePluginExec));
  mux.Handle("/api/plugins/exec-stream", any(&PluginRunsArea::handlePluginExecStream));
  mux.Handle("/ws/plugins/interactive", any(&PluginRunsArea::handlePluginInteractive));
  mux.Handle("/api/plugins/bridge.js", core.requireAuth(handlerOf(*this, &PluginRunsArea::handlePluginBridge)));
}

void PluginRunsArea::handlePluginSession(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<sessionBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Zero is let through: with a guest token the credential is the guest's own host whatever the
  // id, and without one the credential lookup refuses it.
  if (in->serverID < 0) return writeErr(w, 400, "invalid server id");
  std::string owner = core.requestOwner(r);
  if (owner.empty()) return writeErr(w, 401, "未登录");
  auto cred = core.requestCredential(r, in->serverID);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  // A session opened with a guest session's credential ends with it, also
  // when the administrator opened it through a quick session.
  auto id = sessions->Create(r.Context(), *cred, kSessionOpenTimeout, owner, core.liveGuestToken(r));
  if (!id) {
    // The limit is the caller's to resolve by closing a session, hence 409; other failures count
    // as the remote server's, hence 502.
    int status = id.error().Is(ErrPluginSessionLimit) ? 409 : 502;
    return writeErr(w, status, "创建插件会话失败: " + id.error().Message());
  }
  writeJSON(w, 200, base::Json{{"session_id", *id}});
}

void PluginRunsArea::handlePluginSessionClose(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<closeBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Only a foreign session is an error. An id that is unknown or already closed falls through to
  // the ok answer, which makes closing repeatable.
  if (auto st = sessions->Close(in->sessionID, core.requestOwner(r)); !st && st.error().Is(ErrPluginSessionForbidden)) {
    return writeErr(w, 403, st.error().Message());
  }
  writeOK(w);
}

void PluginRunsArea::handlePluginExec(httpd::ResponseWriter& w, httpd::Request& r) {
  auto run = acceptRun(w, r, *sessions, core.requestOwner(r));
  if (!run) return;
  const auto timeout = std::chrono::seconds(run->seconds);
  // Taken before the run starts, so a run that used its whole time-out is sure to return at or
  // after this moment.
  const auto deadline = Clock::now() + timeout;
  auto result = run->lease.Client().RunCommand(r.Context(), run->command, timeout);
  std::string error;
  if (!result.status) {
    // The cause is told by the clock and not by the error, so a failure of another kind that
    // arrives after the deadline also reads as a time-out.
    error = Clock::now() >= deadline ? fmt::format("执行超时（{} 秒），已返回部分输出", run->seconds)
                                     : "执行失败: " + result.status.error().Message();
  }
  // The status is 200 even if the command failed, because the output gathered so far goes out
  // beside the error.
  writeJSON(w, 200, base::Json{{"output", result.output}, {"error", error}});
}

void PluginRunsArea::handlePluginExecStream(httpd::ResponseWriter& w, httpd::Request& r) {
  auto run = acceptRun(w, r, *sessions, core.requestOwner(r));
  if (!run) return;
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.SetWriteTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kEventWriteTimeout));
  // From here on the status is fixed, so failures can only be told as events; acceptRun had to
  // make its refusals before this.
  w.WriteHeader(200);

  // The run gets a context of its own under the request's. The event writer holds its cancel
  // function, so a stream that is lost can stop the command.
  auto [ctx, stopRun] = r.Context().WithCancel();
  sseWriter events(w, stopRun);
  events.Send("start", run->command);
  auto st = run->lease.Client().RunStreamPTY(ctx, run->command, std::chrono::seconds(run->seconds),
                                              [&](std::string_view chunk) { events.Send("line", chunk); });
  // The browser went away (or stopped taking events): nobody to tell.
  if (r.Context().Done() || events.Gone()) return;
  if (!st) return events.Send("error", st.error().Message());
  events.Send("done", "ok");
}

void PluginRunsArea::handlePluginInteractive(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  std::string owner = core.requestOwner(r);
  auto ws = httpd::Upgrade(w, r);
  if (!ws) return;  // the upgrade has answered the request itself
  // The session and its owner are checked only after the upgrade, when the start frame names them.
  // As serveInteractive returns only once its tasks have ended, ws may be destroyed right after
  // it.
  serveInteractive(**ws, r.Context(), *sessions, owner);
}

void PluginRunsArea::handlePluginBridge(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  std::string_view script;
  for (const auto& f : bridgescript::Files()) {
    if (f.path == "/bridge.js") script = std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  }
  w.Header().Set("Content-Type", "application/javascript; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(script);
}

}  // namespace varnok::server
