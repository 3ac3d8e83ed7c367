// The application core through the real HTTP server: guards, login and
// setup, settings, the JSON answer format and the interface's catch-all.
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/server/access/password.h"
#include "internal/server/respond.h"
#include "internal/server/assistant/assistant.h"
#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

// One installation is followed from first start to an expired session, and each step relies on the
// state the earlier ones left. The two browsers hold the same token, since the core keeps a single
// administrator session.
TEST(Core, FirstRunSetupLoginLogout) {
  Harness h;
  auto browser = h.NewClient();
  EXPECT_EQ(browser.Get("/api/setup/status").body, "{\"no_password\":false,\"setup_required\":true}\n");
  // A well-formed login before setup is a conflict, but a malformed body is reported as such even
  // then, so the body is parsed before the state is checked.
  EXPECT_EQ(browser.Post("/api/login", "{}").status, 409);
  EXPECT_EQ(browser.Post("/api/login", "nope").Json()["error"], "invalid JSON");
  EXPECT_EQ(browser.Post("/api/setup", R"({"password":"abc"})").Json()["error"], "密码至少 4 位");
  EXPECT_EQ(browser.Get("/api/setup").status, 405);

  // The minimum of 4 counts bytes: these two characters pass with 6 bytes, while "abc" above fails
  // with 3.
  auto setup = browser.Post("/api/setup", R"({"password":"中文"})");  // 6 bytes
  ASSERT_EQ(setup.status, 200);
  // Setup also logs the browser in, so the cookie must carry the very token the application holds
  // now.
  EXPECT_NE(setup.Header("set-cookie").find("varnok_session=" + h.app->Sessions().Token()), std::string::npos);
  EXPECT_NE(setup.Header("set-cookie").find("HttpOnly"), std::string::npos);
  EXPECT_NE(setup.Header("set-cookie").find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(browser.Get("/api/session").status, 200);
  EXPECT_EQ(browser.Post("/api/setup", R"({"password":"again"})").Json()["error"], "Web 密码已设置");

  auto other = h.NewClient();
  EXPECT_EQ(other.Post("/api/login", R"({"password":"wrong"})").Json()["error"], "密码错误");
  EXPECT_EQ(other.Post("/api/login", R"({"password":"中文"})").status, 200);

  // Kept now because the logout replaces the token, and both the owner key and the replay below
  // need the old one.
  const std::string before = h.app->Sessions().Token();
  std::vector<std::string> loggedOut;
  h.app->Shared().onLoggedOut([&](const std::string& owner) { loggedOut.push_back(owner); });
  EXPECT_EQ(browser.Post("/api/logout", "").status, 200);
  EXPECT_EQ(loggedOut, std::vector<std::string>{"s:" + before});  // the areas close what that login owned
  EXPECT_EQ(browser.Get("/api/session").Json()["error"], "未登录");
  // The token itself ended: every browser, and a replayed cookie, logs in again.
  EXPECT_EQ(other.Get("/api/session").status, 401);
  auto replayed = h.NewClient();
  // The cookie is put in by hand, so the refusal comes from the server's check and not from a
  // client that dropped its cookie.
  replayed.cookies["varnok_session"] = before;
  EXPECT_EQ(replayed.Get("/api/session").status, 401);
  EXPECT_NE(h.app->Sessions().Token(), before);
  EXPECT_EQ(other.Post("/api/login", R"({"password":"中文"})").status, 200);
  EXPECT_EQ(other.Get("/api/session").status, 200);
  auto stranger = h.NewClient();
  auto refused = stranger.Post("/api/logout", "");
  EXPECT_EQ(refused.status, 401);
  // A refused logout must leave the cookies of the caller alone; the guard answers before the
  // handler can set one.
  EXPECT_EQ(refused.Header("set-cookie"), "");

  // Moves the expiry one second into the past instead of waiting. The unchanged cookie is then
  // refused, and a new login makes the session live again.
  h.app->Sessions().setExpiryForTest(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(other.Get("/api/session").status, 401);
  EXPECT_EQ(other.Post("/api/login", R"({"password":"中文"})").status, 200);
  EXPECT_EQ(other.Get("/api/session").status, 200);
}

TEST(Core, RacingSetupsSetOnePassword) {
  Harness h;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each request its own thread, and each has its own client, so the six
    // setups can really overlap. The index is captured by value because the loop variable changes
    // while the threads run.
    results.push_back(std::async(std::launch::async, [&h, i] {
      return h.NewClient().Post("/api/setup", R"({"password":"pw-)" + std::to_string(i) + R"("})").status;
    }));
  }
  int ok = 0, conflict = 0;
  for (auto& f : results) {
    int s = f.get();
    // Each comparison adds 0 or 1. One success and five conflicts account for all six requests, so
    // no other status can have slipped in.
    ok += s == 200;
    conflict += s == 409;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflict, 5);
}

TEST(Core, NoPasswordModeAndLongPasswords) {
  Harness h;
  auto admin = h.NewClient();
  // bcrypt takes at most 72 bytes, so 73 fail in hashing. The failed attempt must store nothing,
  // or the setup on the next line would meet a conflict.
  EXPECT_EQ(admin.Post("/api/setup", "{\"password\":\"" + std::string(73, 'x') + "\"}").Json()["error"], "密码加密失败");
  ASSERT_EQ(admin.Post("/api/setup", R"({"password":"secret"})").status, 200);
  ASSERT_EQ(admin.Put("/api/settings", R"({"web_no_password":"1"})").status, 200);
  // In this mode a login without a password field succeeds, also for a client that was never seen
  // before.
  EXPECT_EQ(h.NewClient().Post("/api/login", R"({})").status, 200);
  EXPECT_EQ(admin.Get("/api/setup/status").body, "{\"no_password\":true,\"setup_required\":false}\n");
}

// A request that changes state is taken only from the console's own origin
// (or from a client that names none, as curl does); reads from anywhere. A
// refusal says which origin met which Host, so that a proxy that rewrites
// Host is found from the message alone.
TEST(Core, StateChangesOnlyFromTheOwnOrigin) {
  Harness h;
  auto admin = h.AdminClient();
  // The port is part of the host here, because an origin that differs only in its port must be
  // refused too.
  const std::string host = "127.0.0.1:" + std::to_string(h.Port());
  const std::string self = "http://" + host;
  const std::string mismatch = "请求来源不被允许: Origin {} 与 Host " + host + " 不一致";
  const std::string crossSite = "请求来源不被允许: 浏览器判定为跨站请求（Sec-Fetch-Site: cross-site）";
  struct Case {
    std::string name, method;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;  // for a 403: the whole text, "{}" standing for the Origin
  };
  // The Origin decides even against the browser's verdict: a same-origin fetch through a proxy
  // that rewrites Host is refused, as is a same-site sibling. Without an Origin, a Sec-Fetch-Site
  // of cross-site is enough to refuse, whatever its case or padding. The last row carries both
  // foreign headers and still passes, because it is a read.
  const Case cases[] = {
      {"no origin (curl)", "POST", {}, 200, ""},
      {"own origin", "POST", {{"Origin", self}}, 200, ""},
      {"own origin, same-origin fetch", "POST", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"own origin, the browser's verdict in capitals", "POST", {{"Origin", self}, {"Sec-Fetch-Site", "Same-Origin"}},
       200, ""},
      {"another port of the host", "POST", {{"Origin", "http://127.0.0.1:1"}}, 403, mismatch},
      {"a sibling host", "POST", {{"Origin", "http://evil.127.0.0.1.nip.example"}, {"Sec-Fetch-Site", "same-site"}},
       403, mismatch},
      {"the public name a Host-rewriting proxy hides", "POST",
       {{"Origin", "https://console.example"}, {"Sec-Fetch-Site", "same-origin"}}, 403, mismatch},
      {"opaque origin", "POST", {{"Origin", "null"}}, 403, mismatch},
      {"cross-site without an origin", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403, crossSite},
      {"cross-site in capitals", "POST", {{"Sec-Fetch-Site", "Cross-Site"}}, 403, crossSite},
      {"cross-site in any case, padded", "POST", {{"Sec-Fetch-Site", " CROSS-SITE "}}, 403, crossSite},
      {"foreign DELETE", "DELETE", {{"Origin", "http://127.0.0.1:1"}}, 403, mismatch},
      {"foreign read", "GET", {{"Origin", "http://127.0.0.1:1"}, {"Sec-Fetch-Site", "cross-site"}}, 200, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.method == "DELETE" ? "/api/groups/1" : "/api/groups";
    // Every POST asks for a new group name, so its status depends on the headers and not on a name
    // used by an earlier row.
    std::string body = c.method == "POST" ? fmt::format(R"({{"name":"g{}"}})", n++) : "";
    auto r = admin.Do(c.method, target, body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      auto origin = c.headers.find("Origin");
      std::string want = c.error;
      // The cross-site text has no placeholder, so its rows, which send no Origin, never reach the
      // dereference of the iterator.
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, origin->second);
      EXPECT_EQ(r.Json()["error"], want);
    }
  }
  // What the refused requests would have made is not there.
  EXPECT_EQ(admin.Get("/api/groups").Json()["groups"].size(), 4u);
}

TEST(Core, GuardsAndSecurityHeaders) {
  Harness h;
  auto anon = h.NewClient();
  // The list includes /api/logout, which is asked with GET here: a stranger learns that a login is
  // needed before learning anything about the method.
  for (const char* path : {"/api/settings", "/api/groups", "/api/servers", "/api/servers/1", "/api/proxies",
                           "/api/logout"}) {
    SCOPED_TRACE(path);
    auto r = anon.Get(path);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"未登录\"}\n");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  }
  // Unknown paths under these two prefixes must give a JSON 404 and not fall through to the
  // interface page, which a script would take for a successful answer.
  for (const char* path : {"/api/nothing", "/ws/nothing"}) {
    SCOPED_TRACE(path);
    auto r = anon.Get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  }
}

