// systemd service units of a managed host: the listing with each unit's
// enablement, state changes, a unit's status text and its journal. Every
// command runs through a CommandRunner as the login user, without privilege
// elevation; unit names from the caller pass validServiceName first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"
#include "internal/sysadmin/unitname.h"

namespace varnok::sysadmin {

// One unit of the listing.
struct ServiceEntry {
  std::string Name;
  std::string Load;
  std::string Active;
  std::string Sub;
  std::string Enabled;  // the unit file's state, or "unknown"
  std::string Description;

  [[nodiscard]] base::Json ToJson() const;
  bool operator==(const ServiceEntry&) const = default;
};

// The listing keeps this many units; enablement is read this many at a time.
inline constexpr size_t kMaxServices = 200;
inline constexpr size_t kEnablementBatch = 50;

inline constexpr char kListUnitsCommand[] = "systemctl list-units --type=service --all --no-legend --plain";

// The units of `systemctl list-units --plain --no-legend` text: one entry per
// line of at least four fields (name, load, active, sub, then the
// description joined by single blanks); shorter and blank lines are skipped.
[[nodiscard]] std::vector<ServiceEntry> parseSystemctlListUnits(std::string_view text);

// The command that reads the unit-file state of names, each quoted, printing
// one block of "Id=" and "UnitFileState=" lines per unit so that every state
// comes with its unit's name.
[[nodiscard]] std::string enablementCommand(const std::vector<std::string>& names);
// Unit name -> state from the output of enablementCommand. A block without
// an Id is skipped; an empty state reads "unknown".
[[nodiscard]] std::map<std::string, std::string, std::less<>> parseEnablement(std::string_view text);

// The service units of the host, at most kMaxServices in listing order, each
// with its enablement ("unknown" where a batch failed or named no state).
// Fails with "服务列表获取失败: " and the cause when the listing fails. The
// context carries the request's deadline; a batch past it reads "unknown".
[[nodiscard]] base::Result<std::vector<ServiceEntry>> ListServices(const base::Context& ctx,
                                                                   sshx::CommandRunner& runner);

// True for "start", "stop", "restart", "reload", "enable" and "disable",
// exactly.
[[nodiscard]] bool validServiceAction(std::string_view action);

// The journal tail size of a "tail" query value: 200 when empty, else a
// decimal from 1 to 1000; nullopt for anything else.
[[nodiscard]] std::optional<int> parseServiceLogTail(std::string_view value);

// The three single-unit commands; name must pass validServiceName. Its
// escapes reach systemctl and journalctl with their backslashes.
[[nodiscard]] std::string serviceActionCommand(std::string_view action, std::string_view name);
[[nodiscard]] std::string serviceStatusCommand(std::string_view name);
[[nodiscard]] std::string serviceLogsCommand(std::string_view name, int tail);

// Runs the action on the unit. Fails with "服务操作失败: " and the cause; a
// refusal for want of rights (polkit's "Interactive authentication required",
// "Access denied") says in Chinese what to do instead.
[[nodiscard]] base::Status ServiceAction(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view name,
                                         std::string_view action);
// The unit's status text, also when systemctl exits non-zero (a stopped
// unit); fails with "状态获取失败: " and the run's error (or "no output")
// only when there is no text.
[[nodiscard]] base::Result<std::string> ServiceStatus(const base::Context& ctx, sshx::CommandRunner& runner,
                                                      std::string_view name);
// The unit's last `tail` journal lines. Fails with "日志获取失败: " and the
// cause.
[[nodiscard]] base::Result<std::string> ServiceLogs(const base::Context& ctx, sshx::CommandRunner& runner,
                                                    std::string_view name, int tail);

// The cause of a failed run as users see it: the output trimmed of white
// space, or the run error's own text when the output is blank.
[[nodiscard]] std::string runFailureCause(const sshx::RunResult& run);

}  // namespace varnok::sysadmin
