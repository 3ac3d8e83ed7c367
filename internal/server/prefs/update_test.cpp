// The update check against a loopback HTTPS publisher with a certificate
// authority of the test's own, made fresh for each run, which only these
// tests' client may reach (the address rule refuses loopback otherwise).
#include "internal/server/prefs/update.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"
#include "tests/fakepublisher/fakepublisher.h"

namespace varnok::server {
namespace {

namespace fs = std::filesystem;

// Default values mean status 200 with an empty body, which the check counts as a failed try
// because an empty text is no version.
struct publisherAnswer {
  int status = 200;
  std::string body;
};

// Path and query together form the key under which the fake holds the answer, and also the target
// it records for LastTarget.
constexpr char kVersionPath[] = "/download.php?api=version";

// The publisher's version endpoint on the fake service: it answers what it
// is told and counts the requests.
class fakePublisher {
 public:
  // Members are built in declaration order, so caFile can ask the finished fake for its path.
  // Answer({}) then registers a reply before the first request can arrive.
  explicit fakePublisher(const fs::path& dir) : fake(dir.string()), caFile(fake.CAFile()) { Answer({}); }

  std::string URL() const { return fake.URL(kVersionPath); }
  // The copy in answer lets Hang register the same status and body again with a delay added.
  void Answer(publisherAnswer a) {
    answer = a;
    fake.Answer(kVersionPath, {.status = a.status, .body = a.body});
  }
  // Holds every answer back until the test ends (a publisher that hangs).
  void Hang() {
    // An hour lies far beyond any time-out these tests use, so the client gives up first.
    fake.Answer(kVersionPath, {.status = answer.status, .body = answer.body, .delay = std::chrono::hours(1)});
  }
  // Requests for every path count, not just the version path; the redirect test needs this to
  // notice a request for the redirect's target.
  int Requests() { return static_cast<int>(fake.Requests().size()); }
  int Connections() const { return fake.Connections(); }
  fakepublisher::FakePublisher& Fake() { return fake; }
  int Port() const { return fake.Port(); }
  std::string LastTarget() {
    auto all = fake.Requests();
    return all.empty() ? "" : all.back().target;
  }

 private:
  fakepublisher::FakePublisher fake;
  publisherAnswer answer;

 public:
  const std::string caFile;
};

// The update handler behind a real HTTP server, with a clock the test moves.
class updateRig {
 public:
  // The clock lambda captures this, so a rig has to stay where it was built. Each rig makes its
  // own handler and so starts without a status: its first GET asks the publisher.
  explicit updateRig(UpdateCheckOptions opt, std::string version = "1.6.1") {
    opt.now = [this] { return now.load(); };
    // Port 0 lets the system choose a free port, which Get reads back through server->Port().
    server = std::make_unique<httpd::Server>(
        httpd::ServerOptions{.addr = "127.0.0.1:0", .handler = newUpdateHandler(std::move(version), std::move(opt))});
    // Listening has to succeed before the thread serves and before Get needs the port. A
    // constructor cannot return early through ASSERT, hence the abort.
    if (!server->Listen()) std::abort();
    serving = std::jthread([this] { (void)server->Serve(); });
  }
  // Stop comes first because Serve runs until it is stopped; joining before that would wait
  // forever.
  ~updateRig() {
    server->Stop();
    serving.join();
  }

  testing::Response Get() { return testing::Client(server->Port()).Get("/api/update"); }
  std::string Body() { return Get().body; }
  // Load and store are two separate steps, so only the test's own thread may move the clock. The
  // checker asks again only when the time is strictly past nextCheck, so an advance of exactly 60
  // seconds after a failure would not trigger a check.
  void Advance(std::chrono::seconds d) { now = now.load() + d; }

