// The crontab of a managed host's login user: read as a list of lines, and
// changed by appending, replacing or deleting one line. Schedules are not
// parsed here; the host's crontab tool accepts or refuses the result.
//
// Every change reads the current crontab into a private temporary file
// first and stops, leaving the crontab alone, unless that read succeeded
// (or, for an append, found no crontab); the new crontab is written to a
// second file and installed only once it is complete. A failed read or a
// failed transformation can therefore never install a truncated crontab.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sshx/sshx.h"

namespace varnok::sysadmin {

inline constexpr size_t kMaxCronLineBytes = 1024;

// The lines of the listing as the user sees them: the output trimmed at both
// ends, then split at line feeds; blank lines and comments inside stay as
// entries. nullopt stands for "no crontab"; an empty crontab gives {}.
using CrontabListing = std::optional<std::vector<std::string>>;

// The listing of `crontab -l` output of a successful run.
[[nodiscard]] std::vector<std::string> crontabListing(std::string_view output);

// The user's crontab. A host that says "no crontab" gives nullopt; another
// failure gives the trimmed output (or the run error's text).
[[nodiscard]] base::Result<CrontabListing> CrontabLines(const base::Context& ctx, sshx::CommandRunner& runner);

// Refuses a line that is blank, longer than kMaxCronLineBytes bytes or holds
// a carriage return or line feed, with the message users see.
[[nodiscard]] base::Status validateCronLine(std::string_view line);

// line as the body of a double-quoted awk string: backslashes doubled, then
// double quotes escaped.
[[nodiscard]] std::string awkString(std::string_view line);

// The remote scripts of the three changes; index is the entry number n
// (from 1) of the listing, which the script turns into the crontab's own
// line number by counting the blank lines that the listing trims off the
// top. The replacement line must not hold a single quote.
[[nodiscard]] std::string crontabAppendScript(std::string_view line);
[[nodiscard]] std::string crontabReplaceScript(int64_t index, std::string_view line);
[[nodiscard]] std::string crontabDeleteScript(int64_t index);

// Checks index against a fresh listing: "读取定时任务失败: %s" when it cannot
// be read, "行号超出范围（1-%d）" when outside it.
[[nodiscard]] base::Status checkCrontabIndex(const base::Context& ctx, sshx::CommandRunner& runner, int64_t index);

// The changes. Each fails with its step ("添加定时任务失败: ",
// "修改定时任务失败: ", "删除定时任务失败: ") and the host's own words. When
// crontab refuses the result (a bad schedule), its words follow "crontab
// 拒绝了该任务: " ("crontab 拒绝了删除后的定时任务: " for a delete) and the old
// crontab stays. Replace and Delete do not check the index; call checkCrontabIndex
// first.
[[nodiscard]] base::Status AppendCronLine(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view line);
[[nodiscard]] base::Status ReplaceCronLine(const base::Context& ctx, sshx::CommandRunner& runner, int64_t index,
                                           std::string_view line);
[[nodiscard]] base::Status DeleteCronLine(const base::Context& ctx, sshx::CommandRunner& runner, int64_t index);

}  // namespace varnok::sysadmin
