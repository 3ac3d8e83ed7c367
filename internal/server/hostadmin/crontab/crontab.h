// The login user's crontab: list, add, replace and delete lines.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class CrontabArea {
 public:
  explicit CrontabArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
