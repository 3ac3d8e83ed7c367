// SSH login logs: collection from the journal, the log files or one
// archive, the cache, paging and the list of archives.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

struct LoginLogsOptions {};

class LoginLogsArea {
 public:
  LoginLogsArea(Core& core, LoginLogsOptions options);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