TEST(Core, InterfaceCatchAll) {
  Harness h;
  auto c = h.NewClient();
  auto index = c.Get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("cache-control"), "no-store");
  EXPECT_EQ(index.Header("pragma"), "no-cache");
  // Paths that belong to the page's own navigation all get the index. "/apix" shows that the API
  // prefix ends at its slash, and "/x%00y" that an encoded zero byte does not break the lookup.
  for (const char* path : {"/index.html", "/workspace", "/monitor/12", "/apix", "/a/../b/", "/x%00y"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path);
    if (r.status == 301) continue;  // unclean paths are redirected first
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, index.body);
  }
  EXPECT_EQ(c.Do("POST", "/workspace", "x").body, index.body);
  // A browser that takes gzip gets the build's compressed copy, still not
  // to be stored; one that refuses it the page itself.
  struct Case {
    std::string acceptEncoding;
    bool gzip;
  };
  // "gzip;q=0" names gzip in order to refuse it, so searching the header for the word alone would
  // give the wrong answer.
  const Case encodings[] = {{"gzip, deflate, br", true}, {"gzip;q=0", false}, {"identity", false}};
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.acceptEncoding);
    auto r = c.Do("GET", "/workspace", "", {{"Accept-Encoding", e.acceptEncoding}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    // Expected for the plain copy too, since a cache must know that the answer depends on this
    // header in either case.
    EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(r.Header("content-encoding"), e.gzip ? "gzip" : "");
    if (e.gzip) {
      EXPECT_NE(r.body, index.body);
      // These two bytes open every gzip stream, so the body is really compressed and not just
      // labelled so.
      EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
    } else {
      EXPECT_EQ(r.body, index.body);
    }
  }
  // The path is cleaned before routing, so even a client that is not logged in gets the redirect
  // and not a 401.
  auto redirect = c.Get("/api/servers/../settings");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/api/settings");
}

