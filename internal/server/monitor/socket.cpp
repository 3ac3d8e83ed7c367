// The live monitor socket: snapshot and process-list frames pushed at the
// browser's intervals, each kind on a rhythm of its own that slows down only
// when the host takes longer than the interval to answer.
#include <thread>

#include "internal/base/strings.h"
#include "internal/monitor/hub.h"
#include "internal/monitor/pacing.h"
#include "internal/monitor/processes.h"
#include "internal/server/core.h"
#include "internal/server/monitor/monitor.h"
#include "internal/server/runner.h"

namespace varnok::server {

using namespace std::chrono_literals;
using base::Clock;
using std::chrono::milliseconds;

namespace {

constexpr auto kFrameWriteTimeout = 5s;
constexpr int kSocketProcessLimit = 500;

// Closes the socket on every way out, before the reader is joined.
struct socketCloser {
  httpd::WebSocket& ws;
  ~socketCloser() { ws.Close(); }
};

bool sendFrame(httpd::WebSocket& ws, const base::Json& frame) { return bool(ws.WriteText(base::EncodeJSON(frame))); }

// Pushes from `due` on, as nextMonitorPush paces them, until `until` ends or
// a push fails (which closes the socket, so that the other kind stops too).
template <typename Push>
void pushEvery(httpd::WebSocket& ws, const base::Context& until, Clock::time_point due, milliseconds interval,
               const Push& push) {
  while (!until.WaitFor(due - Clock::now())) {
    if (!push()) return ws.Close();
    due = monitor::nextMonitorPush(interval, due, Clock::now());
  }
}

}  // namespace

void MonitorArea::serveLiveMonitor(httpd::WebSocket& ws, httpd::Request& r, const std::string& key,
                                   const sshx::Credential& cred) {
  ws.SetWriteTimeout(kFrameWriteTimeout);
  runner rn(core.ssh, cred);
  const milliseconds interval = monitor::parseMonitorInterval(r.Query("interval"));
  const milliseconds pinterval = monitor::parseProcessInterval(r.Query("pinterval"));
  // Sockets that open on one target within an interval share one look (so
  // it is not cut short when the browser that began it leaves).
  auto [probeCtx, cancelProbe] = base::Context::Background().WithTimeout(options.probeTimeout);
  auto probe = hub->Hostname(key, probeCtx, rn, options.probeTimeout, Clock::now() - interval);
  cancelProbe();
  if (!probe.status) {
    (void)sendFrame(ws, base::Json{{"error", "无法连接服务器: " + probe.status.error().Message()}});
    ws.Close();
    return;
  }
  const std::string hostname(base::TrimSpace(probe.output));
  const auto services = monitorServices();

  // Frames from the browser mean nothing; only their end does.
  // Ended by the reader when the browser's side ends; the pushing loop waits
  // on it between pushes.
  auto [done, raise] = base::Context::Background().WithCancel();
  std::jthread reader([&] {
    while (ws.Read()) {
    }
    raise();
  });
  socketCloser closer{ws};  // destroyed first: Read returns and the reader ends

  // A snapshot no older than one interval is shared with the other watchers
  // of the target, but never sent twice.
  Clock::time_point sentStarted = Clock::time_point::min();
  auto pushSnapshot = [&] {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(options.snapshotPushTimeout);
    auto freshSince = std::max(Clock::now() - interval, sentStarted + Clock::duration(1));
    auto snap = hub->Collect(key, ctx, rn, services, freshSince, &sentStarted);
    cancel();
    snap.Hostname = hostname;
    return sendFrame(ws, snap.ToJson());
  };
  auto pushProcesses = [&] {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(options.processPushTimeout);
    auto rows = hub->Processes(key, ctx, rn, kSocketProcessLimit, Clock::now() - pinterval);
    cancel();
    base::Json frame{{"type", "processes"}};
    if (rows) {
      frame["processes"] = base::JsonList(*rows);
    } else {
      frame["error"] = rows.error().Message();
    }
    return sendFrame(ws, frame);
  };

  if (!pushSnapshot()) return;
  // Each kind has a task of its own, so that neither waits behind the other:
  // a process list takes a second at least (top's two readings).
  std::jthread processes([&](std::stop_token st) {
    auto [until, stop] = done.WithCancel();
    std::stop_callback leaving(st, [stop] { stop(); });
    pushEvery(ws, until, Clock::now(), pinterval, pushProcesses);
  });
  // The first snapshot of a new sampler waits a second more for its CPU
  // figure: the rhythm starts once it is sent.
  pushEvery(ws, done, Clock::now() + interval, interval, pushSnapshot);
}

}  // namespace varnok::server
