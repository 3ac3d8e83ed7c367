// Integration tests of the SSH layer against the real peers that
// scripts/test-peers starts (OpenSSH sshd with MaxSessions 64 and with the
// default 10, dante for SOCKS5, tinyproxy for HTTP CONNECT). Skipped when
// its environment ($FIX/env) is not loaded.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/relay.h"
#include "internal/sshx/internal.h"
#include "internal/sshx/sshx.h"

namespace varnok::sshx {
namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Peers {
  std::string host, user, password, keyDir, hostKeyDir, defaultHostKeyDir;
  int port = 0, portDefault = 0;
  int socksPort = 0, httpPort = 0;
  std::string socksUser, socksPassword, httpUser, httpPassword;

  static std::optional<Peers> Load() {
    if (env("VARNOK_TEST_SSH_PORT").empty()) return std::nullopt;
    Peers p;
    p.host = env("VARNOK_TEST_SSH_HOST");
    p.port = std::atoi(env("VARNOK_TEST_SSH_PORT").c_str());
    p.portDefault = std::atoi(env("VARNOK_TEST_SSH_PORT_DEFAULT_SESSIONS").c_str());
    p.user = env("VARNOK_TEST_SSH_USER");
    p.password = env("VARNOK_TEST_SSH_PASSWORD");
    p.keyDir = env("VARNOK_TEST_KEY_DIR");
    p.hostKeyDir = env("VARNOK_TEST_SSH_HOST_KEY_DIR");
    p.defaultHostKeyDir = env("VARNOK_TEST_SSH_DEFAULT_HOST_KEY_DIR");
    p.socksPort = std::atoi(env("VARNOK_TEST_SOCKS_PORT").c_str());
    p.socksUser = env("VARNOK_TEST_SOCKS_USER");
    p.socksPassword = env("VARNOK_TEST_SOCKS_PASSWORD");
    p.httpPort = std::atoi(env("VARNOK_TEST_HTTP_PROXY_PORT").c_str());
    p.httpUser = env("VARNOK_TEST_HTTP_PROXY_USER");
    p.httpPassword = env("VARNOK_TEST_HTTP_PROXY_PASSWORD");
    return p;
  }

  Credential withPassword(int onPort = 0) const {
    return Credential{.Host = host, .Port = onPort ? onPort : port, .Username = user, .Password = password};
  }
  Credential key(const std::string& file) const {
    Credential c{.Host = host, .Port = port, .Username = user};
    c.KeyPEM = readFile(keyDir + "/" + file);
    return c;
  }
  ProxyConfig socks() const {
    return ProxyConfig{.Type = "socks", .Host = host, .Port = socksPort, .Username = socksUser,
                       .Password = socksPassword};
  }
  ProxyConfig http() const {
    return ProxyConfig{.Type = "http", .Host = host, .Port = httpPort, .Username = httpUser,
                       .Password = httpPassword};
  }
};

class SSHPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Peers::Load();
    if (!p) GTEST_SKIP() << "test peers not running: scripts/test-peers start, then source $FIX/env";
    peers = *p;
    char tmpl[] = "/tmp/sshx-itest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    knownHosts = dir + "/known_hosts";
    auto store = HostKeyStore::Open(knownHosts);
    ASSERT_TRUE(store);
    keys = std::move(*store);
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::remove(knownHosts.c_str());
    rmdir(dir.c_str());
  }

  std::unique_ptr<Client> dial(const Credential& cred, Clock::duration timeout = 10s) {
    auto c = Dial(base::Context::Background(), cred, timeout, *keys);
    EXPECT_TRUE(c) << c.error().Message() << " / " << (c.error().Cause() ? c.error().Cause()->Message() : "");
    return c ? std::move(*c) : nullptr;
  }

  Peers peers;
  std::string dir, knownHosts;
  std::unique_ptr<HostKeyStore> keys;
};

std::string causeOf(const base::Error& e) { return e.Cause() ? e.Cause()->Message() : ""; }

TEST_F(SSHPeers, DialAndLogIn) {
  struct Case {
    std::string name;
    Credential cred;
  };
  std::vector<Case> cases = {
      {"password", peers.withPassword()},
      {"ed25519 key", peers.key("id_ed25519")},
      {"ecdsa key", peers.key("id_ecdsa")},
      {"ecdsa PEM", peers.key("id_ecdsa_pem")},
      {"ecdsa PKCS#8", peers.key("id_ecdsa_pkcs8")},
      {"rsa key (rsa-sha2)", peers.key("id_rsa")},
      {"rsa PEM", peers.key("id_rsa_pem")},
      {"rsa PKCS#8", peers.key("id_rsa_pkcs8")},
  };
  Case socks{"through SOCKS5", peers.withPassword()};
  socks.cred.Proxy = peers.socks();
  cases.push_back(socks);
  Case http{"through HTTP CONNECT", peers.key("id_ed25519")};
  http.cred.Proxy = peers.http();
  cases.push_back(http);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = dial(c.cred);
    ASSERT_TRUE(client);
    auto r = client->RunCommand(base::Context::Background(), "echo ok; id -un", 10s);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.output, "ok\n" + peers.user);
  }
}

