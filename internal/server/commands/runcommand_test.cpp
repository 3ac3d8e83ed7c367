// Run-command, batch runs and the guest routes, as far as they need no
// remote host: the checks before anything runs, the guest's settings and
// providers, the guards and the sub-path routers.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

TEST(BatchRun, ChecksBeforeAnythingRuns) {
  Harness h;
  auto admin = h.AdminClient();
  struct Case {
    std::string body, error;
  };
  // The command is trimmed before the empty check, so two blanks count as no command, and a
  // missing server_ids is treated like an empty list. The limit counts entries and not distinct
  // hosts: 101 copies of id 3 are refused. One bad id, the 0 between 4 and 7, refuses the whole
  // batch, and an id sent as a string fails already as malformed JSON.
  const Case cases[] = {
      {"nope", "invalid JSON"},
      {R"({"server_ids":[1],"command":"  "})", "命令不能为空"},
      {R"({"server_ids":[],"command":"ls"})", "至少选择一台主机"},
      {R"({"command":"ls"})", "至少选择一台主机"},
      {base::Json{{"server_ids", std::vector<int64_t>(101, 3)}, {"command", "ls"}}.dump(), "单次批量执行最多 100 台主机"},
      {R"({"server_ids":[4,0,7],"command":"ls"})", "invalid server id"},
      {R"({"server_ids":["4"],"command":"ls"})", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = admin.Post("/api/servers/batch-run-command", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.Json()["error"], c.error);
  }
  // The wrong method is reported to a logged-in administrator, while a stranger gets 401 although
  // "{}" would also fail the body checks: the guard comes first.
  EXPECT_EQ(admin.Get("/api/servers/batch-run-command").status, 405);
  EXPECT_EQ(h.NewClient().Post("/api/servers/batch-run-command", "{}").status, 401);
}

TEST(GuestRoutes, SettingsAndProviders) {
  Harness h;
  auto admin = h.AdminClient();
  // Comparing the whole body pins the key order, the closing newline, and that an unset setting
  // appears as "" instead of being left out.
  EXPECT_EQ(admin.Get("/api/guest/settings").body,
            "{\"current_version\":\"1.6.1\",\"editor_text_extensions\":\"\",\"monitor_interval\":\"\","
            "\"monitor_page_interval\":\"\",\"process_interval\":\"\"}\n");
  // Both keys are accepted on the administrator's route, but only monitor_interval may show up in
  // the guest view. The size check catches any further setting that would leak into it.
  ASSERT_EQ(admin.Put("/api/settings", R"({"monitor_interval":"5","terminal_prefs":"{}"})").status, 200);
  auto settings = admin.Get("/api/guest/settings").Json();
  EXPECT_EQ(settings["monitor_interval"], "5");
  EXPECT_FALSE(settings.contains("terminal_prefs"));
  EXPECT_EQ(settings.size(), 5u);
  EXPECT_EQ(admin.Put("/api/guest/settings", "{}").status, 405);

  EXPECT_EQ(admin.Get("/api/guest/providers").body, "{\"providers\":[]}\n");
  store::AIProvider bare;
  bare.name = "bare";
  // The address and the key are easy to recognise, so the two searches in the raw body below find
  // them under whatever field name they might appear.
  bare.baseURL = "http://127.0.0.1:1/v1";
  bare.apiKey = "sealed-secret";
  ASSERT_TRUE(h.store->CreateAIProvider(bare).has_value());
  // Copied from bare, so both providers carry the address and the key, and the searches cover a
  // provider with models as well as one without.
  store::AIProvider full = bare;
  full.name = "full";
  // m1 gets a temperature so that the later size check of 2 proves that model parameters are
  // dropped from the answer and not merely unset.
  full.models = {store::AIModel{.name = "m1", .temperature = 0.5}, store::AIModel{.name = "m2"}};
  ASSERT_TRUE(h.store->CreateAIProvider(full).has_value());
  auto providers = admin.Get("/api/guest/providers");
  EXPECT_EQ(providers.body.find("127.0.0.1:1"), std::string::npos);
  EXPECT_EQ(providers.body.find("sealed-secret"), std::string::npos);
  auto list = providers.Json()["providers"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "bare");
  // A provider without models must give an empty array and not null, so that a client can loop
  // over it without a check.
  EXPECT_EQ(list[0]["models"], base::Json::array());
  EXPECT_EQ(list[1].size(), 3u);  // id, name, models
  ASSERT_EQ(list[1]["models"].size(), 2u);
  EXPECT_EQ(list[1]["models"][0]["name"], "m1");
  EXPECT_EQ(list[1]["models"][0].size(), 2u);  // id, name
  EXPECT_EQ(admin.Delete("/api/guest/providers").status, 405);

  auto stranger = h.NewClient();
  EXPECT_EQ(stranger.Get("/api/guest/settings").status, 401);
  EXPECT_EQ(stranger.Get("/api/guest/providers").Json()["error"], "未登录");
}

// The administrator reaches the twins through the guard; without a guest
// token the per-server handlers find no server 0, and a path no router row
// matches answers 404 before any handler runs.
TEST(GuestRoutes, GuardsAndRouters) {
  Harness h;
  auto admin = h.AdminClient();
  auto stranger = h.NewClient();
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The administrator sends no guest token, so run-command falls through to the stored server 0
  // and answers the store's "not found" with 400, unlike the 404 of an unmatched path. Index 0 is
  // as invalid as "abc", so crontab lines are not counted from 0. A trailing slash after
  // "processes" gives an empty pid and therefore 400, while the same slash after "firewall"
  // matches no row.
  const Case cases[] = {
      {"POST", "/api/guest/run-command", 400, "not found"},  // credential of server 0
      {"GET", "/api/guest/run-command", 405, "method not allowed"},
      {"GET", "/api/guest/crontab/0", 400, "invalid line index"},
      {"GET", "/api/guest/crontab/abc", 400, "invalid line index"},
      {"GET", "/api/guest/processes/abc", 400, "invalid pid"},
      {"GET", "/api/guest/processes/abc/kill", 400, "invalid pid"},
      {"GET", "/api/guest/processes/", 400, "invalid pid"},
      {"GET", "/api/guest/services/nginx.service/logs/extra", 404, "not found"},
      {"GET", "/api/guest/firewall/", 404, "not found"},
      {"GET", "/api/guest/firewall/rules/80", 404, "not found"},
      {"GET", "/api/guest/disks/partitions/a/b/c", 404, "not found"},
      {"GET", "/api/guest/unknown", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The POST carries a usable command, so its 400 can't come from the body checks.
    auto got = admin.Do(c.method, c.path, c.method == "POST" ? R"({"command":"true"})" : "");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.Json()["error"], c.error);
  }
  // Every twin sits behind the administrator-or-guest guard.
  for (const char* path : {"/api/guest/monitor", "/api/guest/monitor/ssh-login-logs/banned", "/api/guest/processes",
                           "/api/guest/processes/5/kill", "/api/guest/run-command", "/api/guest/services/a/logs",
                           "/api/guest/firewall/rules", "/api/guest/crontab/3", "/api/guest/docker",
                           "/api/guest/docker/containers", "/api/guest/disks", "/api/guest/disks/mount"}) {
    SCOPED_TRACE(path);
    // One POST with an empty object suits every path, whatever method it serves, because the guard
    // answers before method, number or body are looked at.
    EXPECT_EQ(stranger.Post(path, "{}").status, 401);
  }
  EXPECT_EQ(stranger.Post("/api/admin/quick", "{}").status, 401);
  EXPECT_EQ(stranger.Get("/api/guest/session").status, 405);  // public, POST only
}

}  // namespace
}  // namespace varnok::server
