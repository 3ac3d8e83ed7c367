// The traffic routes as far as they need no host.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

// Server 999 does not exist, so the expected texts show the order of the checks: a wrong method
// wins over a missing nic, and a missing nic wins over the unknown server. The guest routes are
// called without a session and pass through the same order.
TEST(TrafficRoutes, ChecksBeforeAnythingRuns) {
  Harness h;
  auto admin = h.AdminClient();
  testing::ExpectAnswers(admin, {
      {"POST", "/api/servers/999/monitor/connections?nic=eth0", "", 405, "method not allowed"},
      {"GET", "/api/servers/999/monitor/connections", "", 400, "nic 参数必填"},
      {"GET", "/api/servers/999/monitor/connections?nic=", "", 400, "nic 参数必填"},
      {"GET", "/api/servers/999/monitor/connections?nic=eth0", "", 400, "not found"},
      {"GET", "/api/servers/999/monitor/install-net-tool", "", 405, "method not allowed"},
      {"POST", "/api/servers/999/monitor/install-net-tool", "", 400, "not found"},
      {"GET", "/api/guest/monitor/connections", "", 400, "nic 参数必填"},
      {"POST", "/api/guest/monitor/install-net-tool", "", 400, "not found"},
  });
}

}  // namespace
}  // namespace varnok::server
