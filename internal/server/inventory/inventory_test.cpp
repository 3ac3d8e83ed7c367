// Groups, servers, proxies and credentialFor through the real HTTP server.
#include <gtest/gtest.h>

#include "internal/server/guests.h"
#include "internal/server/testing/apptest.h"

namespace varnok::server {
namespace {

using testing::Harness;

// Drives the inventory routes over HTTP, and looks behind them through credentialFor where the
// JSON answers leave the secrets out. The route tests start their own Harness, so the empty lists
// expected first do not depend on other tests. Within a test the steps build on each other: an id
// returned by one request makes the path of later ones, so their order matters. Two of the guest
// tests need no server and call the session table and the query parser directly.
TEST(Groups, Routes) {
  Harness h;
  auto c = h.AdminClient();
  // The raw body is compared, so an empty list must be written as [] and not null, with the
  // closing newline.
  EXPECT_EQ(c.Get("/api/groups").body, "{\"groups\":[]}\n");
  // The handler joins the failed decode and the empty name in one condition, so a body that is not
  // JSON gets the message for a missing name.
  EXPECT_EQ(c.Post("/api/groups", "not json").Json()["error"], "name is required");
  auto g = c.Post("/api/groups", R"({"name":" web "})").Json();
  // Group names are stored with their spaces, unlike proxy names, which are trimmed.
  EXPECT_EQ(g["name"], " web ");
  int64_t id = g["id"];
  auto other = c.Post("/api/groups", R"({"name":"db"})").Json();
  // Group names are unique; the store refuses the second "db" and the handler passes that on as
  // 500.
  EXPECT_EQ(c.Post("/api/groups", R"({"name":"db"})").status, 500);
  EXPECT_EQ(c.Put("/api/groups/" + std::to_string(id), R"({"name":"db"})").Json()["error"], "group not found");
  // Renaming a group to the name it already has must not count as a duplicate.
  EXPECT_EQ(c.Put("/api/groups/" + std::to_string(id), R"({"name":" web "})").status, 200);
  // The whole remainder after the prefix has to be one number, so "1/2" is refused instead of
  // being read as group 1.
  for (const char* bad : {"/api/groups/abc", "/api/groups/", "/api/groups/1/2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c.Delete(bad).Json()["error"], "invalid id");
  }
  // The id is parsed before the method is looked at: a good id with POST gives 405, where a bad
  // one would give 400.
  EXPECT_EQ(c.Post("/api/groups/5", "{}").status, 405);
  EXPECT_EQ(c.Delete("/api/groups/999").Json()["error"], "group not found");
  EXPECT_EQ(c.Delete("/api/groups/" + std::to_string(int64_t(other["id"]))).status, 200);
}

TEST(Servers, CreateChangeDelete) {
  Harness h;
  auto c = h.AdminClient();
  EXPECT_EQ(c.Get("/api/servers").body, "{\"servers\":[]}\n");
  EXPECT_EQ(c.Post("/api/servers", "x").Json()["error"], "invalid JSON");
  EXPECT_EQ(c.Post("/api/servers", R"({"name":"a","host":"h"})").Json()["error"], "name/host/username are required");
  EXPECT_EQ(c.Post("/api/servers", R"({"name":"a","host":"h","username":"u","proxy_id":42})").Json()["error"],
            "代理不存在");
  // The refused creations above, including the one that failed late on its proxy, must have left
  // no record behind.
  EXPECT_EQ(c.Get("/api/servers").Json()["servers"].size(), 0u);

  auto created = c.Post("/api/servers", R"({"name":"web","host":"10.0.0.5","username":"root",
                                            "auth_type":"password","password":"pw1"})");
  ASSERT_EQ(created.status, 200);
  auto s = created.Json();
  // The payload gave no port, so its 0 was turned into the SSH default.
  EXPECT_EQ(s["port"], 22);
  EXPECT_TRUE(s["group_id"].is_null());
  // Neither the sealed nor the plain secret may appear in an answer.
  EXPECT_FALSE(s.contains("password_enc"));
  EXPECT_FALSE(s.contains("password"));
  std::string path = "/api/servers/" + std::to_string(int64_t(s["id"]));
  auto cred = h.app->Shared().credentialFor(s["id"]);
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->Password, "pw1");

  // An empty password keeps the stored one.
  ASSERT_EQ(c.Put(path, R"({"name":"web2","host":"10.0.0.5","username":"root","auth_type":"password"})").status, 200);
  EXPECT_EQ(h.app->Shared().credentialFor(s["id"])->Password, "pw1");
  // A new key replaces the password.
  ASSERT_EQ(c.Put(path, R"({"name":"web2","host":"h","username":"u","auth_type":"key","key":"PEM"})").status, 200);
  auto keyed = h.app->Shared().credentialFor(s["id"]);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->KeyPEM, "PEM");
  // The stored password goes because a change carries old secrets over only when the payload
  // itself brings none.
  EXPECT_EQ(keyed->Password, "");
  EXPECT_EQ(c.Get(path).Json()["name"], "web2");

