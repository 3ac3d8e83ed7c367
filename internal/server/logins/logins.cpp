#include "internal/server/logins/logins.h"

#include "internal/server/core.h"

namespace varnok::server {

LoginLogsArea::LoginLogsArea(Core& core, LoginLogsOptions options) : core(core) {}

void LoginLogsArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