  // Atomic because the handler reads it on the server's threads. The starting value has no effect
  // on the first check, which runs because nextCheck is still unset.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)};
  std::unique_ptr<httpd::Server> server;
  std::jthread serving;
};

// The exact body expected, line end included. It names 1.6.1 as the running version, so it fits
// only rigs built with the default version.
std::string status(const std::string& latest, bool available) {
  return "{\"current_version\":\"1.6.1\",\"latest_version\":\"" + latest +
         "\",\"update_available\":" + (available ? "true" : "false") + "}\n";
}

// Every test gets a publisher and a directory of its own, so request counts start at zero.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake publisher writes to clients that stop reading early.
    signal(SIGPIPE, SIG_IGN);
    // The check never goes through a proxy: one named here would fail every
    // case.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) setenv(v, "http://127.0.0.1:9", 1);
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir can take the
    // name only after the call.
    char tmpl[] = "/tmp/varnok-update-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    publisher = std::make_unique<fakePublisher>(dir);
  }
  void TearDown() override {
    // The publisher goes before the directory it was given.
    publisher.reset();
    fs::remove_all(dir);
  }
  // Options that reach the fake: its CA is trusted and loopback is allowed. Each call returns a
  // new value that a test may change. Naming client replaces its whole default initializer, so the
  // time-out is given again.
  UpdateCheckOptions options() const {
    return {.endpoint = publisher->URL(),
            .client = {.caBundle = publisher->caFile, .allowLoopback = true, .timeout = std::chrono::seconds(5)}};
  }

  fs::path dir;
  std::unique_ptr<fakePublisher> publisher;
};

// A new rig per row is needed: with the clock standing still, a shared one would answer every
// later row from the first row's status.
TEST_F(UpdateCheck, AnswersOfThePublisher) {
  struct Case {
    publisherAnswer answer;
    std::string latest;
    bool available;
  };
  // latest is the announced text after trimming and the loss of one "v", not a completed form:
  // "1.7" stays "1.7" although it compares as 1.7.0. "1.6.1+build.7" is reported whole but equals
  // 1.6.1, so nothing newer is available. "1.6.10" beats "1.6.1" because the parts compare as
  // numbers. "vv1.7.0" loses one "v" and is still no version.
  const Case cases[] = {
      {{200, "1.7.0\n"}, "1.7.0", true},
      {{200, "v1.6.1"}, "1.6.1", false},
      {{200, "1.7"}, "1.7", true},
      {{200, "2"}, "2", true},
      {{200, "1.6.1-beta"}, "1.6.1-beta", false},
      {{200, "1.6.2-rc.1"}, "1.6.2-rc.1", true},
      {{200, " \t1.6.1+build.7\r\n"}, "1.6.1+build.7", false},
      {{200, "1.6.0"}, "1.6.0", false},
      {{200, "1.6.10"}, "1.6.10", true},
      {{200, std::string(1019, ' ') + "1.7.0"}, "1.7.0", true},  // 1024 bytes: still a version
      // Not counted: no version, too long, not 200.
      {{200, "vv1.7.0"}, "", false},
      {{200, "1.07.0"}, "", false},
      {{200, "1.7-beta"}, "", false},
      {{200, ""}, "", false},
      {{200, "<html>1.7.0</html>"}, "", false},
      {{200, std::string(1020, ' ') + "1.7.0"}, "", false},  // 1025 bytes
      {{200, std::string(200000, '1')}, "", false},
      {{404, "1.7.0"}, "", false},
      {{500, "1.7.0"}, "", false},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, since one body is 200000 bytes long.
    SCOPED_TRACE(c.answer.body.substr(0, 40) + " status " + std::to_string(c.answer.status));
    publisher->Answer(c.answer);
    updateRig rig(options());
    auto r = rig.Get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.body, status(c.latest, c.available));
  }
  EXPECT_EQ(publisher->LastTarget(), "/download.php?api=version");
}

