// The watched-services setting: written by the settings route and carried
// by backups, each checked for unit names before anything is stored.
#include <gtest/gtest.h>

#include "internal/server/testing/apptest.h"
#include "internal/store/store.h"

namespace varnok::server {
namespace {

TEST(WatchedServicesSetting, SettingsRouteChecksEveryName) {
  testing::Harness h;
  auto admin = h.AdminClient();
  struct Case {
    const char* value;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"sshd, nginx.service ,docker", 200, nullptr},
      {"getty@tty1.service,systemd-journald", 200, nullptr},
      {" , ", 200, nullptr},  // no service at all
      {"", 200, nullptr},     // back to the default list
      {"sshd,-x", 400, "监控服务名无效: \"-x\""},
      {"a b", 400, "监控服务名无效: \"a b\""},
      {"x;reboot", 400, "监控服务名无效: \"x;reboot\""},
      {"$(id)", 400, "监控服务名无效: \"$(id)\""},
      {"nginx.socket.service.d/x", 400, "监控服务名无效: \"nginx.socket.service.d/x\""},
  };
  std::string stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = admin.Put("/api/settings", base::Json{{"monitor_services", c.value}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) {
      EXPECT_EQ(r.Json()["error"], c.error);
    } else {
      stored = c.value;
    }
    // A refused value leaves the last accepted one in place.
    EXPECT_EQ(admin.Get("/api/settings").Json()["monitor_services"], stored);
  }
  // Guests do not read it.
  EXPECT_FALSE(admin.Get("/api/guest/settings").Json().contains("monitor_services"));
}

TEST(WatchedServicesSetting, BackupsCarryItChecked) {
  testing::Harness h;
  auto admin = h.AdminClient();
  ASSERT_EQ(admin.Put("/api/settings", R"({"monitor_services":"sshd,nginx"})").status, 200);
  auto exported = admin.Get("/api/backup/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Json()["data"]["settings"]["monitor_services"], "sshd,nginx");

  auto doc = [](const std::string& value) {
    return base::Json{{"version", 1}, {"mode", "merge"}, {"data", {{"settings", {{"monitor_services", value}}}}}}.dump();
  };
  auto refused = admin.Post("/api/backup/import", doc("cron,`reboot`"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json()["error"], "监控服务名无效: \"`reboot`\"");
  EXPECT_EQ(*h.store->GetSetting("monitor_services"), "sshd,nginx");
  auto imported = admin.Post("/api/backup/import", doc("cron"));
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(*h.store->GetSetting("monitor_services"), "cron");
}

}  // namespace
}  // namespace varnok::server
