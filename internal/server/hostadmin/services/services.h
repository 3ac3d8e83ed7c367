// systemd services: the list, actions, status and journal of one unit.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class ServicesArea {
 public:
  explicit ServicesArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
