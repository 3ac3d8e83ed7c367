/*
 * Turns the text that top and ps print on a host into process rows and details, and builds the
 * commands that fetch them. A list goes from collectProcessList through ParseTopProcesses and the
 * limit to completeUserNames, which may send a second command for names that top cut short. A
 * detail is read by ParseProcessDetail and can then go through completeUserName. Both parsers pick
 * columns by position, so they hold only while the commands keep their column order. Nothing is
 * kept between calls.
 */
#include "internal/monitor/processes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/strings.h"
#include "internal/monitor/parse.h"
#include "internal/monitor/snapshot.h"

namespace varnok::monitor {

using base::Json;

Json ProcessInfo::ToJson() const {
  Json j = Json::object();
  j["pid"] = PID;
  j["user"] = User;
  // The figures go through finiteOrZero because JSON has no way to write NaN or infinity.
  j["cpu_percent"] = finiteOrZero(CPUPercent);
  j["mem_percent"] = finiteOrZero(MemPercent);
  j["rss_mb"] = finiteOrZero(RSSMB);
  j["command"] = Command;
  return j;
}

Json ProcessDetail::ToJson() const {
  Json j = Json::object();
  j["pid"] = PID;
  j["ppid"] = PPID;
  j["user"] = User;
  j["stat"] = Stat;
  j["elapsed"] = Elapsed;
  j["cpu_time"] = CPUTime;
  j["vsz_mb"] = finiteOrZero(VSZMB);
  j["rss_mb"] = finiteOrZero(RSSMB);
  j["command"] = Command;
  return j;
}

// ParseProcessDetail relies on this column order: seven single words, then args last, because a
// command line may hold spaces and takes all that remains.
std::string processDetailCommand(int64_t pid) {
  return fmt::format("env LANG=C ps -ww -p {} -o ppid=,user=,stat=,etime=,time=,vsz=,rss=,args=", pid);
}

std::string processKillCommand(std::string_view signal, int64_t pid) { return fmt::format("kill -{} {}", signal, pid); }

namespace {

std::string joinFrom(const std::vector<std::string>& f, size_t first) {
  std::string out;
  for (size_t i = first; i < f.size(); ++i) {
    if (i > first) out += ' ';
    out += f[i];
  }
  return out;
}

// The first n code points of s, and whether anything was cut.
std::string_view firstCodePoints(std::string_view s, size_t n, bool& cut) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) {
    size_t len = base::ValidUTF8Prefix(s.substr(i));
    // A step of at least one byte, so that a malformed sequence counts as one character and the
    // loop still ends.
    i += len == 0 ? 1 : len;
  }
  cut = i < s.size();
  return s.substr(0, i);
}

}  // namespace

base::Result<std::vector<ProcessInfo>> ParseTopProcesses(std::string_view out) {
  auto lines = base::Split(out, "\n");
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // No break here: each later header replaces the earlier one, which leaves the last iteration's
    // rows. If none is found, header stays at lines.size().
    if (base::TrimSpace(lines[i]).starts_with("PID")) header = i;
  }
  if (header == lines.size()) return base::Fail("no top header found");
  std::vector<ProcessInfo> rows;
  for (size_t i = header + 1; i < lines.size(); ++i) {
    auto f = base::Fields(lines[i]);
    // Columns 0 to 11 are PID, USER, PR, NI, VIRT, RES, SHR, S, %CPU, %MEM, TIME+ and COMMAND. A
    // shorter or unreadable line is skipped and does not fail the list.
    if (f.size() < 12) continue;
    auto pid = base::ParseInt(f[0]);
    auto cpu = parseFloat(f[8]);
    auto mem = parseFloat(f[9]);
    if (!pid || !cpu || !mem) continue;
    // RES is brought to KiB and then to MB: 1.5g reads as 1572864 KiB, which gives 1536.
    rows.push_back(ProcessInfo{*pid, f[1], *cpu, *mem, parseMemKiB(f[5]) / 1024, joinFrom(f, 11)});
  }
  if (rows.empty()) return base::Fail("no process rows parsed");
  return rows;
}

double parseMemKiB(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return 0;
  double mult = 1;
  switch (s.back()) {
    case 'g':
    case 'G':
      mult = 1048576;
      s.remove_suffix(1);
      break;
    case 'm':
    case 'M':
      mult = 1024;
      s.remove_suffix(1);
      break;
    case 'k':
    case 'K':
      s.remove_suffix(1);
      break;
    default:
      break;
  }
  return parseFloat(s).value_or(0) * mult;
}

