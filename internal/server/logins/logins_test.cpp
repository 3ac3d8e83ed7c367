// The login-log routes as far as they need no host.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

TEST(LoginLogRoutes, ChecksBeforeAnythingRuns) {
  Harness h;
  auto admin = h.AdminClient();
  struct {
    const char *method, *path;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/servers/999/monitor/ssh-login-logs", 405, "method not allowed"},
      {"GET", "/api/servers/999/monitor/ssh-login-logs?page=2&from=junk", 400, "not found"},
      {"POST", "/api/servers/999/monitor/ssh-login-logs/archives", 405, "method not allowed"},
      {"GET", "/api/servers/999/monitor/ssh-login-logs/archives", 400, "not found"},
      {"GET", "/api/guest/monitor/ssh-login-logs", 400, "not found"},
      {"GET", "/api/guest/monitor/ssh-login-logs/archives", 400, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = admin.Do(c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Json()["error"], c.error);
  }
  EXPECT_EQ(h.NewClient().Get("/api/guest/monitor/ssh-login-logs").status, 401);
}

}  // namespace
}  // namespace varnok::server
