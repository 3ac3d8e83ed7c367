// A scripted CommandRunner for the firewall tests: answers each command from
// a table and records what was run, in order, with its time-out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/sshx/sshx.h"

namespace varnok::firewall::testing {

struct Reply {
  std::string output;
  int exitStatus = 0;           // non-zero: the run fails with the exit-status error
  bool unreachable = false;     // the host cannot be reached at all
};

class ScriptedRunner : public sshx::CommandRunner {
 public:
  // Commands without an entry succeed with no output.
  std::map<std::string, Reply, std::less<>> replies;
  std::vector<std::string> commands;
  std::vector<base::Clock::duration> timeouts;

  sshx::RunResult RunCommand(const base::Context&, std::string_view command,
                             base::Clock::duration timeout) override {
    commands.emplace_back(command);
    timeouts.push_back(timeout);
    auto it = replies.find(command);
    if (it == replies.end()) return {"", base::Ok()};
    const Reply& r = it->second;
    if (r.unreachable) return {"", base::Fail(sshx::ErrHostUnreachable)};
    if (r.exitStatus != 0) {
      return {r.output,
              base::Fail(base::Error(fmt::format("Process exited with status {}", r.exitStatus), sshx::ErrExitStatus))};
    }
    return {r.output, base::Ok()};
  }
};

}  // namespace varnok::firewall::testing
