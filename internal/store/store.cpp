/*
 * Keeps groups, servers, proxies, quick commands, settings, AI providers and chat history in one
 * SQLite database behind a single shared connection. Opening runs the schema, checks that changes
 * can be written and applies the migrations, and only then hands out a Store. From there an
 * operation takes mu, wraps the handle in a short-lived Conn, runs SQL with bound parameters and
 * turns rows into structs through the scan functions. Helpers whose names end in Locked expect the
 * caller to hold mu already, which lets one operation combine several of them. Changes addressed
 * by id report ErrNotFound when no row matched.
 */
#include "internal/store/store.h"

#include <unistd.h>

#include <map>

#include "internal/base/strings.h"
#include "internal/store/store_internal.h"

namespace varnok::store {

namespace {

// Run as one batch at every opening. CREATE TABLE IF NOT EXISTS leaves an
// existing table as it is, so older databases are brought up to date by the
// migrations that follow. Foreign keys are a property of the connection and
// are switched on here, before anything else touches the database.
constexpr char kSchema[] = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS proxies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 1080,
  username TEXT NOT NULL DEFAULT '',
  password_enc TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER REFERENCES groups(id) ON DELETE SET NULL,
  proxy_id INTEGER REFERENCES proxies(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 22,
  username TEXT NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'password',
  password_enc TEXT NOT NULL DEFAULT '',
  key_enc TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS chat_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '新会话',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS ai_providers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  base_url TEXT NOT NULL,
  api_key TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS ai_models (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id INTEGER NOT NULL REFERENCES ai_providers(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  temperature REAL,
  top_p REAL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS quick_commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  command TEXT NOT NULL,
  variables TEXT NOT NULL DEFAULT '[]',
  scope TEXT NOT NULL DEFAULT 'all',
  terminal_enabled INTEGER NOT NULL DEFAULT 1,
  online_enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The same text is the default of chat_sessions.title in kSchema, so the two change together.
// Sessions created here pass a title explicitly and do not rely on the column default.
constexpr std::string_view kDefaultChatTitle = "新会话";

// ---- Migrations ----

// Databases from when a provider had a single model in ai_providers.model:
// give every such provider without models that model, named as stored.
[[nodiscard]] base::Status migrateAIModels(Conn& c) {
  // Running this at every opening is harmless, because a provider that already has a model is
  // skipped. It relies on insertAIProvider and updateAIProvider storing an empty model: otherwise
  // a provider saved with no models on purpose would get its old one back at the next start.
  auto r = c.Exec(
      "INSERT INTO ai_models (provider_id, name) "
      "SELECT p.id, p.model FROM ai_providers p "
      "WHERE p.model IS NOT NULL AND trim(p.model) <> '' "
      "AND NOT EXISTS (SELECT 1 FROM ai_models m WHERE m.provider_id = p.id)");
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// The column names of table, from PRAGMA table_info (second column).
[[nodiscard]] base::Result<std::vector<std::string>> columnNames(Conn& c, std::string_view pragma) {
  std::vector<std::string> names;
  auto st = c.Query(pragma, {}, [&](const Row& row) { names.push_back(row.Text(1)); });
  if (!st) return std::unexpected(st.error());
  return names;
}

// The comparison is exact and case-sensitive, although SQLite itself ignores ASCII case in column
// names.
[[nodiscard]] bool hasColumn(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Databases whose quick commands predate the two execution switches: add
// both, on, for every existing command.
[[nodiscard]] base::Status migrateQuickCommands(Conn& c) {
  auto names = columnNames(c, "PRAGMA table_info(quick_commands)");
  if (!names) return std::unexpected(names.error());
  // The columns are tested one by one, so a database that gained only the first before an
  // interruption gets the second at the next opening. A fresh database has both from kSchema and
  // passes straight through.
  if (!hasColumn(*names, "terminal_enabled")) {
    // SQLite accepts a new NOT NULL column only with a default that is not NULL; that default is
    // also what existing rows then show.
    auto r = c.Exec("ALTER TABLE quick_commands ADD COLUMN terminal_enabled INTEGER NOT NULL DEFAULT 1");
    if (!r) return std::unexpected(r.error());
  }
  if (!hasColumn(*names, "online_enabled")) {
    auto r = c.Exec("ALTER TABLE quick_commands ADD COLUMN online_enabled INTEGER NOT NULL DEFAULT 1");
    if (!r) return std::unexpected(r.error());
  }
  return base::Ok();
}

// Databases from before proxies existed: existing servers connect directly.
[[nodiscard]] base::Status migrateProxySupport(Conn& c) {
  auto names = columnNames(c, "PRAGMA table_info(servers)");
  if (!names) return std::unexpected(names.error());
  if (hasColumn(*names, "proxy_id")) return base::Ok();
  // With foreign keys switched on, SQLite allows an added REFERENCES column only if its default is
  // NULL. That NULL is what leaves existing servers without a proxy.
  auto r = c.Exec("ALTER TABLE servers ADD COLUMN proxy_id INTEGER REFERENCES proxies(id) ON DELETE SET NULL");
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Whether changes can be written: the file was opened for writing, and its
// folder takes the journal file that every write transaction creates.
[[nodiscard]] bool writable(sqlite3* db) {
  // The result is 1 for read-only, 0 for writable and -1 for an unknown database name, so only 1
  // is a refusal.
  if (sqlite3_db_readonly(db, "main") == 1) return false;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return true;  // in memory: no journal file
  const std::string path = file;                      // absolute
  auto slash = path.rfind('/');
  // The folder is what precedes the last slash: "/srv/app/data.db" gives "/srv/app". For
  // "/data.db" the slash is at position 0, and one character is kept so that the folder is "/" and
  // not an empty string.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  // Creating a file in a folder takes both write and search permission on it. access judges by the
  // real user id of the process, not the effective one.
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

// ---- Row conversion ----

constexpr char kGroupColumns[] = "id, name, created_at";

// Columns are read by position, so a column list and its scan function must change together, and
// so must the queries that use them. A shifted column raises no error, because SQLite converts
// between types silently.
Group scanGroup(const Row& row) { return Group{row.Int(0), row.Text(1), row.Text(2)}; }

// The order here fixes the indexes in scanServer: host is the fifth name and is therefore read as
// column 4. It need not follow the order in the table, which differs in migrated databases, where
// proxy_id comes last.
constexpr char kServerColumns[] =
    "id, group_id, proxy_id, name, host, port, username, auth_type, password_enc, key_enc, created_at, "
    "updated_at";

Server scanServer(const Row& row) {
  Server s;
  s.id = row.Int(0);
  // Both references may be NULL: the schema clears them when the group or proxy is deleted, and
  // the optional keeps that apart from a real id.
  s.groupID = row.OptInt(1);
  s.proxyID = row.OptInt(2);
  s.name = row.Text(3);
  s.host = row.Text(4);
  s.port = static_cast<int>(row.Int(5));
  s.username = row.Text(6);
  s.authType = row.Text(7);
  s.passwordEnc = row.Text(8);
  s.keyEnc = row.Text(9);
  s.createdAt = row.Text(10);
  s.updatedAt = row.Text(11);
  return s;
}

constexpr char kProxyColumns[] = "id, name, type, host, port, username, password_enc, created_at, updated_at";

Proxy scanProxy(const Row& row) {
  Proxy p;
  p.id = row.Int(0);
  p.name = row.Text(1);
  p.type = row.Text(2);
  p.host = row.Text(3);
  p.port = static_cast<int>(row.Int(4));
  p.username = row.Text(5);
  p.passwordEnc = row.Text(6);
  p.createdAt = row.Text(7);
  p.updatedAt = row.Text(8);
  return p;
}

constexpr char kQuickCommandColumns[] =
    "id, name, command, variables, scope, terminal_enabled, online_enabled, sort_order, created_at, updated_at";

QuickCommand scanQuickCommand(const Row& row) {
  QuickCommand q;
  q.id = row.Int(0);
  q.name = row.Text(1);
  q.command = row.Text(2);
  // The variables are stored as JSON text in one column. Text that does not parse gives a command
  // without variables instead of failing the whole list.
  q.variables = unmarshalQuickVars(row.Text(3));
  q.scope = row.Text(4);
  q.terminalEnabled = row.Bool(5);
  q.onlineEnabled = row.Bool(6);
  q.sortOrder = row.Int(7);
  q.createdAt = row.Text(8);
  q.updatedAt = row.Text(9);
  return q;
}

// temperature and top_p may be NULL, and scanAIModel keeps that as an empty optional, distinct
// from a setting of 0.
constexpr char kAIModelColumns[] = "id, provider_id, name, temperature, top_p";

AIModel scanAIModel(const Row& row) {
  return AIModel{row.Int(0), row.Int(1), row.Text(2), row.OptReal(3), row.OptReal(4)};
}

// The old model column is left out on purpose: models live in ai_models, and getAIProviderLocked
// and ListAIProviders attach them after this scan.
constexpr char kAIProviderColumns[] = "id, name, base_url, api_key, created_at";

AIProvider scanAIProvider(const Row& row) {
  AIProvider p;
  p.id = row.Int(0);
  p.name = row.Text(1);
  p.baseURL = row.Text(2);
  p.apiKey = row.Text(3);
  p.createdAt = row.Text(4);
  return p;
}

// A session as stored, without its computed values.
ChatSession scanChatSessionRow(const Row& row) {
  // messageCount and preview keep their defaults here. ListChatSessions fills them from two
  // further columns, so a query that uses this scan must put these four columns first.
  ChatSession s;
  s.id = row.Int(0);
  s.title = row.Text(1);
  s.createdAt = row.Text(2);
  s.updatedAt = row.Text(3);
  return s;
}

// ---- Small shared steps ----

// Not found when the statement changed no row.
[[nodiscard]] base::Status requireChanged(const base::Result<ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  // SQLite counts the rows that matched, even if the new values equal the old ones, so saving a
  // record unchanged is not mistaken for a missing one. Rows altered by foreign key actions are
  // not counted.
  if (r->rowsChanged == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

// Runs body inside a transaction on a connection whose lock the caller holds.
[[nodiscard]] base::Status inTransactionLocked(Conn& c, const std::function<base::Status(Conn&)>& body) {
  // A plain BEGIN takes no lock on the file yet; that happens at the first read or write in body.
  // SQLite does not nest BEGIN, so body must not start a transaction of its own.
  auto begin = c.Exec("BEGIN");
  if (!begin) return std::unexpected(begin.error());
  auto rollback = [&c] {
    // Some failures end the transaction by themselves; rolling back then
    // would only report that none is open.
    if (c.InTransaction()) (void)c.Exec("ROLLBACK");
  };
  auto st = body(c);
  // The error from body is what the caller gets; the outcome of the rollback is dropped so that it
  // cannot hide the cause.
  if (!st) {
    rollback();
    return st;
  }
  auto commit = c.Exec("COMMIT");
  // A COMMIT can fail and leave the transaction open, for example when another connection holds
  // the file. Without the rollback, the next BEGIN on this shared connection would fail too.
  if (!commit) {
    rollback();
    return std::unexpected(commit.error());
  }
  return base::Ok();
}

// Collects the rows in the order the query returns them. If stepping fails partway, the rows
// gathered so far are dropped and only the error is returned; no matches give an empty vector, not
// an error.
template <typename T>
[[nodiscard]] base::Result<std::vector<T>> listLocked(Conn& c, std::string_view sql,
                                                      std::initializer_list<Param> params, T (*scan)(const Row&)) {
  std::vector<T> out;
  auto st = c.Query(sql, params, [&](const Row& row) { out.push_back(scan(row)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Reads one record by its id, which is the single parameter of sql. QueryRow's "no row" becomes
// ErrNotFound here, so callers have only one failure path to handle.
template <typename T>
[[nodiscard]] base::Result<T> getLocked(Conn& c, std::string_view sql, int64_t id, T (*scan)(const Row&)) {
  T out{};
  auto found = c.QueryRow(sql, {id}, [&](const Row& row) { out = scan(row); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return base::Fail(ErrNotFound);
  return out;
}

// The pieces are joined without any escaping, so they must be constants from this code. Values go
// in as ? parameters.
std::string selectFrom(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += rest;
  return sql;
}

[[nodiscard]] base::Result<Server> getServerLocked(Conn& c, int64_t id) {
  return getLocked(c, selectFrom(kServerColumns, "servers WHERE id = ?"), id, scanServer);
}

[[nodiscard]] base::Result<Proxy> getProxyLocked(Conn& c, int64_t id) {
  return getLocked(c, selectFrom(kProxyColumns, "proxies WHERE id = ?"), id, scanProxy);
}

[[nodiscard]] base::Result<std::vector<AIModel>> listAIModelsLocked(Conn& c) {
  return listLocked(c, selectFrom(kAIModelColumns, "ai_models ORDER BY id"), {}, scanAIModel);
}

// The provider is read first, so a missing id ends in ErrNotFound and not in a provider with an
// empty model list. Its models follow in order of id, which is the order in which they were
// inserted.
[[nodiscard]] base::Result<AIProvider> getAIProviderLocked(Conn& c, int64_t id) {
  auto p = getLocked(c, selectFrom(kAIProviderColumns, "ai_providers WHERE id = ?"), id, scanAIProvider);
  if (!p) return p;
  auto models =
      listLocked(c, selectFrom(kAIModelColumns, "ai_models WHERE provider_id = ? ORDER BY id"), {id}, scanAIModel);
  if (!models) return std::unexpected(models.error());
  p->models = std::move(*models);
  return p;
}

}  // namespace

// ---- Shared helpers ----

std::string marshalQuickVars(const std::vector<QuickCommandVariable>& vars) {
  return base::EncodeJSONCompact(base::JsonList(vars));
}

std::vector<QuickCommandVariable> unmarshalQuickVars(std::string_view text) {
  std::vector<QuickCommandVariable> out;
  // An empty text, malformed JSON and JSON that is not an array all lead to an empty list, because
  // the function has no way to report an error.
  if (text.empty()) return out;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_array()) return out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    // Each array element yields one entry, even if neither field could be decoded, so the length
    // of the list matches the stored array.
    QuickCommandVariable v;
    // Each field on its own, so that one of the wrong type loses only itself.
    (void)base::DecodeObject(e, {{"name", v.name}});
    (void)base::DecodeObject(e, {{"default", v.defaultValue}});
    out.push_back(std::move(v));
  }
  return out;
}

base::Status insertAIModels(Conn& c, int64_t providerID, std::span<const AIModel> models) {
  // The id and providerID inside each model are ignored: rows get new ids and belong to the
  // providerID argument. Several rows may be written before one fails, so callers that need all or
  // nothing run this in a transaction.
  for (const auto& m : models) {
    auto r = c.Exec("INSERT INTO ai_models (provider_id, name, temperature, top_p) VALUES (?, ?, ?, ?)",
                    {providerID, m.name, m.temperature, m.topP});
    if (!r) return std::unexpected(r.error());
  }
  return base::Ok();
}

base::Status upsertSetting(Conn& c, std::string_view key, std::string_view value) {
  // A conflict on the key updates the existing row in place, so callers need not know whether the
  // setting was there before.
  auto r =
      c.Exec("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             {key, value});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// The id and the timestamps in s are not used; SQLite assigns the id and the column defaults set
// both times. CreateServer therefore reads the row back to return it complete.
base::Result<ExecResult> insertServer(Conn& c, const Server& s) {
  return c.Exec(
      "INSERT INTO servers (group_id, proxy_id, name, host, port, username, auth_type, password_enc, key_enc) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.groupID, s.proxyID, s.name, s.host, s.port, s.username, s.authType, s.passwordEnc, s.keyEnc});
}

// All editable columns are overwritten, including the two encrypted ones. A caller that wants to
// keep a stored password or key must pass its current value in s, since an empty text erases it.
base::Result<ExecResult> updateServer(Conn& c, int64_t id, const Server& s) {
  return c.Exec(
      "UPDATE servers SET group_id = ?, proxy_id = ?, name = ?, host = ?, port = ?, username = ?, "
      "auth_type = ?, password_enc = ?, key_enc = ?, updated_at = datetime('now') WHERE id = ?",
      {s.groupID, s.proxyID, s.name, s.host, s.port, s.username, s.authType, s.passwordEnc, s.keyEnc, id});
}

base::Result<ExecResult> insertProxy(Conn& c, const Proxy& p) {
  return c.Exec("INSERT INTO proxies (name, type, host, port, username, password_enc) VALUES (?, ?, ?, ?, ?, ?)",
                {p.name, p.type, p.host, p.port, p.username, p.passwordEnc});
}

// As with servers, the whole record is replaced, so an empty passwordEnc clears the stored one. A
// name already used by another proxy fails on the UNIQUE constraint.
base::Result<ExecResult> updateProxy(Conn& c, int64_t id, const Proxy& p) {
  return c.Exec(
      "UPDATE proxies SET name = ?, type = ?, host = ?, port = ?, username = ?, password_enc = ?, "
      "updated_at = datetime('now') WHERE id = ?",
      {p.name, p.type, p.host, p.port, p.username, p.passwordEnc, id});
}

base::Result<ExecResult> insertQuickCommand(Conn& c, const QuickCommand& q) {
  // The encoded text is held in a local for the duration of Exec, because parameters are bound
  // without copying their characters.
  const std::string vars = marshalQuickVars(q.variables);
  return c.Exec(
      "INSERT INTO quick_commands (name, command, variables, scope, terminal_enabled, online_enabled, sort_order) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {q.name, q.command, vars, q.scope, q.terminalEnabled, q.onlineEnabled, q.sortOrder});
}

base::Result<ExecResult> updateQuickCommand(Conn& c, int64_t id, const QuickCommand& q) {
  const std::string vars = marshalQuickVars(q.variables);
  return c.Exec(
      "UPDATE quick_commands SET name = ?, command = ?, variables = ?, scope = ?, terminal_enabled = ?, "
      "online_enabled = ?, sort_order = ?, updated_at = datetime('now') WHERE id = ?",
      {q.name, q.command, vars, q.scope, q.terminalEnabled, q.onlineEnabled, q.sortOrder, id});
}

// The old model column is NOT NULL and has no default, so it must be given a value. The empty text
// also makes migrateAIModels pass this provider over.
base::Result<ExecResult> insertAIProvider(Conn& c, const AIProvider& p) {
  return c.Exec("INSERT INTO ai_providers (name, base_url, api_key, model) VALUES (?, ?, ?, '')",
                {p.name, p.baseURL, p.apiKey});
}

// Clearing model matters for providers from older databases: once saved here, their model list
// comes only from ai_models, and a list emptied by the user stays empty after a restart.
base::Result<ExecResult> updateAIProvider(Conn& c, int64_t id, const AIProvider& p) {
  return c.Exec("UPDATE ai_providers SET name = ?, base_url = ?, api_key = ?, model = '' WHERE id = ?",
                {p.name, p.baseURL, p.apiKey, id});
}

// ---- JSON forms ----

base::Json Group::ToJson() const { return base::Json{{"id", id}, {"name", name}, {"created_at", createdAt}}; }

base::Status Group::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"id", id}, {"name", name}, {"created_at", createdAt}});
}

// passwordEnc and keyEnc are deliberately absent from this form, so a server that goes through
// JSON loses them. Code that needs them must take them from the struct.
base::Json Server::ToJson() const {
  return base::Json{{"id", id},
                    {"group_id", base::JsonOpt(groupID)},
                    {"proxy_id", base::JsonOpt(proxyID)},
                    {"name", name},
                    {"host", host},
                    {"port", port},
                    {"username", username},
                    {"auth_type", authType},
                    {"created_at", createdAt},
                    {"updated_at", updatedAt}};
}

// passwordEnc is left out here as well, so this form cannot serve to copy a proxy completely.
base::Json Proxy::ToJson() const {
  return base::Json{{"id", id},
                    {"name", name},
                    {"type", type},
                    {"host", host},
                    {"port", port},
                    {"username", username},
                    {"created_at", createdAt},
                    {"updated_at", updatedAt}};
}

base::Json QuickCommandVariable::ToJson() const { return base::Json{{"name", name}, {"default", defaultValue}}; }

base::Status QuickCommandVariable::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"name", name}, {"default", defaultValue}});
}

// The variables appear as a nested array of objects, not as the encoded text that the database
// column holds.
base::Json QuickCommand::ToJson() const {
  return base::Json{{"id", id},
                    {"name", name},
                    {"command", command},
                    {"variables", base::JsonList(variables)},
                    {"scope", scope},
                    {"terminal_enabled", terminalEnabled},
                    {"online_enabled", onlineEnabled},
                    {"sort_order", sortOrder},
                    {"created_at", createdAt},
                    {"updated_at", updatedAt}};
}

base::Json AIModel::ToJson() const {
  return base::Json{{"id", id},
                    {"provider_id", providerID},
                    {"name", name},
                    {"temperature", base::JsonOpt(temperature)},
                    {"top_p", base::JsonOpt(topP)}};
}

base::Status AIModel::FromJson(const base::Json& j) {
  return base::DecodeObject(
      j, {{"id", id}, {"provider_id", providerID}, {"name", name}, {"temperature", temperature}, {"top_p", topP}});
}

base::Json AIProvider::ToJson() const {
  return base::Json{{"id", id},
                    {"name", name},
                    {"base_url", baseURL},
                    {"api_key", apiKey},
                    {"models", base::JsonList(models)},
                    {"created_at", createdAt}};
}

base::Status AIProvider::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"id", id},
                                {"name", name},
                                {"base_url", baseURL},
                                {"api_key", apiKey},
                                {"models", models},
                                {"created_at", createdAt}});
}

base::Json ChatSession::ToJson() const {
  base::Json j{{"id", id},
               {"title", title},
               {"created_at", createdAt},
               {"updated_at", updatedAt},
               {"message_count", messageCount}};
  // An empty preview leaves the key out altogether, so readers must accept its absence, as for a
  // session that has no messages yet.
  if (!preview.empty()) j["preview"] = preview;
  return j;
}

base::Json ChatMessage::ToJson() const {
  return base::Json{
      {"id", id}, {"session_id", sessionID}, {"role", role}, {"content", content}, {"created_at", createdAt}};
}

// ---- Opening and closing ----

Store::Store(OpenKey, sqlite3* db) : db(db) {}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  // SQLite may return a handle even when opening fails. It carries the detailed message and must
  // still be closed, which is why the error is built before sqlite3_close; closing a null handle
  // does nothing.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close(raw);
    return base::Fail(err);
  }
  // From here on the Store owns the handle, and the failure path below goes through Close instead
  // of closing raw directly.
  auto s = std::make_unique<Store>(OpenKey{}, raw);
  // The steps run in a lambda so that the lock is released when it returns. Close takes the same
  // mutex, and calling it with the lock still held would block on itself.
  auto st = [&]() -> base::Status {
    std::scoped_lock lock(s->mu);
    Conn c(s->db);
    // The file is opened (or created) lazily by this first statement, so a
    // folder that cannot be written or a file that is not a database fails
    // here, before anything is written to it.
    auto schema = c.ExecScript(kSchema);
    if (!schema) return schema;
    // A write-protected file, or an existing one in a folder where no
    // journal can be created, opens without complaint and then fails every
    // change with this text; refuse it at start instead.
    if (!writable(s->db)) return base::Fail(base::Error(sqlite3_errstr(SQLITE_READONLY)));
    // The migrations come after the schema because they count on its tables: ai_models must exist
    // to be filled, and quick_commands and servers to be inspected. Each checks what is already in
    // place, so an opening that failed halfway can simply be repeated.
    for (auto migrate : {migrateAIModels, migrateQuickCommands, migrateProxySupport}) {
      auto m = migrate(c);
      if (!m) return m;
    }
    return base::Ok();
  }();
  if (!st) {
    (void)s->Close();
    return std::unexpected(st.error());
  }
  return s;
}

base::Status Store::Close() {
  std::scoped_lock lock(mu);
  // Closing twice is allowed, and the second call succeeds. Later operations wrap a null handle,
  // and Conn answers them with "database is closed".
  if (db == nullptr) return base::Ok();
  // sqlite3_close refuses while a statement is still open. The handle then stays set and usable,
  // so closing can be tried again.
  if (sqlite3_close(db) != SQLITE_OK) return base::Fail(base::Error(sqlite3_errmsg(db)));
  db = nullptr;
  return base::Ok();
}

Store::~Store() {
  if (Close()) return;
  // Every statement is finalized by its owner, so this is not expected;
  // close_v2 lets go of the handle once whatever holds it is done.
  sqlite3_close_v2(db);
}

// The lock is held for the whole of body, so the transaction cannot mix with work from other
// threads on the shared connection. body must use the Conn it is given and the free functions that
// take one; Store's own methods would take mu a second time.
base::Status Store::WithTransaction(const std::function<base::Status(Conn&)>& body) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return inTransactionLocked(c, body);
}

// ---- Groups ----

base::Result<std::vector<Group>> Store::ListGroups() {
  std::scoped_lock lock(mu);
  Conn c(db);
  return listLocked(c, selectFrom(kGroupColumns, "groups ORDER BY id"), {}, scanGroup);
}

base::Result<Group> Store::CreateGroup(std::string_view name) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // A duplicate name fails here on the UNIQUE constraint, and the caller sees SQLite's message.
  auto r = c.Exec("INSERT INTO groups (name) VALUES (?)", {name});
  if (!r) return std::unexpected(r.error());
  // The row is read back to pick up the created_at that SQLite filled in. The lock is still held,
  // so lastInsertID cannot come from an insert made through this Store by another thread.
  return getLocked(c, selectFrom(kGroupColumns, "groups WHERE id = ?"), r->lastInsertID, scanGroup);
}

base::Status Store::RenameGroup(int64_t id, std::string_view name) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(c.Exec("UPDATE groups SET name = ? WHERE id = ?", {name, id}));
}

base::Status Store::DeleteGroup(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(c.Exec("DELETE FROM groups WHERE id = ?", {id}));
}

// ---- Servers ----

base::Result<std::vector<Server>> Store::ListServers() {
  std::scoped_lock lock(mu);
  Conn c(db);
  return listLocked(c, selectFrom(kServerColumns, "servers ORDER BY id"), {}, scanServer);
}

base::Result<Server> Store::GetServer(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return getServerLocked(c, id);
}

base::Result<Server> Store::CreateServer(const Server& s) {
  std::scoped_lock lock(mu);
  Conn c(db);
  auto r = insertServer(c, s);
  if (!r) return std::unexpected(r.error());
  return getServerLocked(c, r->lastInsertID);
}

base::Status Store::UpdateServer(int64_t id, const Server& s) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(updateServer(c, id, s));
}

