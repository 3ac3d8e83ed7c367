// The file manager: SFTP sessions cached per target and credential, the
// file-manager routes under "/api/sftp/", chunked uploads, downloads and the
// text editor's load and save.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

struct FilesOptions {};

class FilesArea {
 public:
  FilesArea(Core& core, FilesOptions options);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
