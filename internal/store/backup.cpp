#include "internal/store/backup.h"

#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/store/store_internal.h"

namespace varnok::store {

// ---- JSON forms ----

base::Json BackupGroup::ToJson() const { return base::Json{{"id", id}, {"name", name}}; }

base::Status BackupGroup::FromJson(const base::Json& j) { return base::DecodeObject(j, {{"id", id}, {"name", name}}); }

base::Json BackupServer::ToJson() const {
  return base::Json{{"id", id},
                    {"group_id", base::JsonOpt(groupID)},
                    {"group_name", groupName},
                    {"proxy_name", proxyName},
                    {"name", name},
                    {"host", host},
                    {"port", port},
                    {"username", username},
                    {"auth_type", authType},
                    {"password", password},
                    {"key", key}};
}

base::Status BackupServer::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"id", id},
                                {"group_id", groupID},
                                {"group_name", groupName},
                                {"proxy_name", proxyName},
                                {"name", name},
                                {"host", host},
                                {"port", port},
                                {"username", username},
                                {"auth_type", authType},
                                {"password", password},
                                {"key", key}});
}

base::Json BackupProxy::ToJson() const {
  return base::Json{{"id", id},     {"name", name},         {"type", type},        {"host", host},
                    {"port", port}, {"username", username}, {"password", password}};
}

base::Status BackupProxy::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"id", id},
                                {"name", name},
                                {"type", type},
                                {"host", host},
                                {"port", port},
                                {"username", username},
                                {"password", password}});
}

base::Json BackupQuickCommand::ToJson() const {
  return base::Json{{"name", name},
                    {"command", command},
                    {"variables", base::JsonList(variables)},
                    {"scope", scope},
                    {"terminal_enabled", terminalEnabled},
                    {"online_enabled", onlineEnabled},
                    {"sort_order", sortOrder}};
}

base::Status BackupQuickCommand::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"name", name},
                                {"command", command},
                                {"variables", variables},
                                {"scope", scope},
                                {"terminal_enabled", terminalEnabled},
                                {"online_enabled", onlineEnabled},
                                {"sort_order", sortOrder}});
}

base::Json BackupAIProvider::ToJson() const {
  return base::Json{{"id", id},
                    {"name", name},
                    {"base_url", baseURL},
                    {"api_key", apiKey},
                    {"models", base::JsonList(models)}};
}

base::Status BackupAIProvider::FromJson(const base::Json& j) {
  return base::DecodeObject(
      j, {{"id", id}, {"name", name}, {"base_url", baseURL}, {"api_key", apiKey}, {"models", models}});
}

base::Json BackupChatMessage::ToJson() const { return base::Json{{"role", role}, {"content", content}}; }

base::Status BackupChatMessage::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"role", role}, {"content", content}});
}

base::Json BackupChatSession::ToJson() const {
  return base::Json{{"title", title}, {"messages", base::JsonList(messages, base::EmptyList::kNull)}};
}

base::Status BackupChatSession::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"title", title}, {"messages", messages}});
}

base::Json BackupData::ToJson() const {
  constexpr auto kNull = base::EmptyList::kNull;
  return base::Json{{"groups", base::JsonList(groups, kNull)},
                    {"servers", base::JsonList(servers, kNull)},
                    {"proxies", base::JsonList(proxies, kNull)},
                    {"quick_commands", base::JsonList(quickCommands, kNull)},
                    {"ai_providers", base::JsonList(aiProviders, kNull)},
                    {"settings", base::JsonMap(settings)},
                    {"chat", base::JsonList(chat, kNull)}};
}

base::Status BackupData::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"groups", groups},
                                {"servers", servers},
                                {"proxies", proxies},
                                {"quick_commands", quickCommands},
                                {"ai_providers", aiProviders},
                                {"settings", settings},
                                {"chat", chat}});
}

