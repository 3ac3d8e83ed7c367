// SSH login logs of one host: the attempts read from its journal, its log
// files or one rotated archive, newest first, filtered by time range and
// outcome and cut into pages, and the list of archives.
//
// Serves the per-server rows "monitor/ssh-login-logs" and
// "monitor/ssh-login-logs/archives" (and their guest twins). Owns the cache
// of collections (sysadmin::SSHLoginLogStore), one per monitor key
// ("server:<id>", "guest:<token>"), time range and archive, so that paging
// and filtering within its time to live cost no remote run; an ended
// guest's entries are dropped. Uses the core's credentials, guest tokens
// and SSH service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/httpd/httpd.h"

namespace varnok::sysadmin {
class SSHLoginLogStore;
}

namespace varnok::server {

class Core;
struct ServerTarget;

struct LoginLogsOptions {
  // How long a collection is served from the cache, and how many are kept.
  std::chrono::steady_clock::duration ttl = std::chrono::seconds(60);
  size_t maxKeys = 128;
};

class LoginLogsArea {
 public:
  LoginLogsArea(Core& core, LoginLogsOptions options);
  ~LoginLogsArea();
  void registerRoutes(httpd::Mux& mux);

  // GET with "from", "to", "status", "page", "page_size", "force" and
  // "archive": 200 with one page, also when the collection failed (its
  // message is the answer's "error").
  void handleSSHLoginLogs(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);
  // GET: 200 {"archives": [...] or null, "error"?}; never cached.
  void handleSSHLogArchives(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);

  // The cache, for tests.
  [[nodiscard]] sysadmin::SSHLoginLogStore& Store() { return *store; }

 private:
  // "guest:<token>" for a request with a live guest token, else
  // "server:<id>".
  [[nodiscard]] std::string monitorKey(const httpd::Request& r, int64_t serverID);

  Core& core;
  std::unique_ptr<sysadmin::SSHLoginLogStore> store;
};

}  // namespace varnok::server
