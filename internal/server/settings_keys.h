// Setting keys of the application core, and reading a setting where a failed
// read and a missing key must be told apart.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace varnok::store {
class Store;
}

namespace varnok::server {

inline constexpr char kWebPasswordHash[] = "web_password_hash";
inline constexpr char kWebNoPassword[] = "web_no_password";

// The setting's value, nullopt when it was never written, or the read error.
[[nodiscard]] base::Result<std::optional<std::string>> readSetting(store::Store& st, const std::string& key);
// The setting's value, or "" when it is missing or cannot be read.
std::string settingOrEmpty(store::Store& st, const std::string& key);

}  // namespace varnok::server
