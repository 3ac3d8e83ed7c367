// Disks and partitions: the probe, mount, unmount, format, partition
// tables, and partition create, resize and delete.
//
// (Not built yet: registers no route, so its paths answer 404.)
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;

class DisksArea {
 public:
  explicit DisksArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

 private:
  Core& core;
};

}  // namespace varnok::server