base::Status Store::DeleteServer(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(c.Exec("DELETE FROM servers WHERE id = ?", {id}));
}

// ---- Proxies ----

base::Result<std::vector<Proxy>> Store::ListProxies() {
  std::scoped_lock lock(mu);
  Conn c(db);
  return listLocked(c, selectFrom(kProxyColumns, "proxies ORDER BY id"), {}, scanProxy);
}

base::Result<Proxy> Store::GetProxy(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return getProxyLocked(c, id);
}

base::Result<Proxy> Store::CreateProxy(const Proxy& p) {
  std::scoped_lock lock(mu);
  Conn c(db);
  auto r = insertProxy(c, p);
  if (!r) return std::unexpected(r.error());
  return getProxyLocked(c, r->lastInsertID);
}

base::Status Store::UpdateProxy(int64_t id, const Proxy& p) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(updateProxy(c, id, p));
}

// Servers that used this proxy stay, with proxy_id set to NULL, which puts them in the same state
// as servers that never had one.
base::Status Store::DeleteProxy(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(c.Exec("DELETE FROM proxies WHERE id = ?", {id}));
}

// ---- Quick commands ----

base::Result<std::vector<QuickCommand>> Store::ListQuickCommands(std::string_view scope) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // ?1 appears twice but is a single argument: an empty scope makes the first test true for every
  // row, and any other value must equal the stored scope exactly. Commands with the same
  // sort_order come in order of id.
  return listLocked(
      c, selectFrom(kQuickCommandColumns, "quick_commands WHERE ?1 = '' OR scope = ?1 ORDER BY sort_order, id"),
      {scope}, scanQuickCommand);
}

