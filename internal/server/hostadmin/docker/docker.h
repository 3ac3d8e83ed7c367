// Docker on a managed server: containers, images, networks, the daemon and
// its registry mirrors, the installer, image pulls streamed to the browser
// and shells inside containers.
//
// Serves the per-server row "docker/**" (and its guest twin under
// "/api/guest/docker") with handleDockerPath, whose pieces choose the
// operation, and registers the socket "/ws/docker/terminal/{server id}"
// (behind requireAnyAuth) for container shells.
//
// Owns nothing that outlives a request: each request runs its commands
// through a runner bound to the request's credential; the installer runs
// through the SSH service's Run, the streamed pull through its streamSSH
// RunStream, and a container shell on a terminal of its own from
// OpenTerminal that lives exactly as long as its socket. Uses the core's
// requestCredential and SSH service.
#pragma once

#include "internal/httpd/httpd.h"

namespace varnok::server {

class Core;
struct ServerTarget;

class DockerArea {
 public:
  explicit DockerArea(Core& core);
  void registerRoutes(httpd::Mux& mux);

  // The Docker API of one server; t.args are the pieces after "docker".
  // None: GET tells whether Docker is installed ({"installed", "version"}),
  // with "access_error" when its daemon refuses the login (the Chinese
  // explanation of docker::AccessRefusal).
  // "containers", "images", "networks", "daemon", "mirrors" and "install"
  // choose the operation, each with its own methods; other pieces 404.
  // POST "containers" that fails because the host lacks the image and could
  // not pull it also carries that in one sentence ("outcome") and the
  // client's words ("detail") beside the usual "error".
  // "mirrors": GET {"mirrors", "rule"} (the rule an address must follow, in
  // the words of a refusal); PUT {"ok"}, with "note" when the restart
  // reported an error but Docker runs with the new mirrors, and a failure
  // that says what the host was left with. Once the restart was tried, a
  // failure also carries that outcome alone ("outcome", one sentence) and a
  // note or failure the lines of the daemon's words that say why ("detail");
  // "error" keeps the whole account. A command that cannot be sent as it is
  // (a NUL in a value) answers 400, any other failure on the host 502.
  void handleDockerPath(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t);

  // "/ws/docker/terminal/{id}?cid=...&shell=sh|bash": a shell inside a
  // running container, in a pseudo-terminal on a new SSH connection; binary
  // frames carry its output and the browser's keys, a text frame
  // {"type":"resize","cols","rows"} resizes it. Ends with the socket.
  void handleWSDockerTerminal(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Core& core;
};

}  // namespace varnok::server
