// The Docker routes against the real daemon of the managed test host
// (scripts/test-host and its docker extension): a pull from the host's
// registry streamed as events, a pull that the browser abandons (and that
// must stop on the host), and a shell inside a container over the socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/server/assistant/aitest_support.h"
#include "internal/server/hostadmin/docker/dockertest.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

// Whether a process whose command line matches the pattern runs on the host.
// (The pattern's "[x]" keeps the probe's own shell from matching itself.)
bool hostRuns(const std::string& pattern) {
  return !base::TrimSpace(testhost::HostExec("pgrep -f " + base::ShellQuote(pattern) + " || true")).empty();
}

class DockerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testhost::Env("VARNOK_TEST_HOST_DOCKER_SOCK").empty() || testhost::Env("VARNOK_TEST_HOST_CTL").empty()) {
      GTEST_SKIP() << "no Docker on the test host (scripts/test-host start)";
    }
    peer = {testhost::Env("VARNOK_TEST_HOST_ADDR"), testhost::Env("VARNOK_TEST_HOST_DOCKER_USER"), testhost::Env("VARNOK_TEST_HOST_DOCKER_PASSWORD"),
            std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str())};
    h = std::make_unique<Harness>();
    admin = std::make_unique<testing::Client>(h->AdminClient());
    id = testing::AddPeerServer(*admin, peer, "docker-host");
    ASSERT_GT(id, 0);
    base = "/api/servers/" + std::to_string(id) + "/docker";
  }

  std::unique_ptr<aitest::SSEStream> pull(const std::string& image) {
    return aitest::SSEStream::Open(h->Port(), "POST", base + "/images/pull/stream",
                                   base::EncodeJSONCompact(base::Json{{"image", image}}),
                                   {{"Cookie", admin->CookieHeader()}});
  }

  testing::TestPeer peer;
  std::unique_ptr<Harness> h;
  std::unique_ptr<testing::Client> admin;
  int64_t id = 0;
  std::string base;
};

// The daemon's file, its process and its state on the host, as root there.
std::string daemonJson() { return testhost::HostExec("cat /etc/docker/daemon.json 2>&1"); }
std::string dockerdPid() {
  return std::string(base::TrimSpace(testhost::HostExec("cat " + testhost::Env("VARNOK_TEST_HOST_RUN") + "/docker/dockerd.pid")));
}
std::string dockerService(const std::string& action) {
  return testhost::HostExec(testhost::Env("VARNOK_TEST_HOST_RUN") + "/libexec/docker-service " + action + " 2>&1");
}

// What every refused mirror is told it may hold.
constexpr std::string_view kMirrorRule =
    "（加速地址只能是 http:// 或 https:// 加主机名和可选端口，如 https://mirror.example.com 或 "
    "http://10.0.0.5:5000，不能带路径、查询参数、片段或用户名密码）";

// A mirror the daemon would refuse to start with is refused before the host
// is touched: the file and the running daemon stay as they were.
TEST_F(DockerHost, AMirrorTheDaemonWouldRefuseChangesNothing) {
  const auto before = daemonJson();
  const auto pid = dockerdPid();
  for (const char* mirror : {"https://m.example/x", "https://m.example?x=1", "https://user:pw@m.example"}) {
    SCOPED_TRACE(mirror);
    auto res = admin->Do("PUT", base + "/mirrors", base::EncodeJSONCompact(base::Json{{"mirrors", {mirror}}}));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.Json()["error"], "无效的加速地址: \"" + std::string(mirror) + "\"" + std::string(kMirrorRule));
  }
  EXPECT_EQ(daemonJson(), before);
  EXPECT_EQ(dockerdPid(), pid);
  EXPECT_EQ(admin->Get(base + "/daemon").Json()["status"], "running");
}

