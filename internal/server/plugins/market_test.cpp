// The market routes against a fake publisher on loopback HTTPS with a
// certificate authority made for the run.
#include <gtest/gtest.h>

#include "internal/server/plugins/routes_testing.h"

namespace varnok::server {
namespace {

namespace fs = std::filesystem;
using plugins::testing::buildZip;
using fakepublisher::FakeAnswer;
using plugins::testing::ZipItem;
using testing::Response;

// The text is joined without escaping, so arguments must not contain quotes or backslashes. The
// download address is relative: demo 1.0.0 gives pkgs/demo-1.0.0.zip, the place where offer puts
// the package.
std::string entry(const std::string& id, const std::string& version, const std::string& publisher = "") {
  return "{\"market_id\":\"" + id + "\",\"name\":\"" + id + " plugin\",\"description\":\"about " + id +
         "\",\"publisher_type\":\"" + publisher + "\",\"version\":\"" + version + "\",\"download\":\"pkgs/" + id + "-" +
         version + ".zip\"}";
}
// Entries go in as they are, which lets a test build an index with duplicate or invalid ones.
std::string index(const std::vector<std::string>& entries) {
  std::string out = "{\"schema_version\":1,\"plugins\":[";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}
// A package in the accepted form: one top folder, pkg, with a manifest and a page. The id and
// version go into the manifest, so passing others than those offered makes a package that
// contradicts the index.
std::string package(const std::string& id, const std::string& version, std::vector<ZipItem> more = {}) {
  std::vector<ZipItem> items = {
      {"pkg/plugin.json", "{\"market_id\":\"" + id + "\",\"version\":\"" + version + "\",\"name\":\"" + id + "\"}"},
      {"pkg/index.html", "<p>" + id + " " + version + "</p>"}};
  items.insert(items.end(), more.begin(), more.end());
  return buildZip(items);
}

// The tests call the app as the administrator, and the app in turn calls the fake publisher, so
// each test sets the publisher's answers first.
class MarketRoutes : public PublisherTest {
 protected:
  // Offers one version of a plugin with its package.
  void offer(const std::string& id, const std::string& version, const std::string& zip) {
    // This serves the package only. The index must list the same id and version, or an install is
    // refused before the download.
    fake.Answer("/market/pkgs/" + id + "-" + version + ".zip", {.body = zip});
  }
  Response install(const std::string& id, const std::string& version) {
    return admin.Post("/api/plugins/market/install", "{\"market_id\":\"" + id + "\",\"version\":\"" + version + "\"}");
  }
  // Counts requests, not successes: a package that the publisher answers with 404 is included.
  int packageRequests() {
    int n = 0;
    for (const auto& r : fake.Requests()) n += r.target.starts_with("/market/pkgs/");
    return n;
  }
};

TEST_F(MarketRoutes, InstallAndUpdateInPlace) {
  // The first entry has an empty publisher and the second one has spaces around its name, to show
  // the default text and the trimming checked below.
  fake.Answer("/market/index.json", {.body = index({entry("demo", "1.0.0"), entry("tools", "2.0.0", " 社区 ")})});
  // old.js is in this version only; the update must make it disappear.
  offer("demo", "1.0.0", package("demo", "1.0.0", {{"pkg/old.js", "old"}}));
  auto market = admin.Get("/api/plugins/market");
  ASSERT_EQ(market.status, 200) << market.body;
  auto list = market.Json()["plugins"];
  ASSERT_EQ(list.size(), 2u);
  // The relative address has been resolved against that of the index.
  EXPECT_EQ(list[0]["download"], fake.URL("/market/pkgs/demo-1.0.0.zip"));
  EXPECT_EQ(list[0]["publisher_type"], "官方插件");
  EXPECT_EQ(list[1]["publisher_type"], "社区");
  // The key is left out, not empty, while nothing is installed; update_available is there in
  // either case.
  EXPECT_FALSE(list[0].contains("installed_id"));
  EXPECT_EQ(list[0]["update_available"], false);

  auto first = install("demo", "1.0.0");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Json()["id"];
  EXPECT_EQ(first.Json()["market_id"], "demo");
  EXPECT_EQ(first.Json()["version"], "1.0.0");
  EXPECT_EQ(first.Json()["sort_order"], 0);
  list = admin.Get("/api/plugins/market").Json()["plugins"];
  EXPECT_EQ(list[0]["installed_id"], id);
  EXPECT_EQ(list[0]["installed_version"], "1.0.0");
  EXPECT_EQ(list[0]["update_available"], false);
  // An equal version counts as not higher, so installing the same one twice is refused.
  EXPECT_EQ(errorOf(install("demo", "1.0.0")), "只能更新到更高版本；当前版本无效时请先导出并删除旧插件");

  // The administrator put it elsewhere in the list; the market moves on.
  ASSERT_EQ(admin.Put("/api/plugins/" + id, R"({"name":"demo","description":"","sort_order":7})").status, 200);
  fake.Answer("/market/index.json", {.body = index({entry("demo", "1.1.0"), entry("tools", "2.0.0")})});
  offer("demo", "1.1.0", package("demo", "1.1.0", {{"pkg/new.js", "new"}}));
  list = admin.Get("/api/plugins/market").Json()["plugins"];
  EXPECT_EQ(list[0]["installed_version"], "1.0.0");
  EXPECT_EQ(list[0]["update_available"], true);

  auto updated = install("demo", "1.1.0");
  ASSERT_EQ(updated.status, 200) << updated.body;
  // An update replaces the content under the same id: the creation time and the administrator's
  // sort order of 7 stay, and only the version moves.
  EXPECT_EQ(updated.Json()["id"], id);
  EXPECT_EQ(updated.Json()["created_at"], first.Json()["created_at"]);
  EXPECT_EQ(updated.Json()["sort_order"], 7);
  EXPECT_EQ(updated.Json()["version"], "1.1.0");
  // The files are replaced as a whole, not merged: old.js is gone and new.js is there. The
  // manifest is not listed.
  EXPECT_EQ(admin.Get("/api/plugins/" + id + "/files").body, "{\"files\":[\"index.html\",\"new.js\"]}\n");
  EXPECT_EQ(admin.Get("/api/plugins").Json()["plugins"].size(), 1u);
  list = admin.Get("/api/plugins/market").Json()["plugins"];
  EXPECT_EQ(list[0]["update_available"], false);
  expectNoStaging();
}

TEST_F(MarketRoutes, Refusals) {
  // All four are listed, but no package is offered for gone, so its download meets a 404.
  fake.Answer("/market/index.json", {.body = index({entry("demo", "1.0.0"), entry("two", "1.0.0"),
                                                     entry("gone", "1.0.0"), entry("liar", "1.0.0")})});
  offer("demo", "1.0.0", package("demo", "1.0.0"));
  // Two top folders, a and b, where one is allowed.
  offer("two", "1.0.0", buildZip({{"a/plugin.json", "{}"}, {"b/index.html", "x"}}));
  // The manifest says 0.9.0 under an address and an index entry for 1.0.0.
  offer("liar", "1.0.0", package("liar", "0.9.0"));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // They follow the order of the handler's checks: body, entry, version, download, package. The
  // padded body is valid JSON, but its 4096 filler characters alone use up the limit, so the rest
  // takes it over.
  const Case cases[] = {
      {"not json", 400, "无效的安装请求"},
      {"{\"market_id\":\"demo\",\"version\":\"1.0.0\",\"pad\":\"" + std::string(4096, 'x') + "\"}", 400,
       "无效的安装请求"},
      {R"({"market_id":"nobody","version":"1.0.0"})", 404, "市场中未找到该插件，请刷新清单"},
      {R"({"market_id":"demo","version":"0.9.0"})", 409, "市场版本已变化，请刷新后重试"},
      {R"({"market_id":"gone","version":"1.0.0"})", 502, "市场服务器返回 HTTP 404"},
      {R"({"market_id":"two","version":"1.0.0"})", 400, "插件包只能包含一个顶层目录"},
      {R"({"market_id":"liar","version":"1.0.0"})", 400, "插件包的 market_id 或 version 与清单不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = admin.Post("/api/plugins/market/install", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
  }
  // A version the index no longer offers downloads nothing.
  EXPECT_EQ(packageRequests(), 3);
  // The three downloads were those of gone, two and liar; none of them may leave a plugin or a
  // staging folder behind.
  EXPECT_EQ(admin.Get("/api/plugins").Json()["plugins"].size(), 0u);
  expectNoStaging();

  EXPECT_EQ(admin.Put("/api/plugins/market", "{}").status, 405);
  EXPECT_EQ(errorOf(admin.Put("/api/plugins/market", "{}")), "method not allowed");
  auto config = admin.Get("/api/plugins/market/config");
  EXPECT_EQ(config.body, "{\"url\":\"" + fake.URL("/market/index.json") + "\"}\n");
  auto change = admin.Put("/api/plugins/market/config", R"({"url":"https://elsewhere.example/"})");
  EXPECT_EQ(change.status, 405);
  EXPECT_EQ(errorOf(change), "插件市场使用固定官方地址，不支持修改");
  EXPECT_EQ(admin.Get("/api/plugins/market/install").status, 405);
  // A client that has not logged in is turned away before the handler runs.
  EXPECT_EQ(h.NewClient().Get("/api/plugins/market").status, 401);
}

TEST_F(MarketRoutes, AnUnhelpfulMarket) {
  const std::string noAnswer = "无法连接插件市场，请检查地址、证书及网络";
  struct Case {
    FakeAnswer answer;
    std::string error;
  };
  // Each answer spoils the index in another way. One body stops after 10 of its 100 bytes, one is
  // a single byte over 2 MiB, and the last comes after 10 seconds while the client waits 2.
  // Version "1.0" is refused where "1.0.0" passes, and the same id twice is refused even with
  // different versions.
  const Case cases[] = {
      {{.status = 301, .headers = {{"Location", "https://127.0.0.1:1/market/index.json"}}}, noAnswer},
      {{.status = 500, .body = "oops"}, "市场服务器返回 HTTP 500"},
      {{.body = std::string(100, ' '), .breakAfter = 10}, "市场下载中断，请重试"},
      {{.body = std::string(2 * 1024 * 1024 + 1, ' ')}, "市场下载大小超过上限"},
      {{.body = "{\"schema_version\":2,\"plugins\":[]}"}, "无效的市场清单：需要 schema_version=1 和 plugins 数组"},
      {{.body = index({entry("a", "1.0"), entry("b", "1.0.0")})}, "市场清单包含无效或重复的插件标识、名称或版本"},
      {{.body = index({entry("a", "1.0.0"), entry("a", "1.0.1")})}, "市场清单包含无效或重复的插件标识、名称或版本"},
      // No answer within the client's time-out (shortened for the test).
      {{.body = "{}", .delay = std::chrono::milliseconds(10000)}, noAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Replaces the answer of the round before, as the path is the same.
    fake.Answer("/market/index.json", c.answer);
    auto listed = admin.Get("/api/plugins/market");
    EXPECT_EQ(listed.status, 502) << listed.body;
    EXPECT_EQ(errorOf(listed), c.error);
    // Install loads the index itself, so it must fail with the same text before it looks for the
    // plugin.
    auto r = admin.Post("/api/plugins/market/install", R"({"market_id":"a","version":"1.0.0"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(errorOf(r), c.error);
  }
  // The redirect was never followed.
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.target, "/market/index.json");
}

}  // namespace
}  // namespace varnok::server