base::Json ImportStats::ToJson() const {
  return base::Json{{"groups", groups},       {"servers", servers},   {"proxies", proxies},
                    {"quick_commands", quickCommands}, {"providers", providers}, {"models", models},
                    {"chats", chats},         {"messages", messages}};
}

// ---- Import ----

namespace {

// Stored rows that share a key, in listing order; each backup row of the key
// takes the next one.
using idQueue = std::deque<int64_t>;

// The stored row that the next backup row of a key writes over, taken off
// the key's queue; none when every stored row of the key is taken (the
// backup row is then a new one).
std::optional<int64_t> takeNext(idQueue& same) {
  if (same.empty()) return std::nullopt;
  const int64_t id = same.front();
  same.pop_front();
  return id;
}

[[nodiscard]] base::Status fail(const base::Result<ExecResult>& r) { return std::unexpected(r.error()); }

class importer {
 public:
  importer(Conn& c, const SealFunc& seal, const BackupData& data) : c(c), seal(seal), data(data) {}

  [[nodiscard]] base::Status run(ImportMode mode) {
    if (mode == ImportMode::kOverwrite) {
      auto st = clearTables();
      if (!st) return st;
    }
    for (auto step : {&importer::groups, &importer::proxies, &importer::servers, &importer::quickCommands,
                      &importer::providers, &importer::settings, &importer::chats}) {
      auto st = (this->*step)();
      if (!st) return st;
    }
    return base::Ok();
  }

  ImportStats stats;

 private:
  [[nodiscard]] base::Result<std::string> sealed(std::string_view plain) {
    if (!seal) return std::string(plain);
    return seal(plain);
  }

  [[nodiscard]] base::Status clearTables() {
    for (const char* sql : {"DELETE FROM chat_messages", "DELETE FROM chat_sessions", "DELETE FROM ai_models",
                            "DELETE FROM ai_providers", "DELETE FROM quick_commands", "DELETE FROM servers",
                            "DELETE FROM proxies", "DELETE FROM groups"}) {
      auto r = c.Exec(sql);
      if (!r) return fail(r);
    }
    return base::Ok();
  }

  // The id of the group named name, creating it when missing.
  [[nodiscard]] base::Result<int64_t> groupID(const std::string& name, bool& created) {
    created = false;
    if (auto it = groupIDs.find(name); it != groupIDs.end()) return it->second;
    auto r = c.Exec("INSERT INTO groups (name) VALUES (?)", {name});
    if (!r) return std::unexpected(r.error());
    created = true;
    groupIDs.emplace(name, r->lastInsertID);
    return r->lastInsertID;
  }

  [[nodiscard]] base::Status groups() {
    auto st = c.Query("SELECT id, name FROM groups", {},
                      [&](const Row& row) { groupIDs[row.Text(1)] = row.Int(0); });
    if (!st) return st;
    std::set<std::string> seen;
    for (const auto& g : data.groups) {
      if (!seen.insert(g.name).second) continue;
      bool created = false;
      auto id = groupID(g.name, created);
      if (!id) return std::unexpected(id.error());
      ++stats.groups;
    }
    return base::Ok();
  }

  [[nodiscard]] base::Status proxies() {
    auto st = c.Query("SELECT id, name FROM proxies", {},
                      [&](const Row& row) { proxyIDs[row.Text(1)] = row.Int(0); });
    if (!st) return st;
    // Proxy names are unique: a later row of one name replaces an earlier one.
    std::map<std::string, const BackupProxy*> byName;
    for (const auto& p : data.proxies) byName[p.name] = &p;
    for (const auto& [name, p] : byName) {
      auto password = sealed(p->password);
      if (!password) return std::unexpected(base::Wrap("加密代理密码失败", password.error()));
      const Proxy row{.name = p->name,
                      .type = p->type,
                      .host = p->host,
                      .port = p->port,
                      .username = p->username,
                      .passwordEnc = std::move(*password)};
      if (auto it = proxyIDs.find(name); it != proxyIDs.end()) {
        auto r = updateProxy(c, it->second, row);
        if (!r) return fail(r);
      } else {
        auto r = insertProxy(c, row);
        if (!r) return fail(r);
        proxyIDs.emplace(name, r->lastInsertID);
      }
      ++stats.proxies;
    }
    return base::Ok();
  }

