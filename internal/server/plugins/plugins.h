// Plugins: the repository and its routes, export and import, the market,
// publication, plugin sessions and runs.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

struct PluginsOptions {};

class PluginsArea {
 public:
  PluginsArea(Core& core, PluginsOptions options);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
