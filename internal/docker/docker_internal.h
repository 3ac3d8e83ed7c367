// Helpers shared by the sources of the package; not part of its contract.
#pragma once

#include <string_view>
#include <vector>

#include "internal/docker/docker.h"

namespace varnok::docker {

// One "docker network ls --format '{{json .}}'" row per line, with id, name,
// driver and scope; "解析网络行失败: ..." on a bad line.
[[nodiscard]] base::Result<std::vector<Network>> parseNetworkList(std::string_view out);

// Runs a command that changes something. On failure the error's text is the
// command's output, trimmed, or the runner's error text when it printed
// nothing (the client's own message is what the user needs to see); the
// runner's error is its cause either way.
[[nodiscard]] base::Status run(const base::Context& ctx, CommandRunner& r, std::string_view command,
                               base::Clock::duration limit);

// The runner's error of a reading command with the command's own message
// after it: "Process exited with status 1: Cannot connect to ...".
[[nodiscard]] base::Error withOutput(const sshx::RunResult& res);

}  // namespace varnok::docker