// A valid change the daemon does not come back with: the previous file is
// put back and the daemon started again. Here the daemon's unit names a
// mirror on the command line already, as some installations do, and dockerd
// refuses a file that names mirrors a second time.
TEST_F(DockerHost, ADaemonThatDoesNotComeBackGetsItsPreviousFile) {
  const std::string flags = testhost::Env("VARNOK_TEST_HOST_DOCKER_FLAGS");
  ASSERT_FALSE(flags.empty());
  const std::string previous = "{\"log-level\": \"warn\"}";
  // Whatever happens, the daemon ends as the other tests expect it.
  struct Reset {
    std::string flags;
    ~Reset() {
      testhost::HostExec("rm -f " + base::ShellQuote(flags) + " /etc/docker/daemon.json");
      dockerService("restart");
    }
  } reset{flags};
  testhost::HostExec("printf '%s' " + base::ShellQuote(previous) + " > /etc/docker/daemon.json && printf '%s\\n' " +
                     base::ShellQuote("--registry-mirror=https://flag.varnok.test") + " > " + base::ShellQuote(flags));
  dockerService("restart");
  ASSERT_EQ(admin->Get(base + "/daemon").Json()["status"], "running");

  auto res = admin->Do("PUT", base + "/mirrors", R"({"mirrors":["https://m3.varnok.test"]})");
  EXPECT_EQ(res.status, 502);
  auto answer = res.Json();
  // The outcome in one sentence; the daemon's words apart, cut to the lines
  // that say why (its log's routine records dropped), each once; and both
  // in "error", the outcome first.
  const std::string outcome = "Docker 未能以新配置启动，已恢复原配置并重新启动 Docker";
  EXPECT_EQ(answer["outcome"], outcome) << res.body;
  std::string detail = answer.value("detail", "");
  EXPECT_TRUE(base::Contains(detail, "specified both as a flag and in the configuration file")) << detail;
  EXPECT_FALSE(base::Contains(detail, "level=")) << detail;
  const auto lines = base::Split(detail, "\n");
  EXPECT_LE(lines.size(), 3u) << detail;
  for (const auto& line : lines) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << detail;
  EXPECT_EQ(answer["error"], "保存加速配置失败: " + outcome + "。Docker 的输出：\n" + detail);
  EXPECT_EQ(daemonJson(), previous);
  EXPECT_EQ(admin->Get(base + "/daemon").Json()["status"], "running");
  auto mirrors = admin->Get(base + "/mirrors");
  EXPECT_EQ(mirrors.Json()["mirrors"], base::Json::array()) << mirrors.body;
}

// A login outside the docker group: the information says why it may not use
// Docker, in Chinese, naming the login; the docker group's login is admitted.
TEST_F(DockerHost, ALoginTheDaemonRefusesIsToldWhy) {
  const std::string plainUser = testhost::Env("VARNOK_TEST_HOST_PLAIN_USER");
  ASSERT_FALSE(plainUser.empty());
  testing::TestPeer plain{peer.host, plainUser, testhost::Env("VARNOK_TEST_HOST_PLAIN_PASSWORD"), peer.port};
  int64_t plainID = testing::AddPeerServer(*admin, plain, "docker-plain");
  auto info = admin->Get("/api/servers/" + std::to_string(plainID) + "/docker");
  ASSERT_EQ(info.status, 200) << info.body;
  auto said = info.Json();
  EXPECT_EQ(said["installed"], true);
  std::string refusal = said.value("access_error", "");
  EXPECT_TRUE(refusal.starts_with("登录用户 " + plainUser + " 无权使用 Docker：")) << info.body;
  EXPECT_TRUE(base::Contains(refusal, "sudo usermod -aG docker " + plainUser)) << refusal;
  EXPECT_FALSE(admin->Get(base).Json().contains("access_error"));
}

TEST_F(DockerHost, PullStreamsTheClientsLines) {
  const auto image = testhost::Env("VARNOK_TEST_HOST_DOCKER_PULL_IMAGE");
  auto stream = pull(image);
  ASSERT_EQ(stream->status, 200);
  std::vector<std::string> events, lines;
  while (auto e = stream->NextEvent(60s)) {
    events.push_back(e->event);
    if (e->event == "line") lines.push_back(e->Json().get<std::string>());
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "start");
  EXPECT_EQ(events.back(), "done");
  auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return base::Contains(l, text); });
  };
  EXPECT_TRUE(has("Pull complete")) << base::Join(lines, "\n");
  EXPECT_TRUE(has("Status: Downloaded newer image for " + image)) << base::Join(lines, "\n");

  // The image is there now; remove it again by its id.
  auto list = admin->Get(base + "/images").Json()["images"];
  std::string imageID;
  for (const auto& i : list) {
    if (i["repository"].get<std::string>() + ":" + i["tag"].get<std::string>() == image) imageID = i["id"];
  }
  ASSERT_FALSE(imageID.empty()) << list.dump();
  EXPECT_EQ(admin->Delete(base + "/images/" + imageID).status, 200);

  // A reference the registry does not have ends in the client's own error.
  auto missing = pull("127.0.0.1:5000/varnok-test/absent:1");
  std::string last, lastData;
  while (auto e = missing->NextEvent(60s)) {
    last = e->event;
    lastData = e->Json().get<std::string>();
  }
  EXPECT_EQ(last, "error");
  EXPECT_TRUE(base::Contains(lastData, "Process exited with status 1")) << lastData;
}

TEST_F(DockerHost, APullTheBrowserLeftStopsOnTheHost) {
  const auto image = testhost::Env("VARNOK_TEST_HOST_DOCKER_HANG_IMAGE");  // its registry never answers
  const std::string pattern = "docker pull 127.0.0.1:500[1]/";
  auto stream = pull(image);
  ASSERT_EQ(stream->status, 200);
  auto start = stream->NextEvent();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->event, "start");
  ASSERT_TRUE(base::testing::Eventually([&] { return hostRuns(pattern); }));
  stream->Close();
  EXPECT_TRUE(base::testing::Eventually([&] { return !hostRuns(pattern); }));
}

