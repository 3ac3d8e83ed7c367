#include "internal/server/plugins/plugins.h"

#include "internal/server/core.h"

namespace varnok::server {

PluginsArea::PluginsArea(Core& core, PluginsOptions options) : core(core) {}

void PluginsArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
