// Container, image and network operations and the installer's choice.
#include "internal/docker/docker.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/docker/docker_internal.h"

namespace varnok::docker {
namespace {

using namespace std::chrono_literals;

// Every remote operation here has the same path: check the arguments, build one docker command
// line, hand it to the CommandRunner with one of these limits, then turn the result into a status,
// text or parsed rows. Values go into the line either in single quotes or bare after a strict
// check, so the checks must stay ahead of the formatting. BuildRunCommand, PullCommand,
// CreateOutcome and InstallPlan run nothing and only produce text.
constexpr auto kProbeLimit = 10s;
constexpr auto kCommandLimit = 30s;
constexpr auto kPullLimit = 300s;

// A value that passed a rule excluding the single quote, as one shell word.
std::string sq(std::string_view s) { return fmt::format("'{}'", s); }

}  // namespace

// Success discards the output, so this suits commands whose only answer is whether they worked.
// Operations that need the text call RunCommand themselves and report failures through withOutput.
base::Status run(const base::Context& ctx, CommandRunner& r, std::string_view command, base::Clock::duration limit) {
  auto res = r.RunCommand(ctx, command, limit);
  if (res.status) return base::Ok();
  auto out = base::TrimSpace(res.output);
  // The runner's error stays reachable under the client's words, so that a
  // command refused before it was sent is told from one the host failed.
  if (out.empty()) return base::Fail(res.status.error());
  return base::Fail(base::Error(std::string(out), res.status.error()));
}

// Call it only with a failed result, since it reads the status's error. Unlike run, it keeps the
// runner's message in front of the output, as in "Process exited with status 1: no such
// container".
base::Error withOutput(const sshx::RunResult& res) {
  auto out = base::TrimSpace(res.output);
  if (out.empty()) return res.status.error();
  return base::Error(fmt::format("{}: {}", res.status.error().Message(), out), res.status.error());
}

// The first probe asks the shell whether docker is on the PATH, the second whether it runs, so a
// missing client and a broken one give different errors.
base::Result<std::string> Detect(const base::Context& ctx, CommandRunner& r) {
  auto found = r.RunCommand(ctx, "command -v docker", kProbeLimit);
  if (!found.status || base::TrimSpace(found.output).empty()) return base::Fail("未检测到 docker");
  auto version = r.RunCommand(ctx, "docker --version", kProbeLimit);
  if (!version.status) return base::Fail("docker 命令执行失败");
  return std::string(base::TrimSpace(version.output));
}

// A nullopt does not mean Docker works: it also covers a probe that failed for some reason other
// than denied permission.
std::optional<std::string> AccessRefusal(const base::Context& ctx, CommandRunner& r, std::string_view user) {
  // Asking for the server's version makes the client contact the daemon. "docker --version", as
  // used in Detect, is answered by the client alone and would not show a refused connection.
  auto res = r.RunCommand(ctx, "docker version --format '{{.Server.Version}}'", kProbeLimit);
  if (res.status || !base::Contains(base::ToLowerASCII(res.output), "permission denied")) return std::nullopt;
  return fmt::format(
      "登录用户 {0} 无权使用 Docker：Docker 拒绝了它的连接，因为它不是 root，也不在 docker 组中（本控制台不借助 sudo "
      "执行 Docker 命令）。请改用 root 或 docker 组中的用户登录，或在该服务器上执行 sudo usermod -aG docker {0} "
      "把它加入 docker 组，组权限在新的 SSH 登录后生效",
      user);
}

base::Result<std::vector<Container>> ListContainers(const base::Context& ctx, CommandRunner& r) {
  auto res = r.RunCommand(ctx, "docker ps -a --format '{{json .}}'", kCommandLimit);
  if (!res.status) return base::Fail(withOutput(res));
  return ParseContainers(res.output);
}

base::Status ContainerAction(const base::Context& ctx, CommandRunner& r, std::string_view id,
                             std::string_view action) {
  // The id goes into the command without quotes. ValidID leaves only hex digits after an optional
  // "sha256:", so the shell sees one plain word.
  if (!ValidID(id)) return base::Fail("无效的容器 ID");
  if (!ValidAction(action)) return base::Fail("action 仅支持 start/stop/restart");
  return run(ctx, r, fmt::format("docker {} {}", action, id), kCommandLimit);
}

// With -f a running container is killed and removed, so no stop is needed first.
base::Status RemoveContainer(const base::Context& ctx, CommandRunner& r, std::string_view id) {
  if (!ValidID(id)) return base::Fail("无效的容器 ID");
  return run(ctx, r, fmt::format("docker rm -f {}", id), kCommandLimit);
}

base::Result<std::string> ContainerLogs(const base::Context& ctx, CommandRunner& r, std::string_view id,
                                        int64_t tail) {
  if (!ValidID(id)) return base::Fail("无效的容器 ID");
  if (!ValidTail(tail)) return base::Fail("tail 必须在 1-10000 之间");
  // The tail limit bounds how much output comes back in one string, and --timestamps puts a time
  // before each log line.
  auto res = r.RunCommand(ctx, fmt::format("docker logs --tail {} --timestamps {}", tail, id), kCommandLimit);
  if (!res.status) return base::Fail(withOutput(res));
  // The output is a member of a local, which return does not move by itself; without std::move the
  // whole log would be copied.
  return std::move(res.output);
}

// Options come first and the image last, because docker reads any word after the image as the
// command to run inside the container. Name "web", port 8080 to 80 and image "nginx" give: docker
// run -d --name 'web' -p '8080:80/tcp' 'nginx'. The first invalid value ends the build with an
// error and no partial command.
base::Result<std::string> BuildRunCommand(const ContainerSpec& spec) {
  if (!ValidImageRef(spec.Image)) return base::Fail("无效的镜像名");
  if (!spec.Name.empty() && !ValidName(spec.Name)) return base::Fail("无效的容器名");
  if (!ValidRestartPolicy(spec.Restart)) return base::Fail("无效的重启策略");

  std::string cmd = "docker run -d";
  if (!spec.Name.empty()) cmd += " --name " + sq(spec.Name);
  for (const auto& p : spec.Ports) {
    if (!ValidPort(p)) return base::Fail("无效的端口映射");
    auto hostIP = p.HostIP.empty() ? std::string() : p.HostIP + ":";
    cmd += " -p " + sq(fmt::format("{}{}:{}/{}", hostIP, p.Host, p.Container, p.Proto.empty() ? "tcp" : p.Proto));
  }
  for (const auto& e : spec.Envs) {
    if (!ValidEnv(e)) return base::Fail("无效的环境变量: " + base::Quote(e));
    // Single quotes stop the shell from expanding the value: A=$HOME reaches docker as written.
    // ValidEnv refuses a single quote, which would end the word early.
    cmd += " -e " + sq(e);
  }
  for (const auto& v : spec.Volumes) {
    if (!ValidVolume(v)) return base::Fail("无效的目录挂载");
    cmd += " -v " + sq(v.Host + ":" + v.Container + (v.Readonly ? ":ro" : ""));
  }
  if (!spec.Restart.empty()) cmd += " --restart " + sq(spec.Restart);
  cmd += " " + sq(spec.Image);
  return cmd;
}

// An invalid spec returns here before anything is sent to the host.
base::Status CreateContainer(const base::Context& ctx, CommandRunner& r, const ContainerSpec& spec) {
  auto cmd = BuildRunCommand(spec);
  if (!cmd) return base::Fail(cmd.error());
  return run(ctx, r, *cmd, kCommandLimit);
}

// Turns the client's output from a failed create into a message about the image. An empty result
// means the text does not concern an image missing locally, so there is nothing to add.
std::string CreateOutcome(std::string_view said, std::string_view image) {
  // The client says this before it pulls an image the host lacks; what the
  // registry answered follows it.
  if (!base::Contains(said, "Unable to find image")) return "";
  const auto lower = base::ToLowerASCII(said);
  // The specific answers are tested before the general fallback. "manifest for app:9 not found:
  // manifest unknown" stops here, while "pull access denied" stays separate because registries use
  // it both for absent and for private repositories.
  if (base::Contains(lower, "manifest unknown") || base::Contains(lower, "name unknown") ||
      base::Contains(lower, " not found")) {
    return fmt::format("本地和镜像仓库中都没有找到镜像 {}，容器未创建", image);
  }
  if (base::Contains(lower, "pull access denied")) {
    return fmt::format("本地没有镜像 {}，镜像仓库中没有它或拒绝了拉取（私有镜像需先登录仓库），容器未创建", image);
  }
  return fmt::format("本地没有镜像 {}，从镜像仓库拉取也失败了，容器未创建", image);
}

base::Result<std::vector<Image>> ListImages(const base::Context& ctx, CommandRunner& r) {
  auto res = r.RunCommand(ctx, "docker images --format '{{json .}}'", kCommandLimit);
  if (!res.status) return base::Fail(withOutput(res));
  return ParseImages(res.output);
}

base::Result<std::string> PullCommand(std::string_view ref) {
  if (!ValidImageRef(ref)) return base::Fail("无效的镜像名");
  return "docker pull " + sq(ref);
}

base::Status PullImage(const base::Context& ctx, CommandRunner& r, std::string_view ref) {
  auto cmd = PullCommand(ref);
  if (!cmd) return base::Fail(cmd.error());
  // A pull moves whole image layers, so it gets ten times the limit of the other commands.
  return run(ctx, r, *cmd, kPullLimit);
}

// There is no -f here, unlike in RemoveContainer, so docker itself refuses to remove an image that
// a container still uses.
base::Status RemoveImage(const base::Context& ctx, CommandRunner& r, std::string_view id) {
  if (!ValidID(id)) return base::Fail("无效的镜像 ID");
  return run(ctx, r, fmt::format("docker rmi {}", id), kCommandLimit);
}

// Takes two commands because "docker network ls" reports neither subnets nor attached containers.
// The first supplies only the ids; the returned records come entirely from the inspect output.
base::Result<std::vector<Network>> ListNetworks(const base::Context& ctx, CommandRunner& r) {
  auto rows = r.RunCommand(ctx, "docker network ls --format '{{json .}}'", kCommandLimit);
  if (!rows.status) return base::Fail(withOutput(rows));
  auto list = parseNetworkList(rows.output);
  if (!list) return base::Fail(list.error());

  std::vector<std::string> ids;
  for (const auto& n : *list) {
    // The ids are joined into the next command unquoted, so a row whose id fails the check is left
    // out of the result.
    if (ValidID(n.ID)) ids.push_back(n.ID);
  }
  // "docker network inspect" needs at least one argument and would fail on an empty list, so no
  // networks is answered here as a success.
  if (ids.empty()) return std::vector<Network>{};

  auto inspected = r.RunCommand(ctx, "docker network inspect " + base::Join(ids, " "), kCommandLimit);
  if (!inspected.status) return base::Fail(withOutput(inspected));
  return ParseNetworks(inspected.output);
}

// An empty driver or subnet passes its check and leaves the option out, so docker picks its own
// default. The name may not be empty.
base::Status CreateNetwork(const base::Context& ctx, CommandRunner& r, std::string_view name,
                           std::string_view driver, std::string_view subnet) {
  if (!ValidName(name)) return base::Fail("无效的网络名称");
  if (!ValidDriver(driver)) return base::Fail("无效的网络驱动");
  if (!ValidSubnet(subnet)) return base::Fail("无效的子网");
  std::string cmd = "docker network create";
  if (!driver.empty()) cmd += " --driver " + sq(driver);
  if (!subnet.empty()) cmd += " --subnet " + sq(subnet);
  cmd += " " + sq(name);
  return run(ctx, r, cmd, kCommandLimit);
}

base::Status RemoveNetwork(const base::Context& ctx, CommandRunner& r, std::string_view id) {
  if (!ValidID(id)) return base::Fail("无效的网络 ID");
  return run(ctx, r, fmt::format("docker network rm {}", id), kCommandLimit);
}

// Picks one shell command for a list of distribution ids, or nullopt when none is known. The steps
// are chained with "&&", so the service is enabled only after the installation succeeded.
std::optional<std::string> InstallPlan(const std::vector<std::string>& ids) {
  constexpr std::string_view kEnable = " && systemctl enable --now docker";
  auto dnfRepo = [&](std::string_view distro) {
    return fmt::format(
        "dnf config-manager --add-repo https://download.docker.com/linux/{}/docker-ce.repo"
        " && dnf install -y docker-ce docker-ce-cli containerd.io{}",
        distro, kEnable);
  };
  struct Plan {
    std::initializer_list<std::string_view> ids;
    std::string command;
  };
  const Plan plans[] = {
      {{"ubuntu", "debian"},
       fmt::format("apt-get update && apt-get install -y --no-install-recommends docker.io{}", kEnable)},
      {{"centos", "rhel", "rocky", "almalinux"}, dnfRepo("centos")},
      {{"fedora"}, dnfRepo("fedora")},
      {{"amzn"}, fmt::format("dnf install -y docker{}", kEnable)},
      {{"opensuse", "opensuse-leap", "opensuse-tumbleweed", "sles"}, fmt::format("zypper -n install docker{}", kEnable)},
      {{"arch"}, fmt::format("pacman -Sy --noconfirm docker{}", kEnable)},
      {{"alpine"}, "apk add --no-cache docker && rc-update add docker default && service docker start"},
  };
  // Ids form the outer loop so that their order decides, not the table's. For {"amzn", "fedora"}
  // the amzn plan wins although fedora stands earlier in the table; for {"linuxmint", "ubuntu"}
  // the first matches nothing and ubuntu's plan is used.
  for (const auto& id : ids) {
    for (const auto& plan : plans) {
      for (auto known : plan.ids) {
        if (id == known) return plan.command;
      }
    }
  }
  return std::nullopt;
}

}  // namespace varnok::docker