TEST_F(DockerHost, ShellInsideAContainer) {
  const std::string name = "varnok-it-shell-" + std::to_string(getpid());
  auto created = admin->Post(base + "/containers", base::EncodeJSONCompact(base::Json{
                                                       {"name", name}, {"image", testhost::Env("VARNOK_TEST_HOST_DOCKER_IMAGE")}}));
  ASSERT_EQ(created.status, 200) << created.body;
  auto list = admin->Get(base + "/containers");
  auto doc = list.Json();
  std::string cid;
  for (const auto& c : doc["containers"]) {
    if (c["name"] == name) cid = c["id"];
  }
  ASSERT_FALSE(cid.empty()) << list.body;

  {
    dockertest::shellSocket sh(h->Port(), "/ws/docker/terminal/" + std::to_string(id) + "?cid=" + cid + "&cols=100&rows=30",
                               admin->CookieHeader());
    ASSERT_EQ(sh.status, 101) << sh.body;
    sh.type("echo ok-$((6*7))\r");
    ASSERT_TRUE(sh.waitFor("ok-42")) << sh.output;
    // What the shell says its size is, asked as the n-th question.
    int asked = 0;
    auto shellSize = [&]() -> std::string {
      const auto answer = "size" + std::to_string(++asked) + "=";
      sh.type("echo " + answer + "$(stty size)\r");
      const std::regex answered(answer + "([0-9]+ [0-9]+)");
      std::smatch m;
      if (!sh.waitUntil([&](const std::string& out) { return std::regex_search(out, m, answered); })) return "";
      return m[1].str();
    };
    // The shell starts at the size in the query (the docker client may pass
    // it on a moment after the shell's first output).
    EXPECT_TRUE(base::testing::Eventually([&] { return shellSize() == "30 100"; })) << sh.output;
    // A resize reaches the shell. The docker client on the host passes a
    // change on only once it listens for one, a moment after it started,
    // and one that comes before is lost: each try asks for a size of its
    // own, and the test is done when the shell has the size of a try.
    int tries = 0;
    EXPECT_TRUE(base::testing::Eventually([&] {
      const int cols = 110 + ++tries;
      sh.resize(cols, 40);
      return base::testing::Eventually([&] { return shellSize() == "40 " + std::to_string(cols); }, 2s);
    })) << sh.output;
    sh.sendClose();
  }
  // The socket's end is the end of "docker exec" on the host.
  EXPECT_TRUE(base::testing::Eventually([&] { return !hostRuns("docker exec -it " + cid.substr(0, 11) + "[" + cid.substr(11, 1) + "]"); }));

  // The same host as a guest sees the same daemon.
  auto guest = h->NewClient();
  auto token = testing::GuestToken(guest, peer);
  ASSERT_FALSE(token.empty());
  auto listed = guest.Get("/api/guest/docker/containers?guest=" + token);
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(base::Contains(listed.body, name));
  EXPECT_EQ(guest.Delete("/api/guest/docker/containers/" + cid + "?guest=" + token).status, 200);
  EXPECT_FALSE(base::Contains(admin->Get(base + "/containers").body, name));
}

// A container stopped from the host while its shell is open ends the
// socket at once: the browser shows the shell's end without a key typed.
TEST_F(DockerHost, StoppingTheContainerEndsItsShell) {
  const std::string name = "varnok-it-stop-" + std::to_string(getpid());
  auto created = admin->Post(base + "/containers", base::EncodeJSONCompact(base::Json{
                                                       {"name", name}, {"image", testhost::Env("VARNOK_TEST_HOST_DOCKER_IMAGE")}}));
  ASSERT_EQ(created.status, 200) << created.body;
  auto listed = admin->Get(base + "/containers");
  auto doc = listed.Json();
  std::string cid;
  for (const auto& c : doc["containers"]) {
    if (c["name"] == name) cid = c["id"];
  }
  ASSERT_FALSE(cid.empty()) << listed.body;
  auto removeIt = [&] { (void)admin->Delete(base + "/containers/" + cid); };
  dockertest::shellSocket sh(h->Port(), "/ws/docker/terminal/" + std::to_string(id) + "?cid=" + cid,
                             admin->CookieHeader());
  if (sh.status != 101) {
    removeIt();
    FAIL() << sh.status << " " << sh.body;
  }
  sh.type("echo up-$((6*7))\r");
  EXPECT_TRUE(sh.waitFor("up-42")) << sh.output;
  testhost::HostExec("docker -H unix://" + base::ShellQuote(testhost::Env("VARNOK_TEST_HOST_DOCKER_SOCK")) +
                     " stop -t 5 " + base::ShellQuote(name));
  EXPECT_TRUE(sh.waitEnd()) << sh.output;
  EXPECT_TRUE(sh.texts.empty()) << sh.last();
  removeIt();
}

}  // namespace
}  // namespace varnok::server
