#include "internal/server/hostadmin/services/services.h"

#include "internal/server/core.h"

namespace varnok::server {

ServicesArea::ServicesArea(Core& core) : core(core) {}

void ServicesArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
