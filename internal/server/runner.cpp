/*
 * Forwards each command to the shared SSH service with the bound credential and returns its
 * result.
 */
#include "internal/server/runner.h"

namespace varnok::server {

sshx::RunResult runner::RunCommand(const base::Context& ctx, std::string_view command,
                                   base::Clock::duration timeout) {
  return ssh.Run(ctx, cred, command, timeout);
}

}  // namespace varnok::server
