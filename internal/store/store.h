// The store: the one way to the database.
//
// One SQLite file holds the whole inventory (groups, proxies, servers, quick
// commands), the settings, the AI providers with their models and the chat
// history. The store keeps ONE connection, guarded by ONE mutex: every
// statement of the process runs on it, one after the other, and a transaction
// holds it from its start to its commit or rollback. No call takes a Context:
// a statement is never cancelled because the request that caused it ended.
//
// Rules every operation follows:
// - values travel as positional parameters, never inside the SQL text;
// - a database error is returned unchanged (the database's own text);
// - nothing is validated, sealed or unsealed here: callers check values and
//   seal secrets before storing them, and pass stored sealed values back to
//   keep a secret that a request leaves empty;
// - a single-row read that finds no row, and an update, rename or delete that
//   changed no row, fail with ErrNotFound (a row rewritten with its own values
//   still counts as changed);
// - a create inserts the row and returns it as read back, so the times the
//   database filled in are in the result; the id and times of the record
//   given to a create are ignored;
// - updates of servers, proxies and quick commands set updated_at.
//
// Lists are read completely, in a fixed order. An empty result is an empty
// vector. The inventory answers write an empty list as [] (base::JsonList),
// while the AI provider, chat session and chat message answers write it as
// null (base::JsonList with base::EmptyList::kNull); a provider's own model
// list is always written as [].
//
// Times are SQLite's datetime('now') text in UTC ("2026-12-14 14:00:59"),
// returned as stored.
//
// Any thread may call any operation; calls wait for the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

struct sqlite3;

namespace varnok::store {

// The store's not-found error (text "not found"); compare with err.Is().
inline const base::Error ErrNotFound = base::Error::Sentinel("not found");

// ---- Inventory records ----

// A server group. Its name is unique among groups.
struct Group {
  int64_t id = 0;
  std::string name;
  std::string createdAt;

  // {"id", "name", "created_at"}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A managed host. Only the secret of the chosen authentication type is set;
// both sealed columns are left out of every JSON form.
struct Server {
  int64_t id = 0;
  std::optional<int64_t> groupID;  // none: no group
  std::optional<int64_t> proxyID;  // none: reached directly
  std::string name;
  std::string host;
  int port = 0;
  std::string username;
  std::string authType;     // "password" or "key", stored as given
  std::string passwordEnc;  // sealed password, or empty
  std::string keyEnc;       // sealed private key (PEM), or empty
  std::string createdAt;
  std::string updatedAt;

  // {"id", "group_id", "proxy_id", "name", "host", "port", "username",
  //  "auth_type", "created_at", "updated_at"}; absent ids are null.
  [[nodiscard]] base::Json ToJson() const;
};

// A SOCKS5 ("socks") or HTTP CONNECT ("http") proxy. Its name is unique.
struct Proxy {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::string host;
  int port = 0;
  std::string username;     // empty for none
  std::string passwordEnc;  // sealed password, or empty for none
  std::string createdAt;
  std::string updatedAt;

  // {"id", "name", "type", "host", "port", "username", "created_at",
  //  "updated_at"}
  [[nodiscard]] base::Json ToJson() const;
};

// One placeholder of a quick command ("{{name}}") with its default value.
struct QuickCommandVariable {
  std::string name;
  std::string defaultValue;

  // {"name", "default"}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A stored command. Its variables are kept in the table as one compact JSON
// text, "[{"name":..,"default":..}]".
struct QuickCommand {
  int64_t id = 0;
  std::string name;
  std::string command;
  std::vector<QuickCommandVariable> variables;  // in stored order
  std::string scope;                            // "all" (guests too) or "admin"
  bool terminalEnabled = true;
  bool onlineEnabled = true;
  int64_t sortOrder = 0;
  std::string createdAt;
  std::string updatedAt;

  // {"id", "name", "command", "variables" (always a list), "scope",
  //  "terminal_enabled", "online_enabled", "sort_order", "created_at",
  //  "updated_at"}
  [[nodiscard]] base::Json ToJson() const;
};

// ---- AI and chat records ----

// One model of a provider. Absent sampling values are NULL in the table and
// null in JSON.
struct AIModel {
  int64_t id = 0;
  int64_t providerID = 0;
  std::string name;
  std::optional<double> temperature;
  std::optional<double> topP;