  [[nodiscard]] base::Status servers() {
    std::map<std::pair<std::string, std::string>, idQueue> stored;
    auto st = c.Query(
        "SELECT s.id, s.name, COALESCE(g.name, '') FROM servers s LEFT JOIN groups g ON g.id = s.group_id "
        "ORDER BY s.id",
        {}, [&](const Row& row) { stored[{row.Text(2), row.Text(1)}].push_back(row.Int(0)); });
    if (!st) return st;
    for (const auto& s : data.servers) {
      std::optional<int64_t> group;
      if (!s.groupName.empty()) {
        bool created = false;
        auto id = groupID(s.groupName, created);
        if (!id) return std::unexpected(id.error());
        if (created) ++stats.groups;
        group = *id;
      }
      std::optional<int64_t> proxy;
      if (!s.proxyName.empty()) {
        auto it = proxyIDs.find(s.proxyName);
        if (it == proxyIDs.end()) return base::Fail(base::Errorf("主机 {} 引用的代理不存在: {}", s.name, s.proxyName));
        proxy = it->second;
      }
      // Only the secret of the chosen type is kept, as the servers API does;
      // a server of any other type is stored without one.
      Server row{.groupID = group,
                 .proxyID = proxy,
                 .name = s.name,
                 .host = s.host,
                 .port = s.port == 0 ? 22 : s.port,
                 .username = s.username,
                 .authType = s.authType};
      if (s.authType == "password") {
        auto r = sealed(s.password);
        if (!r) return std::unexpected(base::Wrap("加密主机密码失败", r.error()));
        row.passwordEnc = std::move(*r);
      } else if (s.authType == "key") {
        auto r = sealed(s.key);
        if (!r) return std::unexpected(base::Wrap("加密主机密钥失败", r.error()));
        row.keyEnc = std::move(*r);
      }
      auto over = takeNext(stored[{s.groupName, s.name}]);
      auto r = over ? updateServer(c, *over, row) : insertServer(c, row);
      if (!r) return fail(r);
      ++stats.servers;
    }
    return base::Ok();
  }

  [[nodiscard]] base::Status quickCommands() {
    std::map<std::string, idQueue> stored;
    auto st = c.Query("SELECT id, name FROM quick_commands ORDER BY sort_order, id", {},
                      [&](const Row& row) { stored[row.Text(1)].push_back(row.Int(0)); });
    if (!st) return st;
    for (const auto& q : data.quickCommands) {
      const QuickCommand row{.name = q.name,
                             .command = q.command,
                             .variables = q.variables,
                             .scope = q.scope,
                             .terminalEnabled = q.terminalEnabled,
                             .onlineEnabled = q.onlineEnabled,
                             .sortOrder = q.sortOrder};
      auto over = takeNext(stored[q.name]);
      auto r = over ? updateQuickCommand(c, *over, row) : insertQuickCommand(c, row);
      if (!r) return fail(r);
      ++stats.quickCommands;
    }
    return base::Ok();
  }