TEST(Core, SettingsReadAndWrite) {
  Harness h;
  auto admin = h.AdminClient();
  EXPECT_EQ(admin.Get("/api/settings").body,
            "{\"ai_base_url\":\"\",\"ai_model\":\"\",\"current_version\":\"1.6.1\",\"editor_text_extensions\":\"\","
            "\"monitor_interval\":\"\",\"monitor_page_interval\":\"\",\"monitor_services\":\"\","
            "\"process_interval\":\"\",\"terminal_prefs\":\"\",\"web_no_password\":\"0\"}\n");

  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // The wrapper {"a":""} takes 8 bytes, so 8184 letters give exactly 8192, the largest size
  // allowed, and the other string is one byte over.
  std::string prefs8192 = "{\"a\":\"" + std::string(8192 - 8, 'x') + "\"}";
  std::string prefs8193 = "{\"a\":\"" + std::string(8193 - 8, 'x') + "\"}";
  // The preferences are JSON text inside a JSON string, so their quotes must be escaped. The limit
  // applies to the decoded text: the accepted value is longer than 8192 bytes on the wire.
  auto quoted = [](const std::string& s) { return base::EncodeJSONCompact(base::Json(s)); };
  std::string ok8192 = "{\"terminal_prefs\":" + quoted(prefs8192) + "}";
  std::string bad8193 = "{\"terminal_prefs\":" + quoted(prefs8193) + "}";
  // The rows run in order against one application, so accepted values stay for the checks after
  // the loop. Intervals are checked for being strings and not for being numbers, hence "abc"
  // passes. For terminal_prefs "null" is allowed but an array is not. An empty web_password means
  // no change, so the wrong old password beside it is ignored. The "yes" row pairs a bad value
  // with a good one to show that a refused request stores neither.
  const Case cases[] = {
      {R"({"monitor_interval":"abc"})", 200, nullptr},
      {R"({"monitor_interval":5})", 400, "invalid JSON"},
      {ok8192.c_str(), 200, nullptr},
      {bad8193.c_str(), 400, "terminal_prefs 过长（上限 8KB）"},
      {R"({"terminal_prefs":"null"})", 200, nullptr},
      {R"({"terminal_prefs":"[1]"})", 400, "terminal_prefs 必须是合法 JSON"},
      {R"({"web_no_password":"yes","monitor_interval":"7"})", 400, "web_no_password 必须为 0 或 1"},
      {R"({"web_password":"","web_password_old":"zzz"})", 200, nullptr},
      {R"({"web_password":"abcd"})", 400, "当前密码错误"},
      {R"({"web_password":"abc","web_password_old":"admin-pw"})", 400, "新密码至少 4 位"},
      {"[1]", 400, "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin.Put("/api/settings", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.error) {
      EXPECT_EQ(r.Json()["error"], c.error);
    }
  }
  auto now = admin.Get("/api/settings").Json();
  EXPECT_EQ(now["monitor_interval"], "abc");  // the refused PUT stored nothing
  // The last accepted write wins: "null" replaced the 8192-byte value, and the refused array after
  // it changed nothing.
  EXPECT_EQ(now["terminal_prefs"], "null");

  ASSERT_EQ(admin.Put("/api/settings", R"({"ai_api_key":"sk-1"})").status, 200);
  auto stored = h.store->GetSetting("ai_api_key");
  // Two tests, because the outer value says whether the read worked and the inner one whether the
  // setting exists.
  ASSERT_TRUE(stored && *stored);
  // The key must be stored encrypted, must decrypt to what was sent, and must not come back in the
  // settings answer.
  EXPECT_NE(**stored, "sk-1");
  EXPECT_EQ(*h.crypto->Decrypt(**stored), "sk-1");
  EXPECT_FALSE(admin.Get("/api/settings").Json().contains("ai_api_key"));

  ASSERT_EQ(admin.Put("/api/settings", R"({"web_password":"new-pw","web_password_old":"admin-pw"})").status, 200);
  // A new password does not end the session, unlike a logout: the cookie from before the change
  // keeps working.
  EXPECT_EQ(admin.Get("/api/session").status, 200);  // still logged in
  EXPECT_EQ(h.NewClient().Post("/api/login", R"({"password":"new-pw"})").status, 200);
  EXPECT_EQ(admin.Do("PATCH", "/api/settings").status, 405);
}

