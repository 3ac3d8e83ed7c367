/*
 * Turns the HTTP requests under one server's Docker path into commands on that server and their
 * results into JSON. handleDockerPath resolves the request's credential, binds a runner to it, and
 * hands the pieces after the first to the function for that area. Those functions choose by method
 * and piece count, check what the client sent, and then run the docker helpers under a deadline.
 * Bad input is answered 400 before its command runs, while a failed command goes through the
 * shared error writers. Nothing is kept between requests. The shell socket is registered
 * separately, through registerRoutes.
 */
#include "internal/server/hostadmin/docker/docker.h"

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/docker/docker.h"
#include "internal/server/core.h"
#include "internal/server/hostadmin/docker/streams.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"

namespace varnok::server {

namespace {

using namespace std::chrono_literals;
using Pieces = std::span<const std::string>;

// Covers both the version probe and the access check after it, which share one context.
constexpr auto kDetectTimeout = 10s;
constexpr auto kListTimeout = 30s;  // containers, images and networks
// Bounds the plain pull; the streamed pull is handed over without a deadline from here.
constexpr auto kPullTimeout = 300s;
constexpr auto kDaemonTimeout = 60s;  // the daemon and its mirrors
constexpr auto kOSReleaseTimeout = 10s;
constexpr auto kInstallTimeout = 300s;

// Only fills the fields. Whether a name, driver or subnet is acceptable is decided by the
// validators in serveNetworks.
struct networkBody {
  std::string name, driver, subnet;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"name", name}, {"driver", driver}, {"subnet", subnet}});
  }
};

struct mirrorsBody {
  std::vector<std::string> mirrors;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"mirrors", mirrors}}); }
};

// The step's name goes in front of the cause, joined by a colon: step "S" with error "E" reads "S:
// E". The HTTP status is derived from the unwrapped error, so wrapping the text doesn't affect it.
void writeStepErr(httpd::ResponseWriter& w, std::string_view step, const base::Error& err) {
  writeErr(w, remoteFailureStatus(err), base::Wrap(step, err).Message());
}

// A create that failed: "error" as for every step; when the client's words
// tell that the image is missing, also what failed in one sentence
// ("outcome") and those words apart ("detail").
void writeCreateErr(httpd::ResponseWriter& w, const base::Error& err, std::string_view image) {
  // An empty outcome means the failure wasn't recognized as a missing image, and the plain step
  // error is sent instead.
  auto outcome = docker::CreateOutcome(err.Message(), image);
  if (outcome.empty()) return writeStepErr(w, "创建容器失败", err);
  base::Json body{{"error", base::Wrap("创建容器失败", err).Message()}, {"outcome", outcome}, {"detail", err.Message()}};
  writeJSON(w, remoteFailureStatus(err), body);
}

// A list sent as null when the client printed no row.
template <typename T>
base::Json listOrNull(const std::vector<T>& items) {
  // Clients therefore have to accept null as well as an array under "containers" and "images".
  return base::JsonList(items, base::EmptyList::kNull);
}

