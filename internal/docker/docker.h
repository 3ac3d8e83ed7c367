// Docker on a managed server, through its docker command-line client.
//
// Every operation runs one or a few command lines of the client over a
// sshx::CommandRunner and reads their text; the package talks to no Docker
// API socket and keeps no state. Each value that goes into a command line is
// first checked against a strict rule (the Valid* predicates below); values
// that pass a rule excluding the single quote are wrapped in single quotes
// unchanged, and ids that pass ValidID go in bare. Listings ask the client for
// one JSON object per line ("--format '{{json .}}'").
//
// The daemon is looked after as a system service (systemctl, service or
// rc-service, whichever the server has) and its registry mirrors live in
// /etc/docker/daemon.json. Everything runs as the login user: where that is
// not root, the server's own refusal is the error.
//
// All functions may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"

namespace varnok::docker {

using sshx::CommandRunner;

// ---- Records sent to the browser (texts as the client printed them, but
// for the creation times: RFC 3339, see rfc3339FromDocker) ----

struct Container {
  std::string ID, Name, Image, Command, State, Status, Ports, CreatedAt;
  base::Json ToJson() const;
};

struct Image {
  std::string ID, Repository, Tag, Size, CreatedAt;
  base::Json ToJson() const;
};

struct Network {
  std::string ID, Name, Driver, Scope;
  std::string Subnet, Gateway;  // left out of the JSON when empty
  int64_t Containers = 0;       // attached containers
  base::Json ToJson() const;
};

// ---- A container to create ----

// One published port: host port on the server, port inside the container,
// protocol "", "tcp" or "udp", and the server address to bind ("" for all).
struct Port {
  int64_t Host = 0;
  int64_t Container = 0;
  std::string Proto;
  std::string HostIP;
  base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A folder of the server mounted into the container.
struct Volume {
  std::string Host, Container;
  bool Readonly = false;
  base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// Everything the create form sends; also the create request's body.
struct ContainerSpec {
  std::string Name;  // "" for a name of Docker's choice
  std::string Image;
  std::vector<Port> Ports;
  std::vector<std::string> Envs;  // NAME=value
  std::vector<Volume> Volumes;
  std::string Restart;  // "" for Docker's default
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// ---- Rules for every value placed into a command line ----

// Container and network names: 1-128 bytes, [a-zA-Z0-9][a-zA-Z0-9_.-]*.
bool ValidName(std::string_view s);
// An image reference (repository, tag, digest): 1-256 bytes,
// [A-Za-z0-9][A-Za-z0-9._/:@-]*.
bool ValidImageRef(std::string_view s);
// One NAME=value assignment of at most 4097 bytes; the value holds no CR, LF
// or single quote and may be empty.
bool ValidEnv(std::string_view s);
// Both paths non-empty, neither holding a single quote, CR, LF or TAB.
bool ValidVolume(const Volume& v);
// "", "no", "always", "unless-stopped", "on-failure" or "on-failure:N" (N of
// at most five digits).
bool ValidRestartPolicy(std::string_view s);
// "" or an IPv4 subnet a.b.c.d/n with each number at most 255 and n at most 32.
bool ValidSubnet(std::string_view s);
// Container, image and network ids: 6-64 hexadecimal digits, or "sha256:"
// followed by exactly 64.
bool ValidID(std::string_view s);
// "" or four "."-separated signed decimals, each 0..255 ("+1", "007" pass).
bool ValidHostIP(std::string_view s);
// A registry mirror as the daemon takes one: 1-512 bytes, "http://" or
// "https://", a host (letters, digits, "-", "_" and "." beginning with a
// letter or digit, or an IPv6 address in brackets), an optional port 1-65535
// and at most a trailing "/". A path, query, fragment or user name makes the
// daemon refuse to start, so they are refused here.
bool ValidateMirrorURL(std::string_view s);
// What a mirror may hold, in the words every refusal of one ends with; the
// mirror routes send it to the page, which refuses in the same words before
// it offers a restart.
inline constexpr std::string_view kMirrorRule =
    "加速地址只能是 http:// 或 https:// 加主机名和可选端口，如 https://mirror.example.com 或 "
    "http://10.0.0.5:5000，不能带路径、查询参数、片段或用户名密码";
// Each entry, trimmed of white space, must pass ValidateMirrorURL; the first
// that does not fails with "无效的加速地址: %q" and kMirrorRule in brackets.
// An empty list passes.
[[nodiscard]] base::Status ValidateMirrors(const std::vector<std::string>& mirrors);
// "start", "stop" or "restart" (for containers and for the daemon alike).
bool ValidAction(std::string_view s);
bool ValidDaemonAction(std::string_view s);
// 1..10000 lines of logs.
bool ValidTail(int64_t n);
// Ports 1..65535, protocol "", "tcp" or "udp", host IP passing ValidHostIP.
bool ValidPort(const Port& p);
// "", "bridge", "host", "none", "macvlan" or "overlay".
bool ValidDriver(std::string_view s);

// ---- Parsers of the client's output ----

// One "docker ps -a --format '{{json .}}'" row per line; Name is the first of
// the row's comma-separated names. No line gives an empty list (sent as null).
// A line that does not decode fails with "解析容器行失败: ...".
[[nodiscard]] base::Result<std::vector<Container>> ParseContainers(std::string_view out);
// One "docker images" row per line; "解析镜像行失败: ..." on a bad line.
// Both listings send CreatedAt in RFC 3339.
[[nodiscard]] base::Result<std::vector<Image>> ParseImages(std::string_view out);
// A time as the client lists it (Go's default form, in the client's zone)
// in RFC 3339, which a browser reads in its own zone:
//   "2024-03-05 09:00:00 +0000 UTC" -> "2024-03-05T09:00:00Z"
//   "2024-03-05 17:00:00.5 +0800 CST" -> "2024-03-05T17:00:00.5+08:00"
// Any other text comes back unchanged.
std::string rfc3339FromDocker(std::string_view text);
// The JSON array of "docker network inspect": subnet and gateway from the
// first IPAM config entry, the count of attached containers. Fails with
// "解析网络输出失败: ...".
[[nodiscard]] base::Result<std::vector<Network>> ParseNetworks(std::string_view out);

// ---- Operations (each bounded by its own limit and by ctx) ----

// The client's version line. Fails with "未检测到 docker" when the server has
// no docker command, "docker 命令执行失败" when it does not run.
[[nodiscard]] base::Result<std::string> Detect(const base::Context& ctx, CommandRunner& r);

// Whether the login may reach the daemon at all. Its socket admits only root
// and the docker group, and the commands run as the login without sudo: a
// login outside both is refused every operation (the service manager's word
// on the daemon aside). The Chinese explanation, naming `user` and what would
// let it in, when the daemon refused the login; nullopt when it did not (a
// stopped daemon, one that is not there, a login it admits).
[[nodiscard]] std::optional<std::string> AccessRefusal(const base::Context& ctx, CommandRunner& r,
                                                       std::string_view user);

// Listing and log failures carry the runner's error followed by the
// client's own message ("Process exited with status 1: permission denied
// ..."); action failures carry the client's message alone, or the runner's
// error when the client printed nothing.
[[nodiscard]] base::Result<std::vector<Container>> ListContainers(const base::Context& ctx, CommandRunner& r);
[[nodiscard]] base::Status ContainerAction(const base::Context& ctx, CommandRunner& r, std::string_view id,
                                           std::string_view action);
[[nodiscard]] base::Status RemoveContainer(const base::Context& ctx, CommandRunner& r, std::string_view id);
// The last `tail` lines with timestamps.
[[nodiscard]] base::Result<std::string> ContainerLogs(const base::Context& ctx, CommandRunner& r, std::string_view id,
                                                      int64_t tail);
// "docker run -d ..." for spec; fails with the first rule a value breaks
// ("无效的镜像名", "无效的容器名", "无效的重启策略", "无效的端口映射",
// "无效的环境变量: %q", "无效的目录挂载").
[[nodiscard]] base::Result<std::string> BuildRunCommand(const ContainerSpec& spec);
[[nodiscard]] base::Status CreateContainer(const base::Context& ctx, CommandRunner& r, const ContainerSpec& spec);
// What a failed CreateContainer means, in one sentence naming `image`, when
// the client's words (`said`, the failure's text) tell that the image is not
// on the host and could not be pulled: not in the registry either, refused
// by it (missing or private), or the pull failed otherwise. "" for any other
// failure, which the client's words say alone.
std::string CreateOutcome(std::string_view said, std::string_view image);

[[nodiscard]] base::Result<std::vector<Image>> ListImages(const base::Context& ctx, CommandRunner& r);
// "docker pull 'ref'"; "无效的镜像名" for a reference that breaks the rule.
[[nodiscard]] base::Result<std::string> PullCommand(std::string_view ref);
[[nodiscard]] base::Status PullImage(const base::Context& ctx, CommandRunner& r, std::string_view ref);
[[nodiscard]] base::Status RemoveImage(const base::Context& ctx, CommandRunner& r, std::string_view id);

// Every network with a valid id, as "docker network inspect" describes it;
// an empty list (and no inspect run) when none has one.
[[nodiscard]] base::Result<std::vector<Network>> ListNetworks(const base::Context& ctx, CommandRunner& r);
[[nodiscard]] base::Status CreateNetwork(const base::Context& ctx, CommandRunner& r, std::string_view name,
                                         std::string_view driver, std::string_view subnet);
[[nodiscard]] base::Status RemoveNetwork(const base::Context& ctx, CommandRunner& r, std::string_view id);

// The command that installs Docker on a server whose os-release names these
// distribution ids (in order; the first known one decides), or nullopt.
std::optional<std::string> InstallPlan(const std::vector<std::string>& ids);

// Cuts the output of a streamed pull into its progress lines. A CR or LF
// ends a line (so each progress update drawn over the last is a line of its
// own); lines lose their line ends and empty ones are dropped. An unfinished
// line longer than kMaxLine is handed on as it is. One caller at a time.
class ProgressLines {
 public:
  static constexpr size_t kMaxLine = 64 << 10;
  using Emit = std::function<void(std::string_view line)>;
  // Emits every line that chunk completes.
  void Feed(std::string_view chunk, const Emit& emit);
  // Emits what is left of an unfinished line, at the end of the output.
  void Finish(const Emit& emit);

