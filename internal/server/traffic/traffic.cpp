#include "internal/server/traffic/traffic.h"

#include "internal/server/core.h"

namespace varnok::server {

TrafficArea::TrafficArea(Core& core) : core(core) {}

void TrafficArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