TEST(Respond, ContentDisposition) {
  // The encoded form carries the exact name, with a blank as %20 and the Chinese character as its
  // three UTF-8 bytes; the quoted form keeps it readable.
  EXPECT_EQ(contentDisposition("a b中.txt"),
            "attachment; filename*=UTF-8''a%20b%E4%B8%AD.txt; filename=\"a b中.txt\"");
  // A quote or backslash would upset the quoted string, and a line break would split the header,
  // so the quoted form drops all four characters while the encoded form keeps them.
  EXPECT_EQ(contentDisposition("x\"y\\z\r\n.log"),
            "attachment; filename*=UTF-8''x%22y%5Cz%0D%0A.log; filename=\"xyz.log\"");
  EXPECT_EQ(contentDisposition("$&+:=@-_.~"), "attachment; filename*=UTF-8''$&+:=@-_.~; filename=\"$&+:=@-_.~\"");
  // For a byte that is not valid UTF-8 the encoded form keeps it as %FF, while the quoted form
  // shows U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(contentDisposition("\xff"), "attachment; filename*=UTF-8''%FF; filename=\"\xEF\xBF\xBD\"");
}

TEST(Password, Bcrypt) {
  auto h = hashPassword("secret");
  ASSERT_TRUE(h.has_value());
  // The prefix names the bcrypt variant and the cost, 10, which means 2^10 rounds.
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(passwordMatches("secret", *h));
  EXPECT_FALSE(passwordMatches("Secret", *h));
  // A stored value that is no hash counts as a mismatch.
  EXPECT_FALSE(passwordMatches("secret", "not a hash"));
  std::string y = *h;
  // Index 2 is the variant letter in "$2b$". Hashes marked "$2y$" use the same algorithm, so the
  // same password must still match.
  y[2] = 'y';
  EXPECT_TRUE(passwordMatches("secret", y));
  // Refusing the 73rd byte matters because bcrypt would otherwise ignore it, and two long
  // passwords with the same first 72 bytes would both be accepted.
  EXPECT_FALSE(hashPassword(std::string(73, 'a')).has_value());
  EXPECT_TRUE(hashPassword(std::string(72, 'a')).has_value());
}

