// The package against the real Docker daemon of the test host
// (scripts/test-host, its docker extension), over a real SSH connection.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/json.h"
#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/docker/docker.h"
#include "tests/testhost/testhost.h"

namespace varnok::docker {
namespace {

using namespace std::chrono_literals;

const auto bg = base::Context::Background();

// Success, or a failure that shows the error's text.
template <typename T, typename E>
::testing::AssertionResult succeeded(const std::expected<T, E>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Message();
}

class DockerHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testhost::Env("VARNOK_TEST_HOST_DOCKER_SOCK").empty()) return;
    admin = testhost::Connect(testhost::Env("VARNOK_TEST_HOST_DOCKER_USER"), testhost::Env("VARNOK_TEST_HOST_DOCKER_PASSWORD")).release();
    plain = testhost::Connect(testhost::Env("VARNOK_TEST_HOST_PLAIN_USER"), testhost::Env("VARNOK_TEST_HOST_PLAIN_PASSWORD")).release();
  }
  static void TearDownTestSuite() {
    delete admin;
    delete plain;
    admin = plain = nullptr;
  }
  void SetUp() override {
    if (!admin || !plain) GTEST_SKIP() << "no Docker on the test host (scripts/test-host start)";
  }

  // A shell command of the docker user on the host; its output, failing the test when it fails.
  static std::string sh(const std::string& cmd) {
    auto res = admin->RunCommand(bg, cmd, 60s);
    EXPECT_TRUE(res.status) << cmd << ": " << res.output;
    return res.output;
  }
  static std::string inspect(const std::string& what, const std::string& format) {
    return sh(fmt::format("docker inspect --format {} {}", base::ShellQuote(format), what));
  }
  // A name no other test process uses.
  static std::string unique(std::string_view what) { return fmt::format("varnok-it-{}-{}", what, getpid()); }

  // The docker user (in the docker group, which on the test host may also
  // manage the daemon and /etc/docker) and a user without any of that.
  static inline testhost::ClientRunner* admin = nullptr;
  static inline testhost::ClientRunner* plain = nullptr;
};

TEST_F(DockerHost, ContainerLifecycle) {
  const auto name = unique("c");
  const std::string dir(base::TrimSpace(sh("mktemp -d /tmp/varnok-it.XXXXXX")));
  ContainerSpec spec{name,
                     testhost::Env("VARNOK_TEST_HOST_DOCKER_IMAGE"),
                     {{18080, 80, "", "127.0.0.1"}, {15353, 53, "udp", ""}},
                     {"TZ=UTC", "GREETING=hello world", "EMPTY="},
                     {{dir, "/data", true}, {dir, "/rw", false}},
                     "on-failure:3"};
  ASSERT_TRUE(succeeded(CreateContainer(bg, *admin, spec)));

  auto list = ListContainers(bg, *admin);
  ASSERT_TRUE(list) << list.error().Message();
  const Container* found = nullptr;
  for (const auto& c : *list) {
    if (c.Name == name) found = &c;
  }
  ASSERT_NE(found, nullptr);
  const std::string id = found->ID;
  EXPECT_EQ(found->State, "running");
  EXPECT_EQ(found->Image, spec.Image);
  // The client's "2024-03-05 09:00:00 +0000 UTC" reaches the browser as RFC 3339.
  EXPECT_TRUE(RE2::FullMatch(found->CreatedAt, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << found->CreatedAt;

  EXPECT_EQ(base::TrimSpace(inspect(id, "{{json .HostConfig.PortBindings}}")),
            R"({"53/udp":[{"HostIp":"","HostPort":"15353"}],"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]})");
  auto envs = base::Split(inspect(id, "{{range .Config.Env}}{{println .}}{{end}}"), "\n");
  for (const char* e : {"TZ=UTC", "GREETING=hello world", "EMPTY="}) {
    EXPECT_NE(std::find(envs.begin(), envs.end(), e), envs.end()) << e;
  }
  auto mounts = base::Split(base::TrimSpace(inspect(id, "{{range .Mounts}}{{.Destination}}={{.RW}} {{end}}")), " ");
  std::sort(mounts.begin(), mounts.end());  // the daemon lists them in no fixed order
  EXPECT_EQ(mounts, (std::vector<std::string>{"/data=false", "/rw=true"}));
  EXPECT_EQ(base::TrimSpace(inspect(id, "{{.HostConfig.RestartPolicy.Name}}:{{.HostConfig.RestartPolicy.MaximumRetryCount}}")),
            "on-failure:3");

  auto logs = ContainerLogs(bg, *admin, id, 10);
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_TRUE(base::Contains(*logs, "Z varnok-test ready")) << *logs;  // RFC 3339 time, then the line

  struct Step {
    const char* action;
    const char* state;
  };
  for (auto [action, state] : {Step{"stop", "exited"}, Step{"start", "running"}, Step{"restart", "running"}}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(succeeded(ContainerAction(bg, *admin, id, action)));
    EXPECT_EQ(base::TrimSpace(inspect(id, "{{.State.Status}}")), state);
  }

  auto missing = ContainerAction(bg, *admin, "0123456789ab", "stop");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Contains(missing.error().Message(), "No such container")) << missing.error().Message();

  ASSERT_TRUE(succeeded(RemoveContainer(bg, *admin, id)));
  EXPECT_FALSE(admin->RunCommand(bg, "docker inspect " + id, 30s).status);
  sh("rm -rf " + base::ShellQuote(dir));
}

