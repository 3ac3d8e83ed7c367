#include "internal/server/hostadmin/crontab/crontab.h"

#include "internal/server/core.h"

namespace varnok::server {

CrontabArea::CrontabArea(Core& core) : core(core) {}

void CrontabArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
