// The journal of upload temporary files, in the settings table.
#include "internal/server/files/files_internal.h"

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/sftp/paths.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// The stored server a session key belongs to: "srv:<id>:<digest>"; nullopt
// for a guest's key.
std::optional<int64_t> serverOfKey(std::string_view key) {
  constexpr std::string_view prefix = "srv:";
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto id = base::ParseInt(key.substr(0, colon));
  if (!id) return std::nullopt;
  return *id;
}

constexpr std::string_view kEndedGuest = "quick-ended:";

// A list of noted paths as a row keeps them: a path alone (no proof: noted
// by an earlier version, or for a login that runs no shell), or {"path",
// "proof"}; paths no host takes are left out (dropped says so).
std::map<std::string, std::string> notedOf(const base::Json& paths, bool& dropped) {
  std::map<std::string, std::string> out;
  for (const auto& p : paths) {
    std::string path, proof;
    if (p.is_string()) {
      path = p.get<std::string>();
    } else if (p.is_object() && p.contains("path") && p["path"].is_string()) {
      path = p["path"].get<std::string>();
      if (p.contains("proof") && p["proof"].is_string()) proof = p["proof"].get<std::string>();
    } else {
      continue;
    }
    auto decoded = sftp::DecodePath(path);
    // A path that no host takes was never made, and the request that
    // named it could end the host's SFTP server: forgotten for good.
    if (decoded && sftp::OverlongPath(*decoded)) {
      dropped = true;
      continue;
    }
    if (decoded) out[*decoded] = proof;
  }
  return out;
}

base::Json listOf(const std::map<std::string, std::string>& paths) {
  base::Json list = base::Json::array();
  // The sendable form: a path that is not UTF-8 survives JSON.
  for (const auto& [p, proof] : paths) {
    if (proof.empty()) {
      list.push_back(sftp::EscapeName(p));
      continue;
    }
    base::Json one = base::Json::object();
    one["path"] = sftp::EscapeName(p);
    one["proof"] = proof;
    list.push_back(std::move(one));
  }
  return list;
}

base::Json credentialJSON(const sshx::Credential& c) {
  base::Json j = {{"host", c.Host}, {"port", c.Port}, {"username", c.Username}, {"password", c.Password},
                  {"key", c.KeyPEM}};
  if (c.Proxy) {
    j["proxy"] = {{"type", c.Proxy->Type}, {"host", c.Proxy->Host}, {"port", c.Proxy->Port},
                  {"username", c.Proxy->Username}, {"password", c.Proxy->Password}};
  }
  return j;
}

std::optional<sshx::Credential> credentialOf(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto str = [](const base::Json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  auto num = [](const base::Json& o, const char* k) {
    return o.contains(k) && o[k].is_number_integer() ? o[k].get<int>() : 0;
  };
  sshx::Credential c{.Host = str(*j, "host"), .Port = num(*j, "port"), .Username = str(*j, "username"),
                     .Password = str(*j, "password"), .KeyPEM = str(*j, "key"), .Proxy = std::nullopt};
  if (j->contains("proxy") && (*j)["proxy"].is_object()) {
    const auto& p = (*j)["proxy"];
    c.Proxy = sshx::ProxyConfig{.Type = str(p, "type"), .Host = str(p, "host"), .Port = num(p, "port"),
                                .Username = str(p, "username"), .Password = str(p, "password")};
  }
  if (c.Host.empty() || c.Port <= 0) return std::nullopt;
  return c;
}

}  // namespace

uploadJournal::uploadJournal(store::Store& st, const crypto::Manager* cr) : store(st), crypto(cr) {
  if (auto row = store.GetSetting(kGuestTempFilesSetting); crypto && row && *row) {
    auto j = base::ParseJSON(**row);
    bool dropped = false;
    if (j && j->is_object()) {
      for (const auto& [digest, one] : j->items()) {
        if (!one.is_object() || !one.contains("credential") || !one["credential"].is_string() ||
            !one.contains("paths") || !one["paths"].is_array()) {
          continue;
        }
        auto noted = notedOf(one["paths"], dropped);
        if (!noted.empty()) guests[digest] = guest{one["credential"].get<std::string>(), std::move(noted)};
      }
    }
    if (dropped) {
      std::scoped_lock lock(mu);
      saveGuestsLocked();
    }
  }
  auto row = store.GetSetting(kUploadTempFilesSetting);
  if (!row || !*row) return;
  auto j = base::ParseJSON(**row);
  if (!j || !j->is_object()) return;
  bool dropped = false;
  for (const auto& [idText, paths] : j->items()) {
    auto id = base::ParseInt(idText);
    if (!id || !paths.is_array()) continue;
    auto noted = notedOf(paths, dropped);
    if (!noted.empty()) files[*id] = std::move(noted);
  }
  if (!dropped) return;
  std::scoped_lock lock(mu);
  saveLocked();
}