TEST_F(SSHPeers, DialFailures) {
  struct Case {
    std::string name;
    Credential cred;
    const base::Error* kind;  // nullptr: the key-parse error
    std::string causeHas;
  };
  auto wrongPassword = peers.withPassword();
  wrongPassword.Password = "wrong";
  auto socksWrong = peers.withPassword();
  socksWrong.Proxy = peers.socks();
  socksWrong.Proxy->Password = "wrong";
  auto socksAnonymous = peers.withPassword();
  socksAnonymous.Proxy = peers.socks();
  socksAnonymous.Proxy->Username = socksAnonymous.Proxy->Password = "";
  auto httpWrong = peers.withPassword();
  httpWrong.Proxy = peers.http();
  httpWrong.Proxy->Password = "wrong";
  auto httpAnonymous = peers.withPassword();
  httpAnonymous.Proxy = peers.http();
  httpAnonymous.Proxy->Username = httpAnonymous.Proxy->Password = "";
  auto httpForbiddenPort = peers.withPassword();
  httpForbiddenPort.Port = 9;  // not a ConnectPort of the proxy
  httpForbiddenPort.Proxy = peers.http();
  auto capitalType = peers.withPassword();
  capitalType.Proxy = peers.socks();
  capitalType.Proxy->Type = "SOCKS";
  auto refused = peers.withPassword(9);
  auto proxyRefused = peers.withPassword();
  proxyRefused.Proxy = peers.socks();
  proxyRefused.Proxy->Port = 9;

  const Case cases[] = {
      {"wrong password", wrongPassword, &ErrAuthFailed, "unable to authenticate"},
      {"unauthorized key", peers.key("id_unauthorized"), &ErrAuthFailed, "unable to authenticate"},
      {"key with a passphrase", peers.key("id_passphrase"), nullptr, "passphrase"},
      {"SOCKS5 wrong password", socksWrong, &ErrConnectFailed, "SOCKS5 authentication failed"},
      {"SOCKS5 without credentials", socksAnonymous, &ErrConnectFailed, "SOCKS5 server rejected auth methods"},
      {"HTTP proxy wrong password", httpWrong, &ErrConnectFailed, "401"},
      {"HTTP proxy without credentials", httpAnonymous, &ErrConnectFailed, "407"},
      {"HTTP proxy forbids the port", httpForbiddenPort, &ErrHostUnreachable, "403"},
      {"unknown proxy type", capitalType, &ErrHostUnreachable, "unsupported proxy type \"SOCKS\""},
      {"connection refused", refused, &ErrHostUnreachable, "dial 127.0.0.1:9: "},
      {"proxy refused", proxyRefused, &ErrHostUnreachable, "connect proxy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Dial(base::Context::Background(), c.cred, 10s, *keys);
    ASSERT_FALSE(client);
    const auto& err = client.error();
    if (c.kind == nullptr) {
      EXPECT_TRUE(err.Message().starts_with("parse private key: ")) << err.Message();
      EXPECT_NE(err.Message().find(c.causeHas), std::string::npos) << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), c.kind->Message());
    EXPECT_TRUE(err.Is(*c.kind));
    EXPECT_NE(causeOf(err).find(c.causeHas), std::string::npos) << causeOf(err);
  }
}

// A loopback listener that accepts and then either stays silent or answers
// like a web server and hangs up.
class FakeServer {
 public:
  explicit FakeServer(std::string answer) : answer(std::move(answer)) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::jthread([this](std::stop_token st) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      if (!this->answer.empty()) {
        [[maybe_unused]] auto n = write(c, this->answer.data(), this->answer.size());
        ::close(c);
        return;
      }
      while (!st.stop_requested()) std::this_thread::sleep_for(20ms);
      ::close(c);
    });
  }
  ~FakeServer() {
    thread.request_stop();
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  int port = 0;

 private:
  std::string answer;
  int fd = -1;
  std::jthread thread;
};

