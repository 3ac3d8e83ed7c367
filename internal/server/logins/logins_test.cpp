// The login-log routes as far as they need no host.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

// Server 999 does not exist, yet POST answers 405 and not 400: the method is checked before the
// credential is looked up. Junk in "from" changes nothing, since the lookup fails first.
TEST(LoginLogRoutes, ChecksBeforeAnythingRuns) {
  Harness h;
  auto admin = h.AdminClient();
  testing::ExpectAnswers(admin, {
      {"POST", "/api/servers/999/monitor/ssh-login-logs", "", 405, "method not allowed"},
      {"GET", "/api/servers/999/monitor/ssh-login-logs?page=2&from=junk", "", 400, "not found"},
      {"POST", "/api/servers/999/monitor/ssh-login-logs/archives", "", 405, "method not allowed"},
      {"GET", "/api/servers/999/monitor/ssh-login-logs/archives", "", 400, "not found"},
      {"GET", "/api/guest/monitor/ssh-login-logs", "", 400, "not found"},
      {"GET", "/api/guest/monitor/ssh-login-logs/archives", "", 400, "not found"},
  });
  // Without a login the guard answers 401; the administrator above passed it and failed for want
  // of a host.
  EXPECT_EQ(h.NewClient().Get("/api/guest/monitor/ssh-login-logs").status, 401);
}

}  // namespace
}  // namespace varnok::server
