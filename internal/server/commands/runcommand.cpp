// Running one shell command without a terminal: run-command on one host (a
// stored server or the guest's host) and the batch run over up to 100 stored
// servers, ten at a time. A command that fails on the remote side does not
// fail the request: the answer carries the output and the error side by side.
#include "internal/server/commands/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/sshx/sshx.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// Both the context's deadline and the run's time-out: one bound for the
// connection set-up and the command together.
constexpr auto kRunTimeout = std::chrono::seconds(30);
// Servers of one batch running a command at the same time.
constexpr size_t kBatchSlots = 10;
constexpr size_t kMaxBatchServers = 100;

struct runCommandBody {
  std::string command;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"command", command}}); }
};

struct batchRunCommandPayload {
  std::vector<int64_t> serverIDs;
  std::string command;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"server_ids", serverIDs}, {"command", command}});
  }
};

struct batchRunCommandResult {
  int64_t serverID = 0;
  std::string name;
  std::string host;
  std::string output;
  std::string error;

  base::Json ToJson() const {
    return base::Json{{"server_id", serverID}, {"name", name}, {"host", host}, {"output", output}, {"error", error}};
  }
};

// One command run within its own 30-second deadline, derived from parent
// (the request's context): the output (also on failure) and the error text
// to show, empty on success.
struct runOutcome {
  std::string output;
  std::string error;
};

runOutcome runWithDeadline(sshx::SSHService& ssh, const base::Context& parent, const sshx::Credential& cred,
                           std::string_view command) {
  auto [ctx, cancel] = parent.WithTimeout(kRunTimeout);
  auto res = ssh.Run(ctx, cred, command, kRunTimeout);
  runOutcome out{std::move(res.output), ""};
  if (!res.status) {
    auto ended = ctx.Err();
    out.error = ended && ended->Is(base::ErrDeadlineExceeded) ? "执行超时（30 秒），已返回部分输出"
                                                              : "执行失败: " + res.status.error().Message();
  }
  cancel();
  return out;
}

// A server of the batch that gets a run: where its result goes and how to
// reach it.
struct batchJob {
  size_t entry = 0;
  sshx::Credential cred;
};

}  // namespace

void CommandsArea::handleRunCommand(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<runCommandBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (base::TrimSpace(in->command).empty()) return writeErr(w, 400, "命令不能为空");
  if (auto ok = sshx::CheckCommand(in->command); !ok) return writeErr(w, 400, ok.error().Message());
  auto cred = core.requestCredential(r, id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  auto out = runWithDeadline(core.ssh, r.Context(), *cred, in->command);
  writeJSON(w, 200, base::Json{{"output", out.output}, {"error", out.error}});
}

void CommandsArea::handleBatchRunCommand(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<batchRunCommandPayload>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (base::TrimSpace(in->command).empty()) return writeErr(w, 400, "命令不能为空");
  // One refusal for the whole batch, before any server is looked up.
  if (auto ok = sshx::CheckCommand(in->command); !ok) return writeErr(w, 400, ok.error().Message());
  if (in->serverIDs.empty()) return writeErr(w, 400, "至少选择一台主机");
  if (in->serverIDs.size() > kMaxBatchServers) return writeErr(w, 400, "单次批量执行最多 100 台主机");
  std::vector<int64_t> ids;
  for (int64_t id : in->serverIDs) {
    if (id < 1) return writeErr(w, 400, "invalid server id");
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }

  // Credentials are read one after another before anything runs; a server
  // that cannot be read gets its error and no run.
  std::vector<batchRunCommandResult> results(ids.size());
  std::vector<batchJob> jobs;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto& res = results[i];
    res.serverID = ids[i];
    auto srv = core.store.GetServer(ids[i]);
    if (!srv) {
      res.error = "主机不存在";
      continue;
    }
    res.name = srv->name;
    res.host = srv->host;
    auto cred = core.credentialFor(ids[i]);
    if (!cred) {
      res.error = "读取凭据失败: " + cred.error().Message();
      continue;
    }
    jobs.push_back(batchJob{i, std::move(*cred)});
  }

  // Ten slots: each worker takes the next waiting server as soon as its run
  // ends, so at most ten commands are under way and each one's 30 seconds
  // start when it gets its slot. Each run writes only its own entry, and the
  // entries are read only after every worker has been joined.
  const base::Context& requestContext = r.Context();
  const std::string& command = in->command;
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t k = next.fetch_add(1); k < jobs.size(); k = next.fetch_add(1)) {
      auto out = runWithDeadline(core.ssh, requestContext, jobs[k].cred, command);
      auto& res = results[jobs[k].entry];
      res.output = std::move(out.output);
      res.error = std::move(out.error);
    }
  };
  {
    std::vector<std::jthread> workers;
    size_t helpers = std::min(kBatchSlots, jobs.size());
    // The request's own thread takes one slot.
    if (helpers > 0) --helpers;
    for (size_t i = 0; i < helpers; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer slots: the runs still all happen, more slowly
      }
    }
    work();
  }  // joins the workers

  writeJSON(w, 200, base::Json{{"results", base::JsonList(results)}});
}

}  // namespace varnok::server
