// "/api/settings": interface settings kept on the server, the no-password
// mode, the web password and the legacy single-provider AI settings.
#include "internal/server/access/access.h"

#include <map>
#include <string>

#include "internal/app/bootstrap.h"
#include "internal/crypto/sealer.h"
#include "internal/monitor/services.h"
#include "internal/server/access/password.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

constexpr size_t kMaxTerminalPrefsBytes = 8192;

// Stored unchanged, without a check: the interface owns their meaning.
constexpr const char* kPlainKeys[] = {"ai_base_url",      "ai_model",         "monitor_interval",
                                      "monitor_page_interval", "process_interval", "editor_text_extensions"};

// What a guest's interface may read.
constexpr const char* kGuestSettingKeys[] = {"monitor_interval", "monitor_page_interval", "process_interval",
                                             "editor_text_extensions"};

// The keys a GET returns. ai_api_key is not among them, so the key never goes back to the browser,
// not even sealed. A new setting must be listed here to be readable, and in kPlainKeys or a branch
// of handleSettings to be writable.
constexpr const char* kReadKeys[] = {"ai_base_url",      "ai_model",       "monitor_interval",
                                     "monitor_page_interval", "process_interval", "editor_text_extensions",
                                     "terminal_prefs",   "web_no_password",  "monitor_services"};

// A PUT body: an object whose values are all texts (null counts as "").
base::Result<std::map<std::string, std::string>> decodeTextObject(std::string_view body) {
  auto j = base::ParseJSONPrefix(body);
  if (!j) return std::unexpected(j.error());
  std::map<std::string, std::string> out;
  // A body of null gives an empty map: the PUT then passes its checks, stores nothing and answers
  // OK.
  if (j->is_null()) return out;
  if (!j->is_object()) return base::Fail("not an object");
  for (const auto& [k, v] : j->items()) {
    if (v.is_null()) {
      out[k] = "";
      continue;
    }
    // One value of another type refuses the whole body: {"monitor_interval": 5} fails,
    // {"monitor_interval": "5"} passes. Unknown keys are kept in the map, and handleSettings
    // ignores them.
    if (!v.is_string()) return base::Fail("value is not a text");
    out[k] = v.get<std::string>();
  }
  return out;
}

// Null means the key is absent, which callers treat differently from a present but empty text. The
// pointer goes into the map and is valid only while the map lives and keeps that entry.
const std::string* find(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// A PUT is a partial update: a key missing from the body keeps its stored value. The pointers
// taken during the checks are used again for the writes, so `in` must stay unchanged between them.
void AccessArea::handleSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    std::map<std::string, std::string> out;
    for (const char* key : kReadKeys) out[key] = settingOrEmpty(core.store, key);
    // A mode that was never stored reads as "0", so the interface gets one of the two values a PUT
    // accepts.
    if (out["web_no_password"].empty()) out["web_no_password"] = "0";
    out["current_version"] = app::kVersion;
    return writeJSON(w, 200, base::JsonMap(out));
  }
  if (r.Method() != "PUT") return writeMethodNotAllowed(w);

  auto body = r.ReadBody(kDefaultBodyLimit);
  if (!body) return writeErr(w, 400, "invalid JSON");
  auto in = decodeTextObject(*body);
  if (!in) return writeErr(w, 400, "invalid JSON");

  // Every check runs before anything is stored, so a refused request changes
  // nothing.
  const std::string* prefs = find(*in, "terminal_prefs");
  if (prefs) {
    if (prefs->size() > kMaxTerminalPrefsBytes) return writeErr(w, 400, "terminal_prefs 过长（上限 8KB）");
    auto parsed = base::ParseJSON(*prefs);
    // The JSON is only checked here; the text is stored as it was sent. The text "null" passes,
    // while an array or a number is refused.
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      return writeErr(w, 400, "terminal_prefs 必须是合法 JSON");
    }
  }
  const std::string* noPassword = find(*in, "web_no_password");
  // A JSON null arrives here as "" and is refused too; only leaving the key out keeps the mode
  // unchanged.
  if (noPassword && *noPassword != "0" && *noPassword != "1") {
    return writeErr(w, 400, "web_no_password 必须为 0 或 1");
  }
  // The watched services go into the snapshot's command line: only unit names.
  const std::string* services = find(*in, "monitor_services");
  if (services) {
    if (auto ok = monitor::validateWatchedServices(*services); !ok) return writeErr(w, 400, ok.error().Message());
  }
  // Checks the old password and hashes the new one, but stores nothing: the hash is kept until the
  // writes below.
  auto newHash = changeWebPassword(*in);
  if (!newHash) return writeErr(w, 400, newHash.error().Message());

  for (const char* key : kPlainKeys) {
    if (const std::string* v = find(*in, key); v && !core.store.SetSetting(key, *v)) return writeErr(w, 500, "save failed");
  }
  if (const std::string* key = find(*in, "ai_api_key")) {
    std::string stored;
    // An empty key is stored as an empty text without sealing, which clears the saved key; any
    // other value is stored only in sealed form.
    if (!key->empty()) {
      auto sealed = core.crypto.Encrypt(*key);
      if (!sealed) return writeErr(w, 500, "save failed");
      stored = std::move(*sealed);
    }
    if (!core.store.SetSetting("ai_api_key", stored)) return writeErr(w, 500, "save failed");
  }
  if (prefs && !core.store.SetSetting("terminal_prefs", *prefs)) return writeErr(w, 500, "save failed");
  if (services && !core.store.SetSetting("monitor_services", *services)) return writeErr(w, 500, "save failed");
  if (noPassword && !core.store.SetSetting(kWebNoPassword, *noPassword)) return writeErr(w, 500, "save failed");
  // The outer result was checked above; the inner optional is empty when the request changes no
  // password.
  if (*newHash) {
    auto st = core.store.SetSetting(kWebPasswordHash, **newHash);
    if (!st) return writeErr(w, 400, st.error().Message());
  }
  writeOK(w);
}

base::Result<std::optional<std::string>> AccessArea::changeWebPassword(const std::map<std::string, std::string>& in) {
  const std::string* next = find(in, "web_password");
  // An absent or empty new password means no change, so a form may send the field blank;
  // web_password_old is then not looked at.
  if (!next || next->empty()) return std::optional<std::string>();
  if (next->size() < 4) return base::Fail("新密码至少 4 位");
  auto hash = readSetting(core.store, kWebPasswordHash);
  // A first password cannot be set this way: without a stored hash there is nothing to check the
  // old one against, and handleSetup is the way in.
  if (!hash || !*hash) return base::Fail("Web 密码未配置");
  const std::string* old = find(in, "web_password_old");
  // A missing old password is checked as an empty one instead of getting an error of its own.
  if (!passwordMatches(old ? *old : "", **hash)) return base::Fail("当前密码错误");
  auto newHash = hashPassword(*next);
  if (!newHash) return base::Fail("hash password failed");
  return std::optional<std::string>(std::move(*newHash));
}

// Takes its keys from the shorter kGuestSettingKeys, so the AI settings, the terminal preferences,
// the no-password mode and the watched services stay out of the answer.
void AccessArea::handleGuestSettings(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  std::map<std::string, std::string> out;
  for (const char* key : kGuestSettingKeys) out[key] = settingOrEmpty(core.store, key);
  out["current_version"] = app::kVersion;
  writeJSON(w, 200, base::JsonMap(out));
}

}  // namespace varnok::server
