// Docker: containers, images, networks, the daemon and its mirrors, the
// installer, image pulls and container shells.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class DockerArea {
 public:
  explicit DockerArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
