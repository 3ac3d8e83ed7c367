// The journal of upload temporary files, in the settings table.
#include "internal/server/files/files_internal.h"

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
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

}  // namespace

uploadJournal::uploadJournal(store::Store& st) : store(st) {
  auto row = store.GetSetting(kUploadTempFilesSetting);
  if (!row || !*row) return;
  auto j = base::ParseJSON(**row);
  if (!j || !j->is_object()) return;
  bool dropped = false;
  for (const auto& [idText, paths] : j->items()) {
    auto id = base::ParseInt(idText);
    if (!id || !paths.is_array()) continue;
    for (const auto& p : paths) {
      // A path alone (no proof: noted by an earlier version, or for a login
      // that runs no shell), or {"path", "proof"}.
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
      if (decoded) files[*id][*decoded] = proof;
    }
  }
  if (!dropped) return;
  std::scoped_lock lock(mu);
  saveLocked();
}

void uploadJournal::Made(std::string_view key, std::string_view path, std::string_view proof) {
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

void uploadJournal::saveLocked() {
  base::Json j = base::Json::object();
  for (const auto& [id, paths] : files) {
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
    j[std::to_string(id)] = std::move(list);
  }
  auto st = store.SetSetting(kUploadTempFilesSetting, base::EncodeJSONCompact(j));
  if (!st) base::Logf("记录上传临时文件失败: {}", st.error());
}

}  // namespace varnok::server