base::Result<QuickCommand> Store::CreateQuickCommand(const QuickCommand& q) {
  std::scoped_lock lock(mu);
  Conn c(db);
  auto r = insertQuickCommand(c, q);
  if (!r) return std::unexpected(r.error());
  return getLocked(c, selectFrom(kQuickCommandColumns, "quick_commands WHERE id = ?"), r->lastInsertID,
                   scanQuickCommand);
}

base::Status Store::UpdateQuickCommand(int64_t id, const QuickCommand& q) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(updateQuickCommand(c, id, q));
}

base::Status Store::DeleteQuickCommand(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(c.Exec("DELETE FROM quick_commands WHERE id = ?", {id}));
}

// ---- Settings ----

base::Result<std::optional<std::string>> Store::GetSetting(std::string_view key) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // A missing key leaves this empty, while a setting stored as empty text gives a present, empty
  // string. Callers can tell the two apart.
  std::optional<std::string> value;
  auto found =
      c.QueryRow("SELECT value FROM settings WHERE key = ?", {key}, [&](const Row& row) { value = row.Text(0); });
  if (!found) return std::unexpected(found.error());
  return value;
}

base::Result<bool> Store::HasSealedSecrets() {
  std::scoped_lock lock(mu);
  Conn c(db);
  bool found = false;
  // The LIMIT applies to the combined query, so the search ends at the first non-empty field in
  // any of the three tables. The selected value itself is not used, only that a row came back.
  auto any = c.QueryRow(
      "SELECT 1 FROM servers WHERE password_enc != '' OR key_enc != '' "
      "UNION ALL SELECT 1 FROM proxies WHERE password_enc != '' "
      "UNION ALL SELECT 1 FROM ai_providers WHERE api_key != '' LIMIT 1",
      {}, [&](const Row&) { found = true; });
  if (!any) return std::unexpected(any.error());
  if (found) return true;
  // An empty string stands for a missing setting as well as for an empty one; neither needs a key.
  std::string legacy;
  auto setting =
      c.QueryRow("SELECT value FROM settings WHERE key = 'ai_api_key'", {}, [&](const Row& row) { legacy = row.Text(0); });
  if (!setting) return std::unexpected(setting.error());
  // A key saved before keys were sealed is plain text (not Base64 of a
  // nonce, a ciphertext and a tag); it needs no master key.
  auto decoded = base::Base64Decode(legacy);
  // Text that is not Base64, or decodes to fewer than 28 bytes, counts as plain. For example, 36
  // Base64 characters hold at most 27 bytes and give false, while 40 without padding hold 30 and
  // give true.
  return !legacy.empty() && decoded && decoded->size() >= 28;
}

