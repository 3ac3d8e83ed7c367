// Backups: the administrator's whole configuration as one JSON document,
// every secret in clear text so that it moves between installations whatever
// their master keys; the importing side seals each secret again.
#include "internal/server/prefs/prefs.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/crypto/sealer.h"
#include "internal/monitor/services.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/store/backup.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

constexpr int64_t kBackupVersion = 1;
constexpr size_t kMaxBackupBytes = 32 << 20;
// How much of a body an import reads at most, indentation included: an
// export indents its records deeply, and blanks cost no memory here.
constexpr size_t kMaxBackupWireBytes = size_t{512} << 20;

// The settings a backup carries; no other key is exported or imported (not
// the web password, not the interface's look).
constexpr const char* kBackupSettingKeys[] = {
    "ai_base_url",           "ai_api_key",          "ai_model",
    "monitor_interval",      "monitor_page_interval", "process_interval",
    "editor_text_extensions", "terminal_prefs",      "ai_default_model_id",
    "ai_default_reasoning",  "ai_history_rounds",   "ai_agent_max_steps",
    "ai_agent_step_timeout", "ai_agent_run_timeout", "ai_agent_max_concurrent",
    "monitor_services",
};

bool isBackupSettingKey(std::string_view key) {
  for (const char* k : kBackupSettingKeys) {
    if (key == k) return true;
  }
  return false;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A provider key or the legacy AI key: keys stored before keys were sealed
// are kept as they are, so a value that does not unseal is its own text.
std::string unsealKey(const crypto::Manager& crypto, const std::string& stored) {
  if (stored.empty()) return "";
  auto plain = crypto.Decrypt(stored);
  return plain ? *plain : stored;
}

struct exported {
  store::BackupData data;
  int64_t decryptFailed = 0;  // server and proxy secrets that did not unseal
};

// Reads the whole configuration with its secrets unsealed. Only a failed
// store read fails it; a secret that does not unseal is exported empty and
// counted.
base::Result<exported> exportBackupData(store::Store& st, const crypto::Manager& crypto) {
  exported out;
  auto& d = out.data;
  // A server secret of the chosen type must be there; a proxy may have none.
  auto unsealSecret = [&](const std::string& sealed, bool emptyFails) -> std::string {
    if (sealed.empty()) {
      if (emptyFails) ++out.decryptFailed;
      return "";
    }
    auto plain = crypto.Decrypt(sealed);
    if (plain) return *plain;
    ++out.decryptFailed;
    return "";
  };

  auto groups = st.ListGroups();
  if (!groups) return std::unexpected(groups.error());
  std::map<int64_t, std::string> groupNames;
  for (const auto& g : *groups) {
    groupNames[g.id] = g.name;
    d.groups.push_back({g.id, g.name});
  }

  auto proxies = st.ListProxies();
  if (!proxies) return std::unexpected(proxies.error());
  std::map<int64_t, std::string> proxyNames;
  for (const auto& p : *proxies) {
    proxyNames[p.id] = p.name;
    d.proxies.push_back(
        {p.id, p.name, p.type, p.host, p.port, p.username, unsealSecret(p.passwordEnc, /*emptyFails=*/false)});
  }

  auto servers = st.ListServers();
  if (!servers) return std::unexpected(servers.error());
  for (const auto& s : *servers) {
    store::BackupServer b{.id = s.id,
                          .groupID = s.groupID,
                          .name = s.name,
                          .host = s.host,
                          .port = s.port,
                          .username = s.username,
                          .authType = s.authType};
    if (s.groupID) {
      if (auto it = groupNames.find(*s.groupID); it != groupNames.end()) b.groupName = it->second;
    }
    if (s.proxyID) {
      if (auto it = proxyNames.find(*s.proxyID); it != proxyNames.end()) b.proxyName = it->second;
    }
    if (s.authType == "key") b.key = unsealSecret(s.keyEnc, /*emptyFails=*/true);
    if (s.authType == "password") b.password = unsealSecret(s.passwordEnc, /*emptyFails=*/true);
    d.servers.push_back(std::move(b));
  }

  auto quick = st.ListQuickCommands("");
  if (!quick) return std::unexpected(quick.error());
  for (const auto& q : *quick) {
    d.quickCommands.push_back(
        {q.name, q.command, q.variables, q.scope, q.terminalEnabled, q.onlineEnabled, q.sortOrder});
  }

  auto providers = st.ListAIProviders();
  if (!providers) return std::unexpected(providers.error());
  for (const auto& p : *providers) {
    d.aiProviders.push_back({p.id, p.name, p.baseURL, unsealKey(crypto, p.apiKey), p.models});
  }

  for (const char* key : kBackupSettingKeys) {
    auto v = st.GetSetting(key);
    if (!v || !*v) continue;
    d.settings[key] = std::string_view(key) == "ai_api_key" ? unsealKey(crypto, **v) : **v;
  }

  auto sessions = st.ListChatSessions();
  if (!sessions) return std::unexpected(sessions.error());
  for (const auto& cs : *sessions) {
    auto messages = st.ListChatMessages(cs.id);
    if (!messages) return std::unexpected(messages.error());
    store::BackupChatSession b{.title = cs.title};
    for (const auto& m : *messages) b.messages.push_back({m.role, m.content});
    d.chat.push_back(std::move(b));
  }
  return out;
}

// The first message of a check that the data fails, or nothing. Only what
// the system's own routes never store is refused, so that an export of any
// database imports again.
std::optional<std::string> validateBackupData(const store::BackupData& d) {
  for (const auto& g : d.groups) {
    // The groups API stores any name but the empty one, blanks included.
    if (g.name.empty()) return "分组名称不能为空";
  }
  for (const auto& p : d.proxies) {
    if (blank(p.name) || blank(p.host)) return "代理 name/host 不能为空";
    if (p.type != "socks" && p.type != "http") return "代理 type 只能是 socks 或 http";
  }
  // Servers are not checked: the servers API stores any name, host, user
  // name and authentication type (a change may leave them empty), and such a
  // server comes back as it was.
  for (const auto& q : d.quickCommands) {
    if (blank(q.name) || blank(q.command)) return "快捷命令名称/命令不能为空";
    if (q.scope != "all" && q.scope != "admin") return "快捷命令 scope 只能是 all 或 admin";
    if (!q.terminalEnabled && !q.onlineEnabled) return "快捷命令至少启用一种执行方式";
  }
  for (const auto& p : d.aiProviders) {
    if (blank(p.name) || blank(p.baseURL)) return "AI 厂商 name/base_url 不能为空";
    // A provider may come without models: databases from before providers
    // had several models keep a provider whose single model was blank.
    for (const auto& m : p.models) {
      if (blank(m.name)) return "模型名不能为空";
    }
  }
  for (const auto& [key, value] : d.settings) {
    if (!isBackupSettingKey(key)) return "设置项 " + key + " 不允许导入";
    if (key == monitor::kWatchedServicesSetting) {
      if (auto ok = monitor::validateWatchedServices(value); !ok) return ok.error().Message();
    }
  }
  for (const auto& cs : d.chat) {
    for (const auto& m : cs.messages) {
      if (m.role != "user" && m.role != "ai") return "聊天消息 role 只能是 user 或 ai";
      if (blank(m.content)) return "聊天消息内容不能为空";
    }
  }
  return std::nullopt;
}

struct importRequest {
  int64_t version = 0;
  std::string mode;
  store::BackupData data;

  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"version", version}, {"mode", mode}, {"data", data}});
  }
};