  // {"id", "provider_id", "name", "temperature", "top_p"}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A chat-completions provider with its models (ordered by model id).
// apiKey is the key in its stored form: sealed, empty, or (in databases
// written before keys were sealed) plain text; the store does neither.
struct AIProvider {
  int64_t id = 0;
  std::string name;
  std::string baseURL;
  std::string apiKey;
  std::vector<AIModel> models;
  std::string createdAt;

  // {"id", "name", "base_url", "api_key", "models" (always a list),
  //  "created_at"}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// An assistant conversation with two computed values.
struct ChatSession {
  int64_t id = 0;
  std::string title;
  std::string createdAt;
  std::string updatedAt;  // last activity: creation, rename, appended message
  int64_t messageCount = 0;
  std::string preview;  // content of the newest message; empty when none

  // {"id", "title", "created_at", "updated_at", "message_count", "preview"};
  // "preview" is left out when empty.
  [[nodiscard]] base::Json ToJson() const;
};

// One message of a conversation; content is opaque text, stored unchanged.
struct ChatMessage {
  int64_t id = 0;
  int64_t sessionID = 0;
  std::string role;  // "user" or "ai", as given
  std::string content;
  std::string createdAt;

  // {"id", "session_id", "role", "content", "created_at"}
  [[nodiscard]] base::Json ToJson() const;
};

// The connection as seen inside a transaction; declared in store_internal.h
// (package-internal: it exposes the database's statement helpers).
class Conn;

class Store {
 public:
  // Opens (creating when missing) the database file at path, unchanged, runs
  // the schema and brings an older format up to date. Every failure closes
  // the handle again and returns the database's own error: a missing folder
  // or one that cannot be written ("unable to open database file"), a file
  // that is not a database ("file is not a database"), a read-only database.
  // A file that is not a database is left untouched.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Closes the connection and returns the error of closing; later calls fail.
  // Closing twice is harmless.
  [[nodiscard]] base::Status Close();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Groups ----

  // Every group, ordered by id.
  [[nodiscard]] base::Result<std::vector<Group>> ListGroups();
  // A name that exists already fails with the uniqueness error.
  [[nodiscard]] base::Result<Group> CreateGroup(std::string_view name);
  // Not found when no group has the id; a name taken by another group fails
  // with the uniqueness error.
  [[nodiscard]] base::Status RenameGroup(int64_t id, std::string_view name);
  // Its servers stay, without a group. Not found when nothing was deleted.
  [[nodiscard]] base::Status DeleteGroup(int64_t id);

  // ---- Servers ----

  // Every server, ordered by id, sealed columns included.
  [[nodiscard]] base::Result<std::vector<Server>> ListServers();
  [[nodiscard]] base::Result<Server> GetServer(int64_t id);
  // Writes groupID, proxyID, name, host, port, username, authType,
  // passwordEnc and keyEnc as given; a group or proxy id that names no row
  // fails with the foreign-key error.
  [[nodiscard]] base::Result<Server> CreateServer(const Server& s);
  // Sets the same nine columns and updated_at; not found when no row has id.
  [[nodiscard]] base::Status UpdateServer(int64_t id, const Server& s);
  [[nodiscard]] base::Status DeleteServer(int64_t id);

  // ---- Proxies ----

  // Every proxy, ordered by id, sealed password included.
  [[nodiscard]] base::Result<std::vector<Proxy>> ListProxies();
  [[nodiscard]] base::Result<Proxy> GetProxy(int64_t id);
  // Writes name, type, host, port, username and passwordEnc; a name taken
  // already fails with the uniqueness error.
  [[nodiscard]] base::Result<Proxy> CreateProxy(const Proxy& p);
  // Sets the same six columns and updated_at.
  [[nodiscard]] base::Status UpdateProxy(int64_t id, const Proxy& p);
  // The servers that used it stay, reached directly.
  [[nodiscard]] base::Status DeleteProxy(int64_t id);

  // ---- Quick commands ----

  // The commands of that scope, or all of them when scope is empty, ordered
  // by sortOrder and then id.
  [[nodiscard]] base::Result<std::vector<QuickCommand>> ListQuickCommands(std::string_view scope);
  [[nodiscard]] base::Result<QuickCommand> CreateQuickCommand(const QuickCommand& q);
  // Sets name, command, variables, scope, both switches, sortOrder and
  // updated_at.
  [[nodiscard]] base::Status UpdateQuickCommand(int64_t id, const QuickCommand& q);
  [[nodiscard]] base::Status DeleteQuickCommand(int64_t id);

