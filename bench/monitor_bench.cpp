// Helpers of bench/monitor_snapshot.sh:
//
//   monitor_bench script
//       prints the snapshot probe the console runs on a host that it has
//       sampled before (watched services sshd and docker), so that the
//       benchmark can run the very same command over `ssh`
//   monitor_bench sockets PORT COOKIE IDS N INTERVAL SECONDS
//       opens N live monitor sockets, spread round-robin over the server ids
//       IDS (comma-separated), at INTERVAL seconds, reads every frame for
//       SECONDS seconds and prints "snapshots processes errors asked
//       paced": the frames received, and the snapshots the sockets asked
//       for, counted from each socket's upgrade (asked) and from its first
//       snapshot on (paced: the rhythm alone, without the first look at
//       the host). Fails, saying which socket and why, when a socket is
//       refused (too many for the login, the host not reached) or ends
//       before the SECONDS are up: the figures are those of N open sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/monitor/probe.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "monitor_bench: %s\n", what.c_str());
  std::exit(1);
}

// One live monitor socket: the handshake, then frames as they come.
struct socketReader {
  int fd = -1;
  std::string buf;
  std::string message;
  bool upgraded = false;
  Clock::time_point upgradedAt, firstSnapshotAt;
  long snapshots = 0;

  void open(int port, const std::string& cookie, const std::string& target) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: {}\r\n\r\n",
        target, port, cookie);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) die("send");
  }

  // Reads what is there; calls onMessage for every whole text message.
  template <typename F>
  bool readSome(F&& onMessage) {
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    if (!upgraded) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (buf.compare(0, 12, "HTTP/1.1 101") != 0) die("upgrade refused: " + buf.substr(0, buf.find("\r\n")));
      buf.erase(0, end + 4);
      upgraded = true;
      upgradedAt = Clock::now();
    }
    for (;;) {
      if (buf.size() < 2) return true;
      bool fin = (buf[0] & 0x80) != 0;
      uint64_t len = static_cast<unsigned char>(buf[1]) & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (buf.size() < 4) return true;
        len = (uint64_t(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
        head = 4;
      } else if (len == 127) {
        if (buf.size() < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
        head = 10;
      }
      if (buf.size() < head + len) return true;
      int opcode = buf[0] & 0x0f;
      if (opcode == 8) return false;
      if (opcode < 8) {
        message.append(buf, head, len);
        if (fin) {
          onMessage(message);
          message.clear();
        }
      }
      buf.erase(0, head + len);
    }
  }
};

int sockets(int port, const std::string& cookie, const std::string& ids, int n, int interval, int seconds) {
  std::vector<std::string> targets;
  for (size_t at = 0; at <= ids.size();) {
    size_t comma = ids.find(',', at);
    if (comma == std::string::npos) comma = ids.size();
    if (comma > at) targets.push_back(ids.substr(at, comma - at));
    at = comma + 1;
  }
  if (targets.empty()) die("no server ids");
  // The console ends a socket it does not serve with one frame that holds
  // only its reason (snapshot frames hold their figures too).
  auto refusal = [](const std::string& m) {
    auto j = varnok::base::ParseJSON(m);
    return j && j->is_object() && j->size() == 1 && j->contains("error");
  };
  std::vector<socketReader> socks(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    socks[size_t(i)].open(port, cookie,
                          fmt::format("/ws/monitor/{}?interval={}", targets[size_t(i) % targets.size()], interval));
  }
  long processes = 0, errors = 0;
  std::vector<pollfd> fds;
  for (auto& s : socks) fds.push_back({s.fd, POLLIN, 0});
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& sock = socks[i];
      auto onMessage = [&](const std::string& m) {
        bool failed = m.find("\"error\"") != std::string::npos;
        if (failed && refusal(m)) die(fmt::format("socket {} of {} refused: {}", i + 1, n, m));
        if (m.find("\"type\":\"processes\"") != std::string::npos) {
          ++processes;
        } else if (sock.snapshots++ == 0) {
          sock.firstSnapshotAt = Clock::now();
        }
        if (failed) ++errors;
      };
      if (!sock.readSome(onMessage)) {
        die(fmt::format("socket {} of {} ended before the {} s were up", i + 1, n, seconds));
      }
    }
  }
  // A socket asks for one snapshot every interval it is open; from its first
  // snapshot on, that one and one every interval after it.
  auto intervals = [&](Clock::time_point from) { return std::chrono::duration<double>(end - from).count() / interval; };
  long snapshots = 0;
  double askedFromUpgrade = 0, askedFromFirst = 0;
  for (const auto& s : socks) {
    snapshots += s.snapshots;
    if (s.upgraded) askedFromUpgrade += intervals(s.upgradedAt);
    if (s.snapshots > 0) askedFromFirst += 1 + intervals(s.firstSnapshotAt);
  }
  std::printf("%ld %ld %ld %.0f %.0f\n", snapshots, processes, errors, askedFromUpgrade, askedFromFirst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "script") {
    std::fputs(varnok::monitor::collectScript({"sshd", "docker"}, false).c_str(), stdout);
    return 0;
  }
  if (a.size() == 7 && a[0] == "sockets") {
    return sockets(std::atoi(a[1].c_str()), a[2], a[3], std::atoi(a[4].c_str()), std::atoi(a[5].c_str()),
                   std::atoi(a[6].c_str()));
  }
  die("usage: monitor_bench script | sockets PORT COOKIE IDS N INTERVAL SECONDS");
}
