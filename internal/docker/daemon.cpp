// The Docker daemon as a system service, and its registry mirrors.
#include "internal/docker/docker.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/docker/docker_internal.h"

namespace varnok::docker {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr auto kProbeLimit = 10s;
constexpr auto kStatusLimit = 15s;
constexpr auto kActionLimit = 60s;
constexpr auto kFileLimit = 15s;
// The look at the daemon after a restart that reported an error: its own
// list of mirrors, else its service manager.
constexpr auto kLookLimit = kStatusLimit + kProbeLimit + kStatusLimit;
// The way back when it was found stopped: the file, then a start.
constexpr auto kRestoreLimit = kFileLimit + kActionLimit + 15s;

// The service managers, in the order they are looked for.
constexpr std::string_view kInitSystems[] = {"systemctl", "service", "rc-service"};

base::Result<std::string> detectInit(const base::Context& ctx, CommandRunner& r) {
  for (auto name : kInitSystems) {
    auto res = r.RunCommand(ctx, fmt::format("command -v {}", name), kProbeLimit);
    if (res.status && !base::TrimSpace(res.output).empty()) return std::string(name);
  }
  return base::Fail("未检测到可用的服务管理工具（systemctl/service/rc-service）");
}

// The service manager's answer about the docker service: "systemctl
// is-active docker", or "<manager> docker status" elsewhere.
struct serviceAnswer {
  bool systemd = false;
  sshx::RunResult res;
};

base::Result<serviceAnswer> askServiceManager(const base::Context& ctx, CommandRunner& r) {
  auto init = detectInit(ctx, r);
  if (!init) return base::Fail(init.error());
  if (*init == "systemctl") return serviceAnswer{true, r.RunCommand(ctx, "systemctl is-active docker", kStatusLimit)};
  return serviceAnswer{false, r.RunCommand(ctx, *init + " docker status", kStatusLimit)};
}

// The content of daemon.json; nullopt when the file does not exist.
base::Result<std::optional<std::string>> readConfig(const base::Context& ctx, CommandRunner& r) {
  auto res = r.RunCommand(ctx, fmt::format("cat {}", kDaemonConfig), kFileLimit);
  if (res.status) return std::optional<std::string>(std::move(res.output));
  auto said = base::ToLowerASCII(res.output) + " " + res.status.error().Message();
  if (base::Contains(said, "no such file")) return std::optional<std::string>();
  return base::Fail(withOutput(res));
}

// A copy of v with object keys in byte order and every number a double, as
// a generic decode and re-encode of the file gives them.
Json normalized(const Json& v) {
  if (v.is_number()) return Json(v.get<double>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(normalized(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = normalized(v.at(k));
  return out;
}

// Writes content to daemon.json through a temporary file beside it, moved
// over the old file only once the whole content is written: a failed write
// leaves the old file as it was. The old file's mode and owner are kept; a
// new file gets 0644.
std::string writeConfigCommand(std::string_view content) {
  return fmt::format(
      "t=$(mktemp /etc/docker/.daemon.json.XXXXXX) && {{ {{ if [ -e {0} ]; then cp -p {0} \"$t\"; "
      "else chmod 644 \"$t\"; fi; }} && echo {1} | base64 -d > \"$t\" && mv -f \"$t\" {0} || "
      "{{ rm -f \"$t\"; false; }}; }}",
      kDaemonConfig, base::Base64Encode(content));
}

// Mirrors as the daemon lists them (it adds a closing "/") and as a file
// holds them compare equal.
std::vector<std::string> comparable(std::vector<std::string> mirrors) {
  for (auto& m : mirrors) {
    while (m.ends_with('/')) m.pop_back();
  }
  return mirrors;
}

// The mirrors of a daemon.json text; nullopt when they cannot be read.
std::optional<std::vector<std::string>> mirrorsOf(const std::optional<std::string>& content) {
  std::vector<std::string> mirrors;
  if (!content || base::TrimSpace(*content).empty()) return mirrors;
  auto doc = base::ParseJSON(*content);
  if (!doc || !doc->is_object() || !base::DecodeObject(*doc, {{"registry-mirrors", mirrors}})) return std::nullopt;
  return comparable(std::move(mirrors));
}

// What the daemon is found doing after a restart that reported an error.
enum class daemonFound { kNewMirrors, kOldMirrors, kRunning, kStopped, kUnknown };

struct daemonLook {
  daemonFound found = daemonFound::kUnknown;
  std::string why;  // kUnknown: what the host answered instead
};

// The daemon's own list of mirrors tells whether it runs, and with which
// file; when the login may not ask it, the service manager tells whether it
// runs at all. A unit between states (activating, deactivating) is no
// proof of a stopped daemon: it may be the very restart still under way.
daemonLook lookAtDaemon(const base::Context& ctx, CommandRunner& r, const std::vector<std::string>& wanted,
                        const std::optional<std::vector<std::string>>& before) {
  auto info = r.RunCommand(ctx, "docker info --format '{{json .RegistryConfig.Mirrors}}'", kStatusLimit);
  if (info.status) {
    std::vector<std::string> running;
    auto doc = base::ParseJSON(base::TrimSpace(info.output));
    if (doc && (doc->is_null() || base::DecodeValue(*doc, running))) {
      running = comparable(std::move(running));
      if (running == comparable(wanted)) return {daemonFound::kNewMirrors, ""};
      if (before && running == *before) return {daemonFound::kOldMirrors, ""};
    }
    return {daemonFound::kRunning, ""};
  }
  auto asked = askServiceManager(ctx, r);
  if (!asked) return {daemonFound::kUnknown, asked.error().Message()};
  const auto& res = asked->res;
  std::string said(base::TrimSpace(res.output));
  if (said.empty() && !res.status) return {daemonFound::kUnknown, res.status.error().Message()};
  std::string state = asked->systemd ? (said == "active"                         ? "running"
                                        : said == "inactive" || said == "failed" ? "stopped"
                                                                                 : "unknown")
                                     : parseServiceStatus(said);
  if (state == "running") return {daemonFound::kRunning, ""};
  if (state == "stopped") return {daemonFound::kStopped, ""};
  return {daemonFound::kUnknown, said};
}

// The field `key` of a log record of the daemon (key=value or key="value"
// with \" and \\ escapes), or nullopt.
std::optional<std::string> logField(std::string_view line, std::string_view key) {
  size_t at = 0;
  for (;;) {
    at = line.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    const bool starts = at == 0 || line[at - 1] == ' ';
    at += key.size();
    if (starts && at < line.size() && line[at] == '=') break;
  }
  ++at;
  std::string value;
  if (at < line.size() && line[at] == '"') {
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && at + 1 < line.size()) ++at;
      value += line[at];
    }
    return value;
  }
  const auto stop = line.find(' ', at);
  return std::string(line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
}

// The routine levels of the daemon's log, which say nothing of why it failed.
bool routineLevel(std::string_view level) {
  return level == "info" || level == "debug" || level == "trace" || level == "warning" || level == "warn";
}

}  // namespace

std::string daemonReason(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    for (const auto& piece : base::Split(text, "\n")) {
      std::string line(base::TrimSpace(piece));
      if (line.empty()) continue;
      // A record of the daemon's log: time="..." level=... msg="..." ...
      if (auto level = logField(line, "level"); level && logField(line, "time")) {
        if (routineLevel(*level)) continue;
        if (auto msg = logField(line, "msg")) {
          auto error = logField(line, "error");
          line = error && !error->empty() ? fmt::format("{}: {}", *msg, *error) : *msg;
        }
      }
      if (std::find(kept.begin(), kept.end(), line) == kept.end()) kept.push_back(std::move(line));
    }
  }
  if (kept.size() > kMaxReasonLines) {
    const size_t more = kept.size() - kMaxReasonLines;
    kept.resize(kMaxReasonLines);
    kept.push_back(fmt::format("……（另有 {} 行）", more));
  }
  return base::Join(kept, "\n");
}

namespace {

// Why a restart failed: the console's own words for a wait that ran out,
// else the daemon's (its service manager's) words.
struct restartFailure {
  std::string clause;  // "（重启命令 60 秒内未结束）", or ""
  std::string said;
};

restartFailure whyRestartFailed(const base::Error& err) {
  if (err.Is(base::ErrDeadlineExceeded)) {
    return {fmt::format("（重启命令 {} 秒内未结束）",
                        std::chrono::duration_cast<std::chrono::seconds>(kActionLimit).count()),
            ""};
  }
  return {"", err.Message()};
}

// A failure after the restart was tried: the outcome, the lines of `said`
// that tell why, and both in one text whose cause is the restart's error.
MirrorsFailed failedAfterRestart(std::string outcome, const std::vector<std::string>& said,
                                 const base::Error& restartErr) {
  std::string reason = daemonReason(said);
  std::string whole = reason.empty() ? outcome : fmt::format("{}。Docker 的输出：\n{}", outcome, reason);
  return MirrorsFailed{base::Error(std::move(whole), restartErr), std::move(outcome), std::move(reason)};
}

// Puts the previous daemon.json back (nullopt: there was none) after the
// daemon was found not running with the new one, and starts the daemon with
// it: a mirror change must not leave the host without Docker. The outcome
// says how the way back went and what it left.
MirrorsFailed restorePrevious(const base::Context& ctx, CommandRunner& r, const std::optional<std::string>& previous,
                              const base::Error& restartErr) {
  const auto why = whyRestartFailed(restartErr);
  const std::string failed = "Docker 未能以新配置启动" + why.clause;
  auto back = previous ? run(ctx, r, writeConfigCommand(*previous), kFileLimit)
                       : run(ctx, r, fmt::format("rm -f {}", kDaemonConfig), kFileLimit);
  if (!back) {
    return failedAfterRestart(
        fmt::format("{}，恢复原配置也失败：{} 仍是新的加速地址，Docker 没有在运行", failed, kDaemonConfig),
        {why.said, back.error().Message()}, restartErr);
  }
  if (auto started = DaemonAction(ctx, r, "start"); !started) {
    return failedAfterRestart(failed + "；已恢复原配置，但 Docker 仍未能启动，现在没有在运行",
                              {why.said, started.error().Message()}, restartErr);
  }
  return failedAfterRestart(failed + "，已恢复原配置并重新启动 Docker", {why.said}, restartErr);
}

// After a restart that reported an error: the look at the daemon decides,
// and the answer says what the host is left with. The look and the way back
// run within a bound of their own rather than the request's, which the
// restart may have used up or which ends when the browser leaves.
std::expected<MirrorsSaved, MirrorsFailed> afterFailedRestart(CommandRunner& r, const std::vector<std::string>& wanted,
                                                              const std::optional<std::string>& previous,
                                                              const base::Error& restartErr) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(kLookLimit + kRestoreLimit);
  auto look = lookAtDaemon(ctx, r, wanted, mirrorsOf(previous));
  const auto why = whyRestartFailed(restartErr);
  auto keep = [&](std::string outcome) {
    return std::unexpected(failedAfterRestart(std::move(outcome), {why.said}, restartErr));
  };
  switch (look.found) {
    case daemonFound::kNewMirrors:
      return MirrorsSaved{"重启 Docker 时报告了错误" + why.clause + "，但 Docker 正在运行，且已载入新的加速地址",
                          daemonReason({why.said})};
    case daemonFound::kOldMirrors:
      return keep(fmt::format("重启 Docker 失败{}；Docker 仍以原来的加速地址运行，{} 已写入新的加速地址，"
                              "下次重启 Docker 时生效",
                              why.clause, kDaemonConfig));
    case daemonFound::kRunning:
      return keep(fmt::format("重启 Docker 时报告了错误{}；Docker 正在运行，但无法确认它已载入新的加速地址，{} "
                              "已写入新的加速地址",
                              why.clause, kDaemonConfig));
    case daemonFound::kStopped:
      return std::unexpected(restorePrevious(ctx, r, previous, restartErr));
    case daemonFound::kUnknown:
      break;
  }
  return keep(fmt::format("重启 Docker 失败{}；无法确定 Docker 是否在运行（{}），{} 已写入新的加速地址，未恢复原配置",
                          why.clause, look.why.empty() ? "主机没有回答" : look.why, kDaemonConfig));
}

}  // namespace