// One deadline, started here, covers whatever operation is chosen. No piece addresses the
// collection, one piece a container, and two pieces a container plus a verb.
void serveContainers(httpd::ResponseWriter& w, httpd::Request& r, runner& run, Pieces rest) {
  auto [ctx, cancel] = r.Context().WithTimeout(kListTimeout);
  const auto& method = r.Method();
  if (rest.empty()) {
    if (method == "GET") {
      auto list = docker::ListContainers(ctx, run);
      if (!list) return writeStepErr(w, "容器列表获取失败", list.error());
      return writeJSON(w, 200, base::Json{{"containers", listOrNull(*list)}});
    }
    if (method != "POST") return writeMethodNotAllowed(w);
    auto spec = decodeBody<docker::ContainerSpec>(r, kDockerBodyLimit);
    if (!spec) return writeErr(w, 400, "invalid JSON");
    // The command is built here only for its error: a spec that can't become a command is the
    // client's mistake and gets 400 with the reason. CreateContainer then takes the spec itself,
    // not this result.
    if (auto cmd = docker::BuildRunCommand(*spec); !cmd) return writeErr(w, 400, cmd.error().Message());
    if (auto st = docker::CreateContainer(ctx, run, *spec); !st) return writeCreateErr(w, st.error(), spec->Image);
    return writeOK(w);
  }
  const std::string& id = rest[0];
  if (rest.size() == 1) {
    if (method != "DELETE") return writeMethodNotAllowed(w);
    if (!docker::ValidID(id)) return writeErr(w, 400, "invalid container id");
    if (auto st = docker::RemoveContainer(ctx, run, id); !st) return writeStepErr(w, "删除容器失败", st.error());
    return writeOK(w);
  }
  if (rest.size() != 2) return writeMethodNotAllowed(w);
  const std::string& verb = rest[1];
  // A GET with another verb falls through to the POST check below and ends as method not allowed.
  if (method == "GET" && verb == "logs") {
    if (!docker::ValidID(id)) return writeErr(w, 400, "invalid container id");
    // Used when the query has no tail or an empty one.
    int64_t tail = 200;
    if (auto q = r.Query("tail"); !q.empty()) {
      auto n = base::ParseInt(q);
      // Parsing comes first, so ValidTail sees only real numbers: "abc" fails the first test, 0
      // and 10001 the second, and all three get the same 400.
      if (!n || !docker::ValidTail(*n)) return writeErr(w, 400, "tail 必须在 1-10000 之间");
      tail = *n;
    }
    auto logs = docker::ContainerLogs(ctx, run, id, tail);
    if (!logs) return writeStepErr(w, "容器日志获取失败", logs.error());
    return writeJSON(w, 200, base::Json{{"logs", *logs}});
  }
  if (method != "POST") return writeMethodNotAllowed(w);
  // Both values come straight from the URL path, so they are checked before they become part of a
  // remote command.
  if (!docker::ValidID(id) || !docker::ValidAction(verb)) return writeErr(w, 400, "invalid container id or action");
  if (auto st = docker::ContainerAction(ctx, run, id, verb); !st) return writeStepErr(w, "容器操作失败", st.error());
  writeJSON(w, 200, base::Json{{"ok", true}, {"id", id}, {"action", verb}});
}

// The credential and SSH service are passed beside the runner because the streamed pull needs them
// directly. Each branch sets its own deadline, as a pull may take ten times as long as a listing
// (300s against 30s).
void serveImages(httpd::ResponseWriter& w, httpd::Request& r, runner& run, const sshx::Credential& cred,
                 sshx::SSHService& ssh, Pieces rest) {
  const auto& method = r.Method();
  if (rest.empty()) {
    if (method != "GET") return writeMethodNotAllowed(w);
    auto [ctx, cancel] = r.Context().WithTimeout(kListTimeout);
    auto list = docker::ListImages(ctx, run);
    if (!list) return writeStepErr(w, "镜像列表获取失败", list.error());
    return writeJSON(w, 200, base::Json{{"images", listOrNull(*list)}});
  }
  // Has to come before the id handling, since "pull" stands where an image id would. "pull" and
  // "pull/stream" are accepted here; a POST with more pieces drops to the method refusal below.
  if (rest[0] == "pull" && method == "POST" && rest.size() <= 2) {
    if (rest.size() == 2) {
      if (rest[1] != "stream") return writeMethodNotAllowed(w);
      // Handed over before the body is decoded, so servePullStream receives the request with its
      // body still unread.
      return servePullStream(w, r, ssh, cred);
    }
    auto in = decodeBody<pullBody>(r, kDockerBodyLimit);
    if (!in) return writeErr(w, 400, "invalid JSON");
    // As with container creation, the command is built just to reject a bad image reference with
    // 400; PullImage gets the reference again.
    if (auto cmd = docker::PullCommand(in->image); !cmd) return writeErr(w, 400, cmd.error().Message());
    auto [ctx, cancel] = r.Context().WithTimeout(kPullTimeout);
    if (auto st = docker::PullImage(ctx, run, in->image); !st) return writeStepErr(w, "镜像拉取失败", st.error());
    return writeOK(w);
  }
  if (rest.size() != 1 || method != "DELETE") return writeMethodNotAllowed(w);
  if (!docker::ValidID(rest[0])) return writeErr(w, 400, "invalid image id");
  auto [ctx, cancel] = r.Context().WithTimeout(kListTimeout);
  if (auto st = docker::RemoveImage(ctx, run, rest[0]); !st) return writeStepErr(w, "删除镜像失败", st.error());
  writeOK(w);
}

