// Shared by the file-manager sources; not part of the area's interface.
#pragma once

#include <cstdint>
#include <string>

#include "internal/httpd/httpd.h"

namespace varnok::server {

// The prefix of the request's session key: "quick:" and the guest token it
// carries (live or not), else "srv:", the id and ":".
[[nodiscard]] std::string sftpKeyPrefix(const httpd::Request& r, int64_t id);

}  // namespace varnok::server