  // Unknown sub-paths never act on the server itself.
  EXPECT_EQ(c.Delete(path + "/unknown").status, 404);
  EXPECT_EQ(c.Put(path + "/unknown", "{}").status, 404);
  EXPECT_EQ(c.Get(path).status, 200);

  // Only the first segment is read as the id, and it is checked before the sub-path: "x/test"
  // fails on "x" and does not reach the connection test.
  for (const char* bad : {"/api/servers/", "/api/servers/x/test", "/api/servers/1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c.Get(bad).Json()["error"], "invalid id");
  }
  // An empty object decodes without error, so the lookup of 999 decides the answer.
  EXPECT_EQ(c.Put("/api/servers/999", "{}").Json()["error"], "server not found");
  EXPECT_EQ(c.Do("PATCH", path).status, 405);
  EXPECT_EQ(c.Post("/api/servers/999/test", "").Json()["error"], "not found");

  // A change replaces the whole record.
  ASSERT_EQ(c.Put(path, "{}").status, 200);
  auto blank = c.Get(path).Json();
  // Port 0 becomes 22 on a change as well, while auth_type stays empty, which makes credentialFor
  // refuse the record below.
  EXPECT_EQ(blank["port"], 22);
  EXPECT_EQ(blank["auth_type"], "");
  EXPECT_EQ(h.app->Shared().credentialFor(s["id"]).error().Message(), "unknown auth_type \"\"");

  EXPECT_EQ(c.Delete(path).status, 200);
  EXPECT_EQ(c.Delete(path).Json()["error"], "server not found");
}

TEST(Servers, ProxyIsResolvedAndUnsealed) {
  Harness h;
  auto c = h.AdminClient();
  // The proxy must exist first, since creating a server checks proxy_id and the id is spliced into
  // the next body.
  auto p = c.Post("/api/proxies", R"({"name":"jump","type":"socks","host":"127.0.0.1","port":1081,
                                      "username":"u","password":"ppw"})").Json();
  auto s = c.Post("/api/servers", R"({"name":"a","host":"h","username":"u","auth_type":"password","password":"x",
                                      "proxy_id":)" + std::to_string(int64_t(p["id"])) + "}").Json();
  auto cred = h.app->Shared().credentialFor(s["id"]);
  ASSERT_TRUE(cred.has_value());
  ASSERT_TRUE(cred->Proxy.has_value());
  EXPECT_EQ(cred->Proxy->Type, "socks");
  EXPECT_EQ(cred->Proxy->Port, 1081);
  // The proxy password was sealed when stored; getting "ppw" back shows that credentialFor opens
  // it along with the server's own secret.
  EXPECT_EQ(cred->Proxy->Password, "ppw");
  ASSERT_EQ(c.Delete("/api/proxies/" + std::to_string(int64_t(p["id"]))).status, 200);
  // Deleting a proxy in use keeps the server and clears its reference, so its credential then
  // carries no proxy.
  EXPECT_TRUE(c.Get("/api/servers/" + std::to_string(int64_t(s["id"]))).Json()["proxy_id"].is_null());
  EXPECT_FALSE(h.app->Shared().credentialFor(s["id"])->Proxy.has_value());
}