std::string parseServiceStatus(std::string_view out) {
  auto text = base::ToLowerASCII(out);
  if (base::Contains(text, "not running")) return "stopped";
  if (base::Contains(text, "running")) return "running";
  for (auto word : {"stopped", "inactive", "dead"}) {
    if (base::Contains(text, word)) return "stopped";
  }
  return "unknown";
}

std::string DaemonStatus(const base::Context& ctx, CommandRunner& r) {
  auto asked = askServiceManager(ctx, r);
  if (!asked) return "unknown";
  const auto& res = asked->res;
  if (asked->systemd) return res.status && base::TrimSpace(res.output) == "active" ? "running" : "stopped";
  if (!res.status && base::TrimSpace(res.output).empty()) return "unknown";
  return parseServiceStatus(res.output);
}

base::Status DaemonAction(const base::Context& ctx, CommandRunner& r, std::string_view action) {
  if (!ValidDaemonAction(action)) return base::Fail("action 仅支持 start/stop/restart");
  auto init = detectInit(ctx, r);
  if (!init) return base::Fail(init.error());
  auto cmd = *init == "systemctl" ? fmt::format("systemctl {} docker", action)
                                  : fmt::format("{} docker {}", *init, action);
  return run(ctx, r, cmd, kActionLimit);
}

