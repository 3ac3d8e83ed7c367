#include "internal/server/hostadmin/disks/disks.h"

#include "internal/server/core.h"

namespace varnok::server {

DisksArea::DisksArea(Core& core) : core(core) {}

void DisksArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
