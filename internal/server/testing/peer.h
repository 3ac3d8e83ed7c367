// The loopback sshd of the test peers (scripts/test-peers) as the server's
// integration tests see it: read from the environment the peers' script
// writes, and the records the tests make on it through the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server::testing {

struct TestPeer {
  std::string host, user, password;
  int port = 0;
  // The second sshd, which keeps OpenSSH's default session limit; 0 when
  // VARNOK_TEST_SSH_PORT_DEFAULT_SESSIONS is not set.
  int defaultSessionsPort = 0;
  // The login's home on this machine, as the peers made it.
  std::string home;
};

// The peer from VARNOK_TEST_SSH_HOST, _PORT, _USER, _PASSWORD and _HOME;
// nullopt when any of them is missing (the peers are not running).
[[nodiscard]] std::optional<TestPeer> PeerFromEnv();

// What a test says when it skips for want of the peers.
inline constexpr const char* kNoPeer = "VARNOK_TEST_SSH_* not set (scripts/test-peers)";

// A test on the peer; skipped when the peers are not running.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = PeerFromEnv();
    if (!found) GTEST_SKIP() << kNoPeer;
    p = *found;
  }
  TestPeer p;
};

// How AddPeerServer's record differs from a password login on the peer.
struct PeerServerOptions {
  int port = 0;                         // 0: the peer's port
  std::string authType = "password";
  std::optional<std::string> password;  // none: the peer's password
};

// Stores a server named name on the peer's host as admin (POST
// "/api/servers") and answers its id. A refusal fails the test's
// expectation and answers 0.
int64_t AddPeerServer(Client& admin, const TestPeer& p, const std::string& name, const PeerServerOptions& opts = {});

// Opens a guest session on the peer with its password (POST
// "/api/guest/session") and answers the token. A refusal fails the test's
// expectation and answers "".
std::string GuestToken(Client& c, const TestPeer& p);

}  // namespace varnok::server::testing
