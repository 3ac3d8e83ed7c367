// A CommandRunner for the monitor's unit tests: answers every command with
// the next scripted reply (the last one repeats) and records the commands.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/sshx/sshx.h"

namespace varnok::monitor {

class scriptedRunner final : public sshx::CommandRunner {
 public:
  explicit scriptedRunner(std::vector<sshx::RunResult> replies) : replies(std::move(replies)) {}

  sshx::RunResult RunCommand(const base::Context&, std::string_view command, base::Clock::duration timeout) override {
    std::scoped_lock lock(mu);
    commands.emplace_back(command);
    timeouts.push_back(timeout);
    size_t i = std::min(next++, replies.size() - 1);
    return replies[i];
  }

  std::vector<std::string> Commands() {
    std::scoped_lock lock(mu);
    return commands;
  }

 private:
  std::mutex mu;
  std::vector<sshx::RunResult> replies;  // guarded by mu
  size_t next = 0;                       // guarded by mu
  std::vector<std::string> commands;     // guarded by mu
  std::vector<base::Clock::duration> timeouts;  // guarded by mu
};

// The text of a file under the monitor's testdata folder.
std::string readTestdata(const std::string& name);

}  // namespace varnok::monitor