void serveNetworks(httpd::ResponseWriter& w, httpd::Request& r, runner& run, Pieces rest) {
  auto [ctx, cancel] = r.Context().WithTimeout(kListTimeout);
  const auto& method = r.Method();
  if (rest.empty() && method == "GET") {
    auto list = docker::ListNetworks(ctx, run);
    if (!list) return writeStepErr(w, "网络列表获取失败", list.error());
    // Without kNull, unlike containers and images, so an empty list keeps JsonList's default form.
    return writeJSON(w, 200, base::Json{{"networks", base::JsonList(*list)}});
  }
  if (rest.empty() && method == "POST") {
    auto in = decodeBody<networkBody>(r, kDockerBodyLimit);
    if (!in) return writeErr(w, 400, "invalid JSON");
    // All three are checked before the host is asked, and one shared message answers whichever
    // fails.
    if (!docker::ValidName(in->name) || !docker::ValidDriver(in->driver) || !docker::ValidSubnet(in->subnet)) {
      return writeErr(w, 400, "无效的网络参数");
    }
    auto st = docker::CreateNetwork(ctx, run, in->name, in->driver, in->subnet);
    if (!st) return writeStepErr(w, "创建网络失败", st.error());
    return writeOK(w);
  }
  if (rest.size() != 1 || method != "DELETE") return writeMethodNotAllowed(w);
  if (!docker::ValidID(rest[0])) return writeErr(w, 400, "invalid network id");
  if (auto st = docker::RemoveNetwork(ctx, run, rest[0]); !st) return writeStepErr(w, "删除网络失败", st.error());
  writeOK(w);
}

void serveDaemon(httpd::ResponseWriter& w, httpd::Request& r, runner& run, Pieces rest) {
  auto [ctx, cancel] = r.Context().WithTimeout(kDaemonTimeout);
  if (rest.empty() && r.Method() == "GET") {
    // DaemonStatus gives a value rather than an error, so this answer is 200 whatever the daemon's
    // state.
    return writeJSON(w, 200, base::Json{{"status", docker::DaemonStatus(ctx, run)}});
  }
  if (rest.size() != 1 || r.Method() != "POST") return writeMethodNotAllowed(w);
  const std::string& action = rest[0];
  if (!docker::ValidDaemonAction(action)) return writeErr(w, 400, "action 仅支持 start/stop/restart");
  if (auto st = docker::DaemonAction(ctx, run, action); !st) return writeStepErr(w, "Docker 服务操作失败", st.error());
  writeJSON(w, 200, base::Json{{"ok", true}, {"action", action}});
}

void serveMirrors(httpd::ResponseWriter& w, httpd::Request& r, runner& run, Pieces rest) {
  if (!rest.empty()) return writeMethodNotAllowed(w);
  auto [ctx, cancel] = r.Context().WithTimeout(kDaemonTimeout);
  if (r.Method() == "GET") {
    auto mirrors = docker::ReadMirrors(ctx, run);
    if (!mirrors) return writeStepErr(w, "读取加速配置失败", mirrors.error());
    // The rule travels with the list so that a page can show it before the user breaks it.
    return writeJSON(w, 200,
                     base::Json{{"mirrors", base::JsonList(*mirrors)}, {"rule", std::string(docker::kMirrorRule)}});
  }
  if (r.Method() != "PUT") return writeMethodNotAllowed(w);
  auto in = decodeBody<mirrorsBody>(r, kDockerBodyLimit);
  if (!in) return writeErr(w, 400, "invalid JSON");
  // Must precede WriteMirrors: a refused address leaves the host's file and its running daemon
  // untouched.
  if (auto st = docker::ValidateMirrors(in->mirrors); !st) return writeErr(w, 400, st.error().Message());
  auto saved = docker::WriteMirrors(ctx, run, in->mirrors);
  if (!saved) {
    // The whole account stays in "error"; once the restart was tried, what
    // the host is left with and the daemon's words come apart as well.
    const auto& failed = saved.error();
    if (failed.outcome.empty()) return writeStepErr(w, "保存加速配置失败", failed.error);
    base::Json body{{"error", base::Wrap("保存加速配置失败", failed.error).Message()}, {"outcome", failed.outcome}};
    // The key is left out when the daemon said nothing, so a client tests for its presence.
    if (!failed.daemonSaid.empty()) body["detail"] = failed.daemonSaid;
    return writeJSON(w, remoteFailureStatus(failed.error), body);
  }
  // A restart that reported an error while the new mirrors took effect.
  if (saved->Note.empty()) return writeOK(w);
  base::Json body{{"ok", true}, {"note", saved->Note}};
  if (!saved->DaemonSaid.empty()) body["detail"] = saved->DaemonSaid;
  writeJSON(w, 200, body);
}

