// The crontab of one host's login user: the list of its lines, appending a
// line, replacing and deleting the line shown as entry n.
//
// Serves the per-server rows "crontab" and "crontab/{line}" (and so their
// guest twins; the dispatcher refuses an index below 1). Owns nothing: the
// host's crontab is the only record, rewritten whole by every change, and
// two changes at once are not serialised (the later write wins). Uses the
// core's credentials and SSH service; the scripts are in internal/sysadmin.
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;
struct ServerTarget;

class CrontabArea {
 public:
  explicit CrontabArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

  // GET: 200 {"lines": [...]} (null without a crontab); POST {"line"}
  // appends it: 200 {"ok": true}.
  void handleCrontab(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // PUT {"line"} replaces entry t.number, DELETE removes it: 200 {"ok": true}.
  void handleCrontabLine(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);

 private:
  Core& core;
};

}  // namespace varnok::server
