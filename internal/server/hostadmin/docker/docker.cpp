#include "internal/server/hostadmin/docker/docker.h"

#include "internal/server/core.h"

namespace varnok::server {

DockerArea::DockerArea(Core& core) : core(core) {}

void DockerArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