TEST(Core, LegacyAISettingsBecomeAProvider) {
  Harness h;
  ASSERT_TRUE(h.store->SetSetting("ai_base_url", "https://ai.example/v1").has_value());
  ASSERT_TRUE(h.store->SetSetting("ai_api_key", *h.crypto->Encrypt("sk-legacy")).has_value());
  h.app->Assistant().migrateAIProviders();
  auto list = h.store->ListAIProviders();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "默认供应商");
  EXPECT_EQ((*list)[0].baseURL, "https://ai.example/v1");
  ASSERT_EQ((*list)[0].models.size(), 1u);
  // No ai_model was set, so the migration filled in its default.
  EXPECT_EQ((*list)[0].models[0].name, "gpt-4o-mini");
  EXPECT_EQ(*h.crypto->Decrypt((*list)[0].apiKey), "sk-legacy");
  // A second run must add nothing, so that repeating the migration does not pile up copies.
  h.app->Assistant().migrateAIProviders();
  EXPECT_EQ(h.store->ListAIProviders()->size(), 1u);
  // With the provider gone, the next run migrates again, this time from the changed settings.
  ASSERT_TRUE(h.store->DeleteAIProvider((*list)[0].id).has_value());
  // A key stored before keys were sealed is taken as it is.
  ASSERT_TRUE(h.store->SetSetting("ai_api_key", "plain-key").has_value());
  ASSERT_TRUE(h.store->SetSetting("ai_model", "qwen").has_value());
  h.app->Assistant().migrateAIProviders();
  auto again = h.store->ListAIProviders();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].models[0].name, "qwen");
  // The plain key is sealed on its way into the provider, so decrypting the stored field works for
  // both kinds of old setting.
  EXPECT_EQ(*h.crypto->Decrypt((*again)[0].apiKey), "plain-key");
}

}  // namespace
}  // namespace varnok::server
