/*
 * Connects the integration tests to a real SSH host described by environment variables.
 * PeerFromEnv yields the host's details, and the other two functions pass them to the server's
 * HTTP API through a Client and return the id or token that later requests need.
 */
#include "internal/server/testing/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnok::server::testing {

std::optional<TestPeer> PeerFromEnv() {
  const char* host = std::getenv("VARNOK_TEST_SSH_HOST");
  const char* port = std::getenv("VARNOK_TEST_SSH_PORT");
  const char* user = std::getenv("VARNOK_TEST_SSH_USER");
  const char* password = std::getenv("VARNOK_TEST_SSH_PASSWORD");
  const char* home = std::getenv("VARNOK_TEST_SSH_HOME");
  // An incomplete set counts as no peer, so the tests skip instead of failing halfway.
  if (!host || !port || !user || !password || !home) return std::nullopt;
  const char* other = std::getenv("VARNOK_TEST_SSH_PORT_DEFAULT_SESSIONS");
  return TestPeer{host, user, password, std::atoi(port), other ? std::atoi(other) : 0, home};
}

int64_t AddPeerServer(Client& admin, const TestPeer& p, const std::string& name, const PeerServerOptions& opts) {
  // Port 0 and an absent password stand for the peer's own; an empty password that was set is sent
  // as it is, since value_or replaces only a missing one.
  base::Json body{{"name", name},
                  {"host", p.host},
                  {"port", opts.port != 0 ? opts.port : p.port},
                  {"username", p.user},
                  {"auth_type", opts.authType},
                  {"password", opts.password.value_or(p.password)}};
  auto res = admin.Post("/api/servers", body.dump());
  EXPECT_EQ(res.status, 200) << res.body;
  // EXPECT_EQ does not end the function, so this return keeps a refusal's body from being read for
  // an id.
  if (res.status != 200) return 0;
  return res.Json()["id"].get<int64_t>();
}

std::string GuestToken(Client& c, const TestPeer& p) {
  base::Json body{{"hostname", p.host}, {"port", p.port}, {"username", p.user}, {"password", p.password}};
  auto res = c.Post("/api/guest/session", body.dump());
  EXPECT_EQ(res.status, 200) << res.body;
  if (res.status != 200) return "";
  return res.Json()["token"].get<std::string>();
}

}  // namespace varnok::server::testing
