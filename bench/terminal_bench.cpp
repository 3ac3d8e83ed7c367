// Measures the browser terminals for bench/terminal_echo.sh, against the built
// server (started by the script) and the OpenSSH client on the same sshd:
//
//   terminal_bench echo PORT COOKIE SERVER N [flood]
//       keystroke-to-echo latency through the terminal socket, N keystrokes;
//       with "flood", while another terminal of the same server floods output
//       to a browser that reads it all; prints "p50 p99" in milliseconds
//   terminal_bench ssh-echo N [flood]
//       the same through `ssh -tt` (key login, pipes for stdin and stdout)
//   terminal_bench memory PORT COOKIE SERVER PID OUTPUT_MB COUNTS...
//       resident memory of process PID with 0, then each of COUNTS attached
//       terminals (each with its shell prompt on screen and, when OUTPUT_MB
//       is not 0, after that many MiB of output it has read to the end);
//       prints "count rss_kib threads" per line
//   terminal_bench ssh-memory
//       resident memory of one `ssh -tt` client holding a shell; prints KiB
//   terminal_bench throughput PORT COOKIE SERVER MB
//   terminal_bench ssh-throughput MB
//       output throughput (MB/s) of `head -c MB MiB /dev/zero | base64` in
//       a terminal socket, or in `ssh -tt`; exits 1, saying so, when the
//       stream is cut off before its end
//
// The sshd comes from $FIX/env (scripts/test-peers).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/env.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using varnok::bench::env;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "terminal_bench: {}\n", why);
  std::exit(1);
}

// ---- a minimal blocking WebSocket client (what a browser sends) ----

class wsClient {
 public:
  wsClient(int port, const std::string& target, const std::string& cookie) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect: " + std::string(strerror(errno)));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sendAll(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Cookie: {}\r\n\r\n",
                        target, port, cookie));
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) die("handshake: connection closed");
    }
    if (buf.compare(0, 12, "HTTP/1.1 101") != 0) die("handshake refused: " + buf.substr(0, buf.find("\r\n")));
    buf.erase(0, buf.find("\r\n\r\n") + 4);
  }
  ~wsClient() { ::close(fd); }

  void send(int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    sendAll(f);
  }
  void type(std::string_view keys) { send(2, keys); }

  // The payload of the next data frame (continuations included); nullopt at the end.
  std::optional<std::string> next() {
    for (;;) {
      if (!need(2)) return std::nullopt;
      int opcode = buf[0] & 0x0f;
      uint64_t len = static_cast<unsigned char>(buf[1]) & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (!need(4)) return std::nullopt;
        len = (static_cast<uint64_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
        head = 4;
      } else if (len == 127) {
        if (!need(10)) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
        head = 10;
      }
      if (!need(head + len)) return std::nullopt;
      std::string payload = buf.substr(head, len);
      buf.erase(0, head + len);
      if (opcode == 8) return std::nullopt;
      if (opcode == 0 || opcode == 1 || opcode == 2) return payload;
    }
  }

  // Reads until the output holds want.
  void waitFor(std::string_view want) {
    std::string seen;
    while (seen.find(want) == std::string::npos) {
      auto p = next();
      if (!p) die("socket ended while waiting for " + std::string(want));
      seen += *p;
      if (seen.size() > 65536) seen.erase(0, seen.size() - 4096);
    }
  }

  int fd = -1;

 private:
  void sendAll(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) die("send failed");
      d.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool fill() {
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<size_t>(n));
    return true;
  }
  bool need(size_t n) {
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }
  std::string buf;
};

// ---- the OpenSSH client with pipes ----