base::Status Store::SetSetting(std::string_view key, std::string_view value) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return upsertSetting(c, key, value);
}

// ---- AI providers and models ----

base::Result<std::vector<AIModel>> Store::ListAIModels() {
  std::scoped_lock lock(mu);
  Conn c(db);
  return listAIModelsLocked(c);
}

base::Result<std::vector<AIProvider>> Store::ListAIProviders() {
  std::scoped_lock lock(mu);
  Conn c(db);
  // Two queries serve the whole list, instead of one more for each provider. Both run under the
  // same lock, so no other thread using this Store can change providers or models between them.
  auto providers = listLocked(c, selectFrom(kAIProviderColumns, "ai_providers ORDER BY id"), {}, scanAIProvider);
  if (!providers) return providers;
  auto models = listAIModelsLocked(c);
  if (!models) return std::unexpected(models.error());
  std::map<int64_t, std::vector<AIModel>> byProvider;
  // The models arrive sorted by id, and appending keeps that order within each provider, the same
  // order GetAIProvider returns.
  for (auto& m : *models) byProvider[m.providerID].push_back(std::move(m));
  for (auto& p : *providers) {
    // A provider without models has no entry in the map and keeps its empty list. Provider ids are
    // unique, so moving each vector out once is enough.
    if (auto it = byProvider.find(p.id); it != byProvider.end()) p.models = std::move(it->second);
  }
  return providers;
}

