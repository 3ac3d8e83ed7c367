// A CommandRunner for the package's tests: answers each command from a
// script and records every command it was asked to run.
#pragma once

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "internal/sshx/sshx.h"

namespace varnok::docker::testing {

class ScriptedRunner final : public sshx::CommandRunner {
 public:
  // The answer to one command line, given exactly.
  ScriptedRunner& On(std::string command, std::string output, base::Status status = base::Ok()) {
    answers[std::move(command)] = {std::move(output), std::move(status)};
    return *this;
  }
  // The answer to every command that starts with prefix (when no exact
  // answer is scripted).
  ScriptedRunner& OnPrefix(std::string prefix, std::string output, base::Status status = base::Ok()) {
    prefixed.emplace_back(std::move(prefix), sshx::RunResult{std::move(output), std::move(status)});
    return *this;
  }
  // The first command run that starts with prefix, or "".
  std::string RanWith(std::string_view prefix) const {
    for (const auto& c : ran) {
      if (c.starts_with(prefix)) return c;
    }
    return "";
  }
  // A failed run in the runner's own words: a non-zero exit.
  static base::Status Exit(int code) { return base::Fail(base::Errorf("Process exited with status {}", code)); }

  sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command, base::Clock::duration timeout) override {
    ran.emplace_back(command);
    limits.push_back(timeout);
    live.push_back(!ctx.Done());
    auto it = answers.find(std::string(command));
    if (it != answers.end()) return it->second;
    for (const auto& [prefix, res] : prefixed) {
      if (command.starts_with(prefix)) return res;
    }
    return {"", base::Fail("unscripted command: " + std::string(command))};
  }

  std::vector<std::string> ran;                 // every command, in order
  std::vector<base::Clock::duration> limits;    // the time limit of each
  std::vector<bool> live;                       // whether its context had not ended yet

 private:
  std::map<std::string, sshx::RunResult> answers;
  std::vector<std::pair<std::string, sshx::RunResult>> prefixed;
};

}  // namespace varnok::docker::testing