class sshClient {
 public:
  sshClient() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string known = "UserKnownHostsFile=/dev/null";
    std::string target = env("VARNOK_TEST_SSH_USER") + "@" + env("VARNOK_TEST_SSH_HOST");
    std::string key = env("VARNOK_TEST_KEY_DIR") + "/id_ed25519";
    std::string port = env("VARNOK_TEST_SSH_PORT");
    std::vector<std::string> args = {"ssh", "-tt", "-F", "/dev/null", "-o", known, "-o", "GlobalKnownHostsFile=/dev/null",
                                     "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                     "-i", key, "-p", port, target};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "ssh", &fa, nullptr, argv.data(), environ) != 0) die("spawn ssh");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    wfd = in[1];
    rfd = out[0];
  }
  ~sshClient() {
    ::close(wfd);
    ::close(rfd);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  void type(std::string_view keys) {
    if (::write(wfd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) die("write to ssh");
  }
  std::optional<std::string> next() {
    char b[65536];
    ssize_t n = ::read(rfd, b, sizeof b);
    if (n <= 0) return std::nullopt;
    return std::string(b, static_cast<size_t>(n));
  }
  void waitFor(std::string_view want) {
    std::string seen;
    while (seen.find(want) == std::string::npos) {
      auto p = next();
      if (!p) die("ssh ended while waiting for " + std::string(want));
      seen += *p;
    }
  }
  pid_t pid = -1;

 private:
  int wfd = -1, rfd = -1;
};

// ---- keystroke echo ----

// Types one letter at a time and waits for its echo; the line is cleared
// (Ctrl-U, not measured) every 40 letters so that the shell's line editor
// only ever echoes the letter itself.
template <typename Term>
std::vector<double> echoLatencies(Term& t, int n) {
  t.type("stty -ixon; PS1='$ '\r");
  t.waitFor("$ ");
  std::this_thread::sleep_for(200ms);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    if (i % 40 == 0 && i > 0) {
      t.type("\x15");
      std::this_thread::sleep_for(20ms);
      // Whatever the line editor redraws is read on the next waits.
    }
    char c = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    t.type(std::string_view(&c, 1));
    t.waitFor(std::string_view(&c, 1));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

void printPercentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  fmt::print("{:.3f} {:.3f}\n", at(0.50), at(0.99));
}

// Reads everything a flooding terminal sends until stopped.
template <typename Term>
std::jthread drain(Term& t, std::atomic<uint64_t>& bytes) {
  return std::jthread([&t, &bytes](std::stop_token st) {
    while (!st.stop_requested()) {
      auto p = t.next();
      if (!p) return;
      bytes += p->size();
    }
  });
}

const char kFlood[] = "yes 'flooding the other terminal with output'\r";

int echoWS(int port, const std::string& cookie, const std::string& server, int n, bool flood) {
  std::unique_ptr<wsClient> flooder;
  std::atomic<uint64_t> flooded = 0;
  std::jthread drainer;
  if (flood) {
    flooder = std::make_unique<wsClient>(port, "/ws/terminal/" + server + "?sid=bench-flood", cookie);
    flooder->type(kFlood);
    drainer = drain(*flooder, flooded);
    std::this_thread::sleep_for(500ms);
  }
  wsClient t(port, "/ws/terminal/" + server + "?sid=bench-echo-" + std::to_string(::getpid()), cookie);
  auto start = Clock::now();
  auto ms = echoLatencies(t, n);
  if (flood) {
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print(stderr, "  (flood: {:.1f} MB/s to the other browser)\n", flooded / secs / 1e6);
    flooder->type("\x03");
    ::shutdown(flooder->fd, SHUT_RDWR);
  }
  printPercentiles(ms);
  return 0;
}

int echoSSH(int n, bool flood) {
  std::unique_ptr<sshClient> flooder;
  std::atomic<uint64_t> flooded = 0;
  std::jthread drainer;
  if (flood) {
    flooder = std::make_unique<sshClient>();
    flooder->type(kFlood);
    drainer = drain(*flooder, flooded);
    std::this_thread::sleep_for(500ms);
  }
  sshClient t;
  auto start = Clock::now();
  auto ms = echoLatencies(t, n);
  if (flood) {
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print(stderr, "  (flood: {:.1f} MB/s to the other client)\n", flooded / secs / 1e6);
    ::kill(flooder->pid, SIGTERM);
  }
  printPercentiles(ms);
  return 0;
}

// ---- memory ----

std::pair<long, long> rssAndThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = -1, threads = -1;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) threads = std::atol(line.c_str() + 8);
  }
  return {rss, threads};
}