base::Result<AIProvider> Store::GetAIProvider(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return getAIProviderLocked(c, id);
}

base::Result<AIModel> Store::GetAIModel(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return getLocked(c, selectFrom(kAIModelColumns, "ai_models WHERE id = ?"), id, scanAIModel);
}

base::Result<AIProvider> Store::CreateAIProvider(const AIProvider& p) {
  std::scoped_lock lock(mu);
  Conn c(db);
  int64_t id = 0;
  // The provider and its models are stored together or not at all: if one model fails to insert,
  // the provider's row is rolled back too.
  auto st = inTransactionLocked(c, [&](Conn& c) -> base::Status {
    auto r = insertAIProvider(c, p);
    if (!r) return std::unexpected(r.error());
    // The id is copied out at once, because each model inserted next changes the connection's last
    // row id.
    id = r->lastInsertID;
    return insertAIModels(c, id, p.models);
  });
  if (!st) return std::unexpected(st.error());
  // Read back after the commit, so the result carries the ids given to the models and the creation
  // time.
  return getAIProviderLocked(c, id);
}

base::Status Store::UpdateAIProvider(int64_t id, const AIProvider& p) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return inTransactionLocked(c, [&](Conn& c) -> base::Status {
    // This also serves as the check that the provider exists. An unknown id ends in ErrNotFound
    // and a rollback before any model is touched.
    auto updated = requireChanged(updateAIProvider(c, id, p));
    if (!updated) return updated;
    // The models are replaced, not compared, so they get new ids at each save and an id remembered
    // from before no longer finds its model. Deleting none is fine here, hence no requireChanged.
    auto cleared = c.Exec("DELETE FROM ai_models WHERE provider_id = ?", {id});
    if (!cleared) return std::unexpected(cleared.error());
    return insertAIModels(c, id, p.models);
  });
}