TEST_F(DockerHost, ImagesPullAndRemove) {
  const auto pulled = testhost::Env("VARNOK_TEST_HOST_DOCKER_PULL_IMAGE");
  ASSERT_TRUE(succeeded(PullImage(bg, *admin, pulled)));
  auto images = ListImages(bg, *admin);
  ASSERT_TRUE(images) << images.error().Message();
  std::string id;
  bool base = false;
  for (const auto& i : *images) {
    if (i.Repository + ":" + i.Tag == pulled) id = i.ID;
    if (i.Repository + ":" + i.Tag == testhost::Env("VARNOK_TEST_HOST_DOCKER_IMAGE")) base = true;
  }
  EXPECT_TRUE(base);
  ASSERT_TRUE(ValidID(id)) << id;
  ASSERT_TRUE(succeeded(RemoveImage(bg, *admin, id)));
  EXPECT_FALSE(admin->RunCommand(bg, "docker image inspect " + id, 30s).status);

  auto unknown = PullImage(bg, *admin, "127.0.0.1:5000/varnok-test/absent:1");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Contains(unknown.error().Message(), "not found")) << unknown.error().Message();
}

TEST_F(DockerHost, Networks) {
  const auto name = unique("net");
  ASSERT_TRUE(succeeded(CreateNetwork(bg, *admin, name, "bridge", "10.201.7.0/24")));
  auto list = ListNetworks(bg, *admin);
  ASSERT_TRUE(list) << list.error().Message();
  const Network* found = nullptr;
  bool none = false;
  for (const auto& n : *list) {
    if (n.Name == name) found = &n;
    none = none || n.Name == "none";
  }
  EXPECT_TRUE(none);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Driver, "bridge");
  EXPECT_EQ(found->Subnet, "10.201.7.0/24");
  EXPECT_EQ(found->Containers, 0);
  ASSERT_TRUE(succeeded(RemoveNetwork(bg, *admin, found->ID)));
  EXPECT_FALSE(admin->RunCommand(bg, "docker network inspect " + name, 30s).status);
}

TEST_F(DockerHost, RefusalsReachTheUser) {
  // The plain user is not in the docker group: the client's own words come back.
  auto list = ListContainers(bg, *plain);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("Process exited with status 1: permission denied"))
      << list.error().Message();
  EXPECT_TRUE(base::Contains(list.error().Message(), "docker.sock")) << list.error().Message();
  auto restart = DaemonAction(bg, *plain, "restart");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().Message(), "Failed to restart docker.service: Access denied");
  EXPECT_EQ(Detect(bg, *plain).value().substr(0, 15), "Docker version ");
}