TEST_F(SSHPeers, PeersThatAreNotSSHServers) {
  {
    FakeServer silent("");
    auto start = Clock::now();
    auto c = Dial(base::Context::Background(), peers.withPassword(silent.port), 1500ms, *keys);
    auto took = Clock::now() - start;
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "连接失败");
    EXPECT_LT(took, 5s);  // ended by the set-up deadline, not by the peer
  }
  {
    FakeServer web("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    auto c = Dial(base::Context::Background(), peers.withPassword(web.port), 5s, *keys);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "主机连接失败") << causeOf(c.error());
  }
  {
    // Cancelling the context ends a dial at once.
    FakeServer silent("");
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto start = Clock::now();
    auto c = Dial(ctx, peers.withPassword(silent.port), 30s, *keys);
    ASSERT_FALSE(c);
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// The open descriptors of this process.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every way a connection ends gives its socket back: closed by us, refused
// at login, a peer that is no SSH server, a silent peer cut off by the set-up
// deadline, a terminal closed, a pooled connection evicted, and a connection
// the server dropped.
TEST_F(SSHPeers, ConnectionsGiveBackTheirDescriptors) {
  auto pool = NewPool(*keys, 60s, 15s, 5s);
  auto service = NewSSHService(*pool);
  auto wrong = peers.withPassword();
  wrong.Password = "wrong";
  // Warm up what stays open for the process's life (the resolver, libssh's
  // and OpenSSL's own state).
  ASSERT_TRUE(dial(peers.withPassword()));
  const size_t before = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto c = dial(peers.withPassword());
      ASSERT_TRUE(c);
      EXPECT_TRUE(c->RunCommand(base::Context::Background(), "true", 10s).status);
      EXPECT_TRUE(c->Close());
    }
    EXPECT_FALSE(Dial(base::Context::Background(), wrong, 10s, *keys));
    {
      FakeServer notSSH("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      EXPECT_FALSE(Dial(base::Context::Background(), peers.withPassword(notSSH.port), 5s, *keys));
    }
    {
      FakeServer silent("");
      EXPECT_FALSE(Dial(base::Context::Background(), peers.withPassword(silent.port), 300ms, *keys));
    }
    {
      auto term = service->OpenTerminal(base::Context::Background(), peers.withPassword(), 10s);
      ASSERT_TRUE(term);
      ASSERT_TRUE((*term)->Start(kTerminalType, 24, 80));
      EXPECT_TRUE((*term)->Close());
    }
    {
      auto client = pool->Get(base::Context::Background(), peers.withPassword(), 10s);
      ASSERT_TRUE(client);
      pool->RemoveClient(*client, peers.withPassword());
      pool->Put(*client);
    }
    {
      // The server ends the connection: its sshd process is killed.
      auto c = dial(peers.withPassword());
      ASSERT_TRUE(c);
      auto r = c->RunCommand(base::Context::Background(), "kill -9 $PPID", 10s);
      EXPECT_FALSE(r.status);
      auto until = Clock::now() + 5s;
      while (c->Alive() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(c->Alive());
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SSHPeers, HostKeyChangeRefusedAlsoAfterRestart) {
  auto cred = peers.withPassword();
  ASSERT_TRUE(dial(cred));
  auto name = HostKeyStore::TargetName(cred);
  auto recorded = keys->Lookup(name);
  ASSERT_TRUE(recorded);

  // A restart: a new store on the same file still knows the key.
  auto restarted = HostKeyStore::Open(knownHosts);
  ASSERT_TRUE(restarted);
  EXPECT_EQ((*restarted)->Lookup(name), recorded);
  ASSERT_TRUE(Dial(base::Context::Background(), cred, 10s, **restarted));

  // The file now names another machine's key for this target (the second
  // sshd's host key of the same type): the server is refused, also after a
  // restart, and the entry is not replaced.
  auto other = base::Fields(readFile(peers.defaultHostKeyDir + "/ssh_host_ed25519_key.pub"));
  ASSERT_GE(other.size(), 2u);
  {
    std::ofstream out(knownHosts, std::ios::trunc);
    out << name << " " << other[0] << " " << other[1] << "\n";
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto store = HostKeyStore::Open(knownHosts);
    ASSERT_TRUE(store);
    auto c = Dial(base::Context::Background(), cred, 10s, **store);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "连接失败");
    EXPECT_NE(causeOf(c.error()).find("host key for " + name + " has changed"), std::string::npos)
        << causeOf(c.error());
    EXPECT_EQ((*store)->Lookup(name)->Base64, other[1]);
  }

  // The same target reached through a proxy is another entry, checked on its
  // own (its first login records it).
  auto viaSocks = cred;
  viaSocks.Proxy = peers.socks();
  auto store = HostKeyStore::Open(knownHosts);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Dial(base::Context::Background(), viaSocks, 10s, **store));
  EXPECT_TRUE((*store)->Lookup(HostKeyStore::TargetName(viaSocks)));
}

TEST_F(SSHPeers, OutputAndExitStatus) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::string command;
    std::string wantOutput;
    std::string wantError;  // empty: success
  };
  const std::string note = std::string("\n") + kTruncatedNote;
  const Case cases[] = {
      {"merged stdout and stderr", "echo out; sleep 0.1; echo err >&2", "out\nerr", ""},
      {"capped at 128 KiB", "head -c 200000 /dev/zero | tr '\\0' a", std::string(131072, 'a') + note, ""},
      {"exactly 128 KiB, no note", "head -c 131072 /dev/zero | tr '\\0' b", std::string(131072, 'b'), ""},
      {"invalid UTF-8 repaired", "printf 'ab\\377\\376cd'", "ab?cd", ""},
      {"white space only", "printf ' \\n\\t \\n'", "", ""},
      {"exit status", "echo partial; exit 3", "partial", "Process exited with status 3"},
      {"killed by a signal", "kill -TERM $$", "", "Process exited with status 143 from signal TERM"},
      {"standard input is empty", "cat; echo done", "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->RunCommand(base::Context::Background(), c.command, 20s);
    EXPECT_EQ(r.output, c.wantOutput);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Message();
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().Message(), c.wantError);
      EXPECT_TRUE(r.status.error().Is(ErrExitStatus));
      EXPECT_FALSE(IsConnectionError(r.status));
    }
  }
}

// A sleep whose command line is unique to this test process, so that runs
// of the suite side by side (same test user) never see each other's
// processes; pattern() matches it without matching pgrep's own shell.
struct Sleeper {
  int seconds;
  std::string arg() const { return fmt::format("{}.{:07d}", seconds, static_cast<int>(getpid())); }
  std::string command() const { return "sleep " + arg(); }
  std::string pattern() const {
    auto a = arg();
    return "sleep [" + a.substr(0, 1) + "]" + a.substr(1);
  }
};

// Counts the remote processes whose command line matches pattern, through a
// second run (the bracket keeps pgrep's own shell from matching).
int remoteCount(Client& client, const std::string& pattern) {
  auto r = client.RunCommand(base::Context::Background(), "pgrep -c -f '" + pattern + "' || true", 10s);
  EXPECT_TRUE(r.status) << r.status.error().Message();
  return std::atoi(r.output.c_str());
}

// Whether every remote process matching pattern ends within a few seconds: a
// signal sent at a run's end reaches the process a moment after the run
// returned.
bool remoteGone(Client& client, const std::string& pattern) {
  return base::testing::Eventually([&] { return remoteCount(client, pattern) == 0; });
}

