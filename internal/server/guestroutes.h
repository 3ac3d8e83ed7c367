// The guest twins of the per-server routes under "/api/guest/", each behind
// the administrator-or-guest guard and served by the per-server handlers
// with server id 0.
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

void registerGuestTwinRoutes(Core& core, httpd::Mux& mux);

}  // namespace varnok::server