  [[nodiscard]] base::Status providers() {
    std::map<std::string, idQueue> stored;
    auto st = c.Query("SELECT id, name FROM ai_providers ORDER BY id", {},
                      [&](const Row& row) { stored[row.Text(1)].push_back(row.Int(0)); });
    if (!st) return st;
    for (const auto& p : data.aiProviders) {
      AIProvider row{.name = p.name, .baseURL = p.baseURL};
      if (!p.apiKey.empty()) {
        auto r = sealed(p.apiKey);
        if (!r) return std::unexpected(r.error());
        row.apiKey = std::move(*r);
      }
      int64_t id = 0;
      if (auto over = takeNext(stored[p.name])) {
        id = *over;
        auto r = updateAIProvider(c, id, row);
        if (!r) return fail(r);
        auto cleared = c.Exec("DELETE FROM ai_models WHERE provider_id = ?", {id});
        if (!cleared) return fail(cleared);
      } else {
        auto r = insertAIProvider(c, row);
        if (!r) return fail(r);
        id = r->lastInsertID;
      }
      ++stats.providers;
      for (const auto& m : p.models) {
        auto r = c.Exec("INSERT INTO ai_models (provider_id, name, temperature, top_p) VALUES (?, ?, ?, ?)",
                        {id, m.name, m.temperature, m.topP});
        if (!r) return fail(r);
        newModelIDs.emplace(&m, r->lastInsertID);
        ++stats.models;
      }
    }
    return base::Ok();
  }

  // The stored value for ai_default_model_id: the new id of the backup's
  // model that the exported id names; nullopt when the value names a model
  // id that no model of the backup has. A value that names no id at all
  // (empty, not a number, 0 or below) means "no default" and stays as it is.
  [[nodiscard]] std::optional<std::string> defaultModelValue(const std::string& value) const {
    auto id = base::ParseInt(value);
    if (!id || *id <= 0) return value;
    for (const auto& p : data.aiProviders) {
      for (const auto& m : p.models) {
        if (m.id != *id) continue;
        auto it = newModelIDs.find(&m);
        if (it == newModelIDs.end()) return std::nullopt;
        return std::to_string(it->second);
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] base::Status settings() {
    for (const auto& [key, value] : data.settings) {
      // Never restored, whatever the document says: the password stays the
      // one of this installation.
      if (key == "web_password_hash") continue;
      std::string stored = value;
      if (key == kDefaultModelSetting) {
        auto v = defaultModelValue(value);
        if (!v) continue;
        stored = std::move(*v);
      } else if (key == "ai_api_key" && !value.empty()) {
        auto r = sealed(value);
        if (!r) return std::unexpected(r.error());
        stored = std::move(*r);
      }
      auto st = upsertSetting(c, key, stored);
      if (!st) return st;
    }
    return base::Ok();
  }

  [[nodiscard]] base::Status chats() {
    // The export lists the newest conversation first, and the history lists
    // the highest id first among equal times: insert from the end of the list
    // so that the restored history keeps the backup's order.
    for (auto it = data.chat.rbegin(); it != data.chat.rend(); ++it) {
      std::string_view title = it->title.empty() ? std::string_view("新会话") : std::string_view(it->title);
      auto r = c.Exec("INSERT INTO chat_sessions (server_id, title) VALUES (0, ?)", {title});
      if (!r) return fail(r);
      const int64_t session = r->lastInsertID;
      ++stats.chats;
      for (const auto& m : it->messages) {
        auto mr = c.Exec("INSERT INTO chat_messages (session_id, role, content) VALUES (?, ?, ?)",
                         {session, m.role, m.content});
        if (!mr) return fail(mr);
        ++stats.messages;
      }
    }
    return base::Ok();
  }

  Conn& c;
  const SealFunc& seal;
  const BackupData& data;
  std::map<std::string, int64_t> groupIDs;
  std::map<std::string, int64_t> proxyIDs;
  std::map<const AIModel*, int64_t> newModelIDs;  // backup model -> its imported row
};

}  // namespace

base::Result<ImportStats> ImportBackup(Store& st, ImportMode mode, const SealFunc& seal, const BackupData& data) {
  ImportStats stats;
  auto done = st.WithTransaction([&](Conn& c) -> base::Status {
    importer imp(c, seal, data);
    auto r = imp.run(mode);
    if (!r) return r;
    stats = imp.stats;
    return base::Ok();
  });
  if (!done) return std::unexpected(done.error());
  return stats;
}

}  // namespace varnok::store
