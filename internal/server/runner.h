// The command runner that the monitoring and host-administration code run
// their shell commands through: the SSH service bound to one credential, so
// that code never sees a credential itself.
#pragma once

#include <string_view>

#include "internal/sshx/sshx.h"

namespace varnok::server {

// Runs every command on the pooled connection of the one credential it was
// built with. A handler builds one per request from the credential that
// requestCredential gave it. Any thread may call RunCommand; concurrent runs
// share the pooled connection.
class runner final : public sshx::CommandRunner {
 public:
  // Kept: App's SSH service lives as long as the process, longer than any
  // request's runner.
  runner(sshx::SSHService& ssh, sshx::Credential cred) : ssh(ssh), cred(std::move(cred)) {}

  // Run of the SSH service with the bound credential: the output (stdout
  // and stderr merged, capped, trimmed) also when the run failed, and the
  // outcome. The deadline is the earlier of ctx's and timeout.
  [[nodiscard]] sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                                           base::Clock::duration timeout) override;

 private:
  sshx::SSHService& ssh;
  sshx::Credential cred;
};

}  // namespace varnok::server
