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
      if (!p.is_string()) continue;
      auto decoded = sftp::DecodePath(p.get<std::string>());
      // A path that no host takes was never made, and the request that
      // named it could end the host's SFTP server: forgotten for good.
      if (decoded && sftp::OverlongPath(*decoded)) {
        dropped = true;
        continue;
      }
      if (decoded) files[*id].insert(*decoded);
    }
  }
  if (!dropped) return;
  std::scoped_lock lock(mu);
  saveLocked();
}

void uploadJournal::Made(std::string_view key, std::string_view path) {
  auto id = serverOfKey(key);
  if (!id) return;
  std::scoped_lock lock(mu);
  if (files[*id].emplace(path).second) saveLocked();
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

std::map<int64_t, std::vector<std::string>> uploadJournal::Pending() const {
  std::scoped_lock lock(mu);
  std::map<int64_t, std::vector<std::string>> out;
  for (const auto& [id, paths] : files) out[id].assign(paths.begin(), paths.end());
  return out;
}

void uploadJournal::saveLocked() {
  base::Json j = base::Json::object();
  for (const auto& [id, paths] : files) {
    base::Json list = base::Json::array();
    // The sendable form: a path that is not UTF-8 survives JSON.
    for (const auto& p : paths) list.push_back(sftp::EscapeName(p));
    j[std::to_string(id)] = std::move(list);
  }
  auto st = store.SetSetting(kUploadTempFilesSetting, base::EncodeJSONCompact(j));
  if (!st) base::Logf("记录上传临时文件失败: {}", st.error());
}

}  // namespace varnok::server
