/*
 * Lists, controls and inspects systemd services by running systemctl and journalctl on the host
 * and reading their text. The operations build a command, run it under a timeout of its own kind
 * and turn a failure into a prefixed message for the user. Listing takes two stages: one command
 * names the units, then batches of systemctl show supply their enablement, which is joined on by
 * unit name. Only the first stage can make the listing fail.
 */
#include "internal/sysadmin/services.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "internal/base/shell.h"
#include "internal/base/strings.h"

namespace varnok::sysadmin {

using namespace std::chrono_literals;

namespace {

// These limits are handed to single runs, not to a whole request: a full listing of 200 units
// makes one listing run and up to four enablement runs, each with its own 15 seconds.
constexpr auto kListTimeout = 15s;
constexpr auto kEnablementTimeout = 15s;
constexpr auto kActionTimeout = 25s;
constexpr auto kStatusTimeout = 20s;
constexpr auto kLogsTimeout = 30s;
constexpr int kDefaultLogTail = 200;
constexpr int kMaxLogTail = 1000;

// The chosen word goes into the command line unchanged, so each entry has to be a systemctl
// subcommand.
constexpr std::array<std::string_view, 6> kServiceActions = {"start", "stop", "restart", "reload", "enable", "disable"};

// One enablement batch into states; names the batch does not report stay
// absent (and so read "unknown").
void readEnablementBatch(const base::Context& ctx, sshx::CommandRunner& runner, const std::vector<std::string>& names,
                         std::map<std::string, std::string, std::less<>>& states) {
  // Once the context is done, the remaining batches return here without a command, and the listing
  // still answers with what it has.
  if (ctx.Done()) return;
  auto run = runner.RunCommand(ctx, enablementCommand(names), kEnablementTimeout);
  // Every state carries its unit's name, so whatever arrived before a
  // failure is still right for the units it names.
  for (auto& [name, state] : parseEnablement(run.output)) states[name] = std::move(state);
}

}  // namespace

base::Json ServiceEntry::ToJson() const {
  return base::Json{{"name", Name}, {"load", Load},       {"active", Active},
                    {"sub", Sub},   {"enabled", Enabled}, {"description", Description}};
}

std::vector<ServiceEntry> parseSystemctlListUnits(std::string_view text) {
  std::vector<ServiceEntry> out;
  for (const auto& line : base::Split(text, "\n")) {
    auto f = base::Fields(line);
    // The reads of f[0] to f[3] below depend on this test.
    if (f.size() < 4) continue;
    ServiceEntry e{.Name = f[0], .Load = f[1], .Active = f[2], .Sub = f[3]};
    for (size_t i = 4; i < f.size(); ++i) {
      if (i > 4) e.Description += ' ';
      e.Description += f[i];
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string enablementCommand(const std::vector<std::string>& names) {
  // The "--" ends the options, so a name that starts with a dash is still taken as a unit.
  std::string cmd = "systemctl show -p Id -p UnitFileState --";
  for (const auto& n : names) {
    cmd += ' ';
    cmd += base::ShellQuote(n);
  }
  return cmd;
}

std::map<std::string, std::string, std::less<>> parseEnablement(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  std::string id, state;
  // Closes the current block. Without an Id it stores nothing but still clears state, so a state
  // cannot pass to the next unit. Flushing twice changes nothing, so several blank lines in a row
  // need no special handling.
  auto flush = [&] {
    if (!id.empty()) out[id] = state.empty() ? "unknown" : state;
    id.clear();
    state.clear();
  };
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) {
      flush();
    } else if (line.starts_with("Id=")) {
      // A second Id without a blank line between starts a new block too.
      if (!id.empty()) flush();
      id = std::string(line.substr(3));
    } else if (line.starts_with("UnitFileState=")) {
      state = std::string(line.substr(14));
    }
  }
  // The last block may end with the text instead of a blank line and would otherwise be lost.
  flush();
  return out;
}

base::Result<std::vector<ServiceEntry>> ListServices(const base::Context& ctx, sshx::CommandRunner& runner) {
  auto run = runner.RunCommand(ctx, kListUnitsCommand, kListTimeout);
  if (!run.status) return base::Fail("服务列表获取失败: " + runFailureCause(run));
  auto entries = parseSystemctlListUnits(run.output);
  // Cutting the list before the batches are built saves commands for units that would be dropped
  // anyway.
  if (entries.size() > kMaxServices) entries.resize(kMaxServices);

  std::map<std::string, std::string, std::less<>> states;
  for (size_t i = 0; i < entries.size(); i += kEnablementBatch) {
    std::vector<std::string> batch;
    // The inner loop ends at the batch size or the end of the list, whichever comes first: 120
    // units give batches of 50, 50 and 20.
    for (size_t j = i; j < entries.size() && j < i + kEnablementBatch; ++j) batch.push_back(entries[j].Name);
    readEnablementBatch(ctx, runner, batch, states);
  }
  for (auto& e : entries) {
    // The lookup goes by name and not by position, because a batch may report fewer units than it
    // was asked for.
    auto it = states.find(e.Name);
    e.Enabled = it == states.end() ? "unknown" : it->second;
  }
  return entries;
}

bool validServiceAction(std::string_view action) {
  for (auto a : kServiceActions) {
    if (a == action) return true;
  }
  return false;
}

std::optional<int> parseServiceLogTail(std::string_view value) {
  if (value.empty()) return kDefaultLogTail;
  // At most four digits keep n within 9999, so the arithmetic below cannot overflow. Leading zeros
  // count too: "0200" is 200, but "00200" is refused.
  if (value.size() > 4) return std::nullopt;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxLogTail) return std::nullopt;
  return n;
}

std::string serviceActionCommand(std::string_view action, std::string_view name) {
  return fmt::format("systemctl {} {}", action, serviceNameArgument(name));
}

std::string serviceStatusCommand(std::string_view name) {
  // Single quotes make the shell pass backslashes in the name through unchanged. They hold only
  // for a name that contains no single quote itself.
  return fmt::format("systemctl status --no-pager --lines=30 '{}'", name);
}

std::string serviceLogsCommand(std::string_view name, int tail) {
  return fmt::format("journalctl --no-pager -u '{}' -n {}", name, tail);
}

base::Status ServiceAction(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view name,
                           std::string_view action) {
  auto run = runner.RunCommand(ctx, serviceActionCommand(action, name), kActionTimeout);
  if (run.status) return base::Ok();
  std::string cause = runFailureCause(run);
  // systemd asks polkit for a login other than root, and with no one there
  // to authenticate the answer is a refusal in English that says nothing
  // about what to do.
  if (base::Contains(cause, "Interactive authentication required") || base::Contains(cause, "Access denied")) {
    // This replaces the English cause entirely. The command is built by the same function that
    // built the one just run, so the user gets the exact text to use after sudo.
    cause = fmt::format(
        "当前登录用户无权管理系统服务（systemd 要求交互式认证）。请以 root 登录该服务器后重试，"
        "或用有 sudo 权限的用户在终端中执行 sudo {}",
        serviceActionCommand(action, name));
  }
  return base::Fail("服务操作失败: " + cause);
}

base::Result<std::string> ServiceStatus(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view name) {
  auto run = runner.RunCommand(ctx, serviceStatusCommand(name), kStatusTimeout);
  if (!base::TrimSpace(run.output).empty()) return std::move(run.output);
  // Reached only with blank output. A run that succeeded has no error to quote, hence the fixed
  // "no output".
  return base::Fail(std::string("状态获取失败: ") + (run.status ? "no output" : run.status.error().Message()));
}

base::Result<std::string> ServiceLogs(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view name,
                                      int tail) {
  auto run = runner.RunCommand(ctx, serviceLogsCommand(name, tail), kLogsTimeout);
  // Unlike in ServiceStatus, a failed run is a failure here even if it printed something; that
  // text then becomes the cause.
  if (!run.status) return base::Fail("日志获取失败: " + runFailureCause(run));
  return std::move(run.output);
}

std::string runFailureCause(const sshx::RunResult& run) {
  auto out = base::TrimSpace(run.output);
  if (!out.empty()) return std::string(out);
  // The status is tested first because only a failed run has an error to read. A successful run
  // with blank output gives an empty cause.
  return run.status ? std::string() : run.status.error().Message();
}

}  // namespace varnok::sysadmin
