#include "internal/server/files/files.h"

#include "internal/server/core.h"

namespace varnok::server {

FilesArea::FilesArea(Core& core, FilesOptions options) : core(core) {}

void FilesArea::registerRoutes(httpd::Mux& mux) {}

}  // namespace varnok::server