base::Result<std::vector<std::string>> ReadMirrors(const base::Context& ctx, CommandRunner& r) {
  auto content = readConfig(ctx, r);
  if (!content) return base::Fail(content.error());
  std::vector<std::string> mirrors;
  if (!*content) return mirrors;
  auto doc = base::ParseJSON(**content);
  if (!doc) return base::Fail(base::Wrap("daemon.json 解析失败", doc.error()));
  if (auto st = base::DecodeObject(*doc, {{"registry-mirrors", mirrors}}); !st) {
    return base::Fail(base::Wrap("daemon.json 解析失败", st.error()));
  }
  return mirrors;
}

std::string encodeDaemonConfig(const Json& config) {
  auto text = base::EncodeJSONIndent(normalized(config), "  ");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::expected<MirrorsSaved, MirrorsFailed> WriteMirrors(const base::Context& ctx, CommandRunner& r,
                                                        const std::vector<std::string>& mirrors) {
  auto refused = [](base::Error err) { return std::unexpected(MirrorsFailed{std::move(err)}); };
  if (auto st = ValidateMirrors(mirrors); !st) return refused(st.error());
  std::vector<std::string> entries;
  for (const auto& m : mirrors) {
    std::string entry(base::TrimSpace(m));
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  }

  auto content = readConfig(ctx, r);
  if (!content) return refused(content.error());
  Json config = Json::object();
  if (*content && !base::TrimSpace(**content).empty()) {
    auto doc = base::ParseJSON(**content);
    if (!doc) return refused(base::Wrap("daemon.json 解析失败，请先手工修复", doc.error()));
    // A file holding just null is an empty object; any other non-object
    // cannot take the key.
    if (!doc->is_object() && !doc->is_null()) {
      return refused(base::Wrap("daemon.json 解析失败，请先手工修复", base::jsonTypeError(*doc, "object")));
    }
    if (doc->is_object()) config = std::move(*doc);
  }
  config["registry-mirrors"] = entries;

  if (auto st = run(ctx, r, writeConfigCommand(encodeDaemonConfig(config)), kFileLimit); !st) {
    return refused(st.error());
  }
  auto restarted = DaemonAction(ctx, r, "restart");
  if (restarted) return MirrorsSaved{};
  return afterFailedRestart(r, entries, *content, restarted.error());
}

}  // namespace varnok::docker