// Reads the host's distribution and runs the matching installation as the
// login user.
void serveInstall(httpd::ResponseWriter& w, httpd::Request& r, sshx::SSHService& ssh, const sshx::Credential& cred) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  std::string osRelease;
  {
    // The inner scope confines this short deadline to the read; the installation below gets its
    // own full 300s.
    auto [ctx, cancel] = r.Context().WithTimeout(kOSReleaseTimeout);
    auto res = ssh.Run(ctx, cred, "cat /etc/os-release", kOSReleaseTimeout);
    if (!res.status) return writeStepErr(w, "无法识别系统发行版", res.status.error());
    osRelease = std::move(res.output);
  }
  auto plan = docker::InstallPlan(base::OSReleaseIDs(osRelease));
  // An unsupported distribution stops here, before any install command is sent.
  if (!plan) return writeErr(w, 502, "暂不支持该系统自动安装 Docker");
  auto [ctx, cancel] = r.Context().WithTimeout(kInstallTimeout);
  auto res = ssh.Run(ctx, cred, *plan, kInstallTimeout);
  if (!res.status) {
    // The installer's own output explains a failure better than an exit status, so it is
    // preferred. If it is blank after trimming, the status error's message is used.
    auto out = base::TrimSpace(res.output);
    return writeErr(w, 502, "Docker 安装失败: " + (out.empty() ? res.status.error().Message() : std::string(out)));
  }
  writeJSON(w, 200, base::Json{{"installed", true}});
}

}  // namespace

DockerArea::DockerArea(Core& core) : core(core) {
  // The handler captures this object's address, so the object must stay in place for as long as
  // the core can dispatch to the route.
  core.Routes().Handle("docker/**", [this](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
    handleDockerPath(w, r, t);
  });
}

void DockerArea::registerRoutes(httpd::Mux& mux) {
  // The path ends in a slash because the server id follows it.
  mux.Handle("/ws/docker/terminal/", core.requireAnyAuth(handlerOf(*this, &DockerArea::handleWSDockerTerminal)));
}

void DockerArea::handleDockerPath(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  // The credential comes first: an unknown server is 400 on every path.
  auto cred = core.requestCredential(r, t.id);
  if (!cred) return writeErr(w, 400, cred.error().Message());
  runner run(core.ssh, *cred);

  // A view over the target's arguments, not a copy; t must stay alive while the pieces are in use.
  Pieces pieces(t.args);
  if (pieces.empty()) {
    if (r.Method() != "GET") return writeMethodNotAllowed(w);
    auto [ctx, cancel] = r.Context().WithTimeout(kDetectTimeout);
    auto version = docker::Detect(ctx, run);
    // Any error from Detect is reported as "not installed" with 200, not as a failed step.
    if (!version) return writeJSON(w, 200, base::Json{{"installed", false}});
    base::Json info{{"installed", true}, {"version", *version}};
    // Said once here, so that the page offers nothing the daemon would refuse.
    if (auto refused = docker::AccessRefusal(ctx, run, cred->Username)) info["access_error"] = *refused;
    return writeJSON(w, 200, info);
  }
  const std::string& area = pieces[0];
  // For "containers/abc/logs", area is "containers" and rest holds "abc" and "logs". The empty
  // case returned above, which is what makes pieces[0] and subspan(1) valid.
  auto rest = pieces.subspan(1);
  if (area == "containers") return serveContainers(w, r, run, rest);
  if (area == "images") return serveImages(w, r, run, *cred, core.ssh, rest);
  if (area == "networks") return serveNetworks(w, r, run, rest);
  if (area == "daemon") return serveDaemon(w, r, run, rest);
  if (area == "mirrors") return serveMirrors(w, r, run, rest);
  if (area == "install") return serveInstall(w, r, core.ssh, *cred);
  writeErr(w, 404, "not found");
}

}  // namespace varnok::server