TEST_F(SSHPeers, DeadlineSignalsTheRemoteProcess) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  struct Case {
    std::string name;
    std::string command;
    std::string pattern;
  };
  const Case cases[] = {
      {"plain command (TERM)", "echo started; " + Sleeper{31}.command(), Sleeper{31}.pattern()},
      {"ignores TERM (KILL)", "trap '' TERM; echo started; " + Sleeper{32}.command() + "; " + Sleeper{32}.command(),
       Sleeper{32}.pattern()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto r = client->RunCommand(base::Context::Background(), c.command, 1s);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().Is(base::ErrDeadlineExceeded)) << r.status.error().Message();
    EXPECT_EQ(r.output, "started");
    EXPECT_LT(took, 1s + 3s);
    EXPECT_TRUE(remoteGone(*client, c.pattern));
  }
  // A cancelled context ends a run the same way, with its own error.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto r = client->RunCommand(ctx, Sleeper{33}.command(), 30s);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(base::ErrCanceled)) << r.status.error().Message();
  EXPECT_TRUE(remoteGone(*client, Sleeper{33}.pattern()));
  EXPECT_TRUE(client->Alive());
}

TEST_F(SSHPeers, StreamedRunCallbackContract) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  std::string got;
  std::atomic<int> inside{0};
  bool overlapped = false;
  auto st = client->RunStream(base::Context::Background(), "for i in 1 2 3; do echo line$i; echo err$i >&2; done", 10s,
                              [&](std::string_view chunk) {
                                if (inside.fetch_add(1) != 0) overlapped = true;
                                got.append(chunk);
                                inside.fetch_sub(1);
                              });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(overlapped);
  for (const char* want : {"line1\n", "line3\n", "err1\n", "err3\n"}) EXPECT_NE(got.find(want), std::string::npos);

  // Past the deadline no chunk reaches the callback any more.
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  auto timedOut = client->RunStream(base::Context::Background(), "while :; do echo tick; sleep 0.01; done", 1s,
                                    [&](std::string_view) {
                                      if (returned) ++late;
                                    });
  returned = true;
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(base::ErrDeadlineExceeded));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(late, 0);

  // The output of a slow consumer is held back, not lost: all of it arrives.
  size_t total = 0;
  auto big = client->RunStream(base::Context::Background(), "head -c 5000000 /dev/zero", 60s,
                               [&](std::string_view chunk) {
                                 if (total == 0) std::this_thread::sleep_for(500ms);
                                 total += chunk.size();
                               });
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(total, 5000000u);
}

