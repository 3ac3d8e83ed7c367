// Steps of the repository that its archive, market and publication code
// share; internal to package plugins.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugins/plugins.h"

namespace varnok::plugins {

// The rule for a plugin's name (blank around it does not count) and
// description, the same whichever way a plugin arrives: create, update or an
// import, so that whatever is stored can be saved again as it is.
[[nodiscard]] base::Status checkNameAndDescription(std::string_view name, std::string_view description);
// "plg-" and 24 lower-case hexadecimal digits from the random source.
[[nodiscard]] base::Result<std::string> newID();
// v indented by two spaces, without a trailing line end, written atomically.
[[nodiscard]] base::Status atomicWriteJSON(const std::string& path, const base::Json& v);
// Writes folder/rel atomically, creating rel's folders (0700). rel has passed
// the path rule.
[[nodiscard]] base::Status writeFileIn(const std::string& folder, const std::string& rel, std::string_view data);
// A plugin.json text as a record; the decoder's error otherwise.
[[nodiscard]] base::Result<Plugin> decodePlugin(std::string_view text);

}  // namespace varnok::plugins