TEST_F(DockerHost, DaemonAndMirrors) {
  auto pid = [] { return std::string(base::TrimSpace(sh("cat \"$(dirname \"${DOCKER_HOST#unix://}\")/dockerd.pid\""))); };
  auto content = [] { return sh("cat /etc/docker/daemon.json"); };
  EXPECT_EQ(DaemonStatus(bg, *admin), "running");
  ASSERT_TRUE(DaemonAction(bg, *admin, "stop"));
  EXPECT_EQ(DaemonStatus(bg, *admin), "stopped");
  ASSERT_TRUE(DaemonAction(bg, *admin, "start"));
  EXPECT_EQ(DaemonStatus(bg, *admin), "running");

  sh("printf '%s' '{\"log-level\": \"warn\", \"max-concurrent-downloads\": 3}' > /etc/docker/daemon.json");
  auto before = pid();
  ASSERT_TRUE(WriteMirrors(bg, *admin, {" https://m1.varnok.test ", "https://m1.varnok.test", "http://127.0.0.1:5999"}));
  EXPECT_EQ(content(),
            "{\n  \"log-level\": \"warn\",\n  \"max-concurrent-downloads\": 3,\n"
            "  \"registry-mirrors\": [\n    \"https://m1.varnok.test\",\n    \"http://127.0.0.1:5999\"\n  ]\n}");
  EXPECT_NE(pid(), before);  // restarted, and with the mirrors in force
  EXPECT_EQ(base::TrimSpace(sh("docker info --format '{{json .RegistryConfig.Mirrors}}'")),
            R"(["https://m1.varnok.test/","http://127.0.0.1:5999/"])");
  EXPECT_EQ(ReadMirrors(bg, *admin).value(), (std::vector<std::string>{"https://m1.varnok.test", "http://127.0.0.1:5999"}));
  EXPECT_EQ(sh("stat -c %a /etc/docker/daemon.json; ls -A /etc/docker | grep -c '^[.]daemon[.]json[.]' || true"), "644\n0");

  // A file that is not JSON stays as it is, and the daemon keeps running.
  sh("printf '%s' '{\"registry-mirrors\": [\"https://a\"],' > /etc/docker/daemon.json");
  before = pid();
  auto bad = WriteMirrors(bg, *admin, {"https://m2.varnok.test"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("daemon.json 解析失败，请先手工修复: ")) << bad.error().Message();
  EXPECT_EQ(content(), "{\"registry-mirrors\": [\"https://a\"],");
  EXPECT_EQ(pid(), before);
  EXPECT_TRUE(ReadMirrors(bg, *admin).error().Message().starts_with("daemon.json 解析失败: "));

  // Back to a daemon without mirrors.
  sh("rm -f /etc/docker/daemon.json");
  EXPECT_TRUE(ReadMirrors(bg, *admin).value().empty());
  ASSERT_TRUE(WriteMirrors(bg, *admin, {}));
  EXPECT_EQ(content(), "{\n  \"registry-mirrors\": []\n}");
  EXPECT_EQ(DaemonStatus(bg, *admin), "running");
}

// The host's restart as the console may see it: the restart runs for real
// and then reads as timed out (the console's wait ran out as the host
// finished), or is refused without running (a login that may write the
// file but not manage the service); every other command goes to the host.
class restartSeenAs final : public CommandRunner {
 public:
  enum class Kind { kTimedOutAfterRunning, kRefused };
  restartSeenAs(CommandRunner& host, Kind kind) : host(host), kind(kind) {}
  sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                             base::Clock::duration timeout) override {
    if (command != "systemctl restart docker") return host.RunCommand(ctx, command, timeout);
    if (kind == Kind::kRefused) return {"Failed to restart docker.service: Access denied", base::Fail("Process exited with status 1")};
    auto ran = host.RunCommand(ctx, command, timeout);
    EXPECT_TRUE(ran.status) << ran.output;
    return {"", base::Fail(base::ErrDeadlineExceeded)};
  }

 private:
  CommandRunner& host;
  Kind kind;
};

// A restart that reports an error leaves the new file where the daemon is
// found running, and the answer says with which mirrors it runs.
TEST_F(DockerHost, ARestartErrorWithTheDaemonRunningKeepsTheNewFile) {
  auto pid = [] { return std::string(base::TrimSpace(sh("cat \"$(dirname \"${DOCKER_HOST#unix://}\")/dockerd.pid\""))); };
  auto running = [] { return std::string(base::TrimSpace(sh("docker info --format '{{json .RegistryConfig.Mirrors}}'"))); };
  struct Reset {
    ~Reset() { (void)admin->RunCommand(bg, "rm -f /etc/docker/daemon.json && systemctl restart docker", 90s); }
  } reset;
  sh("printf '%s' '{\"registry-mirrors\": [\"https://old.varnok.test\"]}' > /etc/docker/daemon.json && systemctl restart docker");
  ASSERT_EQ(running(), R"(["https://old.varnok.test/"])");

  // The console gave up waiting, the host finished: the new mirrors are in force.
  restartSeenAs late(*admin, restartSeenAs::Kind::kTimedOutAfterRunning);
  auto before = pid();
  auto saved = WriteMirrors(bg, late, {"https://new.varnok.test"});
  ASSERT_TRUE(succeeded(saved));
  EXPECT_EQ(saved->Note, "重启 Docker 时报告了错误（重启命令 60 秒内未结束），但 Docker 正在运行，且已载入新的加速地址");
  EXPECT_NE(pid(), before);
  EXPECT_EQ(running(), R"(["https://new.varnok.test/"])");
  EXPECT_EQ(ReadMirrors(bg, *admin).value(), (std::vector<std::string>{"https://new.varnok.test"}));

  // A refused restart: the daemon still runs the mirrors it had, the file
  // holds the next ones, and nothing is put back.
  restartSeenAs refused(*admin, restartSeenAs::Kind::kRefused);
  before = pid();
  auto kept = WriteMirrors(bg, refused, {"https://next.varnok.test"});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().outcome,
            "重启 Docker 失败；Docker 仍以原来的加速地址运行，/etc/docker/daemon.json 已写入新的加速地址，下次重启 "
            "Docker 时生效");
  EXPECT_EQ(kept.error().daemonSaid, "Failed to restart docker.service: Access denied");
  EXPECT_EQ(pid(), before);
  EXPECT_EQ(running(), R"(["https://new.varnok.test/"])");
  EXPECT_EQ(ReadMirrors(bg, *admin).value(), (std::vector<std::string>{"https://next.varnok.test"}));
}

}  // namespace
}  // namespace varnok::docker