// Counted in seconds from the first request: the failure at 0 allows a new check after 60, the
// success at 61 one after 3661, and the success at 3721 one after 7321.
TEST_F(UpdateCheck, AsksOnceAnHourAfterSuccessAndOnceAMinuteAfterFailure) {
  publisher->Answer({404, ""});
  updateRig rig(options());
  EXPECT_EQ(rig.Body(), status("", false));
  EXPECT_EQ(publisher->Requests(), 1);

  publisher->Answer({200, "1.7.0"});
  // At 59 the failed status still stands, although the publisher now has a good answer.
  rig.Advance(std::chrono::seconds(59));
  EXPECT_EQ(rig.Body(), status("", false));
  EXPECT_EQ(publisher->Requests(), 1);
  rig.Advance(std::chrono::seconds(2));
  EXPECT_EQ(rig.Body(), status("1.7.0", true));
  EXPECT_EQ(publisher->Requests(), 2);

  // Fresh for an hour, whatever the publisher says meanwhile.
  publisher->Answer({200, "1.8.0"});
  // 61 + 3540 = 3601, still within the hour that ends at 3661.
  rig.Advance(std::chrono::minutes(59));
  EXPECT_EQ(rig.Body(), status("1.7.0", true));
  EXPECT_EQ(publisher->Requests(), 2);
  // 3601 + 120 = 3721, past 3661, so the new version is fetched.
  rig.Advance(std::chrono::minutes(2));
  EXPECT_EQ(rig.Body(), status("1.8.0", true));
  EXPECT_EQ(publisher->Requests(), 3);

  // A failed re-check forgets the announced version at once.
  publisher->Answer({200, "garbage"});
  rig.Advance(std::chrono::minutes(61));
  EXPECT_EQ(rig.Body(), status("", false));
  EXPECT_EQ(publisher->Requests(), 4);
}

TEST_F(UpdateCheck, UnreachableOrSlowPublisher) {
  // A closed port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname writes it back into addr. The
  // socket never listens and is closed again, which leaves a port where connecting is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  {
    auto opt = options();
    opt.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/download.php?api=version";
    updateRig rig(opt);
    EXPECT_EQ(rig.Body(), status("", false));
  }
  // A certificate that the client does not trust (the system's CAs only).
  {
    // The answer itself is good, so an empty status can only come from the certificate. The count
    // of 0 shows that the handshake fails before any HTTP request is sent.
    publisher->Answer({200, "1.7.0"});
    auto opt = options();
    opt.client.caBundle.clear();
    updateRig rig(opt);
    EXPECT_EQ(rig.Body(), status("", false));
    EXPECT_EQ(publisher->Requests(), 0);
  }
  // No answer within the time-out; the next request within the minute does
  // not ask again.
  {
    // Delays the good answer set in the block above, so the time-out alone makes this check fail.
    publisher->Hang();
    auto opt = options();
    opt.client.timeout = std::chrono::milliseconds(300);
    updateRig rig(opt);
    EXPECT_EQ(rig.Body(), status("", false));
    // The clock has not moved, so this is answered from the failed status without a second wait.
    EXPECT_EQ(rig.Body(), status("", false));
    EXPECT_EQ(publisher->Requests(), 1);
  }
}

// The rules of every request to the publisher's service: https only, every
// address of the name public (and the connection pinned to them), no
// redirect followed. None of the refused cases reaches the publisher.
TEST_F(UpdateCheck, AsksOnlyPublicAddressesOverHTTPSWithoutRedirects) {
  publisher->Answer({200, "1.7.0"});
  const std::string port = std::to_string(publisher->Port());
  const std::string path = "/download.php?api=version";
  using addresses = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string endpoint;
    addresses resolved;  // what the name resolves to; empty: the system's resolver
    bool allowLoopback;
    // Whether a connection arrives at the publisher and its version is reported.
    bool reached;
  };
  const Case cases[] = {
      {"a name pinned to its one address", "https://market.test:" + port + path, {"127.0.0.1"}, true, true},
      {"loopback in the production build", publisher->URL(), {}, false, false},
      {"a name that resolves to loopback", "https://market.test:" + port + path, {"127.0.0.1"}, false, false},
      {"a name that resolves to a private address", "https://market.test:" + port + path, {"10.0.0.1"}, true, false},
      {"one address of the name link-local", "https://market.test:" + port + path, {"127.0.0.1", "169.254.169.254"},
       true, false},
      {"one address of the name for documentation", "https://market.test:" + port + path,
       {"127.0.0.1", "203.0.113.7"}, true, false},
      {"one address of the name a Teredo tunnel", "https://market.test:" + port + path, {"127.0.0.1", "2001::a00:1"},
       true, false},
      {"a reserved address", "https://240.0.0.1:" + port + path, {}, true, false},
      {"a site-local address", "https://[fec0::1]:" + port + path, {}, true, false},
      {"plain http", "http://127.0.0.1:" + port + path, {}, true, false},
      {"user information", "https://u:p@127.0.0.1:" + port + path, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opt = options();
    opt.endpoint = c.endpoint;
    opt.client.allowLoopback = c.allowLoopback;
    if (!c.resolved.empty()) {
      // The reference to c stays valid because the rig, which holds the resolver, ends with each
      // turn of the loop.
      opt.client.resolve = [&c](const std::string&) { return base::Result<addresses>(c.resolved); };
    }
    // The counter runs on across rows, so only its growth tells. Connections are compared rather
    // than requests, because a refused endpoint must not even be dialled.
    const int before = publisher->Connections();
    updateRig rig(opt);
    EXPECT_EQ(rig.Body(), c.reached ? status("1.7.0", true) : status("", false));
    EXPECT_EQ(publisher->Connections() > before, c.reached);
  }

  // A redirect is an answer that does not count; its target is not asked.
  publisher->Fake().Answer("/v2", {.body = "1.7.0"});
  // The target "/v2" holds a valid version, so following the redirect would show up as 1.7.0 in
  // the body, as a second request and as a different last target.
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    publisher->Fake().Answer(kVersionPath, {.status = code, .headers = {{"Location", "/v2"}}});
    const int before = publisher->Requests();
    updateRig rig(options());
    EXPECT_EQ(rig.Body(), status("", false));
    EXPECT_EQ(publisher->Requests(), before + 1);
    EXPECT_EQ(publisher->LastTarget(), kVersionPath);
  }
}

