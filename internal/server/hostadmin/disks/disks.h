// Disks and partitions of a managed server: the probe, mount, unmount,
// format, a new partition table, and partition create, grow and delete.
//
// Serves the per-server rows (each also under "/api/guest/" for the guest's
// host): "disks" (GET the probed status), "disks/mount", "disks/unmount",
// "disks/format", "disks/partition-table" (POST), "disks/partitions" (POST
// a new partition), "disks/partitions/*" (DELETE one) and
// "disks/partitions/*/resize" (POST). No mux routes of its own.
//
// Owns nothing: every request resolves its credential, probes the host
// afresh and runs the operation of internal/disk through a runner bound to
// that credential, all within the route's time limit. Failed operations,
// refusals and failed commands alike, answer 400 with their text; only a
// failed probe answers 502. Uses the core's requestCredential and SSH service.
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;
struct ServerTarget;

class DisksArea {
 public:
  explicit DisksArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

  // GET: 200 with the status (30 s).
  void handleDisks(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST with the operation's request: 200 {"ok": true}.
  void handleDiskMount(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  void handleDiskUnmount(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  void handleDiskFormat(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  void handleDiskInitPartitionTable(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // t.args[0] is the partition's name ("" for "disks/partitions"): POST
  // creates, DELETE with a name deletes (120 s). The credential is resolved
  // before the method is looked at.
  void handleDiskPartitions(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // POST: grows the partition named in the path (180 s).
  void handleDiskResizePartition(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);

 private:
  Core& core;
};

}  // namespace varnok::server
