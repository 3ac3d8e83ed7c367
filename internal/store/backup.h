// The backup document's records and the import of a backup into the store.
//
// A backup carries the administrator's whole configuration from one
// installation to another, whatever the master keys of the two: every secret
// travels in clear text, and ImportBackup seals it again with the sealing
// function its caller hands in. Rows meet stored rows by name, never by id:
// the ids in a backup are those of the exporting database.
//
// The records here are the document's own shapes; each has a ToJson/FromJson
// pair with the document's keys. Lists of BackupData that are empty are
// written as null, and null or a missing key reads as an empty list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/store/store.h"

namespace varnok::store {

// {"id", "name"}
struct BackupGroup {
  int64_t id = 0;
  std::string name;

  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A server with its group and proxy named, and its secret in clear text:
// "password" for auth type "password", "key" (PEM) for "key", both empty for
// any other type.
struct BackupServer {
  int64_t id = 0;
  std::optional<int64_t> groupID;  // in the exporting database; not used on import
  std::string groupName;           // "" for no group
  std::string proxyName;           // "" when reached directly
  std::string name;
  std::string host;
  int port = 0;  // 0 is imported as 22
  std::string username;
  std::string authType;
  std::string password;
  std::string key;

  // {"id", "group_id", "group_name", "proxy_name", "name", "host", "port",
  //  "username", "auth_type", "password", "key"}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A proxy with its password in clear text ("" for none).
struct BackupProxy {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::string host;
  int port = 0;  // imported unchanged, 0 included
  std::string username;
  std::string password;

  // {"id", "name", "type", "host", "port", "username", "password"}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A quick command; it has no id. Switches that a document leaves out read as
// off.
struct BackupQuickCommand {
  std::string name;
  std::string command;
  std::vector<QuickCommandVariable> variables;
  std::string scope;
  bool terminalEnabled = false;
  bool onlineEnabled = false;
  int64_t sortOrder = 0;

  // {"name", "command", "variables" (always a list), "scope",
  //  "terminal_enabled", "online_enabled", "sort_order"}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A provider with its key in clear text and its models in id order (the
// models' ids are those of the exporting database).
struct BackupAIProvider {
  int64_t id = 0;
  std::string name;
  std::string baseURL;
  std::string apiKey;
  std::vector<AIModel> models;

  // {"id", "name", "base_url", "api_key", "models" (always a list)}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// {"role", "content"}
struct BackupChatMessage {
  std::string role;
  std::string content;

  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// A conversation; it has no id or key and is always imported as new.
struct BackupChatSession {
  std::string title;
  std::vector<BackupChatMessage> messages;

  // {"title", "messages" (null when empty)}
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// The data part of a backup.
struct BackupData {
  std::vector<BackupGroup> groups;
  std::vector<BackupServer> servers;
  std::vector<BackupProxy> proxies;
  std::vector<BackupQuickCommand> quickCommands;
  std::vector<BackupAIProvider> aiProviders;
  std::map<std::string, std::string> settings;  // allow-listed keys only
  std::vector<BackupChatSession> chat;          // newest activity first

  // {"groups", "servers", "proxies", "quick_commands", "ai_providers",
  //  "settings" (always an object), "chat"}; empty lists are null.
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// What an import wrote.
struct ImportStats {
  int64_t groups = 0;         // distinct names of the group list, plus groups made for servers
  int64_t servers = 0;        // server rows written (updated or inserted)
  int64_t proxies = 0;        // proxy rows written
  int64_t quickCommands = 0;  // quick-command rows written
  int64_t providers = 0;      // provider rows written
  int64_t models = 0;         // model rows inserted
  int64_t chats = 0;          // chat sessions inserted
  int64_t messages = 0;       // chat messages inserted

  // {"groups", "servers", "proxies", "quick_commands", "providers",
  //  "models", "chats", "messages"}
  [[nodiscard]] base::Json ToJson() const;
};

enum class ImportMode {
  kMerge,      // rows whose key exists are updated, the others added
  kOverwrite,  // the inventory, AI and chat tables are emptied first
};

// Turns a secret into its stored (sealed) form.
using SealFunc = std::function<base::Result<std::string>(std::string_view plain)>;

// The setting that names the default model by its id.
inline constexpr char kDefaultModelSetting[] = "ai_default_model_id";

// Writes data into the store in one transaction and returns what it wrote.
// seal seals every secret (server passwords and keys, proxy passwords,
// provider keys, "ai_api_key"); when empty, values are stored as they come.
//
// Keys: groups and proxies by name (a later proxy row of one name replaces an
// earlier one); servers by the pair of group name and name; quick commands
// and providers by name; settings by key; chat sessions are always added.
// Servers, quick commands and providers may share a key in a database, so
// their rows meet stored rows of the same key one to one, in listing order:
// the n-th row of a key updates the n-th stored row of that key, and rows
// beyond the stored ones are inserted. An export of a database thus comes
// back whole in either mode, and merging it into its own database changes
// rows in place.
//
// A merged provider gets the backup's models in place of its own, so every
// imported model has a new id; the setting ai_default_model_id, when it names
// one of the backup's models, is pointed at that model's new id, and is left
// out when it names an id that no model of the backup has.
//
// Chat sessions are inserted last-listed first, so that the history lists in
// the backup's order (newest first) afterwards.
//
// Any failure (a statement, a sealing, a server naming a proxy that neither
// the backup nor the database has) rolls everything back and is returned:
// "加密代理密码失败: ...", "加密主机密码失败: ...", "加密主机密钥失败: ...",
// "主机 <name> 引用的代理不存在: <proxy>", the sealer's own error for a provider
// key or "ai_api_key", or the database's text.
[[nodiscard]] base::Result<ImportStats> ImportBackup(Store& st, ImportMode mode, const SealFunc& seal,
                                                     const BackupData& data);

}  // namespace varnok::store
