// Measures the SSH layer for bench/ssh_bench.sh against the loopback sshd of
// scripts/test-peers (its variables come from $FIX/env):
//   ssh_bench latency N      N runs of `true` through the pooled service;
//                            prints the mean milliseconds per run
//   ssh_bench terminal CMD   runs CMD in a terminal's shell and reads its
//                            output to the end; prints bytes and seconds
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/sshx/sshx.h"

namespace {

using namespace varnok;
using namespace std::chrono_literals;
using Clock = base::Clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || env("VARNOK_TEST_SSH_PORT").empty()) {
    fmt::print(stderr, "usage: ssh_bench latency N | terminal COMMAND (with $FIX/env loaded)\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "latency") return latency(std::atoi(argv[2]));
  if (mode == "terminal") return terminal(argv[2]);
  return 2;
}
