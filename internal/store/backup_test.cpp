/*
 * Tests the backup import end to end against a real store in a temporary directory, plus the JSON
 * form of the backup document. Most tests build a backup with sample(), import it with a fake
 * sealer whose output is readable, and compare the store through dump(), which turns its rows into
 * text lines without ids. Settings are not part of dump(), so they are checked one by one through
 * setting(). Ids matter only where a test asks whether a row was updated in place or made anew,
 * and there they are compared directly.
 */
#include "internal/store/backup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/json.h"

namespace varnok::store {
namespace {

namespace fs = std::filesystem;

// Unwraps a result or ends the whole test program. EXPECT_TRUE evaluates the streamed message only
// when the check fails, so error() is not touched on success. The abort is needed because a
// function returning T has nothing to give back after a failure.
template <typename T>
T must(base::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) std::abort();
  return std::move(*r);
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the test
// is marked as failed, but its next statement still runs.
void mustOk(const base::Status& st) { ASSERT_TRUE(st.has_value()) << st.error().Message(); }

// Seals by wrapping, so tests can see what was sealed; "fail-me" fails.
base::Result<std::string> fakeSeal(std::string_view plain) {
  // The sealer is deterministic, so expected values can be written out. An empty secret that is
  // sealed becomes "S()", which keeps it distinct from one stored as "" without sealing.
  if (plain == "fail-me") return base::Fail("sealer broke");
  return "S(" + std::string(plain) + ")";
}

// Everything the store holds, without ids and times, in a form that shows
// what was lost or doubled: one line per row, sorted (chat kept in listing
// order, since that order is what the history shows).
std::vector<std::string> dump(Store& s) {
  std::vector<std::string> rows;
  // Servers refer to groups and proxies by id. These maps turn the ids into names, so they must be
  // filled before the servers are listed; names stay comparable between imports while ids do not.
  std::map<int64_t, std::string> groups, proxies;
  for (const auto& g : must(s.ListGroups())) {
    groups[g.id] = g.name;
    rows.push_back("group " + g.name);
  }
  for (const auto& p : must(s.ListProxies())) {
    proxies[p.id] = p.name;
    rows.push_back(fmt::format("proxy {} {} {}:{} {} {}", p.name, p.type, p.host, p.port, p.username, p.passwordEnc));
  }
  for (const auto& sv : must(s.ListServers())) {
    rows.push_back(fmt::format("server [{}] {} via [{}] {}@{}:{} {} pw={} key={}",
                               sv.groupID ? groups[*sv.groupID] : "", sv.name, sv.proxyID ? proxies[*sv.proxyID] : "",
                               sv.username, sv.host, sv.port, sv.authType, sv.passwordEnc, sv.keyEnc));
  }
  // The empty argument must not narrow the list: the expected dump holds commands of scope "all"
  // as well as "admin".
  for (const auto& q : must(s.ListQuickCommands(""))) {
    rows.push_back(fmt::format("quick {} {} {} {} {} {} {}", q.name, q.command,
                               base::EncodeJSONCompact(base::JsonList(q.variables)), q.scope, q.terminalEnabled,
                               q.onlineEnabled, q.sortOrder));
  }
  for (const auto& p : must(s.ListAIProviders())) {
    std::string models;
    // Models are printed inside their provider's line and in its order, so a swapped pair shows up
    // as a difference. An unset temperature or topP prints as null, which keeps it apart from a
    // stored 0.
    for (const auto& m : p.models) models += " " + base::EncodeJSONCompact(base::Json{{"n", m.name}, {"t", base::JsonOpt(m.temperature)}, {"p", base::JsonOpt(m.topP)}});
    rows.push_back(fmt::format("provider {} {} key={}{}", p.name, p.baseURL, p.apiKey, models));
  }
  // Sorting comes before the chat lines are added. The other rows then compare whatever order the
  // store lists them in, while chats keep their position, which the number after "chat#" also
  // records.
  std::sort(rows.begin(), rows.end());
  int n = 0;
  for (const auto& cs : must(s.ListChatSessions())) {
    std::string line = fmt::format("chat#{} {}:", n++, cs.title);
    for (const auto& m : must(s.ListChatMessages(cs.id))) line += " " + m.role + "=" + m.content;
    rows.push_back(line);
  }
  return rows;
}

// A missing setting reads as "<unset>", so it cannot be mistaken for one stored as an empty
// string.
std::string setting(Store& s, const std::string& key) {
  auto v = must(s.GetSetting(key));
  return v ? *v : "<unset>";
}

// Gives each test its own new database file, so rows and id counters left by one test cannot
// affect another.
class BackupImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/varnok-backup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    s = must(Store::Open(dir + "/varnok.db"));
  }
  void TearDown() override {
    // The store is released before its directory is removed, so the database is no longer in use
    // when its files go. The error_code overload keeps a failed removal from throwing.
    s.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A backup with one of every kind of row, with the edge values that the
  // import treats specially.
  static BackupData sample() {
    BackupData d;
    // "prod" is listed twice and must give one group, while the name made of two spaces is kept as
    // it is. That is two distinct names; "stage", named only by a server below, makes the third
    // group.
    d.groups = {{1, "prod"}, {2, "  "}, {3, "prod"}};
    // Port 0 must stay 0 for a proxy, unlike for a server. The empty password of "web" is still
    // sealed and shows as "S()".
    d.proxies = {{5, "jump", "socks", "10.0.0.9", 0, "pu", "ppw"}, {6, "web", "http", "10.0.0.8", 3128, "", ""}};
    // The first server's port 0 is stored as 22. Values of "ignored" sit in the secret field that
    // the auth type does not use and must not reach the store. The first "twin" has auth type
    // password with an empty password, which is sealed to "S()", whereas the telnet row keeps both
    // secrets empty and unsealed.
    d.servers = {
        {.id = 1, .groupName = "prod", .proxyName = "jump", .name = "db", .host = "10.1.0.1", .port = 0,
         .username = "root", .authType = "password", .password = "pw1", .key = "ignored"},
        {.id = 2, .groupName = "stage", .name = "db", .host = "10.2.0.1", .port = 2222, .username = "admin",
         .authType = "key", .password = "ignored", .key = "PEM"},
        // Two servers of one name in one group: both are kept.
        {.id = 3, .name = "twin", .host = "10.3.0.1", .port = 22, .username = "a", .authType = "password"},
        {.id = 4, .name = "twin", .host = "10.3.0.2", .port = 22, .username = "b", .authType = "password",
         .password = "pw4"},
        // A type the servers API stores but cannot connect with: no secret.
        {.id = 5, .name = " ", .host = "", .port = 22, .username = "", .authType = "telnet", .password = "x"},
    };
    d.quickCommands = {
        {"uptime", "uptime", {}, "all", true, false, 2},
        {"greet", "echo {{who}}", {{"who", "world"}}, "admin", false, true, 1},
    };
    // The empty key of "local" is stored empty and not as "S()", unlike an empty proxy password.
    // The ids 70, 71 and 80 serve only to match the default model setting.
    d.aiProviders = {
        {.id = 7, .name = "openai", .baseURL = "https://a.example/v1", .apiKey = "sk-1",
         .models = {{.id = 70, .providerID = 7, .name = "gpt", .temperature = 0.7},
                    {.id = 71, .providerID = 7, .name = "mini", .topP = 0.5}}},
        {.id = 8, .name = "local", .baseURL = "http://127.0.0.1:1", .apiKey = "",
         .models = {{.id = 80, .providerID = 8, .name = "llama"}}},
        // Left without models by the store's own migration of old databases.
        {.id = 9, .name = "legacy", .baseURL = "http://old.example", .apiKey = "plain"},
    };
    // "71" names the model "mini" by its id in the backup, so the import has to translate it.
    // "ai_api_key" is the setting that gets sealed.
    d.settings = {{"ai_api_key", "legacy-key"}, {"monitor_interval", "5"}, {"ai_default_model_id", "71"}};
    // The middle session has neither title nor messages; it is still imported, under the title
    // "新会话".
    d.chat = {{"newest", {{"user", "q2"}, {"ai", "a2"}}}, {"", {}}, {"oldest", {{"user", "q1"}}}};
    return d;
  }

  std::string dir;
  std::unique_ptr<Store> s;
};

// What dump() must return once sample() has been imported into a store that held nothing else, or
// was overwritten. Apart from the chats the lines are in byte order, so a new row has to be put at
// its sorted place. Runs of spaces are real: the blank-named server gives "server []   via", and a
// proxy without a username leaves two spaces before its password.
const std::vector<std::string> kSampleDump = {
    "group   ",
    "group prod",
    "group stage",
    "provider legacy http://old.example key=S(plain)",
    R"(provider local http://127.0.0.1:1 key= {"n":"llama","t":null,"p":null})",
    R"(provider openai https://a.example/v1 key=S(sk-1) {"n":"gpt","t":0.7,"p":null} {"n":"mini","t":null,"p":0.5})",
    "proxy jump socks 10.0.0.9:0 pu S(ppw)",
    "proxy web http 10.0.0.8:3128  S()",
    R"(quick greet echo {{who}} [{"name":"who","default":"world"}] admin false true 1)",
    "quick uptime uptime [] all true false 2",
    "server []   via [] @:22 telnet pw= key=",
    "server [] twin via [] a@10.3.0.1:22 password pw=S() key=",
    "server [] twin via [] b@10.3.0.2:22 password pw=S(pw4) key=",
    "server [prod] db via [jump] root@10.1.0.1:22 password pw=S(pw1) key=",
    "server [stage] db via [] admin@10.2.0.1:2222 key pw= key=S(PEM)",
    "chat#0 newest: user=q2 ai=a2",
    "chat#1 新会话:",
    "chat#2 oldest: user=q1",
};

TEST_F(BackupImportTest, OverwriteReplacesEverythingButSettings) {
  mustOk(s->SetSetting("web_password_hash", "$2b$keep"));
  mustOk(s->SetSetting("monitor_interval", "60"));
  // The old server, group and chat are there to be wiped: the comparison with the whole dump fails
  // if one of them survives. The server's id is kept for the id check below.
  auto old = must(s->CreateServer(Server{.name = "old", .host = "h", .port = 22, .username = "u", .authType = "key"}));
  must(s->CreateGroup("old-group"));
  must(s->CreateChatSession("old chat"));

  // The counts follow from sample(): groups are "prod", the blank name and "stage", so 3; models
  // are 2 + 1 + 0 = 3; messages are 2 + 0 + 1 = 3.
  auto stats = must(ImportBackup(*s, ImportMode::kOverwrite, fakeSeal, sample()));
  EXPECT_EQ(base::EncodeJSONCompact(stats.ToJson()),
            R"({"groups":3,"servers":5,"proxies":2,"quick_commands":2,"providers":3,"models":3,"chats":3,"messages":3})");
  EXPECT_EQ(dump(*s), kSampleDump);
  // Ids keep counting from where they were.
  for (const auto& sv : must(s->ListServers())) EXPECT_GT(sv.id, old.id);

  EXPECT_EQ(setting(*s, "web_password_hash"), "$2b$keep");
  EXPECT_EQ(setting(*s, "monitor_interval"), "5");
  EXPECT_EQ(setting(*s, "ai_api_key"), "S(legacy-key)");
  // The default model follows "mini" of "openai" to its new id.
  const auto providers = must(s->ListAIProviders());
  auto openai = std::find_if(providers.begin(), providers.end(), [](auto& p) { return p.name == "openai"; });
  ASSERT_NE(openai, providers.end());
  // "mini" is at index 1 because models are inserted in the backup's order, after "gpt".
  EXPECT_EQ(setting(*s, "ai_default_model_id"), std::to_string(openai->models.at(1).id));
}

// Imports the same backup twice, with small edits in between. Keyed rows must keep their ids and
// number, while chat sessions have no key and double from 3 to 6.
TEST_F(BackupImportTest, MergeTwiceUpdatesInPlaceAndAddsChatsAgain) {
  auto d = sample();
  must(ImportBackup(*s, ImportMode::kMerge, fakeSeal, d));
  auto servers = must(s->ListServers());
  auto proxies = must(s->ListProxies());
  auto quick = must(s->ListQuickCommands(""));

  // Both twins share the key of no group and name "twin", so only their order tells them apart.
  // The changed host must land on the second stored twin, index 3, and leave index 2 alone.
  d.servers[3].host = "10.3.0.99";  // the second "twin"
  d.proxies[0].port = 1081;
  // nullptr becomes an empty SealFunc. The first import stored "S(pw1)", so finding plain "pw1"
  // afterwards also proves that the existing row was rewritten.
  auto stats = must(ImportBackup(*s, ImportMode::kMerge, nullptr, d));
  EXPECT_EQ(stats.servers, 5);
  // "stage" exists now: only groups made for a server row count beyond the
  // group list.
  EXPECT_EQ(stats.groups, 2);
  EXPECT_EQ(stats.chats, 3);

  auto after = must(s->ListServers());
  ASSERT_EQ(after.size(), servers.size());
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].id, servers[i].id);
    EXPECT_EQ(after[i].name, servers[i].name);
  }
  EXPECT_EQ(after[3].host, "10.3.0.99");
  EXPECT_EQ(after[2].host, "10.3.0.1");
  // Without a sealing function values are stored as they come.
  EXPECT_EQ(after[0].passwordEnc, "pw1");
  auto proxiesAfter = must(s->ListProxies());
  ASSERT_EQ(proxiesAfter.size(), 2u);
  EXPECT_EQ(proxiesAfter[0].id, proxies[0].id);
  EXPECT_EQ(proxiesAfter[0].port, 1081);
  auto quickAfter = must(s->ListQuickCommands(""));
  ASSERT_EQ(quickAfter.size(), 2u);
  EXPECT_EQ(quickAfter[0].id, quick[0].id);
  EXPECT_EQ(must(s->ListAIProviders()).size(), 3u);
  EXPECT_EQ(must(s->ListAIModels()).size(), 3u);  // replaced, not added
  EXPECT_EQ(must(s->ListChatSessions()).size(), 6u);
}

