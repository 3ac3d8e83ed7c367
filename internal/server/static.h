// The embedded web interface.
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

// Serves the interface's files, the index page for every other path (so the
// single-page application's own routes survive a reload), and 404
// {"error":"not found"} for unmatched paths under "/api/" and "/ws/".
[[nodiscard]] httpd::Handler newStaticHandler();

}  // namespace varnok::server
