// The bridge script that plugin pages load from "/api/plugins/bridge.js",
// built into the executable from script/bridge.js.
#pragma once

#include <chrono>
#include <span>

#include "internal/httpd/httpd.h"

namespace varnok::server::bridgescript {

// The one file, "/bridge.js".
std::span<const httpd::EmbeddedFile> Files();
std::chrono::system_clock::time_point ModTime();

}  // namespace varnok::server::bridgescript