TEST_F(SSHPeers, PseudoTerminalRuns) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  std::string got;
  auto st = client->RunStreamPTY(base::Context::Background(), "echo pty-ok; tty; echo $TERM; stty size", 10s,
                                 [&](std::string_view chunk) { got.append(chunk); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(got.find("pty-ok\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("/dev/pts/"), std::string::npos) << got;
  EXPECT_NE(got.find("xterm-256color"), std::string::npos) << got;
  EXPECT_NE(got.find("24 80"), std::string::npos) << got;

  // At the deadline Ctrl-C stops a command that honours it.
  auto start = Clock::now();
  auto timedOut = client->RunStreamPTY(base::Context::Background(), Sleeper{34}.command(), 1s, [](std::string_view) {});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(base::ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 1s + 3s);
  // One that ignores it is ended by the session's close a second later.
  auto stubborn = client->RunStreamPTY(base::Context::Background(), "trap '' INT; " + Sleeper{35}.command(), 1s,
                                       [](std::string_view) {});
  ASSERT_FALSE(stubborn);
  EXPECT_TRUE(stubborn.error().Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(remoteGone(*client, Sleeper{34}.pattern()));
  EXPECT_TRUE(remoteGone(*client, Sleeper{35}.pattern()));
}

// Runs n commands at once on one connection; returns how long they took and
// how many succeeded.
std::pair<Clock::duration, int> runConcurrently(Client& client, int n, const std::string& command) {
  std::atomic<int> ok{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < n; ++i) {
      runs.emplace_back([&, i] {
        auto r = client.RunCommand(base::Context::Background(), command + "; echo run" + std::to_string(i), 30s);
        if (r.status && r.output == "run" + std::to_string(i)) ++ok;
        if (!r.status) ADD_FAILURE() << "run " << i << ": " << r.status.error().Message();
      });
    }
  }
  return {Clock::now() - start, ok.load()};
}

TEST_F(SSHPeers, ConcurrentRunsShareOneConnection) {
  {
    auto client = dial(peers.withPassword());
    ASSERT_TRUE(client);
    // Each run takes 3 s: together about the time of one, well below the 6 s
    // of two rounds and the 60 s of a queue.
    auto [took, ok] = runConcurrently(*client, 20, "sleep 3");
    EXPECT_EQ(ok, 20);
    EXPECT_LT(took, 5500ms);
  }
  {
    // The default MaxSessions (10): the rest wait for a slot, none fails.
    auto client = dial(peers.withPassword(peers.portDefault));
    ASSERT_TRUE(client);
    auto [took, ok] = runConcurrently(*client, 20, "sleep 3");
    EXPECT_EQ(ok, 20);
    EXPECT_LT(took, 9s);  // two rounds of ten
    // And the connection serves the next burst as well.
    auto again = runConcurrently(*client, 25, "true");
    EXPECT_EQ(again.second, 25);
  }
}

// An open refused while the server still counted sessions that end a
// moment later: when the refusal and those ends reach us together, none of
// ours is open any more, or only a long one (an SFTP session, a stream).
// That refusal tells how many sessions the server held, not its limit: runs
// beside the long channel must still get sessions afterwards.
TEST_F(SSHPeers, ARefusalAsSessionsEndDoesNotShrinkTheSessionLimit) {
  struct Case {
    std::string name;
    bool longFirst;  // the long channel is open while the others end
  };
  const Case cases[] = {{"none of ours open at the refusal", false}, {"one long channel open at the refusal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default MaxSessions (10), on a connection of this case alone.
    base::testing::StallingRelay relay(peers.portDefault);
    auto client = dial(peers.withPassword(relay.port));
    ASSERT_TRUE(client);
    std::unique_ptr<Channel> longOne;
    auto openLong = [&] {
      auto ch = client->OpenExec(base::Context::Background(), "sleep 60", 10s);
      ASSERT_TRUE(ch) << ch.error().Message();
      longOne = std::move(*ch);
    };
    if (c.longFirst) openLong();
    // The rest of the server's sessions, each ending a second after it began.
    std::vector<std::unique_ptr<Channel>> ending;
    for (int i = c.longFirst ? 1 : 0; i < 10; ++i) {
      auto ch = client->OpenExec(base::Context::Background(), "sleep 1", 10s);
      ASSERT_TRUE(ch) << ch.error().Message();
      ending.push_back(std::move(*ch));
    }
    // The refusal of the next open is held until those ends follow it.
    relay.DelayDownstream(1500ms);
    RunResult first;
    std::jthread run([&] { first = client->RunCommand(base::Context::Background(), "echo first", 10s); });
    std::array<char, 16> buf;
    for (auto& ch : ending) EXPECT_FALSE(ch->Read(buf));  // ErrEOF: it ended
    relay.DelayDownstream(0ms);
    run.join();
    ASSERT_TRUE(first.status) << first.status.error().Message();
    EXPECT_EQ(first.output, "first");
    if (!c.longFirst) openLong();
    // Beside the long channel, runs still get sessions, several at once.
    EXPECT_EQ(runConcurrently(*client, 3, "true").second, 3);
    EXPECT_TRUE(longOne->Close());
  }
}

TEST_F(SSHPeers, SlowCallbackDelaysOnlyItsOwnRun) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  std::atomic<bool> inCallback{false};
  std::jthread slow([&] {
    auto st = client->RunStream(base::Context::Background(), "echo first; sleep 0.2; echo second", 20s,
                                [&](std::string_view) {
                                  inCallback = true;
                                  std::this_thread::sleep_for(2s);
                                });
    EXPECT_TRUE(st) << st.error().Message();
  });
  while (!inCallback) std::this_thread::sleep_for(10ms);
  auto start = Clock::now();
  auto r = client->RunCommand(base::Context::Background(), "echo quick", 10s);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "quick");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(SSHPeers, Terminal) {
  auto pool = NewPool(*keys, 60s, 15s, 5s);
  auto service = NewSSHService(*pool);
  auto term = service->OpenTerminal(base::Context::Background(), peers.withPassword(), 10s);
  ASSERT_TRUE(term) << term.error().Message();
  auto& t = **term;
  ASSERT_TRUE(t.Start(kTerminalType, 24, 80));
  EXPECT_FALSE(t.Start(kTerminalType, 24, 80));  // "ssh: session already started"

  std::string seen;
  auto readUntil = [&](const std::string& want) {
    std::array<char, 4096> buf;
    auto until = Clock::now() + 10s;
    while (seen.find(want) == std::string::npos && Clock::now() < until) {
      auto n = t.Read(buf);
      if (!n) return false;
      seen.append(buf.data(), *n);
    }
    return seen.find(want) != std::string::npos;
  };
  ASSERT_TRUE(t.Write("echo te''rm-ok\n"));
  EXPECT_TRUE(readUntil("term-ok")) << seen;
  EXPECT_NE(seen.find("echo te''rm-ok"), std::string::npos) << "the terminal echoes input";
  ASSERT_TRUE(t.Write("stty size; echo $TERM\n"));
  EXPECT_TRUE(readUntil("24 80"));
  EXPECT_TRUE(readUntil("xterm-256color"));
  ASSERT_TRUE(t.Resize(40, 120));
  ASSERT_TRUE(t.Write("stty size\n"));
  EXPECT_TRUE(readUntil("40 120")) << seen;
  // Ctrl-C interrupts a long command.
  ASSERT_TRUE(t.Write("sleep 36.76; echo not-inter''rupted\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(t.Write("\x03"));
  ASSERT_TRUE(t.Write("echo after-ctrl-c\n"));
  EXPECT_TRUE(readUntil("after-ctrl-c\r\n")) << seen;
  EXPECT_EQ(seen.find("not-interrupted\r\n"), std::string::npos);
  ASSERT_TRUE(t.Write("exit\n"));
  std::array<char, 4096> buf;
  base::Result<size_t> n;
  while ((n = t.Read(buf))) {
  }
  EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
  auto* interactive = dynamic_cast<InteractiveTerminal*>(&t);
  ASSERT_NE(interactive, nullptr);
  EXPECT_TRUE(interactive->Wait());
  EXPECT_FALSE(t.Write("x"));
  EXPECT_TRUE(t.Close());
  EXPECT_TRUE(t.Close());
}

// Output handed on as it arrives: what was queued before goes first, the
// rest comes on the connection's thread, the end is told once after the last
// byte, and nothing is handed on once the terminal is closed.
TEST_F(SSHPeers, TerminalDeliversOutput) {
  auto pool = NewPool(*keys, 60s, 15s, 5s);
  auto service = NewSSHService(*pool);
  struct sink {
    std::mutex mu;
    std::string seen;           // guarded by mu
    int ends = 0;               // guarded by mu
    bool offCaller = false;     // guarded by mu: some output came on another thread
    std::thread::id caller = std::this_thread::get_id();
    TerminalOutput out() {
      return {.data =
                  [this](std::string_view chunk) {
                    std::scoped_lock lock(mu);
                    seen.append(chunk);
                    if (std::this_thread::get_id() != caller) offCaller = true;
                  },
              .ended =
                  [this] {
                    std::scoped_lock lock(mu);
                    ends++;
                  }};
    }
    bool waitFor(const std::string& want) {
      return base::testing::Eventually([&] {
        std::scoped_lock lock(mu);
        return seen.find(want) != std::string::npos;
      });
    }
  };
  {
    auto term = service->OpenTerminal(base::Context::Background(), peers.withPassword(), 10s);
    ASSERT_TRUE(term) << term.error().Message();
    auto& t = **term;
    ASSERT_TRUE(t.Start(kTerminalType, 24, 80));
    ASSERT_TRUE(t.Write("echo be''fore\n"));
    std::this_thread::sleep_for(500ms);  // queued, not read
    sink s;
    ASSERT_TRUE(t.DeliverOutput(s.out()));
    EXPECT_FALSE(t.DeliverOutput(s.out()));  // once
    ASSERT_TRUE(s.waitFor("before\r\n"));
    ASSERT_TRUE(t.TryWrite("echo af''ter; exit\n"));
    ASSERT_TRUE(s.waitFor("after\r\n"));
    ASSERT_TRUE(base::testing::Eventually([&] {
      std::scoped_lock lock(s.mu);
      return s.ends == 1;
    }));
    std::scoped_lock lock(s.mu);
    EXPECT_LT(s.seen.find("before\r\n"), s.seen.find("after\r\n"));
    EXPECT_TRUE(s.offCaller);
    EXPECT_FALSE(t.TryWrite("x"));  // ended
  }
  {
    auto term = service->OpenTerminal(base::Context::Background(), peers.withPassword(), 10s);
    ASSERT_TRUE(term) << term.error().Message();
    auto& t = **term;
    ASSERT_TRUE(t.Start(kTerminalType, 24, 80));
    sink s;
    ASSERT_TRUE(t.DeliverOutput(s.out()));
    ASSERT_TRUE(t.Write("while :; do echo tick; sleep 0.01; done\n"));
    ASSERT_TRUE(s.waitFor("tick\r\ntick\r\n"));
    ASSERT_TRUE(t.Close());
    size_t atClose;
    {
      std::scoped_lock lock(s.mu);
      atClose = s.seen.size();
    }
    std::this_thread::sleep_for(300ms);
    std::scoped_lock lock(s.mu);
    EXPECT_EQ(s.seen.size(), atClose);
    EXPECT_EQ(s.ends, 0);
  }
}

TEST_F(SSHPeers, OpenTerminalStartDeadline) {
  auto pool = NewPool(*keys, 60s, 15s, 5s);
  auto service = NewSSHService(*pool);
  {
    // Not started before the opening's time-out: the connection is closed
    // and the start fails.
    auto term = service->OpenTerminal(base::Context::Background(), peers.withPassword(), 3s);
    ASSERT_TRUE(term) << term.error().Message() << ": " << causeOf(term.error());
    std::this_thread::sleep_for(3500ms);
    auto st = (*term)->Start(kTerminalType, 24, 80);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsConnectionError(st)) << st.error().Message();
  }
  {
    // The opening's context cancelled before the start: the same.
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    auto term = service->OpenTerminal(ctx, peers.withPassword(), 10s);
    ASSERT_TRUE(term);
    cancel();
    EXPECT_FALSE((*term)->Start(kTerminalType, 24, 80));
  }
  {
    // Started in time: the shell outlives the opening's deadline, and
    // closing the terminal closes its connection (its sshd goes away).
    auto term = service->OpenTerminal(base::Context::Background(), peers.withPassword(), 3s);
    ASSERT_TRUE(term) << term.error().Message() << ": " << causeOf(term.error());
    auto& t = **term;
    ASSERT_TRUE(t.Start(kTerminalType, 24, 80));
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(t.Write("echo sshd=$PPID=\n"));
    std::string seen;
    std::array<char, 4096> buf;
    pid_t sshd = 0;
    while (sshd == 0) {
      auto n = t.Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      seen.append(buf.data(), *n);
      auto at = seen.find("sshd=", seen.find("sshd=$PPID") + 1);
      if (at != std::string::npos && seen.find('=', at + 5) != std::string::npos) {
        sshd = std::atoi(seen.c_str() + at + 5);
      }
    }
    ASSERT_GT(sshd, 1);
    ASSERT_TRUE(t.Close());
    auto until = Clock::now() + 5s;
    while (kill(sshd, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_NE(kill(sshd, 0), 0) << "the terminal's sshd still runs: " << sshd << " "
                                << readFile("/proc/" + std::to_string(sshd) + "/stat");
  }
}

TEST_F(SSHPeers, InteractiveTerminalOnASharedConnection) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  auto term = client->OpenInteractiveTerminal();
  ASSERT_TRUE(term);
  ASSERT_TRUE((*term)->StartCommand("read line; echo got:$line; exit 3", kTerminalType, 30, 100));
  ASSERT_TRUE((*term)->Write("hello\r"));
  std::string seen;
  std::array<char, 1024> buf;
  for (;;) {
    auto n = (*term)->Read(buf);
    if (!n) break;
    seen.append(buf.data(), *n);
  }
  EXPECT_NE(seen.find("got:hello"), std::string::npos) << seen;
  auto st = (*term)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Process exited with status 3");
  EXPECT_TRUE((*term)->Close());
  // Closing a terminal that does not own its connection leaves it open.
  auto r = client->RunCommand(base::Context::Background(), "echo still-open", 10s);
  EXPECT_EQ(r.output, "still-open");
}

// A command that exits at once has started, even when the connection's
// thread took its start, its output and its end in one go before the
// starting thread woke: a busy neighbour on the same connection makes that
// common.
TEST_F(SSHPeers, ACommandThatEndsAtOnceHasStarted) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  auto busy = client->OpenInteractiveTerminal();
  ASSERT_TRUE(busy);
  std::atomic<size_t> flooded = 0;
  ASSERT_TRUE((*busy)->DeliverOutput({.data = [&](std::string_view chunk) { flooded += chunk.size(); },
                                      .ended = [] {}}));
  ASSERT_TRUE((*busy)->StartCommand("yes busy-neighbour", kTerminalType, 24, 80));
  ASSERT_TRUE(base::testing::Eventually([&] { return flooded > 0; }));
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    auto term = client->OpenInteractiveTerminal();
    ASSERT_TRUE(term) << term.error().Message();
    auto started = (*term)->StartCommand("exit 7", kTerminalType, 24, 80);
    ASSERT_TRUE(started) << started.error().Message();
    auto st = (*term)->Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Process exited with status 7");
  }
  EXPECT_TRUE((*busy)->Close());
}

TEST_F(SSHPeers, SubsystemChannel) {
  auto client = dial(peers.withPassword());
  ASSERT_TRUE(client);
  auto ch = client->OpenSubsystem(base::Context::Background(), "sftp", 10s);
  ASSERT_TRUE(ch) << ch.error().Message();
  // SSH_FXP_INIT, version 3; the server answers SSH_FXP_VERSION (2).
  ASSERT_TRUE((*ch)->Write(std::string("\x00\x00\x00\x05\x01\x00\x00\x00\x03", 9)));
  std::string got;
  std::array<char, 256> buf;
  while (got.size() < 5) {
    auto n = (*ch)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got[4], '\x02');
  auto refused = client->OpenSubsystem(base::Context::Background(), "no-such-subsystem", 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ssh: subsystem request failed");
}

// The sshd processes serving one connection: the session process that runs
// our commands, and its privileged monitor.
std::vector<pid_t> sshdProcesses(SSHService& service, const Credential& cred) {
  auto r = service.Run(base::Context::Background(), cred, "echo $PPID", 10s);
  EXPECT_TRUE(r.status);
  pid_t session = std::atoi(r.output.c_str());
  std::string stat = readFile("/proc/" + std::to_string(session) + "/stat");
  auto fields = base::Fields(stat.substr(stat.rfind(')') + 1));
  pid_t monitor = fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0;
  return {session, monitor};
}

// A cold batch on one credential dials once: the other runs wait for that
// dial and share its connection, or its failure. The dials are counted at a
// port of the test's own, since other tests log in to the same sshd.
TEST_F(SSHPeers, ConcurrentRunsOnAColdKeyDialOnce) {
  struct Case {
    std::string name;
    bool rightPassword;
  };
  const Case cases[] = {{"login", true}, {"refused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::StallingRelay relay(peers.port);
    auto cred = peers.withPassword(relay.port);
    if (!c.rightPassword) cred.Password = "wrong";
    auto pool = NewPool(*keys, 60s, 15s, 5s);
    auto service = NewSSHService(*pool);
    std::vector<RunResult> results(10);
    {
      std::vector<std::jthread> runs;
      for (auto& r : results) {
        runs.emplace_back([&] { r = service->Run(base::Context::Background(), cred, "echo $PPID", 10s); });
      }
    }
    for (const auto& r : results) {
      EXPECT_EQ(static_cast<bool>(r.status), c.rightPassword);
      if (c.rightPassword) {
        EXPECT_EQ(r.output, results[0].output);
      } else if (!r.status) {
        EXPECT_EQ(r.status.error().Message(), "验证失败");
      }
    }
    // Every run has returned, so every dial it made has been accepted.
    EXPECT_EQ(relay.Accepted(), 1u);
    EXPECT_EQ(pool->Size(), c.rightPassword ? 1u : 0u);
  }
}

TEST_F(SSHPeers, PoolSharesAndEvictsAFrozenServer) {
  // Keepalive every 500 ms, 2 s for the reply, so that the test is short.
  auto pool = NewPool(*keys, 60s, 500ms, 2s);
  auto service = NewSSHService(*pool);
  auto cred = peers.withPassword();

  // Two runs for a new credential at once: one pooled connection.
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 2; ++i) {
      runs.emplace_back([&] {
        auto r = service->Run(base::Context::Background(), cred, "echo hi", 10s);
        EXPECT_TRUE(r.status);
      });
    }
  }
  EXPECT_EQ(pool->Size(), 1u);
  auto first = pool->Get(base::Context::Background(), cred, 10s);
  ASSERT_TRUE(first);
  pool->Put(*first);

  // A wrong password with the same host and user fails, and does not reach
  // the pooled connection.
  auto wrong = cred;
  wrong.Password = "wrong";
  auto w = service->Run(base::Context::Background(), wrong, "echo hi", 10s);
  ASSERT_FALSE(w.status);
  EXPECT_EQ(w.status.error().Message(), "验证失败");

  // Keepalives are answered: the connection stays.
  std::this_thread::sleep_for(2s);
  auto same = pool->Get(base::Context::Background(), cred, 10s);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  pool->Put(*same);

  // Freeze the sshd processes of this connection: the keepalive notices and
  // the pool drops it.
  auto pids = sshdProcesses(*service, cred);
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_GT(pids[0], 1);
  ASSERT_GT(pids[1], 1);
  for (pid_t p : pids) ASSERT_EQ(kill(p, SIGSTOP), 0);
  auto stopped = Clock::now();
  while (pool->Size() != 0 && Clock::now() - stopped < 10s) std::this_thread::sleep_for(50ms);
  auto took = Clock::now() - stopped;
  for (pid_t p : pids) kill(p, SIGCONT);
  EXPECT_EQ(pool->Size(), 0u);
  EXPECT_LT(took, 500ms + 2s + 1s);
  EXPECT_FALSE((*first)->Alive());

  // The next run dials anew.
  auto r = service->Run(base::Context::Background(), cred, "echo fresh", 10s);
  EXPECT_EQ(r.output, "fresh");
  auto next = pool->Get(base::Context::Background(), cred, 10s);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *first);
  pool->Put(*next);
}

TEST_F(SSHPeers, RunOnAFrozenServerReturnsAndEvicts) {
  // No keepalive within the test: the run itself must get out.
  auto pool = NewPool(*keys, 60s, 60s, 5s);
  auto service = NewSSHService(*pool);
  auto cred = peers.withPassword();
  auto pids = sshdProcesses(*service, cred);
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_GT(pids[0], 1);
  ASSERT_GT(pids[1], 1);
  ASSERT_EQ(pool->Size(), 1u);
  for (pid_t p : pids) ASSERT_EQ(kill(p, SIGSTOP), 0);
  auto start = Clock::now();
  auto r = service->Run(base::Context::Background(), cred, "echo never", 1s);
  auto took = Clock::now() - start;
  for (pid_t p : pids) kill(p, SIGCONT);
  ASSERT_FALSE(r.status);
  // The server never answered: the connection was closed to end the run.
  EXPECT_TRUE(IsClosedTransport(r.status.error())) << r.status.error().Message();
  EXPECT_TRUE(r.status.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(r.status.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(IsConnectionError(r.status));
  EXPECT_LT(took, 1s + 4s);
  EXPECT_EQ(pool->Size(), 0u);
}

// Several runs on one frozen connection reach their deadlines together, and
// each closes the connection to get out: every run returns, once.
TEST_F(SSHPeers, RunsOnAFrozenConnectionAllGetOut) {
  auto pool = NewPool(*keys, 60s, 60s, 5s);
  auto service = NewSSHService(*pool);
  auto cred = peers.withPassword();
  auto pids = sshdProcesses(*service, cred);
  ASSERT_EQ(pids.size(), 2u);
  auto client = dial(cred);
  ASSERT_TRUE(client);
  for (pid_t p : pids) ASSERT_EQ(kill(p, SIGSTOP), 0);
  auto start = Clock::now();
  std::vector<std::jthread> runs;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&] {
      auto r = service->Run(base::Context::Background(), cred, "echo never", 1s);
      if (!r.status) ++failed;
    });
  }
  runs.clear();  // joins
  auto took = Clock::now() - start;
  for (pid_t p : pids) kill(p, SIGCONT);
  EXPECT_EQ(failed.load(), 6);
  EXPECT_LT(took, 1s + 5s);
  // Closing one connection from many threads at once is harmless too.
  std::vector<std::jthread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { (void)client->Close(); });
  closers.clear();
  EXPECT_FALSE(client->Alive());
}

