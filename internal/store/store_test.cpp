/*
 * Runs the SQLite-backed store against real database files in a temporary folder that the fixture
 * makes before a test and removes after it. The fixture keeps the folder, the database path and
 * the current store; a test calls open() before using the store, and reopen() to run the opening
 * steps again over existing data. A second raw connection to the same path builds old table
 * layouts before opening, back-dates rows and reads stored values directly. Store calls return
 * results or statuses, which small helpers unwrap so that an unexpected failure is reported with
 * its message. Error texts and JSON are compared literally, so a change of wording or field order
 * fails here.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "internal/store/store_internal.h"

namespace varnok::store {
namespace {

namespace fs = std::filesystem;

// A second connection to the same file, for building old-format databases
// and for looking at (or back-dating) rows behind the store's back.
class RawDB {
 public:
  // Opening a path with no file creates one, which lets the migration tests lay down an old
  // database before the store sees it. EXPECT is used because googletest's ASSERT macros cannot be
  // used in a constructor.
  explicit RawDB(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  // Closing succeeds only when no prepared statement is left, so Int and Text finalize theirs
  // before returning.
  ~RawDB() { sqlite3_close(db); }

  // Accepts several statements separated by semicolons in one string. A failed ASSERT returns from
  // this helper only; the calling test carries on.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  }
  // Gives the first column of the first row. The start value -1 marks "no row", which keeps it
  // apart from a real count of 0.
  int64_t Int(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // Tells three outcomes apart: real text, "<null>" for an SQL NULL and "<no row>" for an empty
  // result. The column pointer belongs to the statement, so the text must be copied into the
  // string before the finalize.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string v = "<no row>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      v = p ? p : "<null>";
    }
    sqlite3_finalize(st);
    return v;
  }

 private:
  sqlite3* db = nullptr;
};

// googletest builds a new fixture object for each test, so no folder, path or store carries over
// from one test to the next.
class StoreTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. No
  // database file is made here, which leaves a test free to put an old-format or garbage file at
  // the path first.
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/varnok.db";
  }
  // The store goes first so that its files are no longer in use. Owner permissions are given back
  // in case a test stopped with the folder still write-protected, since nothing could then be
  // deleted from it. The error_code overloads keep a failed cleanup from throwing.
  void TearDown() override {
    s.reset();
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }

  // Aborts on failure because there is no store to return a reference to; the EXPECT before it
  // prints the reason. A store already held in s is destroyed only once the new one has opened.
  // The reference is good until s is next reset or replaced.
  Store& open() {
    auto r = Store::Open(path);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r) std::abort();
    s = std::move(*r);
    return *s;
  }
  // Needs a store in s. Closing explicitly lets the test check that the close itself succeeded,
  // which a destructor could not report.
  void reopen() {
    ASSERT_TRUE(s->Close());
    s.reset();
    open();
  }

  std::string dir;
  std::string path;
  // Null until open() runs, and null again after a test resets it.
  std::unique_ptr<Store> s;
};

// Unwraps a result, or prints its error and aborts, since without a value there is no T to return.
// The abort ends the whole test program, not just one test. Also used as a bare check where the
// value is not needed.
template <typename T>
T must(base::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r) std::abort();
  return std::move(*r);
}

// Milder than must(): a failure is recorded, but the calling test goes on, because ASSERT leaves
// only this helper.
void mustOk(const base::Status& st) { ASSERT_TRUE(st.has_value()) << st.error().Message(); }

// Checks shape, not calendar sense: "2001-01-01 00:00:00" passes, and so would month 99. The whole
// string has to match, so a "T" separator, fractions of a second or a zone suffix fail.
bool isStoredTime(const std::string& t) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_match(t, re);
}

// Leaves group and proxy unset, so the row can be inserted without any other row existing.
Server testServer(std::string name) {
  Server sv;
  sv.name = std::move(name);
  sv.host = "10.0.0.1";
  sv.port = 22;
  sv.username = "root";
  sv.authType = "password";
  sv.passwordEnc = "sealed-pw";
  return sv;
}

// The caller picks the name because proxy names are unique; two calls with the same name give a
// pair that clashes.
Proxy testProxy(std::string name) {
  Proxy p;
  p.name = std::move(name);
  p.type = "socks";
  p.host = "127.0.0.1";
  p.port = 1080;
  p.username = "u";
  p.passwordEnc = "sealed-proxy-pw";
  return p;
}

// An omitted temperature or topP stays unset, which is stored and shown as null and is not the
// same as 0.
AIModel model(std::string name, std::optional<double> temperature = std::nullopt,
              std::optional<double> topP = std::nullopt) {
  AIModel m;
  m.name = std::move(name);
  m.temperature = temperature;
  m.topP = topP;
  return m;
}

// ---- Opening ----

TEST_F(StoreTest, OpenCreatesEveryTableAndReopeningChangesNothing) {
  open();
  // This connection stays open across both reopenings below, so it also sees whatever a later
  // opening would change.
  RawDB raw(path);
  for (const char* table : {"groups", "proxies", "servers", "settings", "chat_sessions", "chat_messages",
                            "ai_providers", "ai_models", "quick_commands"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(raw.Int(std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + table + "'"),
              1);
  }
  // UNIQUE constraints make SQLite create indexes named sqlite_autoindex_...; with those left out,
  // the schema is expected to hold no index of its own.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex_%'"), 0);

  // Gives the reopenings some data to work on. If the step that copies old single-model providers
  // misjudged this one, the final count of ai_models would be 2 instead of 1.
  must(s->CreateAIProvider(AIProvider{.name = "p", .baseURL = "http://x", .models = {model("m1")}}));
  // Joins the stored CREATE texts into one string, so any added, dropped or altered table shows up
  // as a plain difference. group_concat skips the automatic indexes, whose sql is NULL.
  std::string before = raw.Text("SELECT group_concat(sql, ';') FROM sqlite_master");
  reopen();
  reopen();
  EXPECT_EQ(raw.Text("SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM ai_models"), 1);
}

// SQLite sets foreign key enforcement per connection, and it is normally off, so these refusals
// show that the store switched it on for its own.
TEST_F(StoreTest, ForeignKeysAreOnForTheStoreConnection) {
  open();
  Server sv = testServer("a");
  sv.groupID = 4242;
  auto r = s->CreateServer(sv);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "FOREIGN KEY constraint failed");
  // With the group cleared, the second refusal can only come from the proxy id.
  sv.groupID.reset();
  sv.proxyID = 77;
  r = s->CreateServer(sv);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(must(s->ListServers()).empty());

  // The same rule must hold on update, so a valid row is made first and then pointed at a group
  // that does not exist.
  auto ok = must(s->CreateServer(testServer("b")));
  Server bad = ok;
  bad.groupID = 999;
  auto up = s->UpdateServer(ok.id, bad);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().Message(), "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, OpenFailsCleanlyOnBadInput) {
  // Not a database: refused with the database's text, and the file is left
  // exactly as it was.
  const std::string garbage(4096, 'x');
  { std::ofstream(path, std::ios::binary) << garbage; }
  // The writing stream above is a temporary, gone at the end of its statement, so all 4096 bytes
  // are on disk before the store reads them.
  auto r = Store::Open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "file is not a database");
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, garbage);
  // A rollback journal left beside the file would show that a write had been started on it.
  EXPECT_FALSE(fs::exists(path + "-journal"));

  // A folder that does not exist.
  r = Store::Open(dir + "/missing/varnok.db");
  ASSERT_FALSE(r.has_value());
  // SQLite creates a missing file but not a missing folder.
  EXPECT_EQ(r.error().Message(), "unable to open database file");

  // Folders that cannot be written: /proc refuses new files even to root;
  // a folder without write permission does so only for other users.
  std::vector<std::string> readOnly = {"/proc/varnok-store-test.db"};
  if (geteuid() != 0) {
    fs::create_directory(dir + "/ro");
    // Execute stays on so that fs::exists can look inside the folder later; without it that call
    // would throw instead of answering false.
    fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    readOnly.push_back(dir + "/ro/varnok.db");
  }
  for (const auto& p : readOnly) {
    SCOPED_TRACE(p);
    r = Store::Open(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "unable to open database file");
    // A failed opening must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(StoreTest, OpenRefusesADatabaseThatCannotBeWritten) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through file and folder permissions";
  // The database is built in full before any permission changes, so what fails below is writing to
  // it, not creating it.
  open();
  must(s->CreateGroup("kept"));
  ASSERT_TRUE(s->Close());
  s.reset();
  // In the second case the file itself stays writable, but SQLite also has to create its journal
  // beside it, which the folder forbids.
  struct Case {
    const char* name;
    fs::path target;
    fs::perms perms;
  };
  const Case cases[] = {
      {"write-protected file", path, fs::perms::owner_read},
      {"folder without write permission", dir, fs::perms::owner_read | fs::perms::owner_exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fs::status(c.target).permissions();
    fs::permissions(c.target, c.perms);
    // The data could still be read in both cases, so the expected error means that opening
    // includes a write even when the tables already exist.
    auto r = Store::Open(path);
    // Permissions go back before the checks, because a failed ASSERT leaves the test at once and
    // would otherwise leave the target protected.
    fs::permissions(c.target, before);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "attempt to write a readonly database");
  }
  // The refused attempts must have done no harm: the same file opens again and still holds its
  // group.
  open();
  EXPECT_EQ(must(s->ListGroups()).size(), 1u);
}

TEST_F(StoreTest, OpenInMemory) {
  // The result is kept locally and s stays null, which TearDown accepts. An in-memory database
  // lives only as long as its connection.
  auto r = Store::Open(":memory:");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(must((*r)->CreateGroup("g")).name, "g");
}

TEST_F(StoreTest, ClosedStoreFailsEveryCall) {
  open();
  mustOk(s->Close());
  // Closing twice is allowed and succeeds both times.
  mustOk(s->Close());
  EXPECT_FALSE(s->ListGroups().has_value());
  EXPECT_FALSE(s->SetSetting("k", "v").has_value());
  // The body would succeed if it ran, so the failure has to come from the closed store.
  EXPECT_FALSE(s->WithTransaction([](Conn&) { return base::Ok(); }).has_value());
}

// ---- Migrations ----

TEST_F(StoreTest, MigrateQuickCommandsAddsBothSwitchesOn) {
  {
    // The inner braces end this connection before the store opens the file. The table lacks the
    // terminal_enabled and online_enabled columns, and the second row carries a variable that has
    // to survive their addition.
    RawDB raw(path);
    raw.Exec(
        "CREATE TABLE quick_commands (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, command TEXT NOT NULL,"
        " variables TEXT NOT NULL DEFAULT '[]', scope TEXT NOT NULL DEFAULT 'all', sort_order INTEGER NOT NULL DEFAULT "
        "0,"
        " created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "INSERT INTO quick_commands (name, command, variables, scope) VALUES ('a', 'uptime', '[]', 'all'), "
        "('b', 'df -h', '[{\"name\":\"x\",\"default\":\"1\"}]', 'admin');");
  }
  open();
  // An empty scope lists all commands. Both rows have sort_order 0, so they come in id order and
  // list[1] is 'b'.
  auto list = must(s->ListQuickCommands(""));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& q : list) {
    SCOPED_TRACE(q.name);
    // Commands saved before the switches existed must keep working everywhere, so the added
    // columns read as on.
    EXPECT_TRUE(q.terminalEnabled);
    EXPECT_TRUE(q.onlineEnabled);
  }
  ASSERT_EQ(list[1].variables.size(), 1u);
  EXPECT_EQ(list[1].variables[0].name, "x");
  reopen();  // a second run finds both columns and adds nothing
  EXPECT_EQ(must(s->ListQuickCommands("")).size(), 2u);
}

TEST_F(StoreTest, MigrateProxySupportAddsProxyIDToOldServers) {
  {
    // Only groups and servers exist here, and servers has no proxy_id. Opening has to create the
    // remaining tables and add the column without losing the two rows.
    RawDB raw(path);
    raw.Exec(
        "CREATE TABLE groups (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
        " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " group_id INTEGER REFERENCES groups(id) ON DELETE SET NULL, name TEXT NOT NULL, host TEXT NOT NULL,"
        " port INTEGER NOT NULL DEFAULT 22, username TEXT NOT NULL, auth_type TEXT NOT NULL DEFAULT 'password',"
        " password_enc TEXT NOT NULL DEFAULT '', key_enc TEXT NOT NULL DEFAULT '',"
        " created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "INSERT INTO servers (name, host, username) VALUES ('old1', 'h1', 'u'), ('old2', 'h2', 'u');");
  }
  open();
  auto servers = must(s->ListServers());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_FALSE(servers[0].proxyID.has_value());
  EXPECT_FALSE(servers[1].proxyID.has_value());

  // Reading unset values is not enough, so the added column is also used: a proxy is assigned,
  // read back and then deleted.
  auto proxy = must(s->CreateProxy(testProxy("p")));
  Server sv = servers[0];
  sv.proxyID = proxy.id;
  mustOk(s->UpdateServer(sv.id, sv));
  EXPECT_EQ(must(s->GetServer(sv.id)).proxyID, proxy.id);
  // The delete must succeed while a server still points at the proxy, and must clear that pointer
  // rather than leave an id with no row behind it.
  mustOk(s->DeleteProxy(proxy.id));
  EXPECT_FALSE(must(s->GetServer(sv.id)).proxyID.has_value());
}

TEST_F(StoreTest, MigrateAIModelsCopiesTheSingleModelOfOldProviders) {
  {
    // The four providers get ids 1 to 4 in the order listed. They stand for a real model name, an
    // empty one, one of spaces only, and a provider that already has a row in ai_models.
    RawDB raw(path);
    raw.Exec(
        "CREATE TABLE ai_providers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, base_url TEXT NOT NULL,"
        " api_key TEXT NOT NULL DEFAULT '', model TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "INSERT INTO ai_providers (name, base_url, model) VALUES"
        " ('named', 'http://a', '  gpt-4o '), ('empty', 'http://b', ''), ('blank', 'http://c', '   '),"
        " ('has-model', 'http://d', 'legacy');"
        "CREATE TABLE ai_models (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " provider_id INTEGER NOT NULL REFERENCES ai_providers(id) ON DELETE CASCADE, name TEXT NOT NULL,"
        " temperature REAL, top_p REAL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
        "INSERT INTO ai_models (provider_id, name, temperature) VALUES (4, 'own', 0.5);");
  }
  open();
  struct Case {
    int64_t provider;
    std::vector<std::string> models;
  };
  // Provider 1 gets its old name copied exactly, spaces around it included. Providers 2 and 3 get
  // nothing, since a blank name is no model. Provider 4 already has "own", so "legacy" is not
  // added beside it.
  const Case cases[] = {{1, {"  gpt-4o "}}, {2, {}}, {3, {}}, {4, {"own"}}};
  // Used after the first opening, after a second one and after a deletion, so all three must end
  // in the same state.
  auto check = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.provider);
      auto p = must(s->GetAIProvider(c.provider));
      std::vector<std::string> names;
      for (const auto& m : p.models) names.push_back(m.name);
      EXPECT_EQ(names, c.models);
    }
  };
  check();
  // The old layout had no sampling settings to copy, so both stay unset. at(0) throws if the copy
  // did not happen, where [0] would read past the end.
  auto migrated = must(s->GetAIProvider(1)).models.at(0);
  EXPECT_FALSE(migrated.temperature.has_value());
  EXPECT_FALSE(migrated.topP.has_value());
  // Provider 1 still has its old model name stored, so only the row copied the first time keeps
  // this opening from adding a second.
  reopen();
  check();

  // A provider whose models were all removed while its old column still
  // names one gets that model back at the next opening.
  { RawDB(path).Exec("DELETE FROM ai_models WHERE provider_id = 1"); }
  EXPECT_TRUE(must(s->GetAIProvider(1)).models.empty());
  reopen();
  check();
}

// ---- Common rules ----

TEST_F(StoreTest, EmptyListsAreEmptyAndInventoryAnswersShowThemAsArrays) {
  open();
  // An empty list has to encode as [] and not as null.
  EXPECT_EQ(base::EncodeJSONCompact(base::JsonList(must(s->ListGroups()))), "[]");
  EXPECT_EQ(base::EncodeJSONCompact(base::JsonList(must(s->ListServers()))), "[]");
  EXPECT_EQ(base::EncodeJSONCompact(base::JsonList(must(s->ListProxies()))), "[]");
  EXPECT_EQ(base::EncodeJSONCompact(base::JsonList(must(s->ListQuickCommands("")))), "[]");
  EXPECT_TRUE(must(s->ListAIProviders()).empty());
  EXPECT_TRUE(must(s->ListAIModels()).empty());
  EXPECT_TRUE(must(s->ListChatSessions()).empty());
  // There is no session 1, yet this is an empty answer and not an error.
  EXPECT_TRUE(must(s->ListChatMessages(1)).empty());
}

TEST_F(StoreTest, UnknownIdsAreNotFound) {
  // Nothing is created in this test, so id 9 is unknown in all tables.
  open();
  // Both values are complete, so that the unknown id is the only reason for a call to fail.
  const QuickCommand q{.name = "q", .command = "c", .scope = "all"};
  const AIProvider p{.name = "p", .baseURL = "u"};
  struct Case {
    const char* name;
    std::function<base::Status()> call;
  };
  // Reduces results of different types to a plain status so they fit one table of cases. The error
  // is passed on unchanged, which the identity check below depends on.
  auto status = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {"RenameGroup", [&] { return s->RenameGroup(9, "x"); }},
      {"DeleteGroup", [&] { return s->DeleteGroup(9); }},
      {"GetServer", [&] { return status(s->GetServer(9)); }},
      {"UpdateServer", [&] { return s->UpdateServer(9, testServer("x")); }},
      {"DeleteServer", [&] { return s->DeleteServer(9); }},
      {"GetProxy", [&] { return status(s->GetProxy(9)); }},
      {"UpdateProxy", [&] { return s->UpdateProxy(9, testProxy("x")); }},
      {"DeleteProxy", [&] { return s->DeleteProxy(9); }},
      {"UpdateQuickCommand", [&] { return s->UpdateQuickCommand(9, q); }},
      {"DeleteQuickCommand", [&] { return s->DeleteQuickCommand(9); }},
      {"GetAIProvider", [&] { return status(s->GetAIProvider(9)); }},
      {"GetAIModel", [&] { return status(s->GetAIModel(9)); }},
      {"UpdateAIProvider", [&] { return s->UpdateAIProvider(9, p); }},
      {"DeleteAIProvider", [&] { return s->DeleteAIProvider(9); }},
      {"UpdateChatSessionTitle", [&] { return s->UpdateChatSessionTitle(9, "t"); }},
      {"DeleteChatSession", [&] { return s->DeleteChatSession(9); }},
      {"AppendChatMessage", [&] { return status(s->AppendChatMessage(9, "user", "hi")); }},
      {"UpdateChatMessage", [&] { return s->UpdateChatMessage(9, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st.has_value());
    // Callers can tell this case by the error's identity, so it is checked along with the text.
    EXPECT_TRUE(st.error().Is(ErrNotFound));
    EXPECT_EQ(st.error().Message(), "not found");
  }
  EXPECT_TRUE(must(s->ListChatMessages(9)).empty());
  // The refused append must not have left a message without a session.
  EXPECT_EQ(RawDB(path).Int("SELECT count(*) FROM chat_messages"), 0);
}

// ---- Groups, servers, proxies ----

TEST_F(StoreTest, GroupsNamesAreUniqueAndDeletingKeepsServers) {
  open();
  auto a = must(s->CreateGroup("prod"));
  EXPECT_EQ(a.name, "prod");
  EXPECT_TRUE(isStoredTime(a.createdAt)) << a.createdAt;
  // The duplicate is refused by the table's own constraint, and SQLite's text reaches the caller
  // unchanged.
  auto dup = s->CreateGroup("prod");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: groups.name");

  auto b = must(s->CreateGroup("test"));
  mustOk(s->RenameGroup(a.id, "prod"));  // its own name
  // The clash is refused before anything changes, so "test" can still be renamed below.
  auto clash = s->RenameGroup(b.id, "prod");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Message(), "UNIQUE constraint failed: groups.name");
  mustOk(s->RenameGroup(b.id, "staging"));
  auto groups = must(s->ListGroups());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "prod");
  EXPECT_EQ(groups[1].name, "staging");

  Server sv = testServer("web");
  sv.groupID = a.id;
  auto created = must(s->CreateServer(sv));
  EXPECT_EQ(created.groupID, a.id);
  // Deleting a group that has a server is allowed: the server stays and loses its group. It also
  // frees the name "prod", which is used again at the end.
  mustOk(s->DeleteGroup(a.id));
  auto servers = must(s->ListServers());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(servers[0].groupID.has_value());
  EXPECT_TRUE(servers[0].ToJson()["group_id"].is_null());

  // Ids are never used twice.
  EXPECT_GT(must(s->CreateGroup("prod")).id, b.id);
}

TEST_F(StoreTest, ServersRoundTripAndUpdatesMoveUpdatedAt) {
  open();
  auto g = must(s->CreateGroup("g"));
  auto px = must(s->CreateProxy(testProxy("px")));
  // The id and creation time set here are bait: the store has to assign its own and ignore the
  // caller's.
  Server in = testServer("db1");
  in.id = 555;
  in.createdAt = "ignored";
  in.groupID = g.id;
  in.proxyID = px.id;
  in.authType = "key";
  in.passwordEnc = "";
  in.keyEnc = "sealed-key";
  auto sv = must(s->CreateServer(in));
  EXPECT_NE(sv.id, 555);
  EXPECT_EQ(sv.groupID, g.id);
  EXPECT_EQ(sv.proxyID, px.id);
  EXPECT_EQ(sv.name, "db1");
  EXPECT_EQ(sv.authType, "key");
  EXPECT_EQ(sv.keyEnc, "sealed-key");
  EXPECT_EQ(sv.passwordEnc, "");
  EXPECT_TRUE(isStoredTime(sv.createdAt)) << sv.createdAt;
  // Both times are set by the same insert, so they must agree.
  EXPECT_EQ(sv.createdAt, sv.updatedAt);

  RawDB raw(path);
  // Stored times only resolve to a second, so an update made right after the insert could show the
  // same text. Moving both back to 2001 makes a change certain to be visible.
  raw.Exec("UPDATE servers SET created_at = '2001-01-01 00:00:00', updated_at = '2001-01-01 00:00:00'");
  Server change = sv;
  change.host = "10.9.9.9";
  change.port = 2222;
  // An update writes the whole record, so an unset group clears the stored one.
  change.groupID.reset();
  mustOk(s->UpdateServer(sv.id, change));
  auto got = must(s->GetServer(sv.id));
  EXPECT_EQ(got.host, "10.9.9.9");
  EXPECT_EQ(got.port, 2222);
  EXPECT_FALSE(got.groupID.has_value());
  // The record passed in still held the original creation time, not the 2001 one, so this shows
  // that an update leaves created_at alone.
  EXPECT_EQ(got.createdAt, "2001-01-01 00:00:00");
  EXPECT_NE(got.updatedAt, "2001-01-01 00:00:00");
  EXPECT_TRUE(isStoredTime(got.updatedAt));

  // Writing the same values again still counts as a change.
  mustOk(s->UpdateServer(sv.id, change));

  // The row holds "sealed-key", yet the expected JSON has neither a key nor a password field.
  // Unset ids appear as null instead of being left out.
  std::string json = base::EncodeJSONCompact(got.ToJson());
  EXPECT_EQ(json,
            "{\"id\":" + std::to_string(got.id) + ",\"group_id\":null,\"proxy_id\":" + std::to_string(px.id) +
                ",\"name\":\"db1\",\"host\":\"10.9.9.9\",\"port\":2222,\"username\":\"root\",\"auth_type\":\"key\","
                "\"created_at\":\"2001-01-01 00:00:00\",\"updated_at\":\"" +
                got.updatedAt + "\"}");
  mustOk(s->DeleteServer(sv.id));
  auto gone = s->GetServer(sv.id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
}

TEST_F(StoreTest, ProxiesRoundTripWithoutShowingThePassword) {
  open();
  auto p = must(s->CreateProxy(testProxy("office")));
  // The sealed password is available on the struct; only the JSON further down omits it.
  EXPECT_EQ(p.passwordEnc, "sealed-proxy-pw");
  EXPECT_EQ(p.type, "socks");
  auto dup = s->CreateProxy(testProxy("office"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: proxies.name");

  auto other = must(s->CreateProxy(testProxy("home")));
  // Taking a name in use must fail on update as it does on create.
  Proxy clash = other;
  clash.name = "office";
  auto st = s->UpdateProxy(other.id, clash);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "UNIQUE constraint failed: proxies.name");

  // The temporary connection is closed at the end of this statement, so it holds no lock when the
  // store writes next.
  RawDB(path).Exec("UPDATE proxies SET updated_at = '2001-01-01 00:00:00'");
  Proxy change = p;
  change.type = "http";
  // Port 0 and an empty password are stored as given; neither is taken to mean "keep the old
  // value".
  change.port = 0;
  change.passwordEnc = "";
  mustOk(s->UpdateProxy(p.id, change));
  auto got = must(s->GetProxy(p.id));
  EXPECT_EQ(got.type, "http");
  EXPECT_EQ(got.port, 0);
  EXPECT_EQ(got.passwordEnc, "");
  EXPECT_NE(got.updatedAt, "2001-01-01 00:00:00");
  EXPECT_EQ(base::EncodeJSONCompact(got.ToJson()),
            "{\"id\":" + std::to_string(p.id) +
                ",\"name\":\"office\",\"type\":\"http\",\"host\":\"127.0.0.1\",\"port\":0,"
                "\"username\":\"u\",\"created_at\":\"" +
                got.createdAt + "\",\"updated_at\":\"" + got.updatedAt + "\"}");
  auto list = must(s->ListProxies());
  ASSERT_EQ(list.size(), 2u);
  // The order is by id: by name, "home" would come before "office".
  EXPECT_EQ(list[0].id, p.id);
  // The second proxy still has its password, so clearing the first one's touched a single row.
  EXPECT_EQ(list[1].passwordEnc, "sealed-proxy-pw");
}

// ---- Quick commands ----

TEST_F(StoreTest, QuickCommandsFilterByScopeAndOrderBySortThenID) {
  open();
  struct Cmd {
    const char* name;
    const char* scope;
    int64_t sort;
  };
  // Inserted in this order, c, a, b, d, e get rising ids. Sorting by sort value gives d (-5), then
  // a and b (1), then c and e (2), with ties settled by id, hence "dabce".
  const Cmd rows[] = {{"c", "all", 2}, {"a", "admin", 1}, {"b", "all", 1}, {"d", "all", -5}, {"e", "admin", 2}};
  for (const auto& r : rows)
    must(s->CreateQuickCommand(QuickCommand{.name = r.name, .command = "x", .scope = r.scope, .sortOrder = r.sort}));
  // Joining the one-letter names lets a single comparison check both which commands came back and
  // their order.
  auto names = [&](std::string_view scope) {
    std::string out;
    for (const auto& q : must(s->ListQuickCommands(scope))) out += q.name;
    return out;
  };
  EXPECT_EQ(names(""), "dabce");
  // "all" is matched as a scope value like any other: the admin commands a and e are left out.
  // Only the empty scope lifts the filter.
  EXPECT_EQ(names("all"), "dbc");
  EXPECT_EQ(names("admin"), "ae");
  EXPECT_EQ(names("nobody"), "");
}

TEST_F(StoreTest, QuickCommandVariablesRoundTrip) {
  open();
  QuickCommand q{.name = "greet",
                 .command = "echo {{who}} {{n}}",
                 .scope = "admin",
                 .terminalEnabled = false,
                 .onlineEnabled = true,
                 .sortOrder = 3};
  // The default value contains quotes, an ampersand and angle brackets, which have to come back
  // unchanged after being escaped in storage.
  q.variables = {{"who", "<world> & \"you\""}, {"n", ""}};
  auto created = must(s->CreateQuickCommand(q));
  ASSERT_EQ(created.variables.size(), 2u);
  EXPECT_EQ(created.variables[0].name, "who");
  EXPECT_EQ(created.variables[0].defaultValue, "<world> & \"you\"");
  EXPECT_FALSE(created.terminalEnabled);
  EXPECT_TRUE(created.onlineEnabled);
  EXPECT_EQ(created.sortOrder, 3);
  RawDB raw(path);
  EXPECT_EQ(raw.Text("SELECT variables FROM quick_commands"),
            R"([{"name":"who","default":"\u003cworld\u003e \u0026 \"you\""},{"name":"n","default":""}])");
  // Packs both switches into one number: off and on gives 0 * 10 + 1 = 1. Had they been swapped,
  // it would be 10.
  EXPECT_EQ(raw.Int("SELECT terminal_enabled * 10 + online_enabled FROM quick_commands"), 1);

  // Relies on the struct's defaults: both switches on and sort order 0. A command without
  // variables is stored as "[]", not as empty text.
  auto bare = must(s->CreateQuickCommand(QuickCommand{.name = "bare", .command = "ls", .scope = "all"}));
  EXPECT_EQ(raw.Text("SELECT variables FROM quick_commands WHERE id = " + std::to_string(bare.id)), "[]");
  EXPECT_EQ(
      base::EncodeJSONCompact(bare.ToJson()),
      "{\"id\":" + std::to_string(bare.id) +
          ",\"name\":\"bare\",\"command\":\"ls\",\"variables\":[],"
          "\"scope\":\"all\",\"terminal_enabled\":true,\"online_enabled\":true,\"sort_order\":0,\"created_at\":\"" +
          bare.createdAt + "\",\"updated_at\":\"" + bare.updatedAt + "\"}");

  raw.Exec("UPDATE quick_commands SET updated_at = '2001-01-01 00:00:00'");
  // The new list replaces the old one as a whole, so two variables become one.
  q.variables = {{"only", "1"}};
  q.terminalEnabled = true;
  // The row is chosen by the id argument; q itself was never given an id.
  mustOk(s->UpdateQuickCommand(created.id, q));
  auto list = must(s->ListQuickCommands("admin"));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].variables.size(), 1u);
  EXPECT_EQ(list[0].variables[0].name, "only");
  EXPECT_TRUE(list[0].terminalEnabled);
  EXPECT_NE(list[0].updatedAt, "2001-01-01 00:00:00");
  mustOk(s->DeleteQuickCommand(created.id));
  EXPECT_TRUE(must(s->ListQuickCommands("admin")).empty());
}

TEST_F(StoreTest, StoredVariablesThatDoNotDecodeReadAsWhatDecoded) {
  struct Case {
    const char* stored;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Text that is not one complete JSON array gives no variables, even when it is cut short or has
  // words after a valid array. Inside a valid array each element keeps its place: a name of 5
  // reads as empty while its default is kept, and 7 and null become blank entries. Keys match
  // whatever their case, and unknown keys are ignored.
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[{\"name\":\"a\"", {}},
      {"{\"name\":\"a\"}", {}},
      {"null", {}},
      {"[] trailing", {}},
      {"[{\"name\":\"a\",\"default\":\"1\"}]", {{"a", "1"}}},
      {"[{\"NAME\":\"a\",\"Default\":\"1\",\"extra\":2}]", {{"a", "1"}}},
      {"[{\"name\":5,\"default\":\"kept\"},7,null,{\"name\":\"b\"}]", {{"", "kept"}, {"", ""}, {"", ""}, {"b", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& v : unmarshalQuickVars(c.stored)) got.emplace_back(v.name, v.defaultValue);
    EXPECT_EQ(got, c.want);
  }

  open();
  must(s->CreateQuickCommand(QuickCommand{.name = "ok", .command = "x", .variables = {{"v", "d"}}, .scope = "all"}));
  // Writes text that no store call would produce; the columns not named take their defaults.
  RawDB(path).Exec("INSERT INTO quick_commands (name, command, variables) VALUES ('broken', 'x', '{{oops')");
  // One unreadable row must not fail the whole list, so both commands come back, the broken one
  // without variables.
  auto list = must(s->ListQuickCommands(""));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].variables.size(), 1u);
  EXPECT_TRUE(list[1].variables.empty());
  EXPECT_EQ(base::EncodeJSONCompact(list[1].ToJson()["variables"]), "[]");
}

// ---- Settings ----

TEST_F(StoreTest, SettingsUpsert) {
  open();
  // A missing setting is a successful answer holding nothing, not a "not found" error.
  EXPECT_EQ(must(s->GetSetting("never")), std::nullopt);
  // An empty value counts as set, so it must read back as an empty string and not as missing.
  mustOk(s->SetSetting("k", ""));
  EXPECT_EQ(must(s->GetSetting("k")), std::optional<std::string>(""));
  mustOk(s->SetSetting("k", "first"));
  mustOk(s->SetSetting("k", "second"));
  EXPECT_EQ(must(s->GetSetting("k")), std::optional<std::string>("second"));
  // Three writes to one key leave a single row.
  EXPECT_EQ(RawDB(path).Int("SELECT count(*) FROM settings WHERE key = 'k'"), 1);
}

// ---- AI providers and models ----

TEST_F(StoreTest, AIProvidersKeepTheirModelsInOrder) {
  open();
  // The ids 99 here and 1234 below are the caller's and must be ignored.
  AIProvider in{.id = 99, .name = "acme", .baseURL = "https://api.acme.test/v1", .apiKey = "sealed-key"};
  // One model has only a temperature and the other only a topP, so mixing up the two columns would
  // show.
  in.models = {model("big", 0.7, std::nullopt), model("small", std::nullopt, 0.9)};
  in.models[0].id = 1234;
  auto p = must(s->CreateAIProvider(in));
  EXPECT_NE(p.id, 99);
  EXPECT_EQ(p.apiKey, "sealed-key");
  EXPECT_TRUE(isStoredTime(p.createdAt));
  ASSERT_EQ(p.models.size(), 2u);
  EXPECT_EQ(p.models[0].name, "big");
  EXPECT_EQ(p.models[0].providerID, p.id);
  EXPECT_NE(p.models[0].id, 1234);
  // The models were inserted in list order, so their ids rise in the same order.
  EXPECT_LT(p.models[0].id, p.models[1].id);
  EXPECT_EQ(base::EncodeJSONCompact(p.models[0].ToJson()), "{\"id\":" + std::to_string(p.models[0].id) +
                                                               ",\"provider_id\":" + std::to_string(p.id) +
                                                               ",\"name\":\"big\",\"temperature\":0.7,\"top_p\":null}");
  // New providers leave the old single-model column empty, so the copying step at the next opening
  // finds nothing to bring over.
  EXPECT_EQ(RawDB(path).Text("SELECT model FROM ai_providers"), "");

  auto bare = must(s->CreateAIProvider(AIProvider{.name = "bare", .baseURL = "http://b"}));
  // Unlike the JSON of servers and proxies, a provider's includes its key field. A provider with
  // no models shows an empty array.
  EXPECT_EQ(base::EncodeJSONCompact(bare.ToJson()), "{\"id\":" + std::to_string(bare.id) +
                                                        ",\"name\":\"bare\",\"base_url\":\"http://b\",\"api_key\":\"\","
                                                        "\"models\":[],\"created_at\":\"" +
                                                        bare.createdAt + "\"}");

  auto list = must(s->ListAIProviders());
  ASSERT_EQ(list.size(), 2u);
  // Listing has to hand both models to their own provider and none to the second.
  EXPECT_EQ(list[0].models.size(), 2u);
  EXPECT_TRUE(list[1].models.empty());
  EXPECT_EQ(must(s->ListAIModels()).size(), 2u);
  auto small = must(s->GetAIModel(p.models[1].id));
  EXPECT_EQ(small.topP, 0.9);
  EXPECT_FALSE(small.temperature.has_value());
}

TEST_F(StoreTest, UpdatingAProviderRenumbersItsModels) {
  open();
  // The same two models are passed again in the update below, so any new ids come from the update
  // itself and not from changed content.
  AIProvider in{.name = "acme", .baseURL = "u", .models = {model("a"), model("b")}};
  auto p = must(s->CreateAIProvider(in));
  in.name = "acme2";
  in.apiKey = "k2";
  mustOk(s->UpdateAIProvider(p.id, in));
  auto got = must(s->GetAIProvider(p.id));
  EXPECT_EQ(got.name, "acme2");
  EXPECT_EQ(got.apiKey, "k2");
  ASSERT_EQ(got.models.size(), 2u);
  EXPECT_EQ(got.models[0].name, "a");
  EXPECT_EQ(got.models[1].name, "b");
  // Updating replaces the model rows even when the names are the same: ids 1 and 2 would become 3
  // and 4. Comparing the first new id with the last old one covers both. A model id kept from
  // before an update no longer finds anything, as the loop below checks.
  EXPECT_GT(got.models[0].id, p.models[1].id);
  for (const auto& old : p.models) {
    auto r = s->GetAIModel(old.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNotFound));
  }

  // An unknown provider leaves the models alone.
  auto st = s->UpdateAIProvider(p.id + 100, AIProvider{.name = "x", .baseURL = "y"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNotFound));
  EXPECT_EQ(must(s->ListAIModels()).size(), 2u);

  // Deleting the provider takes its models with it.
  mustOk(s->DeleteAIProvider(p.id));
  EXPECT_TRUE(must(s->ListAIModels()).empty());
  EXPECT_TRUE(must(s->ListAIProviders()).empty());
}

TEST_F(StoreTest, AFailedProviderWriteChangesNothing) {
  open();
  auto p = must(s->CreateAIProvider(AIProvider{.name = "acme", .baseURL = "u", .models = {model("a")}}));
  // Make every later model insert fail, the way a full disk or a constraint
  // would, and check the transaction leaves no half-written provider.
  RawDB(path).Exec("CREATE TRIGGER refuse BEFORE INSERT ON ai_models BEGIN SELECT RAISE(ABORT, 'model refused'); END;");
  // A model row needs its provider's id, so the provider has already been inserted when the
  // trigger refuses the model. Only a rollback can remove it again.
  auto created = s->CreateAIProvider(AIProvider{.name = "new", .baseURL = "u", .models = {model("x")}});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(), "model refused");
  // Here the rollback has to bring back the old name, the old address and the old model.
  auto updated = s->UpdateAIProvider(p.id, AIProvider{.name = "renamed", .baseURL = "u2", .models = {model("y")}});
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(), "model refused");
  auto list = must(s->ListAIProviders());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "acme");
  ASSERT_EQ(list[0].models.size(), 1u);
  // The unchanged id shows that this is the original row, not a copy written again after the
  // failure.
  EXPECT_EQ(list[0].models[0].id, p.models[0].id);
}

TEST_F(StoreTest, AIProviderFromJson) {
  // Keys match whatever their case, the unknown "x" is ignored, and the null in the models array
  // still counts as an element, so two models come out.
  auto p = base::DecodeJSON<AIProvider>(
      R"({"id":7,"NAME":"n","base_url":"b","api_key":"k","models":[{"name":"m","temperature":0.2,"top_p":null},null],"x":1})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->baseURL, "b");
  ASSERT_EQ(p->models.size(), 2u);
  EXPECT_EQ(p->models[0].temperature, 0.2);
  EXPECT_FALSE(p->models[0].topP.has_value());
  // A value of the wrong type fails the whole decode here, whereas stored command variables are
  // read leniently.
  EXPECT_FALSE(base::DecodeJSON<AIProvider>(R"({"models":[{"temperature":"hot"}]})").has_value());
}

// ---- Chat history ----

TEST_F(StoreTest, AnEmptyTitleReusesTheNewestSessionWithoutMessages) {
  open();
  // An empty title gives the default one, and the next such call returns the same session because
  // it has no messages yet.
  auto a = must(s->CreateChatSession(""));
  EXPECT_EQ(a.title, "新会话");
  EXPECT_EQ(a.messageCount, 0);
  EXPECT_EQ(must(s->CreateChatSession("")).id, a.id);

  auto named = must(s->CreateChatSession("  my chat "));
  // A given title makes a new session even though an unused one exists, and its spaces are kept.
  EXPECT_NE(named.id, a.id);
  EXPECT_EQ(named.title, "  my chat ");
  // The named session is newer and empty too, so it is the one handed back.
  EXPECT_EQ(must(s->CreateChatSession("")).id, named.id);

  // With a message in it, the named session no longer qualifies, so the next empty title falls
  // back to the older session, which is still unused.
  must(s->AppendChatMessage(named.id, "user", "hello"));
  EXPECT_EQ(must(s->CreateChatSession("")).id, a.id);
  must(s->AppendChatMessage(a.id, "user", "hi"));
  // Both sessions now have messages, so there is nothing to reuse and a new one is made.
  auto fresh = must(s->CreateChatSession(""));
  EXPECT_NE(fresh.id, a.id);
  EXPECT_NE(fresh.id, named.id);
  EXPECT_EQ(fresh.title, "新会话");
}

TEST_F(StoreTest, SessionsListByActivityWithCountAndPreview) {
  open();
  auto a = must(s->CreateChatSession("a"));
  auto b = must(s->CreateChatSession("b"));
  auto c = must(s->CreateChatSession("c"));
  // Created within one second: the higher id first.
  auto ids = [&] {
    std::vector<int64_t> out;
    for (const auto& x : must(s->ListChatSessions())) out.push_back(x.id);
    return out;
  };
  RawDB raw(path);
  // Gives all three the same time, so that their order depends on the id alone, and puts them far
  // enough back for any later activity to stand out.
  raw.Exec("UPDATE chat_sessions SET created_at = '2001-01-01 00:00:00', updated_at = '2001-01-01 00:00:00'");
  EXPECT_EQ(ids(), (std::vector<int64_t>{c.id, b.id, a.id}));

  // Appending returns the new message's id and sets the session's activity time to now, which
  // moves it from last place to first.
  auto m1 = must(s->AppendChatMessage(a.id, "user", "question"));
  must(s->AppendChatMessage(a.id, "ai", "answer <b>"));
  EXPECT_EQ(ids(), (std::vector<int64_t>{a.id, c.id, b.id}));
  auto list = must(s->ListChatSessions());
  EXPECT_EQ(list[0].messageCount, 2);
  EXPECT_EQ(list[0].preview, "answer <b>");
  EXPECT_EQ(list[0].createdAt, "2001-01-01 00:00:00");
  // A session without messages leaves the preview key out of its JSON altogether.
  EXPECT_EQ(base::EncodeJSONCompact(list[1].ToJson()),
            "{\"id\":" + std::to_string(c.id) +
                ",\"title\":\"c\",\"created_at\":\"2001-01-01 00:00:00\","
                "\"updated_at\":\"2001-01-01 00:00:00\",\"message_count\":0}");
  // Only the end is compared, because updated_at is now the current time. The preview is escaped
  // in the JSON but kept plain in the struct.
  EXPECT_TRUE(base::EncodeJSONCompact(list[0].ToJson())
                  .ends_with(",\"message_count\":2,\"preview\":\"answer \\u003cb\\u003e\"}"));

  // Rewriting the newest message changes the preview, not the activity time;
  // rewriting an older one changes neither.
  raw.Exec("UPDATE chat_sessions SET updated_at = '2001-01-01 00:00:01' WHERE id = " + std::to_string(a.id));
  auto msgs = must(s->ListChatMessages(a.id));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].id, m1);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_EQ(msgs[1].sessionID, a.id);
  EXPECT_TRUE(isStoredTime(msgs[1].createdAt));
  // The session was just set one second ahead of the others. If editing a message counted as
  // activity, its time would jump from 2001 to now. The older message is edited last, so a preview
  // chosen by latest edit would also show.
  mustOk(s->UpdateChatMessage(msgs[1].id, "final answer"));
  mustOk(s->UpdateChatMessage(m1, "edited question"));
  list = must(s->ListChatSessions());
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[0].updatedAt, "2001-01-01 00:00:01");
  EXPECT_EQ(list[0].preview, "final answer");
  EXPECT_EQ(must(s->ListChatMessages(a.id))[0].content, "edited question");

  // A rename with an empty title restores the default and moves the session
  // ahead of everything last active in an earlier second.
  mustOk(s->UpdateChatSessionTitle(b.id, ""));
  list = must(s->ListChatSessions());
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_EQ(list[0].title, "新会话");
  EXPECT_NE(list[0].updatedAt, "2001-01-01 00:00:00");

  mustOk(s->DeleteChatSession(a.id));
  EXPECT_TRUE(must(s->ListChatMessages(a.id)).empty());
  // Counts directly in the table, since messages left without a session could go unnoticed through
  // the store's own calls.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM chat_messages"), 0);
  // A session that once existed gives the same "not found" as an id that was never used.
  auto gone = s->AppendChatMessage(a.id, "user", "late");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
  EXPECT_EQ(raw.Int("SELECT count(*) FROM chat_messages"), 0);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM chat_sessions WHERE server_id <> 0"), 0);
}

// ---- Transactions and concurrency ----

TEST_F(StoreTest, WithTransactionCommitsOrRollsBack) {
  open();
  mustOk(s->WithTransaction([](Conn& c) -> base::Status {
    auto r = c.Exec("INSERT INTO groups (name) VALUES (?)", {"kept"});
    if (!r) return std::unexpected(r.error());
    EXPECT_EQ(r->rowsChanged, 1);
    EXPECT_GT(r->lastInsertID, 0);
    // The helper takes the transaction's own connection, so the setting is committed together with
    // the group.
    return upsertSetting(c, "in_tx", "1");
  }));
  EXPECT_EQ(must(s->ListGroups()).size(), 1u);
  EXPECT_EQ(must(s->GetSetting("in_tx")), std::optional<std::string>("1"));

  // A named error object lets the test check that the very error returned by the body comes out of
  // WithTransaction.
  const base::Error boom("boom");
  auto st = s->WithTransaction([&](Conn& c) -> base::Status {
    // The delete succeeds inside the transaction, so the group is still there afterwards only
    // because of the rollback.
    auto r = c.Exec("DELETE FROM groups");
    if (!r) return std::unexpected(r.error());
    return base::Fail(boom);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(must(s->ListGroups()).size(), 1u);

  // A failing statement inside the body rolls back what came before it.
  st = s->WithTransaction([](Conn& c) -> base::Status {
    auto r = c.Exec("INSERT INTO groups (name) VALUES (?)", {"fresh"});
    if (!r) return std::unexpected(r.error());
    r = c.Exec("INSERT INTO groups (name) VALUES (?)", {"kept"});
    // SQLite undoes only the statement that broke the constraint; "fresh" would stay if the body
    // swallowed this error. Returning it is what triggers the full rollback.
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "UNIQUE constraint failed: groups.name");
  EXPECT_EQ(must(s->ListGroups()).size(), 1u);

  // Rows read inside, with parameters of every kind.
  std::vector<std::string> seen;
  mustOk(s->WithTransaction([&](Conn& c) -> base::Status {
    // The first three parameters come straight back as columns 1 to 3, which shows how each kind
    // of value is bound; the fourth only filters the rows.
    auto st = c.Query("SELECT name, ?1, ?2, ?3 FROM groups WHERE id > ?4",
                      {nullptr, 1.5, std::string_view{}, int64_t{0}}, [&](const Row& row) {
                        EXPECT_TRUE(row.IsNull(1));
                        EXPECT_EQ(row.Real(2), 1.5);
                        EXPECT_FALSE(row.IsNull(3));  // an empty view is empty text, not NULL
                        seen.push_back(row.Text(0));
                      });
    if (!st) return st;
    // One value for two placeholders is refused. SQLite itself would read the missing one as NULL,
    // so the check belongs to the store's connection. The body ignores the error and still
    // commits.
    auto wrong = c.Exec("SELECT ?, ?", {1});
    EXPECT_FALSE(wrong.has_value());
    return base::Ok();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"kept"});
}

TEST_F(StoreTest, OtherCallsWaitForAnOpenTransaction) {
  open();
  std::atomic<bool> started{false};
  // Declared outside the body so the thread can outlive the transaction. Joining it inside would
  // hang, since it is waiting for that transaction to end.
  std::jthread other;
  auto st = s->WithTransaction([&](Conn& c) -> base::Status {
    auto r = c.Exec("INSERT INTO groups (name) VALUES ('inside')");
    if (!r) return std::unexpected(r.error());
    other = std::jthread([&] {
      // Set just before the call, so the pause below gives the thread time to reach the store
      // while the transaction is still open. A slow thread makes the test less telling but cannot
      // make it fail.
      started = true;
      auto g = s->CreateGroup("outside");
      EXPECT_TRUE(g.has_value());
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Fails on purpose, so that "inside" is rolled back and only a group made outside the
    // transaction can remain.
    return base::Fail("abandon");
  });
  ASSERT_FALSE(st.has_value());
  // The transaction is over, so the waiting call can finish; the list must not be read before it
  // has.
  other.join();
  // Had the other call run inside the transaction, the rollback would have
  // taken its group too.
  auto groups = must(s->ListGroups());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "outside");
}

TEST_F(StoreTest, ConcurrentCreatesGetTheirOwnRows) {
  open();
  auto session = must(s->CreateChatSession("x"));
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  // Sized in advance so that each thread touches only its own inner list, which needs no lock.
  std::vector<std::vector<std::pair<int64_t, std::string>>> made(kThreads);
  std::vector<std::vector<int64_t>> messages(kThreads);
  {
    // The threads join when this vector goes out of scope at the inner brace, before any result is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes t while earlier threads
      // are still running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string name = "g" + std::to_string(t) + "-" + std::to_string(i);
          auto g = s->CreateGroup(name);
          // Failures are not reported from the thread; they show up afterwards as a list shorter
          // than 20.
          if (g) made[t].emplace_back(g->id, g->name);
          auto m = s->AppendChatMessage(session.id, "user", name);
          if (m) messages[t].push_back(*m);
        }
      });
    }
  }
  // Sets drop duplicates, so reaching 8 * 20 = 160 entries proves that no id was handed out twice.
  std::set<int64_t> groupIDs, messageIDs;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(made[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      // A call must return its own row. Picking up another thread's last inserted id would give a
      // different name here.
      EXPECT_EQ(made[t][i].second, "g" + std::to_string(t) + "-" + std::to_string(i));
      groupIDs.insert(made[t][i].first);
    }
    // There is no size check per thread for messages; a failed append would show as fewer than 160
    // ids in total.
    messageIDs.insert(messages[t].begin(), messages[t].end());
  }
  EXPECT_EQ(groupIDs.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(messageIDs.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(must(s->ListChatMessages(session.id)).size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace varnok::store
