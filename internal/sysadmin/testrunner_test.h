// A CommandRunner for the package's tests: answers each command through a
// function of the test and records every command line it was given.
#pragma once

#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sshx/sshx.h"

namespace varnok::sysadmin {

class fakeRunner final : public sshx::CommandRunner {
 public:
  using Answer = std::function<sshx::RunResult(const std::string& command)>;
  explicit fakeRunner(Answer answer) : answer(std::move(answer)) {}

  sshx::RunResult RunCommand(const base::Context&, std::string_view command, base::Clock::duration timeout) override {
    std::scoped_lock lock(mu);
    commands.emplace_back(command);
    timeouts.push_back(timeout);
    return answer(std::string(command));
  }

  std::mutex mu;
  std::vector<std::string> commands;            // guarded by mu
  std::vector<base::Clock::duration> timeouts;  // guarded by mu

 private:
  Answer answer;
};

inline sshx::RunResult ok(std::string output) { return {std::move(output), base::Ok()}; }
inline sshx::RunResult exited(std::string output, int status = 1) {
  return {std::move(output), base::Fail(base::Errorf("Process exited with status {}", status))};
}

// Sets the console's local zone for the rest of the test binary, as a POSIX
// TZ value ("CST-8" is eight hours east of UTC, without summer time).
inline void setConsoleZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace varnok::sysadmin
