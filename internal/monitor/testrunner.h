// A CommandRunner for the monitor's unit tests: answers every command with
// the next scripted reply (the last one repeats) and records the commands.
#pragma once

#include <algorithm>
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

// A command that starts "sleep <seconds>" on a test host in the background and
// prints its pid. The sleeper's parent waits for it, so that it is reaped once
// killed (the loopback host's first process does not reap orphans); the
// command's own files go in a fresh folder of the user's home, removed after.
inline std::string startSleeperCommand(const std::string& seconds) {
  return "d=$(mktemp -d \"$HOME/monitor-test.XXXXXX\") && (sh -c 'sleep " + seconds +
         " & echo $!; wait' >\"$d/pid\" 2>/dev/null &); for i in 1 2 3 4 5 6 7 8 9 10; do "
         "[ -s \"$d/pid\" ] && break; sleep 0.1; done; cat \"$d/pid\"; rm -rf \"$d\"";
}

// The text of a file under the monitor's testdata folder.
std::string readTestdata(const std::string& name);

}  // namespace varnok::monitor
