// Per-connection traffic of one interface, and the installer of the
// traffic tool.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class TrafficArea {
 public:
  explicit TrafficArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