// Stores rows by hand whose names meet those in sample(), with "old" values to be replaced.
// Reading them back by their original ids shows that the merge updated those very rows.
TEST_F(BackupImportTest, MergeKeysRowsByName) {
  auto g = must(s->CreateGroup("prod"));
  auto p = must(s->CreateProxy(Proxy{.name = "jump", .type = "http", .host = "old", .port = 1}));
  auto sv = must(s->CreateServer(Server{.groupID = g.id, .name = "db", .host = "old", .port = 22, .username = "u",
                                        .authType = "password", .passwordEnc = "x"}));
  // Same name, other group: a different server.
  auto other = must(s->CreateServer(Server{.name = "db", .host = "keep", .port = 22, .username = "u", .authType = "password"}));
  auto prov = must(s->CreateAIProvider(AIProvider{.name = "openai", .baseURL = "old", .models = {{.name = "old-model"}}}));
  mustOk(s->SetSetting("ai_default_model_id", std::to_string(prov.models[0].id)));

  BackupData d = sample();
  // With the key taken out, the import has no value to write for this setting, so the stored text
  // must survive even though the provider's models are replaced.
  d.settings.erase("ai_default_model_id");
  must(ImportBackup(*s, ImportMode::kMerge, fakeSeal, d));

  auto updated = must(s->GetServer(sv.id));
  EXPECT_EQ(updated.host, "10.1.0.1");
  // proxyID is optional; comparing it with a plain id also fails when it is unset, so this proves
  // that the server was linked to the proxy row already stored.
  EXPECT_EQ(updated.proxyID, p.id);
  EXPECT_EQ(must(s->GetServer(other.id)).host, "keep");
  EXPECT_EQ(must(s->GetProxy(p.id)).host, "10.0.0.9");
  auto provAfter = must(s->GetAIProvider(prov.id));
  ASSERT_EQ(provAfter.models.size(), 2u);
  EXPECT_EQ(provAfter.models[0].name, "gpt");
  // A larger id shows that the model was inserted anew and did not take over the row of
  // "old-model".
  EXPECT_GT(provAfter.models[0].id, prov.models[0].id);
  // A setting the backup does not carry stays as it was.
  EXPECT_EQ(setting(*s, "ai_default_model_id"), std::to_string(prov.models[0].id));
}