TEST_F(SSHPeers, ReaperClosesIdleConnections) {
  auto pool = NewPool(*keys, 1s, 15s, 5s);
  auto service = NewSSHService(*pool);
  auto r = service->Run(base::Context::Background(), peers.withPassword(), "true", 10s);
  ASSERT_TRUE(r.status);
  ASSERT_EQ(pool->Size(), 1u);
  // A connection held by a run is never reaped.
  auto held = pool->Get(base::Context::Background(), peers.withPassword(), 10s);
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(pool->Size(), 1u);
  pool->Put(*held);
  // Idle past its time: gone by the next tick of the reaper (every 10 s).
  auto until = Clock::now() + 12s;
  while (pool->Size() != 0 && Clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool->Size(), 0u);
  EXPECT_FALSE((*held)->Alive());
}

TEST_F(SSHPeers, StreamThroughTheService) {
  auto pool = NewPool(*keys, 60s, 15s, 5s);
  auto service = NewSSHService(*pool);
  auto* stream = dynamic_cast<streamSSH*>(service.get());
  ASSERT_NE(stream, nullptr);
  std::string got;
  auto st = stream->RunStream(base::Context::Background(), peers.withPassword(), "echo streamed", 10s,
                              [&](std::string_view c) { got.append(c); });
  ASSERT_TRUE(st);
  EXPECT_EQ(got, "streamed\n");
}

}  // namespace
}  // namespace varnok::sshx
