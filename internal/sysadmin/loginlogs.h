// SSH login attempts of a managed host, read from the systemd journal and
// the classic authentication log files (or one rotated archive of them) by
// one remote script, recognised by the sshd and dropbear messages of
// successful and failed logins, and returned newest first.
//
// The host reads newest first (the journal in reverse, each file reversed
// after its filter), so when the reply outgrows the runner's output cap it
// is the oldest attempts that are lost, and the result says so. Reading the
// logs needs a root login; the script checks this itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/sshx/sshx.h"
#include "internal/sysadmin/logtime.h"

namespace varnok::sysadmin {

// One login attempt.
struct SSHLoginRecord {
  TimePoint at;  // a fraction of the second stays when the line had one
  std::string ip;
  std::string user;
  bool success = false;
  bool operator==(const SSHLoginRecord&) const = default;
};

// A record as the browser gets it, its time in the console's local zone.
[[nodiscard]] base::Json SSHLoginLogJson(const SSHLoginRecord& r);

// What one collection found: records newest first, the label of the sources
// read ("journalctl+auth.log", "journalctl", "auth.log", the archive's name
// or ""), and the message users see ("" when all went well).
struct SSHLoginCollection {
  std::vector<SSHLoginRecord> records;
  std::string source;
  std::string message;
};

inline constexpr char kSSHLogNotRoot[] = "权限不足，请使用root权限登录";
inline constexpr char kSSHLogNoSource[] = "未读取到 SSH 登录日志，请确认 sshd 日志源";

// Runs the login-log script for the range [from, to] (each bound optional)
// and the archive (a name SanitizeSSHLogArchive accepted, or "" for the live
// sources). Never fails: problems are the message. now is the console's
// time, from which classic syslog stamps get their year.
[[nodiscard]] SSHLoginCollection collectSSHLoginRecords(const base::Context& ctx, sshx::CommandRunner& runner,
                                                        std::optional<TimePoint> from, std::optional<TimePoint> to,
                                                        std::string_view archive, TimePoint now);

// The rotated archives that can be read instead of the live files.
struct SSHLogArchivesResult {
  std::vector<std::string> archives;  // newest first (descending byte order)
  std::string error;
  [[nodiscard]] base::Json ToJson() const;
};
[[nodiscard]] SSHLogArchivesResult CollectSSHLogArchives(const base::Context& ctx, sshx::CommandRunner& runner);

// text trimmed when it is a rotated archive of auth.log, secure, messages or
// syslog ("auth.log.2.gz", "secure-20240301") without ".."; else "".
[[nodiscard]] std::string SanitizeSSHLogArchive(std::string_view text);

// ---- the pieces, pure, for tests ----

[[nodiscard]] std::string sshLoginLogScript(std::optional<TimePoint> from, std::optional<TimePoint> to,
                                            std::string_view archive);
// The shell function flt, which drops classic syslog lines outside the
// range, to the minute, in the host's own local time.
[[nodiscard]] std::string sshLogFileRemoteFilter(TimePoint from, TimePoint to);
[[nodiscard]] std::string sshLogSource(std::string_view sourcesSection);
// The records of the journal and files sections, in reading order; an
// attempt that both the journal and a file logged is kept once.
[[nodiscard]] std::vector<SSHLoginRecord> parseSSHLoginRecords(std::string_view journal, std::string_view files,
                                                               const LogZone& zone, TimePoint now);

}  // namespace varnok::sysadmin
