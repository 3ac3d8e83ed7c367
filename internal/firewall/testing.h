// Runners for the firewall tests: a scripted one that answers each command
// from a table and records what was run, in order, with its time-out; and
// one that runs each command in a local shell.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/testing/shell.h"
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

// Runs each command with /bin/sh here, with prelude ("PATH=...") before it,
// and hands back its standard output, then its standard error: the order in
// which a server that reads the command's output first may deliver them.
class LocalRunner : public sshx::CommandRunner {
 public:
  explicit LocalRunner(std::string prelude) : prelude(std::move(prelude)) {}

  sshx::RunResult RunCommand(const base::Context&, std::string_view command, base::Clock::duration) override {
    auto run = base::testing::RunShellApart(prelude + "\n" + std::string(command));
    std::string output = run.output + run.errors;
    if (run.status == 0) return {std::move(output), base::Ok()};
    return {std::move(output),
            base::Fail(base::Error(fmt::format("Process exited with status {}", run.status), sshx::ErrExitStatus))};
  }

 private:
  std::string prelude;
};

}  // namespace varnok::firewall::testing