 private:
  std::string pending;
};

// ---- The daemon and its registry mirrors ----

inline constexpr char kDaemonConfig[] = "/etc/docker/daemon.json";

// "running", "stopped" or "unknown"; never fails.
std::string DaemonStatus(const base::Context& ctx, CommandRunner& r);
// The status a "service docker status" text tells, by its words.
std::string parseServiceStatus(std::string_view out);
// start, stop or restart through the server's service manager.
[[nodiscard]] base::Status DaemonAction(const base::Context& ctx, CommandRunner& r, std::string_view action);
// The "registry-mirrors" of daemon.json; empty without the file or the key.
[[nodiscard]] base::Result<std::vector<std::string>> ReadMirrors(const base::Context& ctx, CommandRunner& r);
// A mirror change that went through.
struct MirrorsSaved {
  // Empty after a clean restart. Otherwise the restart reported an error
  // although the daemon was then found running with the new mirrors, and
  // this says so in one sentence.
  std::string Note;
  // Then the lines of the daemon's own words that say why (daemonReason),
  // or "" when the console's wait ran out and the daemon said nothing.
  std::string DaemonSaid;
};

// A mirror change that did not go through, and what it left on the host.
struct MirrorsFailed {
  // The whole account in one text: the outcome first, then, once, the lines
  // of the daemon's words. Its cause is the restart's error (or, for a change
  // refused before the restart, the step's own).
  base::Error error;
  // Once the restart was tried: what the host is left with, one sentence,
  // and the lines of the daemon's own words that say why ("" when it said
  // nothing). Both empty for a change refused before it (a bad entry, a file
  // that is not JSON, a failed write), which `error` says in full.
  std::string outcome;
  std::string daemonSaid;

