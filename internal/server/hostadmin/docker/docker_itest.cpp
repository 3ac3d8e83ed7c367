// The Docker routes against the real daemon of the managed test host
// (scripts/test-host and its docker extension): a pull from the host's
// registry streamed as events, a pull that the browser abandons (and that
// must stop on the host), and a shell inside a container over the socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
    dockertest::shellSocket sh(h->Port(), "/ws/docker/terminal/" + std::to_string(id) + "?cid=" + cid,
                               admin->CookieHeader());
    ASSERT_EQ(sh.status, 101) << sh.body;
    sh.type("echo ok-$((6*7))\r");
    ASSERT_TRUE(sh.waitFor("ok-42")) << sh.output;
    sh.resize(100, 30);
    sh.type("stty size\r");
    ASSERT_TRUE(sh.waitFor("30 100")) << sh.output;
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
