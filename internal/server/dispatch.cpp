// The per-server sub-paths under "/api/servers/{id}/" that other areas
// serve, and what the deletion of a server ends. Each area adds its rows.
#include "internal/server/app.h"
#include "internal/server/respond.h"
#include "internal/server/terminals.h"

namespace varnok::server {

bool App::dispatchServerSubpath(httpd::ResponseWriter& w, httpd::Request& r, int64_t id,
                                const std::vector<std::string>& segs) {
  if (segs.size() == 1 && segs[0] == "run-command") {
    handleRunCommand(w, r, id);
    return true;
  }
  return false;
}

void App::closeServerSessions(int64_t id) {
  terminals->closePrefix("srv:" + std::to_string(id) + ":");
}

}  // namespace varnok::server