  [[nodiscard]] const std::string& Message() const { return error.Message(); }
};

// Sets "registry-mirrors" (trimmed, repeats dropped), keeps every other key,
// and restarts the daemon. The new file replaces the old one only once it is
// written whole; daemon.json that is not JSON is left alone ("daemon.json
// 解析失败，请先手工修复: ...") and nothing restarts.
//
// When the restart reports an error (its own, or the console's wait that ran
// out), the daemon is looked at within a bound of its own: only a daemon
// found not running gets the previous file (or none) back and is started
// again ("Docker 未能以新配置启动，已恢复原配置并重新启动 Docker"). A daemon
// running with the new mirrors is a success with a Note; one running with
// the old ones, one whose mirrors cannot be read and one whose state cannot
// be told keep the new file, and the outcome says which of these the host is
// left in.
[[nodiscard]] std::expected<MirrorsSaved, MirrorsFailed> WriteMirrors(const base::Context& ctx, CommandRunner& r,
                                                                      const std::vector<std::string>& mirrors);

// The lines of what the daemon and its service manager said (the restart's
// output, then the way back's) that tell why it failed, in order, each once:
// the routine records of the daemon's log (levels info, debug, trace,
// warning) are dropped and every other record is cut to its message (and its
// error field); lines past kMaxReasonLines give way to a count of them.
inline constexpr size_t kMaxReasonLines = 12;
std::string daemonReason(const std::vector<std::string>& texts);

// The daemon.json text WriteMirrors writes for an object: two-blank indent,
// keys in byte order, numbers as doubles, no trailing line end.
std::string encodeDaemonConfig(const base::Json& config);

}  // namespace varnok::docker
