// The built web interface, embedded into the executable at build time from
// the folder named by the CMake cache variable VARNOK_UI_DIST (empty when
// that folder did not exist when the build was configured).
#pragma once

#include <chrono>
#include <span>

#include "internal/httpd/httpd.h"

namespace varnok::dist {

// Every file, with its path from the folder's root ("/index.html",
// "/assets/index-abc.js"), sorted by path.
std::span<const httpd::EmbeddedFile> Files();

// The newest modification time among the files when the build was
// configured: the Last-Modified of the interface (zero when empty).
std::chrono::system_clock::time_point ModTime();

}  // namespace varnok::dist