// The method is checked before the lock and the check, so none of these requests makes the
// publisher be asked.
TEST_F(UpdateCheck, OnlyGet) {
  publisher->Answer({200, "1.7.0"});
  updateRig rig(options());
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = testing::Client(rig.server->Port()).Do(method, "/api/update");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("allow"), "GET");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(publisher->Requests(), 0);
}

// The first request to take the lock asks the publisher; the other seven wait for it and then find
// a status that is still fresh, as the clock stands still.
TEST_F(UpdateCheck, ConcurrentRequestsShareOneCheck) {
  publisher->Answer({200, "1.7.0"});
  updateRig rig(options());
  std::vector<std::jthread> browsers;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    browsers.emplace_back([&] {
      if (rig.Body() == status("1.7.0", true)) ++good;
    });
  }
  // Destroying a jthread joins it, so good is final when it is compared. It also has to happen
  // here because good is declared after browsers and would otherwise be destroyed while threads
  // might still use it.
  browsers.clear();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(publisher->Requests(), 1);
}

TEST(Semver, ValidityAndOrder) {
  for (const char* v : {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-alpha", "v1.2.3-alpha.1", "v1.2.3-0a.1",
                        "v1.2.3+build", "v1.2.3-rc.1+b.2", "v10.20.30"}) {
    EXPECT_TRUE(semverValid(v)) << v;
  }
  // "v1.2-pre" fails because a pre-release needs all three numbers. "v1.2.3-01" fails on the
  // leading zero of a numeric identifier, while "0a" in the valid list is not numeric and may
  // start with one.
  for (const char* v : {"", "v", "1.2.3", "vv1", "v1.", "v01", "v1.02", "v1.2.3.4", "v1.2-pre", "v1.2.3-",
                        "v1.2.3-01", "v1.2.3-a..b", "v1.2.3+", "v1.2.3+a..b", "v1.2.3 ", "V1.2.3"}) {
    EXPECT_FALSE(semverValid(v)) << v;
  }
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numeric identifiers compare as numbers, so beta.2 is below beta.11, and they order below
  // textual ones, so alpha.1 is below alpha.beta.
  const Case cases[] = {
      {"v1.7", "v1.7.0", 0},          {"v2", "v1.99.99", 1},
      {"v1.6.1-beta", "v1.6.1", -1},  {"v1.6.1+x", "v1.6.1+y", 0},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1}, {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1}, {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.10.0", "v1.9.0", 1},       {"bad", "v0.0.0", -1},
      {"bad", "worse", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semverCompare(c.a, c.b), c.want) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign, and 0 stays 0.
    EXPECT_EQ(semverCompare(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace varnok::server
