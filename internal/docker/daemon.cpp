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
// The way back after a failed restart: the file, then a start.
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

// Puts the previous daemon.json back (nullopt: there was none) after the
// daemon failed to come back with a new one, and starts the daemon with it:
// a mirror change must not leave the host without Docker. This runs within
// a bound of its own rather than the request's, which the failed restart
// may have used up or which ends when the browser leaves. The error names
// the failed restart and how the way back went.
base::Status restorePrevious(CommandRunner& r, const std::optional<std::string>& previous,
                             const base::Error& restartErr) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(kRestoreLimit);
  auto failed = fmt::format("Docker 未能以新配置启动: {}", restartErr.Message());
  auto back = previous ? run(ctx, r, writeConfigCommand(*previous), kFileLimit)
                       : run(ctx, r, fmt::format("rm -f {}", kDaemonConfig), kFileLimit);
  if (!back) return base::Fail(base::Error(fmt::format("{}；恢复原配置失败: {}", failed, back.error().Message()), restartErr));
  if (auto started = DaemonAction(ctx, r, "start"); !started) {
    return base::Fail(base::Error(
        fmt::format("{}；已恢复原配置，但重新启动 Docker 失败: {}", failed, started.error().Message()), restartErr));
  }
  return base::Fail(base::Error(failed + "；已恢复原配置并重新启动 Docker", restartErr));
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
  auto init = detectInit(ctx, r);
  if (!init) return "unknown";
  if (*init == "systemctl") {
    auto res = r.RunCommand(ctx, "systemctl is-active docker", kStatusLimit);
    return res.status && base::TrimSpace(res.output) == "active" ? "running" : "stopped";
  }
  auto res = r.RunCommand(ctx, *init + " docker status", kStatusLimit);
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

base::Status WriteMirrors(const base::Context& ctx, CommandRunner& r, const std::vector<std::string>& mirrors) {
  if (auto st = ValidateMirrors(mirrors); !st) return st;
  Json list = Json::array();
  std::vector<std::string_view> seen;
  for (const auto& m : mirrors) {
    auto entry = base::TrimSpace(m);
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
    seen.push_back(entry);
    list.push_back(std::string(entry));
  }

  auto content = readConfig(ctx, r);
  if (!content) return base::Fail(content.error());
  Json config = Json::object();
  if (*content && !base::TrimSpace(**content).empty()) {
    auto doc = base::ParseJSON(**content);
    if (!doc) return base::Fail(base::Wrap("daemon.json 解析失败，请先手工修复", doc.error()));
    // A file holding just null is an empty object; any other non-object
    // cannot take the key.
    if (!doc->is_object() && !doc->is_null()) {
      return base::Fail(base::Wrap("daemon.json 解析失败，请先手工修复", base::jsonTypeError(*doc, "object")));
    }
    if (doc->is_object()) config = std::move(*doc);
  }
  config["registry-mirrors"] = std::move(list);

  if (auto st = run(ctx, r, writeConfigCommand(encodeDaemonConfig(config)), kFileLimit); !st) return st;
  auto restarted = DaemonAction(ctx, r, "restart");
  if (restarted) return base::Ok();
  return restorePrevious(r, *content, restarted.error());
}

}  // namespace varnok::docker