TEST(Proxies, Routes) {
  Harness h;
  auto c = h.AdminClient();
  EXPECT_EQ(c.Get("/api/proxies").body, "{\"proxies\":[]}\n");
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // The second row leaves the type out, which fails like an unknown one. The third is wrong in
  // name and type and shows that the name is checked first.
  const Case cases[] = {
      {"x", 400, "invalid JSON"},
      {R"({"name":"a","host":"h"})", 400, "类型只能是 socks 或 http"},
      {R"({"name":"","type":"bogus","host":"h"})", 400, "名称和主机不能为空"},
      {R"({"name":"a","type":"ftp","host":"h"})", 400, "类型只能是 socks 或 http"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    auto r = c.Post("/api/proxies", cs.body);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.Json()["error"], cs.error);
  }
  // Name, type and host are trimmed and the type is put in lower case, so " HTTP " is stored as
  // "http".
  auto p = c.Post("/api/proxies", R"({"name":"  edge ","type":" HTTP ","host":" 10.1.1.1 ","port":70000})");
  ASSERT_EQ(p.status, 200);
  auto pj = p.Json();
  EXPECT_EQ(pj["name"], "edge");
  EXPECT_EQ(pj["type"], "http");
  EXPECT_EQ(pj["host"], "10.1.1.1");
  EXPECT_EQ(pj["port"], 70000);
  EXPECT_FALSE(pj.contains("password_enc"));
  auto dflt = c.Post("/api/proxies", R"({"name":"b","type":"socks","host":"h"})").Json();
  EXPECT_EQ(dflt["port"], 1080);
  // The name "b" was taken by the request just above, and the store's refusal comes back as 500.
  EXPECT_EQ(c.Post("/api/proxies", R"({"name":"b","type":"socks","host":"h"})").status, 500);
  EXPECT_EQ(c.Put("/api/proxies/999", "{}").Json()["error"], "proxy not found");
  // The body is decoded before the proxy is looked up, so a bad body on a missing id reports the
  // JSON.
  EXPECT_EQ(c.Put("/api/proxies/999", "x").Json()["error"], "invalid JSON");
  EXPECT_EQ(c.Get("/api/proxies/3").status, 405);
  // A missing id is reported before the method, although GET is not served on this path at all, as
  // the 405 above shows.
  EXPECT_EQ(c.Get("/api/proxies/").Json()["error"], "invalid id");
}

TEST(Guests, TableRules) {
  guestSessions g;
  sshx::Credential cred;
  cred.Host = "h";
  auto t = g.create(cred);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 64u);
  EXPECT_TRUE(g.resolve(*t).has_value());
  EXPECT_FALSE(g.resolve("").has_value());
  // Moving the expiry into the past stands in for waiting.
  g.setExpiryForTest(*t, guestSessions::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(g.resolve(*t).has_value());
  // Resolving the expired token also removed its entry; nothing else ran in between.
  EXPECT_EQ(g.size(), 0u);

  // 300 entries, 50 expired: the next creation sweeps them.
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) tokens.push_back(*g.create(cred));
  for (int i = 0; i < 50; ++i) g.setExpiryForTest(tokens[i], guestSessions::Clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(g.create(cred).has_value());
  // 300 entries less the 50 swept, plus the one just created, make 251.
  EXPECT_EQ(g.size(), 251u);
}

TEST(Guests, CredentialFromQuery) {
  struct Case {
    std::map<std::string, std::string> in;
    std::string error;
  };
  // An empty error marks a row that must succeed; it also shows that "host" is accepted for
  // "hostname", is trimmed, and that the port defaults to 22. A key of blanks counts as missing,
  // and "KEY" is not folded to "key".
  const Case cases[] = {
      {{{"host", " h "}, {"username", "u"}}, ""},
      {{{"hostname", "h"}}, "hostname and username are required"},
      {{{"hostname", "h"}, {"username", "u"}, {"port", "70000"}}, "invalid port \"70000\""},
      {{{"hostname", "h"}, {"username", "u"}, {"port", "-1"}}, "invalid port \"-1\""},
      {{{"hostname", "h"}, {"username", "u"}, {"auth_type", "key"}, {"key", "  "}}, "auth_type key requires key"},
      {{{"hostname", "h"}, {"username", "u"}, {"auth_type", "KEY"}}, "unknown auth_type \"KEY\""},
  };
  for (const auto& c : cases) {
    auto r = credentialFromQuery(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Host, "h");
      EXPECT_EQ(r->Port, 22);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto pw = credentialFromQuery({{"hostname", "h"}, {"username", "u"}, {"password", " p "}});
  // Spaces can be part of a password, so it is kept as given while the host is trimmed.
  EXPECT_EQ(pw->Password, " p ");
}

TEST(Guests, QuickSessionChecksInputFirst) {
  Harness h;
  auto c = h.NewClient();
  EXPECT_EQ(c.Get("/api/guest/session").status, 405);
  // The port has to be a JSON number; the string "22" makes the whole body fail to decode.
  EXPECT_EQ(c.Post("/api/guest/session", R"({"hostname":"h","username":"u","port":"22"})").Json()["error"],
            "invalid JSON");
  EXPECT_EQ(c.Post("/api/guest/session", R"({"hostname":"h","username":"u","port":70000})").Json()["error"],
            "invalid port \"70000\"");
  // Nothing listens on port 1: the token is not handed out.
  auto r = c.Post("/api/guest/session", R"({"hostname":"127.0.0.1","username":"u","port":1})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.Json()["error"], "主机连接失败");
  // The quick route shares the handler but sits behind the administrator's login, so the request
  // ends before its input is examined.
  EXPECT_EQ(c.Post("/api/admin/quick", R"({"hostname":"h","username":"u"})").status, 401);
}

}  // namespace
}  // namespace varnok::server
