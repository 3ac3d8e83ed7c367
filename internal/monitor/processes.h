// A host's processes: the list by CPU use (from top), one process in detail
// (from ps), and ending one with a signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"

namespace varnok::monitor {

struct ProcessInfo {
  int64_t PID = 0;
  std::string User;
  double CPUPercent = 0;
  double MemPercent = 0;
  double RSSMB = 0;
  std::string Command;
  [[nodiscard]] base::Json ToJson() const;
};

struct ProcessDetail {
  int64_t PID = 0;
  int64_t PPID = 0;
  std::string User;
  std::string Stat;
  std::string Elapsed;
  std::string CPUTime;
  double VSZMB = 0;
  double RSSMB = 0;
  std::string Command;
  [[nodiscard]] base::Json ToJson() const;
};

// The bound of each process command on the host.
inline constexpr std::chrono::seconds kProcessCommandTimeout{15};

// Two top iterations one second apart, so the second has real %CPU figures.
// "-c" puts each process's command line in the command column, not only its
// program's name, so a search finds a process by its arguments ("sleep 7300",
// a script's path). Command lines make the output large, and a run keeps only
// the first 128 KiB of it: lines are cut at 300 columns (top marks a cut one
// with "+") and the host sends only the last iteration, from its header on
// (about 75 KiB for 500 processes).
inline constexpr std::string_view kProcessListCommand =
    "LANG=C top -bn 2 -d 1 -o %CPU -w 300 -c | awk '/^ *PID /{b=\"\"} {b=b $0 \"\\n\"} END{printf \"%s\", b}'";
// ps of one process with its full command line.
[[nodiscard]] std::string processDetailCommand(int64_t pid);
// "kill -SIGNAL PID"; signal is one of the words parseKillSignal admits.
[[nodiscard]] std::string processKillCommand(std::string_view signal, int64_t pid);

// The rows after top's last header (of its second iteration), in top's order.
// Fails with "no top header found" or "no process rows parsed".
[[nodiscard]] base::Result<std::vector<ProcessInfo>> ParseTopProcesses(std::string_view out);

// A memory figure as top or ps prints it, in KiB: "1.5g" -> 1572864,
// "512m" -> 524288, "2048" -> 2048; 0 for what does not read.
[[nodiscard]] double parseMemKiB(std::string_view s);

// The output of the detail command for pid. Fails with "empty ps output",
// "unexpected ps output: ..." or "invalid ppid: ...".
[[nodiscard]] base::Result<ProcessDetail> ParseProcessDetail(std::string_view out, int64_t pid);

// top and ps cut a user name longer than their column to its first 7
// characters and a "+". The ps command that names the users of such
// processes in full, and its output read as pid to name.
[[nodiscard]] std::string fullUserNamesCommand(const std::vector<int64_t>& pids);
[[nodiscard]] std::map<int64_t, std::string> parseFullUserNames(std::string_view out);
// Puts the full name in place of each cut one, asking the host once; a name
// that cannot be had stays as it was.
void completeUserNames(const base::Context& ctx, sshx::CommandRunner& runner, std::vector<ProcessInfo>& rows);
void completeUserName(const base::Context& ctx, sshx::CommandRunner& runner, ProcessDetail& detail);

// Runs the list command and parses it; keeps the first limit rows when limit
// is above 0, with their user names in full. A failed run is returned as it
// is, whatever it printed.
[[nodiscard]] base::Result<std::vector<ProcessInfo>> collectProcessList(const base::Context& ctx,
                                                                        sshx::CommandRunner& runner, int limit);

// The rows whose pid (in decimal) contains search, or whose user or command
// contains it without regard to letter case; in their order.
[[nodiscard]] std::vector<ProcessInfo> filterProcesses(const std::vector<ProcessInfo>& rows, std::string_view search);

// The signal of a kill request: "TERM" for an empty text, else the trimmed
// text in capitals when it is "TERM" or "KILL"; nullopt otherwise.
[[nodiscard]] std::optional<std::string> parseKillSignal(std::string_view text);

}  // namespace varnok::monitor