std::string uploadJournal::EndedGuestPrefix(std::string_view digest) {
  return fmt::format("{}{}:", kEndedGuest, digest);
}

std::string uploadJournal::guestDigest(std::string_view key) {
  if (key.starts_with(kEndedGuest)) {
    key.remove_prefix(kEndedGuest.size());
    return std::string(key.substr(0, key.find(':')));
  }
  if (key.starts_with("quick:")) return crypto::Sha256Hex(key);
  return "";
}

void uploadJournal::Guest(std::string_view key, const sshx::Credential& cred) {
  if (!crypto) return;
  const std::string digest = guestDigest(key);
  if (digest.empty()) return;
  {
    std::scoped_lock lock(mu);
    if (guests.contains(digest)) return;
  }
  auto sealed = crypto->Encrypt(base::EncodeJSONCompact(credentialJSON(cred)));
  if (!sealed) return;
  std::scoped_lock lock(mu);
  guests.try_emplace(digest, guest{std::move(*sealed), {}});
}

std::vector<uploadJournal::GuestFiles> uploadJournal::PendingGuests() const {
  std::vector<std::pair<std::string, guest>> all;
  {
    std::scoped_lock lock(mu);
    for (const auto& [digest, g] : guests) {
      if (!g.files.empty()) all.emplace_back(digest, g);
    }
  }
  std::vector<GuestFiles> out;
  for (const auto& [digest, g] : all) {
    auto plain = crypto ? crypto->Decrypt(g.sealed) : base::Result<std::string>(base::Fail("no key"));
    auto cred = plain ? credentialOf(*plain) : std::nullopt;
    if (!cred) continue;
    GuestFiles one{.digest = digest, .cred = *cred, .noted = {}};
    for (const auto& [path, proof] : g.files) one.noted.push_back({path, proof});
    out.push_back(std::move(one));
  }
  return out;
}

void uploadJournal::Made(std::string_view key, std::string_view path, std::string_view proof) {
  if (auto digest = guestDigest(key); !digest.empty()) {
    std::scoped_lock lock(mu);
    auto it = guests.find(digest);
    if (it == guests.end()) return;  // no credential known: nothing could reach its host
    auto [at, made] = it->second.files.try_emplace(std::string(path), proof);
    if (!made && (proof.empty() || at->second == proof)) return;
    if (!made) at->second = std::string(proof);
    saveGuestsLocked();
    return;
  }
  auto id = serverOfKey(key);
  if (!id) return;
  std::scoped_lock lock(mu);
  auto [it, made] = files[*id].try_emplace(std::string(path), proof);
  // Noted again once made: its proof is kept (never dropped by a note
  // without one).
  if (!made && (proof.empty() || it->second == proof)) return;
  if (!made) it->second = std::string(proof);
  saveLocked();
}

void uploadJournal::Gone(std::string_view key, std::string_view path) {
  if (auto digest = guestDigest(key); !digest.empty()) {
    std::scoped_lock lock(mu);
    auto it = guests.find(digest);
    if (it == guests.end() || it->second.files.erase(std::string(path)) == 0) return;
    saveGuestsLocked();
    return;
  }
  auto id = serverOfKey(key);
  if (!id) return;
  std::scoped_lock lock(mu);
  auto it = files.find(*id);
  if (it == files.end() || it->second.erase(std::string(path)) == 0) return;
  if (it->second.empty()) files.erase(it);
  saveLocked();
}

void uploadJournal::DropServer(int64_t id) {
  std::scoped_lock lock(mu);
  if (files.erase(id) > 0) saveLocked();
}

std::map<int64_t, std::vector<sftp::Noted>> uploadJournal::Pending() const {
  std::scoped_lock lock(mu);
  std::map<int64_t, std::vector<sftp::Noted>> out;
  for (const auto& [id, paths] : files) {
    for (const auto& [path, proof] : paths) out[id].push_back({path, proof});
  }
  return out;
}

void uploadJournal::saveGuestsLocked() {
  base::Json j = base::Json::object();
  for (const auto& [digest, g] : guests) {
    if (g.files.empty()) continue;
    j[digest] = {{"credential", g.sealed}, {"paths", listOf(g.files)}};
  }
  auto st = store.SetSetting(kGuestTempFilesSetting, base::EncodeJSONCompact(j));
  if (!st) base::Logf("记录上传临时文件失败: {}", st.error());
}

void uploadJournal::saveLocked() {
  base::Json j = base::Json::object();
  for (const auto& [id, paths] : files) j[std::to_string(id)] = listOf(paths);
  auto st = store.SetSetting(kUploadTempFilesSetting, base::EncodeJSONCompact(j));
  if (!st) base::Logf("记录上传临时文件失败: {}", st.error());
}

}  // namespace varnok::server
