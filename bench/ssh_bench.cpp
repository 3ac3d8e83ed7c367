// Measures the SSH layer for bench/ssh_bench.sh against the loopback sshd of
// scripts/test-peers (its variables come from $FIX/env):
//   ssh_bench latency N      N runs of `true` through the pooled service;
//                            prints the mean milliseconds per run
//   ssh_bench terminal CMD   runs CMD in a terminal's shell and reads its
//                            output to the end; prints bytes and seconds
//   ssh_bench http PORT COOKIE SERVER N
//                            N runs of `true` through the built server's
//                            POST /api/servers/SERVER/run-command, one after
//                            another on one kept-alive connection (as a
//                            browser sends them); prints the mean ms per run
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bench/env.h"
#include "internal/base/context.h"
#include "internal/sshx/sshx.h"

namespace {

using namespace varnok;
using namespace std::chrono_literals;
using Clock = base::Clock;

using bench::env;

sshx::Credential credential() {
  sshx::Credential c{.Host = env("VARNOK_TEST_SSH_HOST"),
                     .Port = std::atoi(env("VARNOK_TEST_SSH_PORT").c_str()),
                     .Username = env("VARNOK_TEST_SSH_USER")};
  std::ifstream in(env("VARNOK_TEST_KEY_DIR") + "/id_ed25519");
  std::stringstream ss;
  ss << in.rdbuf();
  c.KeyPEM = ss.str();
  return c;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int latency(int n) {
  sshx::HostKeyStore keys;
  auto pool = sshx::NewPool(keys, 60s, 15s, 5s);
  auto service = sshx::NewSSHService(*pool);
  auto cred = credential();
  auto warm = service->Run(base::Context::Background(), cred, "true", 10s);  // dials
  if (!warm.status) {
    fmt::print(stderr, "ssh_bench: {}\n", warm.status.error().Message());
    return 1;
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = service->Run(base::Context::Background(), cred, "true", 10s);
    if (!r.status) {
      fmt::print(stderr, "ssh_bench: {}\n", r.status.error().Message());
      return 1;
    }
  }
  fmt::print("{:.3f}\n", seconds(Clock::now() - start) * 1000 / n);
  return 0;
}

int terminal(const std::string& command) {
  sshx::HostKeyStore keys;
  auto pool = sshx::NewPool(keys, 60s, 15s, 5s);
  auto service = sshx::NewSSHService(*pool);
  auto term = service->OpenTerminal(base::Context::Background(), credential(), 10s);
  if (!term) {
    fmt::print(stderr, "ssh_bench: {}\n", term.error().Message());
    return 1;
  }
  if (auto st = (*term)->Start(sshx::kTerminalType, 24, 80); !st) {
    fmt::print(stderr, "ssh_bench: {}\n", st.error().Message());
    return 1;
  }
  auto start = Clock::now();
  if (auto w = (*term)->Write(command + "; exit\n"); !w) return 1;
  // The hub reads 4096 bytes at a time; so does this.
  std::array<char, 4096> buf;
  size_t total = 0;
  for (;;) {
    auto n = (*term)->Read(buf);
    if (!n) break;
    total += *n;
  }
  fmt::print("{} {:.3f}\n", total, seconds(Clock::now() - start));
  return 0;
}

// One kept-alive HTTP/1.1 connection to the server on 127.0.0.1.
class httpConn {
 public:
  explicit httpConn(int port) : port(port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~httpConn() { ::close(fd); }

  // The status and body of a POST; status 0 when the connection failed.
  std::pair<int, std::string> post(const std::string& path, const std::string& cookie, const std::string& body) {
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        path, port, cookie, body.size(), body);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {0, ""};
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, ""};
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t length = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    while (buf.size() < length) {
      if (!fill()) return {0, ""};
    }
    std::string out = buf.substr(0, length);
    buf.erase(0, length);
    return {std::atoi(head.c_str() + 9), out};
  }

  bool ok = false;

 private:
  bool fill() {
    char b[16384];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<size_t>(n));
    return true;
  }
  int port;
  int fd = -1;
  std::string buf;
};

int httpLatency(int port, const std::string& cookie, const std::string& server, int n) {
  httpConn c(port);
  if (!c.ok) {
    fmt::print(stderr, "ssh_bench: cannot connect to 127.0.0.1:{}\n", port);
    return 1;
  }
  const std::string path = "/api/servers/" + server + "/run-command";
  const std::string body = R"({"command":"true"})";
  auto once = [&] {
    auto [status, out] = c.post(path, cookie, body);
    if (status != 200 || out.find(R"("error":"")") == std::string::npos) {
      fmt::print(stderr, "ssh_bench: run-command answered {}: {}\n", status, out);
      return false;
    }
    return true;
  };
  if (!once()) return 1;  // dials
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!once()) return 1;
  }
  fmt::print("{:.3f}\n", seconds(Clock::now() - start) * 1000 / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "http") {
    return httpLatency(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
  }
  if (argc < 3 || env("VARNOK_TEST_SSH_PORT").empty()) {
    fmt::print(stderr,
               "usage: ssh_bench latency N | terminal COMMAND (with $FIX/env loaded) | http PORT COOKIE SERVER N\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "latency") return latency(std::atoi(argv[2]));
  if (mode == "terminal") return terminal(argv[2]);
  return 2;
}