// Checks which values of the setting are translated, passed on unchanged or dropped. The marks in
// angle brackets stand for values known only while a case runs.
TEST_F(BackupImportTest, DefaultModelSettingFollowsTheImportedModel) {
  struct Case {
    std::string value;
    std::string want;  // "<new mini>" for the new id of openai/mini
  };
  const Case cases[] = {
      {"71", "<new mini>"},
      {"+71", "<new mini>"},
      {"999", "<kept>"},  // names no model of the backup: left out
      {"", ""},           // "no default" travels as it is
      {"abc", "abc"},
      {"0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Overwrite does not clear settings, so this marker survives exactly when the import leaves
    // the key out. It is set again for each case because the previous one may have replaced it.
    mustOk(s->SetSetting("ai_default_model_id", "kept-before"));
    auto d = sample();
    d.settings = {{"ai_default_model_id", c.value}};
    must(ImportBackup(*s, ImportMode::kOverwrite, fakeSeal, d));
    std::string want = c.want;
    if (want == "<kept>") want = "kept-before";
    if (want == "<new mini>") {
      // The new id is looked up after each import, since every round inserts the models again
      // under other ids.
      for (const auto& p : must(s->ListAIProviders())) {
        if (p.name == "openai") want = std::to_string(p.models.at(1).id);
      }
    }
    EXPECT_EQ(setting(*s, "ai_default_model_id"), want);
  }
}

// Breaks one thing at a time in a good backup and expects the exact error text and an unchanged
// store. Starting from a filled store matters: overwrite empties tables first, so only a rollback
// can bring the rows back, and a half-kept merge would show up as extra chats.
TEST_F(BackupImportTest, FailuresChangeNothing) {
  must(ImportBackup(*s, ImportMode::kOverwrite, fakeSeal, sample()));
  // Differs from the "S(legacy-key)" that the first import stored, so a write to this setting that
  // was not rolled back would be noticed.
  mustOk(s->SetSetting("ai_api_key", "before"));
  const auto before = dump(*s);

  struct Case {
    const char* name;
    std::function<void(BackupData&)> edit;
    std::string want;
  };
  // Each edit must hit a secret that really gets sealed: servers[0] uses a password and servers[1]
  // a key, so "fail-me" in the other field of either would be ignored and the import would
  // succeed. Provider keys and "ai_api_key" return the sealer's text without a prefix.
  const Case cases[] = {
      {"missing proxy", [](BackupData& d) { d.servers[1].proxyName = "nowhere"; }, "主机 db 引用的代理不存在: nowhere"},
      {"proxy password", [](BackupData& d) { d.proxies[1].password = "fail-me"; }, "加密代理密码失败: sealer broke"},
      {"server password", [](BackupData& d) { d.servers[0].password = "fail-me"; }, "加密主机密码失败: sealer broke"},
      {"server key", [](BackupData& d) { d.servers[1].key = "fail-me"; }, "加密主机密钥失败: sealer broke"},
      {"provider key", [](BackupData& d) { d.aiProviders[2].apiKey = "fail-me"; }, "sealer broke"},
      {"legacy key", [](BackupData& d) { d.settings["ai_api_key"] = "fail-me"; }, "sealer broke"},
  };
  for (const auto& c : cases) {
    for (auto mode : {ImportMode::kOverwrite, ImportMode::kMerge}) {
      SCOPED_TRACE(std::string(c.name) + (mode == ImportMode::kMerge ? " merge" : " overwrite"));
      // A fresh copy for each run, because edit changes it in place and the faults must not add
      // up.
      auto d = sample();
      c.edit(d);
      auto r = ImportBackup(*s, mode, fakeSeal, d);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_EQ(dump(*s), before);
      EXPECT_EQ(setting(*s, "ai_api_key"), "before");
    }
  }
}

TEST_F(BackupImportTest, EmptyOverwriteEmptiesTablesAndKeepsSettings) {
  must(ImportBackup(*s, ImportMode::kOverwrite, fakeSeal, sample()));
  mustOk(s->SetSetting("ui_prefs", "{}"));
  auto stats = must(ImportBackup(*s, ImportMode::kOverwrite, fakeSeal, BackupData{}));
  EXPECT_EQ(base::EncodeJSONCompact(stats.ToJson()),
            R"({"groups":0,"servers":0,"proxies":0,"quick_commands":0,"providers":0,"models":0,"chats":0,"messages":0})");
  EXPECT_TRUE(dump(*s).empty());
  // Checked apart from dump(), which reaches models only through their provider and so would not
  // show model rows left without one.
  EXPECT_TRUE(must(s->ListAIModels()).empty());
  EXPECT_EQ(setting(*s, "ui_prefs"), "{}");
  EXPECT_EQ(setting(*s, "monitor_interval"), "5");
}

// Pins the exact text of the document, including key order, without a store. Empty lists differ by
// place: the top-level ones and a chat's messages are null, but a command's variables and a
// provider's models are [].
TEST(BackupData, JsonShapes) {
  EXPECT_EQ(base::EncodeJSONCompact(BackupData{}.ToJson()),
            R"({"groups":null,"servers":null,"proxies":null,"quick_commands":null,"ai_providers":null,"settings":{},"chat":null})");
  BackupData d;
  d.servers = {{.id = 3, .name = "a", .port = 22, .authType = "key", .key = "K"}};
  d.quickCommands = {{.name = "q", .command = "c", .scope = "all", .terminalEnabled = true}};
  d.aiProviders = {{.id = 1, .name = "p"}};
  d.chat = {{.title = "t"}};
  // Given as b, a but written as a, b, because std::map orders its keys; the output does not
  // depend on insertion order.
  d.settings = {{"b", "2"}, {"a", "1"}};
  const std::string text = base::EncodeJSONCompact(d.ToJson());
  EXPECT_EQ(text,
            R"({"groups":null,"servers":[{"id":3,"group_id":null,"group_name":"","proxy_name":"","name":"a","host":"","port":22,"username":"","auth_type":"key","password":"","key":"K"}],)"
            R"("proxies":null,"quick_commands":[{"name":"q","command":"c","variables":[],"scope":"all","terminal_enabled":true,"online_enabled":false,"sort_order":0}],)"
            R"("ai_providers":[{"id":1,"name":"p","base_url":"","api_key":"","models":[]}],"settings":{"a":"1","b":"2"},"chat":[{"title":"t","messages":null}]})");
  // What it writes, it reads back.
  auto back = must(base::DecodeJSON<BackupData>(text));
  EXPECT_EQ(base::EncodeJSONCompact(back.ToJson()), text);
}

}  // namespace
}  // namespace varnok::store