// The first JSON value of the body without the white space between its
// tokens, read as it arrives. An exported backup is indented, so its size on
// the wire says little: the limit applies to what the value itself needs,
// whatever the indentation, the trailing blanks or the framing (a declared
// length or chunks). tooLarge is set when the value runs past `limit` bytes,
// or when the body runs past `rawLimit` bytes before the value ends.
struct compactBody {
  std::string json;
  bool tooLarge = false;
};

compactBody readCompactJSON(httpd::Request& r, size_t limit, size_t rawLimit) {
  compactBody out;
  r.SetBodyLimit(rawLimit);
  bool inString = false, escaped = false, started = false;
  int depth = 0;
  size_t raw = 0;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.ReadSome(buf, sizeof buf);
    if (!n) {
      out.tooLarge = n.error().Is(httpd::ErrBodyTooLarge);
      return out;
    }
    if (*n == 0) return out;
    raw += *n;
    for (size_t k = 0; k < *n; ++k) {
      char c = buf[k];
      if (inString) {
        out.json += c;
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return out;  // a top-level text: the value is complete
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        // A blank ends a top-level number or word; between tokens it is dropped.
        if (started && depth == 0) return out;
        continue;
      }
      out.json += c;
      started = true;
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth <= 0) {
        return out;
      }
      if (out.json.size() > limit) {
        out.tooLarge = true;
        return out;
      }
    }
    if (out.json.size() > limit || raw >= rawLimit) {
      out.tooLarge = true;
      return out;
    }
  }
}