int memory(int port, const std::string& cookie, const std::string& server, pid_t pid, int outputMB,
           std::vector<int> counts) {
  std::vector<std::unique_ptr<wsClient>> held;
  auto report = [&] {
    std::this_thread::sleep_for(2s);
    auto [rss, threads] = rssAndThreads(pid);
    fmt::print("{} {} {}\n", held.size(), rss, threads);
    std::fflush(stdout);
  };
  report();
  for (int want : counts) {
    while (static_cast<int>(held.size()) < want) {
      auto t = std::make_unique<wsClient>(
          port, fmt::format("/ws/terminal/{}?sid=bench-mem-{}-{}", server, outputMB, held.size()), cookie);
      t->type("echo ready-$((6*7))\r");
      t->waitFor("ready-42");
      if (outputMB > 0) {
        t->type(fmt::format("head -c {}M /dev/zero | base64; echo output-done-$((6*7))\r", outputMB));
        t->waitFor("output-done-42");
      }
      held.push_back(std::move(t));
    }
    report();
  }
  return 0;
}

int sshMemory() {
  sshClient t;
  t.type("echo ready-$((6*7))\r");
  t.waitFor("ready-42");
  std::this_thread::sleep_for(1s);
  fmt::print("{}\n", rssAndThreads(t.pid).first);
  return 0;
}

// Output throughput of one terminal: `head -c MB MiB | base64` and an end
// marker, read as fast as the reader can. The marker must arrive: a socket
// that ends before it was cut off, and the run fails loudly.
template <typename Term>
int throughput(Term& t, int megabytes) {
  const std::string marker = "flood-done-" + std::to_string(6 * 7);
  t.type("stty -echo; echo ready-$((6*7))\r");
  t.waitFor("ready-42");
  t.type(fmt::format("head -c {}M /dev/zero | base64; echo flood-done-$((6*7))\r", megabytes));
  uint64_t bytes = 0;
  std::string tail;
  auto start = Clock::now();
  for (;;) {
    auto p = t.next();
    if (!p) {
      fmt::print(stderr, "throughput: CUT OFF after {} bytes: the terminal socket ended before the output did\n", bytes);
      return 1;
    }
    bytes += p->size();
    tail = tail.size() > 64 ? tail.substr(tail.size() - 64) : tail;
    tail += *p;
    if (tail.find(marker) != std::string::npos) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{:.1f}\n", bytes / secs / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 5 && a[0] == "echo") return echoWS(std::atoi(a[1].c_str()), a[2], a[3], std::atoi(a[4].c_str()), a.size() > 5 && a[5] == "flood");
  if (a.size() >= 2 && a[0] == "ssh-echo") return echoSSH(std::atoi(a[1].c_str()), a.size() > 2 && a[2] == "flood");
  if (a.size() >= 7 && a[0] == "memory") {
    std::vector<int> counts;
    for (size_t i = 6; i < a.size(); i++) counts.push_back(std::atoi(a[i].c_str()));
    return memory(std::atoi(a[1].c_str()), a[2], a[3], static_cast<pid_t>(std::atoi(a[4].c_str())),
                  std::atoi(a[5].c_str()), counts);
  }
  if (a.size() == 1 && a[0] == "ssh-memory") return sshMemory();
  if (a.size() == 5 && a[0] == "throughput") {
    wsClient t(std::atoi(a[1].c_str()), "/ws/terminal/" + a[3] + "?sid=bench-flood-" + std::to_string(::getpid()), a[2]);
    return throughput(t, std::atoi(a[4].c_str()));
  }
  if (a.size() == 2 && a[0] == "ssh-throughput") {
    sshClient t;
    return throughput(t, std::atoi(a[1].c_str()));
  }
  fmt::print(stderr, "usage: terminal_bench echo|ssh-echo|memory|ssh-memory ...\n");
  return 2;
}
