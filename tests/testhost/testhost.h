// What the integration tests on the managed test host (scripts/test-host)
// share: its environment, root commands inside it, and a command runner on
// one connection to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sshx/sshx.h"

namespace varnok::testhost {

// The variable's value, or "" when it is not set.
std::string Env(const char* name);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// How many times needle stands in text (overlapping ones counted).
size_t Count(std::string_view text, std::string_view needle);
// Runs a shell command line on this machine; its output and errors merged.
std::string Shell(const std::string& line);
// Runs command as root inside the host (through $VARNOK_TEST_HOST_CTL exec)
// and answers its output and errors merged.
std::string HostExec(const std::string& command);

// The host's log of every command its sshd was sent ($VARNOK_TEST_HOST_
// COMMAND_LOG): a mark of where it ends now, and the command texts logged
// after a mark, in order. Other tests' commands interleave: a test picks
// its own by what they name.
size_t CommandLogMark();
std::vector<std::string> CommandsSince(size_t mark);

// A python3 program that watches the folder it runs in (inotify, events of
// mask: 0x40 moved from, 0x80 moved to, 0x100 created) and runs onName,
// python lines at the loop's own depth with `name` bound, for each name an
// event carries, at once. It touches argv[1] once the watch is set; after
// idleSeconds without an event (0: never) it prints "no event" and ends.
std::string FolderWatch(unsigned mask, std::string_view onName, int idleSeconds = 0);

// Traffic on the host's loopback for as long as a test needs it, however
// late the probe that samples it starts: Command() prints a line every tenth
// of a second over the session that runs it until Stop(), for a minute at
// most.
class Noise {
 public:
  Noise();
  ~Noise();
  Noise(const Noise&) = delete;
  Noise& operator=(const Noise&) = delete;
  [[nodiscard]] std::string Command() const;
  void Stop() const;

 private:
  std::string stopFile;  // on this machine's /tmp, which the host shares
};

// Runs every command on one connection to the host, which it owns.
class ClientRunner final : public sshx::CommandRunner {
 public:
  explicit ClientRunner(std::unique_ptr<sshx::Client> c) : client(std::move(c)) {}
  [[nodiscard]] sshx::RunResult RunCommand(const base::Context& ctx, std::string_view command,
                                           base::Clock::duration timeout) override {
    return client->RunCommand(ctx, command, timeout);
  }

 private:
  std::unique_ptr<sshx::Client> client;
};

// A runner on a new connection to the host as user; null (with the test
// marked failed) when the login fails.
std::unique_ptr<ClientRunner> Connect(const std::string& user, const std::string& password);

}  // namespace varnok::testhost
