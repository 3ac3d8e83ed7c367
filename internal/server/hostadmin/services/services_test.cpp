// The service routes as far as they need no host: every check that comes
// before a remote run, in its order.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

// Sends a table of requests through an administrator's client and compares status and error text,
// then makes one request without a login. Server 999 does not exist in the fresh harness, so a
// request that passes the method, name, body and tail checks ends in 400 "not found". That answer
// marks input that was accepted, while another error shows which earlier check stopped the
// request.
TEST(ServiceRoutes, ChecksBeforeAnythingRuns) {
  Harness h;
  auto admin = h.AdminClient();
  // Pairs of rows pin the limits: tail=1001 is refused while tail=1000 goes on to "not found", and
  // "Start" is refused like "kill" because actions are compared with case. %5Cx2d decodes to the
  // escape \x2d and passes; %5Cuuid decodes to a backslash without a hex escape and fails.
  testing::ExpectAnswers(admin, {
      {"POST", "/api/servers/999/services", "", 405, "method not allowed"},
      {"GET", "/api/servers/999/services", "", 400, "not found"},
      {"GET", "/api/servers/999/services/nginx.service/action", "", 405, "method not allowed"},
      {"POST", "/api/servers/999/services/nginx/action", R"({"action":"start"})", 400, "invalid service name"},
      {"POST", "/api/servers/999/services/-x.service/action", R"({"action":"start"})", 400, "invalid service name"},
      {"POST", "/api/servers/999/services/a%20b.service/action", R"({"action":"start"})", 400, "invalid service name"},
      {"POST", "/api/servers/999/services/nginx.service/action", "start", 400, "invalid JSON"},
      {"POST", "/api/servers/999/services/nginx.service/action", R"({"action":"Start"})", 400,
       "action 仅支持 start/stop/restart/reload/enable/disable"},
      {"POST", "/api/servers/999/services/nginx.service/action", R"({"action":"kill"})", 400,
       "action 仅支持 start/stop/restart/reload/enable/disable"},
      {"POST", "/api/servers/999/services/nginx.service/action", R"({"action":"restart"})", 400, "not found"},
      {"GET", "/api/servers/999/services/nginx/status", "", 400, "invalid service name"},
      {"DELETE", "/api/servers/999/services/nginx.service/status", "", 405, "method not allowed"},
      {"GET", "/api/servers/999/services/nginx.service/status", "", 400, "not found"},
      // systemd's escapes, percent-encoded as the page sends them, pass the name rule; a bare backslash does not.
      {"GET", "/api/servers/999/services/fsck@dev-disk-by%5Cx2duuid-1.service/status", "", 400, "not found"},
      {"GET", "/api/servers/999/services/fsck@dev-disk-by%5Cuuid.service/status", "", 400, "invalid service name"},
      {"GET", "/api/servers/999/services/nginx.service/logs?tail=0", "", 400, "tail 必须在 1-1000 之间"},
      {"GET", "/api/servers/999/services/nginx.service/logs?tail=1001", "", 400, "tail 必须在 1-1000 之间"},
      {"GET", "/api/servers/999/services/nginx.service/logs?tail=ten", "", 400, "tail 必须在 1-1000 之间"},
      {"GET", "/api/servers/999/services/nginx.service/logs?tail=1000", "", 400, "not found"},
      {"GET", "/api/servers/999/services/nginx.service/logs", "", 400, "not found"},
      {"GET", "/api/servers/999/services/nginx.service/journal", "", 404, "not found"},
      {"GET", "/api/guest/services", "", 400, "not found"},
      {"GET", "/api/guest/services/nginx.service/logs?tail=0", "", 400, "tail 必须在 1-1000 之间"},
      {"GET", "/api/guest/services/nginx.service/bogus", "", 404, "not found"},
  });
  // The administrator's client got 400 for this same path; without a login the answer is 401, so
  // the login check comes before the target lookup.
  EXPECT_EQ(h.NewClient().Get("/api/guest/services").status, 401);
}

}  // namespace
}  // namespace varnok::server
