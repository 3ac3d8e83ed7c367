// A loopback relay in front of a TCP port (the test sshd), for integration
// tests of every layer: it counts the connections it relays, so that a test
// sees its own connections and no one else's on a shared peer, and it can be
// frozen, as a host that stopped answering, or slowed, as a slow uplink.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::base::testing {

// While frozen the relay passes no byte either way: new connections are
// taken and dialled onward, but even their greeting waits. Every connection
// is relayed on a thread of its own, which ends when either side closes.
// Unfrozen (as it starts) it is a plain relay that counts.
class StallingRelay {
 public:
  explicit StallingRelay(int upstream) : upstream(upstream) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 64), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    acceptor = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~StallingRelay() {
    frozen = false;
    acceptor.request_stop();
    acceptor.join();
    for (auto& t : pipes) t.request_stop();
    pipes.clear();
    ::close(listener);
  }
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  void Freeze(bool on) { frozen = on; }
  // Passes at most this many bytes a second towards the upstream port (0:
  // no limit); what comes back is not held.
  void LimitUpstream(size_t bytesPerSecond) { upstreamRate = bytesPerSecond; }
  // Holds what comes back for this long before it is read, so that what
  // the upstream sends close together arrives at once, as over a distant
  // link.
  void DelayDownstream(std::chrono::milliseconds d) { downstreamDelay = d.count(); }
  // The connections taken so far, and those of them still relayed (neither
  // side has closed).
  [[nodiscard]] size_t Accepted() const { return accepted; }
  [[nodiscard]] size_t Open() const { return open; }

  int port = 0;

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  // A connection to the upstream port, or -1 when it was refused.
  int dialUpstream() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(upstream);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      ++open;
      ++accepted;
      std::scoped_lock lock(mu);
      pipes.emplace_back([this, client](std::stop_token pst) { relay(pst, client); });
    }
  }
  void relay(std::stop_token st, int client) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    int server = dialUpstream();
    char buf[16384];
    // When the next bytes may go upstream under the rate limit.
    Clock::time_point upstreamFree = Clock::now();
    while (!st.stop_requested() && server >= 0) {
      if (frozen) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const size_t rate = upstreamRate;
      const auto now = Clock::now();
      const bool held = rate > 0 && now < upstreamFree;
      int wait = 50;
      if (held) {
        wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(upstreamFree - now).count());
        wait = std::min(wait, 50);
      }
      // The client is not read while its bytes are held back.
      pollfd p[2] = {{held ? -1 : client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, wait) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        size_t most = sizeof buf;
        if (i == 0 && rate > 0) most = std::min(most, std::max<size_t>(rate / 50, 1));
        if (i == 1 && downstreamDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(downstreamDelay.load()));
        ssize_t n = ::read(i == 0 ? client : server, buf, most);
        const int to = i == 0 ? server : client;
        if (n <= 0 || ::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) ended = true;
        if (i == 0 && rate > 0 && n > 0) {
          upstreamFree = std::max(upstreamFree, Clock::now()) +
                         std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / static_cast<int64_t>(rate));
        }
      }
      if (ended) break;
    }
    ::close(client);
    if (server >= 0) ::close(server);
    --open;
  }

  int upstream;
  int listener = -1;
  std::atomic<bool> frozen{false};
  std::atomic<size_t> upstreamRate{0};
  std::atomic<int64_t> downstreamDelay{0};  // milliseconds
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> open{0};
  std::mutex mu;
  std::vector<std::jthread> pipes;  // guarded by mu
  std::jthread acceptor;            // last: stopped before the rest goes
};

}  // namespace varnok::base::testing
