// The live monitor socket: snapshot and process-list frames pushed at the
// browser's intervals, each next push delayed by how long the last one took.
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
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

constexpr auto kFrameWriteTimeout = 5s;
constexpr int kSocketProcessLimit = 500;

// Closes the socket on every way out, before the reader is joined.
struct socketCloser {
  httpd::WebSocket& ws;
  ~socketCloser() { ws.Close(); }
};

bool sendFrame(httpd::WebSocket& ws, const base::Json& frame) {
  ws.SetWriteTimeout(kFrameWriteTimeout);
  return bool(ws.WriteText(base::EncodeJSON(frame)));
}

}  // namespace

void MonitorArea::serveLiveMonitor(httpd::WebSocket& ws, httpd::Request& r, const std::string& key,
                                   const sshx::Credential& cred) {
  auto [probeCtx, cancelProbe] = r.Context().WithTimeout(options.probeTimeout);
  auto probe = core.ssh.Run(probeCtx, cred, "hostname", options.probeTimeout);
  cancelProbe();
  if (!probe.status) {
    (void)sendFrame(ws, base::Json{{"error", "无法连接服务器: " + probe.status.error().Message()}});
    ws.Close();
    return;
  }
  const std::string hostname(base::TrimSpace(probe.output));
  const auto services = monitorServices();
  runner rn(core.ssh, cred);
  const milliseconds interval = monitor::parseMonitorInterval(r.Query("interval"));
  const milliseconds pinterval = monitor::parseProcessInterval(r.Query("pinterval"));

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
  // of the target.
  auto pushSnapshot = [&] {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(options.snapshotPushTimeout);
    auto snap = hub->Collect(key, ctx, rn, services, Clock::now() - interval);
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

  if (!pushSnapshot() || !pushProcesses()) return;
  auto nextSnapshot = Clock::now() + interval;
  auto nextProcesses = Clock::now() + pinterval;
  for (;;) {
    if (done.WaitFor(std::min(nextSnapshot, nextProcesses) - Clock::now())) return;
    auto started = Clock::now();
    bool snapshotDue = started >= nextSnapshot;
    if (!(snapshotDue ? pushSnapshot() : pushProcesses())) return;
    auto took = duration_cast<milliseconds>(Clock::now() - started);
    if (snapshotDue) {
      nextSnapshot = Clock::now() + monitor::adaptiveMonitorDelay(interval, took);
    } else {
      nextProcesses = Clock::now() + monitor::adaptiveMonitorDelay(pinterval, took);
    }
  }
}

}  // namespace varnok::server