  // ---- Settings ----

  // The value of key; nullopt when the key was never written.
  [[nodiscard]] base::Result<std::optional<std::string>> GetSetting(std::string_view key);
  // Stores value under key, replacing any value it had.
  [[nodiscard]] base::Status SetSetting(std::string_view key, std::string_view value);

  // ---- AI providers and models ----

  // Every model of every provider, ordered by id.
  [[nodiscard]] base::Result<std::vector<AIModel>> ListAIModels();
  // Every provider ordered by id, each with its models.
  [[nodiscard]] base::Result<std::vector<AIProvider>> ListAIProviders();
  [[nodiscard]] base::Result<AIProvider> GetAIProvider(int64_t id);
  [[nodiscard]] base::Result<AIModel> GetAIModel(int64_t id);
  // In one transaction: the provider (name, baseURL, apiKey as given) and
  // its models in the given order (name, temperature, topP; their ids are
  // ignored). Returns the provider as read back, with the new model ids.
  [[nodiscard]] base::Result<AIProvider> CreateAIProvider(const AIProvider& p);
  // In one transaction: sets name, baseURL and apiKey and replaces the whole
  // model list, so every model gets a new id. Not found (and nothing
  // changed) when no provider has the id; any failure leaves both as they
  // were.
  [[nodiscard]] base::Status UpdateAIProvider(int64_t id, const AIProvider& p);
  // Its models go with it.
  [[nodiscard]] base::Status DeleteAIProvider(int64_t id);
  // Replaces the provider's stored key with `to` only while it still holds
  // `from` (a key sealed again after it was read must not overwrite one
  // changed meanwhile); not found when no row matched. Models are untouched.
  [[nodiscard]] base::Status ReplaceAIProviderKey(int64_t id, std::string_view from, std::string_view to);

  // ---- Chat history ----

  // Every session, newest activity first; equal times by id, higher first.
  [[nodiscard]] base::Result<std::vector<ChatSession>> ListChatSessions();
  // With an empty title, the newest session that has no messages yet is
  // handed back unchanged when there is one; otherwise (and always for a
  // non-empty title, stored untrimmed) a new session titled "新会话" or the
  // title.
  [[nodiscard]] base::Result<ChatSession> CreateChatSession(std::string_view title);
  // Sets the title (empty becomes "新会话") and the last-activity time.
  [[nodiscard]] base::Status UpdateChatSessionTitle(int64_t id, std::string_view title);
  // Its messages go with it.
  [[nodiscard]] base::Status DeleteChatSession(int64_t id);
  // The session's messages ordered by id; an unknown session gives an empty
  // list, not an error.
  [[nodiscard]] base::Result<std::vector<ChatMessage>> ListChatMessages(int64_t sessionID);
  // Moves the session's last-activity time, then inserts the message and
  // returns its id. Not found (nothing inserted) when the session is missing.
  [[nodiscard]] base::Result<int64_t> AppendChatMessage(int64_t sessionID, std::string_view role,
                                                        std::string_view content);
  // Replaces the content only; the session's last-activity time stays.
  [[nodiscard]] base::Status UpdateChatMessage(int64_t id, std::string_view content);

  // True when a sealed secret is stored: a server's password or key, a
  // proxy's password, an AI provider's key, or the legacy AI key setting in
  // its sealed (Base64) form. Start-up refuses to make a new master key for
  // such a database.
  [[nodiscard]] base::Result<bool> HasSealedSecrets();

  // ---- Transactions ----

  // Runs body inside one transaction that holds the connection throughout:
  // commits when body succeeds, rolls back and returns body's error when it
  // fails (also when the commit fails). body runs on the calling thread with
  // the store's lock held, so it must use only the Conn it is given: calling
  // an operation of this Store from inside body deadlocks.
  [[nodiscard]] base::Status WithTransaction(const std::function<base::Status(Conn&)>& body);

 private:
  // Lets Open, alone, build a store around a connection it opened.
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  Store(OpenKey, sqlite3* db);

 private:
  std::mutex mu;
  sqlite3* db = nullptr;  // guarded by mu; null once closed
};

}  // namespace varnok::store
