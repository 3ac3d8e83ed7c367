// Test support of the disk package: a CommandRunner that answers the
// commands in turn with scripted replies (the last one repeats) and records
// each command with its time limit, and the recorded probe replies.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/sshx/sshx.h"

namespace varnok::disk::testing {

// A new folder of this run's own in the temporary folder (empty when none
// could be made): a second suite on the same machine at the same time makes,
// fills and removes its own.
inline std::filesystem::path freshDir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

class ScriptedRunner final : public sshx::CommandRunner {
 public:
  explicit ScriptedRunner(std::vector<sshx::RunResult> replies = {{"", base::Ok()}}) : replies(std::move(replies)) {}

  sshx::RunResult RunCommand(const base::Context&, std::string_view command, base::Clock::duration timeout) override {
    commands.emplace_back(command);
    timeouts.push_back(timeout);
    size_t i = std::min(commands.size() - 1, replies.size() - 1);
    return replies[i];
  }

  const std::vector<std::string>& Commands() const { return commands; }
  const std::vector<base::Clock::duration>& Timeouts() const { return timeouts; }

 private:
  std::vector<sshx::RunResult> replies;
  std::vector<std::string> commands;
  std::vector<base::Clock::duration> timeouts;
};

// The text of a file of the package's testdata folder.
inline std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(VARNOK_DISK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace varnok::disk::testing