base::Result<ProcessDetail> ParseProcessDetail(std::string_view out, int64_t pid) {
  auto lines = base::Split(base::TrimSpace(out), "\n");
  if (lines.empty() || base::TrimSpace(lines[0]).empty()) return base::Fail("empty ps output");
  auto f = base::Fields(lines[0]);
  // Further lines are taken in whole until there are seven fields, so the line that brings the
  // seventh may bring the start of the command too. With seven fields on the first line, the
  // others are ignored.
  for (size_t i = 1; f.size() < 7 && i < lines.size(); ++i) {
    for (auto& field : base::Fields(lines[i])) f.push_back(std::move(field));
  }
  if (f.size() < 7) {
    bool cut = false;
    std::string shown(firstCodePoints(out, 200, cut));
    if (cut) shown += "...";
    return base::Fail("unexpected ps output: " + base::Quote(shown));
  }
  auto ppid = base::ParseInt(f[0]);
  if (!ppid) return base::Fail("invalid ppid: " + base::Quote(f[0]));
  ProcessDetail d;
  // The command does not ask ps for the pid, so it is the caller's.
  d.PID = pid;
  d.PPID = *ppid;
  d.User = f[1];
  d.Stat = f[2];
  d.Elapsed = f[3];
  d.CPUTime = f[4];
  d.VSZMB = parseMemKiB(f[5]) / 1024;
  d.RSSMB = parseMemKiB(f[6]) / 1024;
  d.Command = joinFrom(f, 7);
  return d;
}

base::Result<std::vector<ProcessInfo>> collectProcessList(const base::Context& ctx, sshx::CommandRunner& runner,
                                                          int limit) {
  auto run = runner.RunCommand(ctx, kProcessListCommand, kProcessCommandTimeout);
  if (!run.status) return std::unexpected(run.status.error());
  auto rows = ParseTopProcesses(run.output);
  if (!rows) return rows;
  // The sign is tested before the cast, since a negative limit would turn into a huge size_t.
  // Trimming first also keeps the name lookup to the rows that are returned.
  if (limit > 0 && size_t(limit) < rows->size()) rows->resize(size_t(limit));
  completeUserNames(ctx, runner, *rows);
  return rows;
}

namespace {
// A lone + is not taken as cut: with nothing before it, completeCutNames would accept any name as
// its full form.
bool cutUserName(std::string_view user) { return user.size() > 1 && user.back() == '+'; }
}  // namespace

std::string fullUserNamesCommand(const std::vector<int64_t>& pids) {
  return fmt::format("env LANG=C ps -o pid=,user:256= -p {}", fmt::join(pids, ","));
}

std::map<int64_t, std::string> parseFullUserNames(std::string_view out) {
  std::map<int64_t, std::string> names;
  for (auto line : base::Split(out, "\n")) {
    auto f = base::Fields(line);
    if (f.size() != 2) continue;
    if (auto pid = base::ParseInt(f[0])) names[*pid] = f[1];
  }
  return names;
}

namespace {

// Each pair is a process and the name to complete.
void completeCutNames(const base::Context& ctx, sshx::CommandRunner& runner,
                      const std::vector<std::pair<int64_t, std::string*>>& cut) {
  if (cut.empty()) return;
  std::vector<int64_t> pids;
  for (const auto& [pid, _] : cut) pids.push_back(pid);
  // ps fails when one of the processes has ended meanwhile; it still names the others.
  auto run = runner.RunCommand(ctx, fullUserNamesCommand(pids), kProcessCommandTimeout);
  auto names = parseFullUserNames(run.output);
  for (const auto& [pid, user] : cut) {
    auto it = names.find(pid);
    // Only a name that the cut one begins: the number may name another process by now.
    if (it != names.end() && it->second.starts_with(std::string_view(*user).substr(0, user->size() - 1))) {
      *user = it->second;
    }
  }
}

}  // namespace

void completeUserNames(const base::Context& ctx, sshx::CommandRunner& runner, std::vector<ProcessInfo>& rows) {
  // The pointers lead into rows, which must not grow or shrink until completeCutNames returns.
  std::vector<std::pair<int64_t, std::string*>> cut;
  for (auto& p : rows) {
    if (cutUserName(p.User)) cut.emplace_back(p.PID, &p.User);
  }
  completeCutNames(ctx, runner, cut);
}

void completeUserName(const base::Context& ctx, sshx::CommandRunner& runner, ProcessDetail& detail) {
  if (cutUserName(detail.User)) completeCutNames(ctx, runner, {{detail.PID, &detail.User}});
}

std::vector<ProcessInfo> filterProcesses(const std::vector<ProcessInfo>& rows, std::string_view search) {
  std::string lower = base::ToLowerASCII(search);
  std::vector<ProcessInfo> out;
  for (const auto& p : rows) {
    if (base::Contains(std::to_string(p.PID), search) || base::Contains(base::ToLowerASCII(p.User), lower) ||
        base::Contains(base::ToLowerASCII(p.Command), lower)) {
      out.push_back(p);
    }
  }
  return out;
}

std::optional<std::string> parseKillSignal(std::string_view text) {
  if (text.empty()) return "TERM";
  std::string sig = base::ToUpperASCII(base::TrimSpace(text));
  // Only these whole words pass, since processKillCommand puts the signal into the command line as
  // it is. Blanks alone trim to an empty text and are refused, unlike an empty request.
  if (sig != "TERM" && sig != "KILL") return std::nullopt;
  return sig;
}

}  // namespace varnok::monitor
