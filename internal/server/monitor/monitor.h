// Host monitoring: snapshots with rates, the metric history, the live
// monitor socket and processes.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

struct MonitorOptions {};

class MonitorArea {
 public:
  MonitorArea(Core& core, MonitorOptions options);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