// The provider's models go with it through ON DELETE CASCADE.
base::Status Store::DeleteAIProvider(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  return requireChanged(c.Exec("DELETE FROM ai_providers WHERE id = ?", {id}));
}

base::Status Store::ReplaceAIProviderKey(int64_t id, std::string_view from, std::string_view to) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // The key is replaced only if it still equals from, so a key changed by someone else in the
  // meantime is not overwritten. ErrNotFound therefore means either that the provider is gone or
  // that its key is a different one.
  return requireChanged(c.Exec("UPDATE ai_providers SET api_key = ? WHERE id = ? AND api_key = ?", {to, id, from}));
}

// ---- Chat history ----

base::Result<std::vector<ChatSession>> Store::ListChatSessions() {
  std::scoped_lock lock(mu);
  Conn c(db);
  std::vector<ChatSession> out;
  // One pass over the messages for every session's count and newest message
  // (the messages table has no index on its session), then one lookup by id.
  auto st = c.Query(
      "WITH agg AS (SELECT session_id, COUNT(*) AS n, MAX(id) AS newest FROM chat_messages GROUP BY session_id) "
      "SELECT s.id, s.title, s.created_at, s.updated_at, COALESCE(a.n, 0), COALESCE(m.content, '') "
      "FROM chat_sessions s LEFT JOIN agg a ON a.session_id = s.id LEFT JOIN chat_messages m ON m.id = a.newest "
      "ORDER BY s.updated_at DESC, s.id DESC",
      {}, [&](const Row& row) {
        ChatSession s = scanChatSessionRow(row);
        // The left joins keep sessions without messages, with count 0 and an empty preview.
        // Otherwise the preview is the full content of the message with the highest id, not a
        // shortened one.
        s.messageCount = row.Int(4);
        s.preview = row.Text(5);
        out.push_back(std::move(s));
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

// With an empty title, an unused session is handed out again instead of adding another blank one
// to the list; with a title, a new session is created. The lookup and the insert share one
// transaction.
base::Result<ChatSession> Store::CreateChatSession(std::string_view title) {
  std::scoped_lock lock(mu);
  Conn c(db);
  ChatSession out;
  auto st = inTransactionLocked(c, [&](Conn& c) -> base::Status {
    if (title.empty()) {
      // Any session without messages qualifies, whatever its title, and the latest one is taken.
      // It is returned as stored, with its title and updated_at unchanged. NOT IN works here
      // because session_id is NOT NULL; a single NULL in the subquery would make it match nothing.
      auto reused = c.QueryRow(
          "SELECT id, title, created_at, updated_at FROM chat_sessions "
          "WHERE id NOT IN (SELECT session_id FROM chat_messages) ORDER BY updated_at DESC, id DESC LIMIT 1",
          {}, [&](const Row& row) { out = scanChatSessionRow(row); });
      if (!reused) return std::unexpected(reused.error());
      if (*reused) return base::Ok();
    }
    // server_id is NOT NULL without a default, so it needs a value; it has no foreign key, so 0 is
    // accepted without a matching server.
    auto r = c.Exec("INSERT INTO chat_sessions (server_id, title) VALUES (0, ?)",
                    {title.empty() ? kDefaultChatTitle : title});
    if (!r) return std::unexpected(r.error());
    auto found = c.QueryRow("SELECT id, title, created_at, updated_at FROM chat_sessions WHERE id = ?",
                            {r->lastInsertID}, [&](const Row& row) { out = scanChatSessionRow(row); });
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::Fail(ErrNotFound);
    return base::Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Status Store::UpdateChatSessionTitle(int64_t id, std::string_view title) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // An empty title becomes the default one, so a session is not left with a blank title. Renaming
  // also refreshes updated_at, which moves the session up in ListChatSessions.
  return requireChanged(c.Exec("UPDATE chat_sessions SET title = ?, updated_at = datetime('now') WHERE id = ?",
                               {title.empty() ? kDefaultChatTitle : title, id}));
}

base::Status Store::DeleteChatSession(int64_t id) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // The session's messages are removed with it by the cascade on chat_messages.
  return requireChanged(c.Exec("DELETE FROM chat_sessions WHERE id = ?", {id}));
}

base::Result<std::vector<ChatMessage>> Store::ListChatMessages(int64_t sessionID) {
  std::scoped_lock lock(mu);
  Conn c(db);
  std::vector<ChatMessage> out;
  // An unknown session gives an empty list, the same as a session without messages; it is not
  // reported as an error.
  auto st =
      c.Query("SELECT id, session_id, role, content, created_at FROM chat_messages WHERE session_id = ? ORDER BY id",
              {sessionID}, [&](const Row& row) {
                out.push_back(ChatMessage{row.Int(0), row.Int(1), row.Text(2), row.Text(3), row.Text(4)});
              });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<int64_t> Store::AppendChatMessage(int64_t sessionID, std::string_view role, std::string_view content) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // Refreshing the session comes first because it also proves that the session exists. An unknown
  // id is reported as ErrNotFound this way, where the insert alone would fail with a foreign key
  // error.
  auto touched =
      requireChanged(c.Exec("UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?", {sessionID}));
  if (!touched) return std::unexpected(touched.error());
  auto r = c.Exec("INSERT INTO chat_messages (session_id, role, content) VALUES (?, ?, ?)", {sessionID, role, content});
  if (!r) return std::unexpected(r.error());
  return r->lastInsertID;
}

base::Status Store::UpdateChatMessage(int64_t id, std::string_view content) {
  std::scoped_lock lock(mu);
  Conn c(db);
  // Only the content changes. The session's updated_at is not refreshed, so editing a message
  // leaves the order of the session list as it was.
  return requireChanged(c.Exec("UPDATE chat_messages SET content = ? WHERE id = ?", {content, id}));
}

}  // namespace varnok::store
