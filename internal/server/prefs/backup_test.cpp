// Backups through the real HTTP server: export in both forms, import in both
// modes, refusals, and what a round trip keeps.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/httpd/testclient.h"
#include "internal/server/testing/apptest.h"
#include "internal/store/store.h"

namespace varnok::server {
namespace {

using testing::Client;
using testing::Harness;

// Seals with the harness's own manager, so the running server can unseal the value again. The
// result is dereferenced unchecked; a failed Encrypt is a broken set-up, not a case under test.
std::string sealed(Harness& h, std::string_view plain) { return *h.crypto->Encrypt(plain); }

// A database with every kind of record, the awkward ones included.
void fillFixture(Harness& h) {
  // The order of creation matters: tests read servers, proxies and providers by index, so a new
  // row belongs after the existing ones of its kind. The counts in RoundTripsInBothModes also
  // depend on this fixture.
  auto& s = *h.store;
  // Kept for its id, which two servers refer to; the remaining servers have no group.
  auto prod = *s.CreateGroup("prod");
  (void)*s.CreateGroup("  ");  // the groups API takes a name of blanks
  // The only proxy with a password. The one after it has none, which an export must not count as a
  // failed unseal.
  auto jump = *s.CreateProxy(store::Proxy{.name = "jump", .type = "socks", .host = "10.0.0.9", .port = 1080,
                                          .username = "pu", .passwordEnc = sealed(h, "proxy-pw")});
  (void)*s.CreateProxy(store::Proxy{.name = "open", .type = "http", .host = "10.0.0.8", .port = 0});
  (void)*s.CreateServer(store::Server{.groupID = prod.id, .proxyID = jump.id, .name = "db", .host = "10.1.0.1",
                                      .port = 22, .username = "root", .authType = "password",
                                      .passwordEnc = sealed(h, "db-pw")});
  (void)*s.CreateServer(store::Server{.groupID = prod.id, .name = "db", .host = "10.1.0.2", .port = 2222,
                                      .username = "root", .authType = "key",
                                      .keyEnc = sealed(h, "-----BEGIN KEY-----\nabc\n-----END KEY-----\n")});
  (void)*s.CreateServer(store::Server{.name = "web", .host = "10.2.0.1", .port = 22, .username = "www",
                                      .authType = "password", .passwordEnc = sealed(h, "web-pw")});
  // What a change with an empty body leaves behind, and a type the servers
  // API stores but cannot connect with.
  (void)*s.CreateServer(store::Server{.port = 22});
  (void)*s.CreateServer(store::Server{.name = "old", .host = "h", .port = 23, .username = "u", .authType = "telnet"});
  (void)*s.CreateQuickCommand(store::QuickCommand{.name = "greet", .command = "echo {{who}}",
                                                  .variables = {{"who", "world"}}, .scope = "admin",
                                                  .terminalEnabled = false, .sortOrder = 2});
  (void)*s.CreateQuickCommand(store::QuickCommand{.name = "up", .command = "uptime", .scope = "all", .sortOrder = 1});
  // Kept because the default model setting below needs the id of its second model, "mini".
  // Choosing the second shows that an import maps the exact model and not just the first of the
  // provider.
  auto openai = *s.CreateAIProvider(store::AIProvider{
      .name = "openai", .baseURL = "https://api.example/v1", .apiKey = sealed(h, "sk-live"),
      .models = {{.name = "gpt", .temperature = 0.2}, {.name = "mini", .topP = 0.9}}});
  (void)*s.CreateAIProvider(store::AIProvider{
      .name = "plain", .baseURL = "http://127.0.0.1:9", .apiKey = "sk-plain-text", .models = {{.name = "m"}}});
  (void)*s.CreateAIProvider(store::AIProvider{.name = "empty", .baseURL = "http://127.0.0.1:8"});
  (void)s.SetSetting("ai_default_model_id", std::to_string(openai.models[1].id));
  (void)s.SetSetting("ai_api_key", sealed(h, "legacy-key"));
  (void)s.SetSetting("monitor_interval", "5");
  (void)s.SetSetting("terminal_prefs", R"({"fontSize":14})");
  (void)s.SetSetting("ui_prefs", R"({"theme":"light"})");  // never exported
  // Created first but exported last, since conversations are listed newest first.
  auto older = *s.CreateChatSession("older");
  (void)*s.AppendChatMessage(older.id, "user", "q1");
  (void)*s.AppendChatMessage(older.id, "ai", "a1 <b>");
  (void)*s.CreateChatSession("");  // empty conversation
  // The third conversation, so it is at index 0 of the exported list, with the empty one at 1 and
  // "older" at 2.
  auto newer = *s.CreateChatSession("newer");
  (void)*s.AppendChatMessage(newer.id, "user", "q2");
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// request the caller goes on with whatever the body holds.
base::Json exportData(Client& admin) {
  auto r = admin.Get("/api/backup/export");
  EXPECT_EQ(r.status, 200);
  return r.Json()["data"];
}

// The export without anything an import renumbers: ids are dropped, and the
// default model is named by its provider and model names.
std::string snapshot(Client& admin) {
  // Works on a copy of the export that is then edited in place. Lists that are null in an empty
  // database are simply iterated zero times.
  base::Json d = exportData(admin);
  // Model id to "provider/model", filled while the ids are still there and used further down to
  // rewrite the default model setting.
  std::map<int64_t, std::string> models;
  for (auto& p : d["ai_providers"]) {
    for (auto& m : p["models"]) {
      // The id has to be read before the erase below, or the setting could no longer be resolved
      // to a name.
      models[m["id"].get<int64_t>()] = p["name"].get<std::string>() + "/" + m["name"].get<std::string>();
      m.erase("id");
      m.erase("provider_id");
    }
    p.erase("id");
  }
  // Group names and proxy names stay in the server rows, so a server attached to the wrong group
  // or proxy still shows up as a difference. Erasing a key that a row does not have does nothing.
  for (const char* list : {"groups", "servers", "proxies"}) {
    for (auto& row : d[list]) {
      row.erase("id");
      row.erase("group_id");
    }
  }
  // The setting holds a model id as text, which differs between installations even when it means
  // the same model. For the fixture it becomes the provider name, a slash and "mini".
  if (d["settings"].contains("ai_default_model_id")) {
    auto id = base::ParseInt(d["settings"]["ai_default_model_id"].get<std::string>());
    // An id that does not parse or that no exported model has becomes a fixed marker, so a lost
    // reference differs from a correct one instead of passing unnoticed.
    d["settings"]["ai_default_model_id"] = id && models.contains(*id) ? models[*id] : "<dangling>";
  }
  // Indented, so that a failed comparison shows the differing lines rather than one long string.
  return base::EncodeJSONIndent(d);
}

// Wraps exported data as an import request. The ids go in as exported; version 1 is the one the
// import handler accepts.
std::string importBody(const base::Json& data, const std::string& mode) {
  return base::EncodeJSON(base::Json{{"version", 1}, {"mode", mode}, {"data", data}});
}

TEST(Backup, ExportCarriesEverySecretInClear) {
  Harness h;
  auto admin = h.AdminClient();
  fillFixture(h);
  auto r = admin.Get("/api/backup/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  auto j = r.Json();
  EXPECT_EQ(j.begin().key(), "data");  // keys sorted
  EXPECT_EQ(j["version"], 1);
  // Zero although some rows have no secret: the "open" proxy may lack a password, and the servers
  // with an empty or "telnet" type are not asked for a key or password at all.
  EXPECT_EQ(j["decrypt_failed"], 0);
  // The time is local, so the zone may be written as Z or as a numeric offset, depending on the
  // machine that runs the test.
  EXPECT_TRUE(std::regex_match(j["exported_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
  const auto& d = j["data"];
  EXPECT_EQ(d["servers"][0]["password"], "db-pw");
  EXPECT_EQ(d["servers"][0]["group_name"], "prod");
  EXPECT_EQ(d["servers"][0]["proxy_name"], "jump");
  EXPECT_EQ(d["servers"][1]["key"], "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
  // Only the secret that belongs to the authentication type is exported; the other field stays an
  // empty string.
  EXPECT_EQ(d["servers"][1]["password"], "");
  // Without a group the id is null while the name is an empty string.
  EXPECT_EQ(d["servers"][2]["group_id"], nullptr);
  EXPECT_EQ(d["servers"][2]["group_name"], "");
  EXPECT_EQ(d["proxies"][0]["password"], "proxy-pw");
  EXPECT_EQ(d["proxies"][1]["password"], "");
  EXPECT_EQ(d["quick_commands"][0]["name"], "up");  // by sort order
  EXPECT_EQ(d["quick_commands"][0]["variables"], base::Json::array());
  EXPECT_EQ(d["ai_providers"][0]["api_key"], "sk-live");
  // This key was stored unsealed. Decrypt fails on it, and unsealKey then returns the stored text
  // itself.
  EXPECT_EQ(d["ai_providers"][1]["api_key"], "sk-plain-text");
  EXPECT_EQ(d["ai_providers"][2]["models"], base::Json::array());
  // Compares the whole object, so it also proves that "ui_prefs" is left out and that unset keys
  // do not appear. The keys come out sorted by name, not in the order of the handler's table.
  EXPECT_EQ(base::EncodeJSONCompact(d["settings"]),
            R"({"ai_api_key":"legacy-key","ai_default_model_id":")" +
                std::to_string((*h.store->ListAIModels())[1].id) +
                R"(","monitor_interval":"5","terminal_prefs":"{\"fontSize\":14}"})");
  EXPECT_EQ(d["chat"][0]["title"], "newer");
  // A conversation without messages has null here, unlike the empty variables and models above,
  // which are empty arrays.
  EXPECT_EQ(d["chat"][1]["messages"], nullptr);
  EXPECT_EQ(d["chat"][2]["messages"][1]["content"], "a1 <b>");
  // The parsed text above has plain angle brackets; in the raw body they are written as escapes.
  // Both are checked because parsing hides the difference.
  EXPECT_NE(r.body.find("a1 \\u003cb\\u003e"), std::string::npos);
}

TEST(Backup, EmptyDatabaseExport) {
  Harness h;
  auto admin = h.AdminClient();
  auto r = admin.Get("/api/backup/export");
  // Empty top-level lists are null, but settings is an empty object. The comparison is on text, so
  // it fixes the order of the keys too.
  EXPECT_EQ(base::EncodeJSONCompact(r.Json()["data"]),
            R"({"groups":null,"servers":null,"proxies":null,"quick_commands":null,"ai_providers":null,"settings":{},"chat":null})");
  EXPECT_EQ(r.Json()["decrypt_failed"], 0);
}

TEST(Backup, SecretsThatDoNotUnsealAreCounted) {
  Harness h;
  auto admin = h.AdminClient();
  // A manager with a different master key: what it seals is well formed, but the harness's manager
  // cannot unseal it.
  auto other = *crypto::NewManager("another-master-key");
  auto& s = *h.store;
  (void)*s.CreateServer(store::Server{.name = "lost", .host = "h", .port = 22, .username = "u",
                                      .authType = "password", .passwordEnc = *other.Encrypt("pw")});
  (void)*s.CreateServer(store::Server{.name = "empty", .host = "h", .port = 22, .username = "u", .authType = "password"});
  (void)*s.CreateServer(store::Server{.name = "k", .host = "h", .port = 22, .username = "u", .authType = "key",
                                      .keyEnc = *other.Encrypt("key")});
  (void)*s.CreateProxy(store::Proxy{.name = "p", .type = "socks", .host = "h", .port = 1, .passwordEnc = *other.Encrypt("x")});
  (void)*s.CreateProxy(store::Proxy{.name = "none", .type = "socks", .host = "h", .port = 1});
  // Kept in a variable because the last check compares the export with this exact sealed text.
  const std::string foreignKey = *other.Encrypt("sk");
  (void)*s.CreateAIProvider(store::AIProvider{.name = "ai", .baseURL = "http://x", .apiKey = foreignKey, .models = {{.name = "m"}}});
  auto j = admin.Get("/api/backup/export").Json();
  // The four are the servers "lost", "empty" and "k" and the proxy "p". A server without its
  // secret counts, the proxy "none" does not, and neither does the provider key.
  EXPECT_EQ(j["decrypt_failed"], 4);
  // Joining both fields checks at once that neither carries anything, whatever the server's type.
  for (const auto& sv : j["data"]["servers"]) EXPECT_EQ(sv["password"].get<std::string>() + sv["key"].get<std::string>(), "");
  EXPECT_EQ(j["data"]["proxies"][0]["password"], "");
  // A provider key that does not unseal is taken for a key stored in clear.
  EXPECT_EQ(j["data"]["ai_providers"][0]["api_key"], foreignKey);
}

TEST(Backup, RoundTripsInBothModes) {
  Harness a;
  auto adminA = a.AdminClient();
  fillFixture(a);
  // Raw export with its ids, used as the import body; the snapshot next to it is what results are
  // compared with.
  const base::Json data = exportData(adminA);
  const std::string want = snapshot(adminA);

  // Overwrite on another installation that holds rows of its own.
  Harness b;
  auto adminB = b.AdminClient();
  (void)*b.store->CreateGroup("prod");
  (void)*b.store->CreateServer(store::Server{.name = "stranger", .host = "x", .port = 22, .username = "u", .authType = "key"});
  (void)b.store->SetSetting("ui_prefs", "{}");
  auto r = adminB.Post("/api/backup/import", importBody(data, "overwrite"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The stats count the rows of the backup: 2 groups with the blank one, 5 servers, 3 models (two
  // of the first provider, one of "plain") and 3 messages (two in "older", one in "newer"). The
  // existing "prod" does not lower the count.
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"stats\":{\"groups\":2,\"servers\":5,\"proxies\":2,\"quick_commands\":2,"
            "\"providers\":3,\"models\":3,\"chats\":3,\"messages\":3}}\n");
  // Equality also shows that "stranger" is gone, as a leftover server would be in the snapshot.
  EXPECT_EQ(snapshot(adminB), want);
  EXPECT_EQ(*b.store->GetSetting("ui_prefs"), "{}");  // settings are never cleared

  // Merge into an empty installation.
  Harness c;
  auto adminC = c.AdminClient();
  ASSERT_EQ(adminC.Post("/api/backup/import", importBody(data, "merge")).status, 200);
  // With nothing to match, a merge must give the same result as an overwrite, the two servers both
  // named "db" included.
  EXPECT_EQ(snapshot(adminC), want);

  // Merging the export into its own database changes nothing in place but
  // adds the conversations again.
  auto servers = *a.store->ListServers();
  ASSERT_EQ(adminA.Post("/api/backup/import", importBody(data, "merge")).status, 200);
  auto after = *a.store->ListServers();
  ASSERT_EQ(after.size(), servers.size());
  // Equal ids mean the rows were updated in place. The two servers named "db" would show a mix-up
  // here if matching went by name alone.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, servers[i].id) << i;
  auto again = base::ParseJSON(snapshot(adminA));
  auto first = base::ParseJSON(want);
  // Three conversations were there and three were added, because a merge does not look for equal
  // ones. They are removed from both sides before the rest is compared.
  EXPECT_EQ((*again)["chat"].size(), 6u);
  (*again).erase("chat");
  (*first).erase("chat");
  EXPECT_EQ(*again, *first);

  // Overwriting with its own export brings back exactly what was there.
  ASSERT_EQ(adminA.Post("/api/backup/import", importBody(data, "overwrite")).status, 200);
  // The conversations are back from six to three and in their old order, since the snapshot keeps
  // the list as exported.
  EXPECT_EQ(snapshot(adminA), want);
}

TEST(Backup, DefaultModelIsNotPointedAtAnUnrelatedModel) {
  Harness h;
  auto admin = h.AdminClient();
  // This model's id must differ from 5, the id used in the backup below; as the first model of a
  // fresh database it does.
  auto p = *h.store->CreateAIProvider(store::AIProvider{.name = "p", .baseURL = "http://x", .models = {{.name = "m"}}});
  // The lists are built with an explicit array call, because a bare brace list leaves the JSON
  // library to decide between array and object.
  base::Json data = {{"ai_providers", base::Json::array({{{"name", "p"}, {"base_url", "http://x"},
                                                         {"models", base::Json::array({{{"id", 5}, {"name", "m2"}}})}}})},
                     {"settings", {{"ai_default_model_id", std::to_string(p.models[0].id)}}}};
  // The exported id names no model of the backup; the one it happens to
  // match here belongs to this installation and is replaced by the import.
  ASSERT_EQ(admin.Post("/api/backup/import", importBody(data, "overwrite")).status, 200);
  // The arrow goes through the result to the optional inside it, so this says the setting is
  // unset, not that the read failed.
  EXPECT_FALSE(h.store->GetSetting("ai_default_model_id")->has_value());
  // Now the setting names the backup's own model "m2", so the import must rewrite 5 to the id
  // which that model gets here.
  data["settings"]["ai_default_model_id"] = "5";
  ASSERT_EQ(admin.Post("/api/backup/import", importBody(data, "overwrite")).status, 200);
  auto models = *h.store->ListAIModels();
  // One model is left after two overwrites, so each import replaced the earlier rows.
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(**h.store->GetSetting("ai_default_model_id"), std::to_string(models[0].id));
}

TEST(Backup, ExportFile) {
  Harness h;
  auto admin = h.AdminClient();
  fillFixture(h);
  struct Case {
    std::string query;
    std::string prefs;  // the indented browser_prefs as written
  };
  // Preferences that are missing, blank or not JSON become an empty object instead of failing the
  // export. The last query decodes to an object with "z" before "a", and that order must be kept.
  const Case cases[] = {
      {"", "{}"},
      {"?browser_prefs=not%20json", "{}"},
      {"?browser_prefs=%20%20", "{}"},
      {"?browser_prefs=%7B%22z%22%3A1%2C%22a%22%3A%5B1%2C2%5D%7D", "{\n    \"z\": 1,\n    \"a\": [\n      1,\n      2\n    ]\n  }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = admin.Get("/api/backup/export-file" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    // The handler drops the final newline before it sets the length; doing it the other way round
    // would announce one byte too many.
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    EXPECT_TRUE(std::regex_match(r.Header("content-disposition"),
                                 std::regex(R"(attachment; filename\*=UTF-8''varnok-backup-\d{8}-\d{6}\.json; filename="varnok-backup-\d{8}-\d{6}\.json")")))
        << r.Header("content-disposition");
    // Checks the start of the raw text, because parsing would lose the indentation and the order
    // of the keys.
    EXPECT_TRUE(r.body.starts_with("{\n  \"browser_prefs\": " + c.prefs + ",\n  \"data\": {\n    \"groups\": [\n"))
        << r.body.substr(0, 200);
    EXPECT_TRUE(r.body.ends_with("\n  \"version\": 1\n}"));
  }
  // The file imports as it is (its other keys are ignored).
  auto file = base::ParseJSON(admin.Get("/api/backup/export-file").body);
  // Guards the dereference below. The mode has to be added, as an exported file carries none and
  // the import refuses a request without it.
  ASSERT_TRUE(file.has_value());
  (*file)["mode"] = "overwrite";
  const std::string want = snapshot(admin);
  ASSERT_EQ(admin.Post("/api/backup/import", base::EncodeJSON(*file)).status, 200);
  EXPECT_EQ(snapshot(admin), want);
}

TEST(Backup, RefusalsChangeNothing) {
  Harness h;
  auto admin = h.AdminClient();
  fillFixture(h);
  const std::string before = snapshot(admin);
  // Pastes the data as raw text, so that cases can hold wrong types. The default is overwrite, the
  // mode in which a refusal that comes too late would lose the most.
  auto doc = [](const std::string& data, const std::string& mode = "overwrite") {
    return R"({"version":1,"mode":")" + mode + R"(","data":)" + data + "}";
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The cases follow the order of the handler's checks: decoding, version, mode, the data, then
  // the import itself. A missing version stays 0 and is refused as unsupported. The last two pass
  // validation and fail inside the store with 500, so whatever the import had already changed must
  // be undone.
  const Case cases[] = {
      {"nope", 400, "无效的备份文件"},
      {"", 400, "无效的备份文件"},
      {R"({"version":"1","mode":"merge"})", 400, "无效的备份文件"},
      {R"({"version":1.5,"mode":"merge"})", 400, "无效的备份文件"},
      {doc(R"({"servers":[{"name":"a","port":"22"}]})"), 400, "无效的备份文件"},
      {doc(R"({"groups":{}})"), 400, "无效的备份文件"},
      {R"({"version":2,"mode":"merge"})", 400, "不支持的备份文件版本"},
      {R"({"mode":"merge"})", 400, "不支持的备份文件版本"},
      {R"({"version":1,"mode":"Merge"})", 400, "mode 必须是 merge 或 overwrite"},
      {R"({"version":1})", 400, "mode 必须是 merge 或 overwrite"},
      {doc(R"({"groups":[{"name":""}]})"), 400, "分组名称不能为空"},
      {doc(R"({"proxies":[{"name":" ","host":"h","type":"socks"}]})"), 400, "代理 name/host 不能为空"},
      {doc(R"({"proxies":[{"name":"p","host":"h","type":"SOCKS"}]})"), 400, "代理 type 只能是 socks 或 http"},
      {doc(R"({"quick_commands":[{"name":"q","command":" ","scope":"all","terminal_enabled":true}]})"), 400,
       "快捷命令名称/命令不能为空"},
      {doc(R"({"quick_commands":[{"name":"q","command":"c","scope":"All","terminal_enabled":true}]})"), 400,
       "快捷命令 scope 只能是 all 或 admin"},
      {doc(R"({"quick_commands":[{"name":"q","command":"c","scope":"all"}]})"), 400, "快捷命令至少启用一种执行方式"},
      {doc(R"({"ai_providers":[{"name":"p","base_url":"\t","models":[{"name":"m"}]}]})"), 400,
       "AI 厂商 name/base_url 不能为空"},
      {doc(R"({"ai_providers":[{"name":"p","base_url":"u","models":[{"name":"m"},{"name":"   "}]}]})"), 400,
       "模型名不能为空"},
      {doc(R"({"settings":{"web_password_hash":"x"}})"), 400, "设置项 web_password_hash 不允许导入"},
      {doc(R"({"settings":{"ui_prefs":"{}"}})"), 400, "设置项 ui_prefs 不允许导入"},
      {doc(R"({"chat":[{"title":"t","messages":[{"role":"assistant","content":"x"}]}]})"), 400,
       "聊天消息 role 只能是 user 或 ai"},
      {doc(R"({"chat":[{"title":"t","messages":[{"role":"user","content":" \n"}]}]})"), 400, "聊天消息内容不能为空"},
      {doc(R"({"servers":[{"name":"a","host":"h","username":"u","auth_type":"key","proxy_name":"nowhere"}]})"), 500,
       "导入失败: 主机 a 引用的代理不存在: nowhere"},
      {doc(R"({"servers":[{"name":"a","proxy_name":"nowhere"}]})", "merge"), 500,
       "导入失败: 主机 a 引用的代理不存在: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin.Post("/api/backup/import", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Json()["error"], c.error);
    // Compared after each case, so the trace names the body that changed something.
    EXPECT_EQ(snapshot(admin), before);
  }
}

TEST(Backup, OversizeBody) {
  Harness h;
  auto admin = h.AdminClient();
  fillFixture(h);
  const std::string before = snapshot(admin);
  // The text around the title takes 63 bytes, so the value is 63 bytes over the limit.
  const std::string big =
      R"({"version":1,"mode":"overwrite","data":{"chat":[{"title":")" + std::string(32 << 20, 'x') + R"("}]}})";
  auto r = admin.Post("/api/backup/import", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Json()["error"], "备份文件过大（上限 32MB）");
  EXPECT_EQ(snapshot(admin), before);
  // Just under the limit is read.
  const std::string fits = R"({"version":1,"mode":"merge","data":{"chat":[{"title":")" +
                           std::string((32 << 20) - 100, 'x') + R"("}]}})";
  ASSERT_LE(fits.size(), size_t{32 << 20});
  EXPECT_EQ(admin.Post("/api/backup/import", fits).status, 200);
}

// The limit counts what the JSON value needs, not its indentation, the blanks
// after it or how the body is framed: an export far larger than 32 MiB on the
// wire imports, and the same value sent with a length or in chunks gets the
// same answer.
TEST(Backup, SizeIsWhatTheJSONItselfNeeds) {
  Harness h;
  auto admin = h.AdminClient();
  // Sends one body in either framing and returns the status. The chunked form writes the request
  // by hand on a raw connection, so it has to bring the administrator's cookie itself.
  auto send = [&](const std::string& body, bool chunked) {
    if (!chunked) return admin.Post("/api/backup/import", body).status;
    httpd::httptest::Conn conn(h.Port());
    conn.Send("POST /api/backup/import HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + admin.CookieHeader() +
              "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunks of 1 MiB, each preceded by its size in hexadecimal, 100000 for a full one; the last
    // may be shorter.
    for (size_t off = 0; off < body.size(); off += 1 << 20) {
      std::string piece = body.substr(off, 1 << 20);
      conn.Send(fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n");
    }
    // The chunk of size zero ends the body.
    conn.Send("0\r\n\r\n");
    auto res = conn.Read();
    // Zero when no answer could be read, which matches none of the expected statuses.
    return res ? res->status : 0;
  };
  // 2,000 groups, each token on a line of its own indented by 10 KiB of blanks:
  // about 40 MiB on the wire, well under 1 MiB without the blanks.
  const std::string indent = "\n" + std::string(10 << 10, ' ');
  std::string indented = R"({"version":1,"mode":"merge","data":{"groups":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) indented += ",";
    indented += indent + R"({"id":)" + std::to_string(i + 1) + "," + indent + R"("name":"wide-)" + std::to_string(i) + R"("})";
  }
  indented += indent + "]}}";
  // Makes sure the body really exceeds the limit on the wire; otherwise the test would pass
  // without proving anything.
  ASSERT_GT(indented.size(), size_t{32 << 20});
  // A complete value followed by 33 MiB of blanks. Reading stops at the brace that closes the
  // value, so the blanks do not count.
  const std::string tail = R"({"version":1,"mode":"merge","data":{}})" + std::string(33 << 20, ' ');
  // Over the limit by 75 bytes, 16 in the title and 59 around it, with no blanks to drop.
  const std::string over =
      R"({"version":1,"mode":"merge","data":{"chat":[{"title":")" + std::string((32 << 20) + 16, 'x') + R"("}]}})";
  // The first round creates the groups and the second merges the same ones again, so the count
  // below also covers repeated imports.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    EXPECT_EQ(send(indented, chunked), 200);
    EXPECT_EQ(send(tail, chunked), 200);
    EXPECT_EQ(send(over, chunked), 413);
  }
  auto groups = admin.Get("/api/groups").Json()["groups"];
  EXPECT_EQ(groups.size(), 2000u);  // the merge of the second round found them by name
}

TEST(Backup, MethodsAndGuard) {
  Harness h;
  auto admin = h.AdminClient();
  auto anon = h.NewClient();
  for (const char* path : {"/api/backup/export", "/api/backup/export-file", "/api/backup/import"}) {
    SCOPED_TRACE(path);
    // The import path is asked with GET here and the export paths with POST below. The answer is
    // still about the login, so the guard comes before the check of the method.
    EXPECT_EQ(anon.Get(path).Json()["error"], "未登录");
    EXPECT_EQ(anon.Post(path, "{}").status, 401);
  }
  EXPECT_EQ(admin.Post("/api/backup/export", "").Json()["error"], "method not allowed");
  EXPECT_EQ(admin.Post("/api/backup/export-file", "").status, 405);
  EXPECT_EQ(admin.Get("/api/backup/import").status, 405);
  EXPECT_EQ(admin.Put("/api/backup/import", "{}").status, 405);
}

}  // namespace
}  // namespace varnok::server
