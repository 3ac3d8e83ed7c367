/*
 * Reads store settings, either keeping a read error or flattening it to an empty string.
 */
#include "internal/server/settings_keys.h"

#include "internal/store/store.h"

namespace varnok::server {

base::Result<std::optional<std::string>> readSetting(store::Store& st, const std::string& key) {
  return st.GetSetting(key);
}

std::string settingOrEmpty(store::Store& st, const std::string& key) {
  auto v = readSetting(st, key);
  // !v is a failed read, !*v a missing key.
  if (!v || !*v) return "";
  return **v;
}

}  // namespace varnok::server
