#include "internal/server/monitor/monitor.h"

#include "internal/server/core.h"

namespace varnok::server {

MonitorArea::MonitorArea(Core& core, MonitorOptions options) : core(core) {}

void MonitorArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