void setNoStore(httpd::ResponseWriter& w) {
  // The backup holds every secret in clear text: no cache may keep it.
  w.Header().Set("Cache-Control", "no-store");
}

}  // namespace

void PrefsArea::handleBackupExport(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto out = exportBackupData(core.store, core.crypto);
  if (!out) return writeErr(w, 500, "导出失败");
  setNoStore(w);
  writeJSON(w, 200,
            base::Json{{"data", out->data.ToJson()},
                       {"decrypt_failed", out->decryptFailed},
                       {"exported_at", base::FormatRFC3339Local(base::WallClock::now())},
                       {"version", kBackupVersion}});
}

void PrefsArea::handleBackupExportFile(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto out = exportBackupData(core.store, core.crypto);
  if (!out) return writeErr(w, 500, "导出失败");
  base::Json prefs = base::Json::object();
  const std::string given(base::TrimSpace(r.Query("browser_prefs")));
  if (!given.empty()) {
    if (auto j = base::ParseJSON(given)) prefs = std::move(*j);
  }
  const auto now = base::WallClock::now();
  std::string doc = base::EncodeJSONIndent(base::Json{{"browser_prefs", std::move(prefs)},
                                                      {"data", out->data.ToJson()},
                                                      {"exported_at", base::FormatRFC3339Local(now)},
                                                      {"version", kBackupVersion}},
                                           "  ");
  if (!doc.empty() && doc.back() == '\n') doc.pop_back();
  const std::string name = "varnok-backup-" + base::FormatLocal(now, "%Y%m%d-%H%M%S") + ".json";
  setNoStore(w);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(doc.size()));
  w.Header().Set("Content-Disposition", contentDisposition(name));
  w.WriteHeader(200);
  (void)w.Write(doc);
}

void PrefsArea::handleBackupImport(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  // Only the first JSON value counts, as long as it needs at most 32 MiB.
  auto body = readCompactJSON(r, kMaxBackupBytes, kMaxBackupWireBytes);
  if (body.tooLarge) return writeErr(w, 413, "备份文件过大（上限 32MB）");
  auto in = base::DecodeJSON<importRequest>(body.json);
  body.json = std::string();
  if (!in) return writeErr(w, 400, "无效的备份文件");
  if (in->version != kBackupVersion) return writeErr(w, 400, "不支持的备份文件版本");
  if (in->mode != "merge" && in->mode != "overwrite") return writeErr(w, 400, "mode 必须是 merge 或 overwrite");
  if (auto bad = validateBackupData(in->data)) return writeErr(w, 400, *bad);
  const auto mode = in->mode == "overwrite" ? store::ImportMode::kOverwrite : store::ImportMode::kMerge;
  auto seal = [this](std::string_view plain) { return core.crypto.Encrypt(plain); };
  auto stats = store::ImportBackup(core.store, mode, seal, in->data);
  if (!stats) return writeErr(w, 500, "导入失败: " + stats.error().Message());
  writeJSON(w, 200, base::Json{{"ok", true}, {"stats", stats->ToJson()}});
}

}  // namespace varnok::server
