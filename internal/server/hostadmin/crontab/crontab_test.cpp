// The crontab routes as far as they need no host: the line index that the
// dispatcher refuses and the credential that comes before everything else.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

TEST(CrontabRoutes, ChecksBeforeAnythingRuns) {
  Harness h;
  auto admin = h.AdminClient();
  testing::ExpectAnswers(admin, {
      {"GET", "/api/servers/999/crontab", "", 400, "not found"},
      // The credential comes first, also for a wrong method or body.
      {"PATCH", "/api/servers/999/crontab", "", 400, "not found"},
      {"POST", "/api/servers/999/crontab", "nope", 400, "not found"},
      {"PUT", "/api/servers/999/crontab/1", R"({"line":"* * * * * x"})", 400, "not found"},
      {"DELETE", "/api/servers/999/crontab/0", "", 400, "invalid line index"},
      {"DELETE", "/api/servers/999/crontab/-1", "", 400, "invalid line index"},
      {"DELETE", "/api/servers/999/crontab/one", "", 400, "invalid line index"},
      {"DELETE", "/api/guest/crontab/0", "", 400, "invalid line index"},
      {"DELETE", "/api/guest/crontab/2", "", 400, "not found"},
  });
}

}  // namespace
}  // namespace varnok::server
