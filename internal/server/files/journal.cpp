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

// The login a guest's files were made under, as the row keeps it: a digest
// of the host, port and user name (never the guest's token or secret).
std::string loginDigest(const sshx::Credential& c) {
  return crypto::Sha256Hex(fmt::format("{}\n{}\n{}", c.Host, c.Port, c.Username));
}

}  // namespace

uploadJournal::uploadJournal(store::Store& st) : store(st) {
  if (auto row = store.GetSetting(kGuestTempFilesSetting); row && *row) {
    auto j = base::ParseJSON(**row);
    bool dropped = false;
    if (j && j->is_object()) {
      for (const auto& [digest, paths] : j->items()) {
        if (!paths.is_array()) continue;
        auto noted = notedOf(paths, dropped);
        if (noted.empty()) continue;
        guests[digest] = std::move(noted);
        staleGuests.insert(digest);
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

std::string uploadJournal::guestDigestLocked(std::string_view key) const {
  if (key.starts_with(kEndedGuest)) {
    key.remove_prefix(kEndedGuest.size());
    return std::string(key.substr(0, key.find(':')));
  }
  if (!key.starts_with("quick:")) return "";
  auto it = guestLogins.find(key);
  return it == guestLogins.end() ? std::string() : it->second;
}

std::optional<uploadJournal::GuestFiles> uploadJournal::Guest(std::string_view key, const sshx::Credential& cred) {
  std::scoped_lock lock(mu);
  auto [at, added] = guestLogins.try_emplace(std::string(key), std::string());
  if (!added) return std::nullopt;
  at->second = loginDigest(cred);
  // The first session of this run on the login: what an earlier run left
  // under it goes now (a session's own notes come only after this).
  if (staleGuests.erase(at->second) == 0) return std::nullopt;
  auto it = guests.find(at->second);
  if (it == guests.end()) return std::nullopt;
  GuestFiles out{.digest = at->second, .noted = {}};
  for (const auto& [path, proof] : it->second) out.noted.push_back({path, proof});
  return out;
}

void uploadJournal::Made(std::string_view key, std::string_view path, std::string_view proof) {
  std::scoped_lock lock(mu);
  if (auto digest = guestDigestLocked(key); !digest.empty()) {
    auto [at, made] = guests[digest].try_emplace(std::string(path), proof);
    if (!made && (proof.empty() || at->second == proof)) return;
    if (!made) at->second = std::string(proof);
    saveGuestsLocked();
    return;
  }
  auto id = serverOfKey(key);
  if (!id) return;
  auto [it, made] = files[*id].try_emplace(std::string(path), proof);
  // Noted again once made: its proof is kept (never dropped by a note
  // without one).
  if (!made && (proof.empty() || it->second == proof)) return;
  if (!made) it->second = std::string(proof);
  saveLocked();
}

void uploadJournal::Gone(std::string_view key, std::string_view path) {
  std::scoped_lock lock(mu);
  if (auto digest = guestDigestLocked(key); !digest.empty()) {
    auto it = guests.find(digest);
    if (it == guests.end() || it->second.erase(std::string(path)) == 0) return;
    if (it->second.empty()) guests.erase(it);
    saveGuestsLocked();
    return;
  }
  auto id = serverOfKey(key);
  if (!id) return;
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
  for (const auto& [digest, paths] : guests) j[digest] = listOf(paths);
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
