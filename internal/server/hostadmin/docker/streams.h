// The two long-lived Docker answers, shared by the area's sources: the
// streamed image pull and (in DockerArea) the container shell.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/json.h"
#include "internal/httpd/httpd.h"
#include "internal/sshx/sshx.h"

namespace varnok::server {

// The forms of the Docker page are small; a body past this is refused as
// invalid.
inline constexpr size_t kDockerBodyLimit = 1 << 20;

// The body of both pull routes.
struct pullBody {
  std::string image;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"image", image}}); }
};

// POST ".../docker/images/pull/stream" {"image"}: runs the pull on the host
// and sends its output as server-sent events: "start" (the reference), one
// "line" per progress line, then "error" (the failure's text) or "done"
// ("ok"). A browser that leaves ends the pull on the host, and nothing more
// is written to it. At most 30 minutes.
void servePullStream(httpd::ResponseWriter& w, httpd::Request& r, sshx::SSHService& ssh,
                     const sshx::Credential& cred);

}  // namespace varnok::server
