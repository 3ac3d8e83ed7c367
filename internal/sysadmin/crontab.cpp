#include "internal/sysadmin/crontab.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sysadmin/services.h"

namespace varnok::sysadmin {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTaskRefused = "crontab 拒绝了该任务";
constexpr std::string_view kRestRefused = "crontab 拒绝了删除后的定时任务";

constexpr auto kListTimeout = 10s;
constexpr auto kChangeTimeout = 20s;

// Reads the crontab into "$t" and makes "$u" for the new one; both are
// private temporary files removed on every way out. A failed read prints
// the host's words and stops before anything is installed; with
// allowMissing, "no crontab" reads as an empty crontab instead.
std::string readCrontabPrologue(bool allowMissing) {
  std::string s =
      "t=$(mktemp) || exit 1\n"
      "trap 'rm -f -- \"$t\" ${u:+\"$u\"}' EXIT\n"
      "u=$(mktemp) || exit 1\n"
      "if ! err=$(crontab -l 2>&1 >\"$t\"); then\n";
  if (allowMissing) {
    s += "  case \"$err\" in\n"
         "    *'no crontab'*) : >\"$t\" ;;\n"
         "    *) printf '%s\\n' \"$err\"; exit 1 ;;\n"
         "  esac\n";
  } else {
    s += "  printf '%s\\n' \"$err\"; exit 1\n";
  }
  s += "fi\n";
  return s;
}

// Sets n to the crontab's own line number of listing entry index: the
// listing does not show the blank lines at the top of the crontab.
std::string entryLineNumber(int64_t index) {
  return fmt::format(
      "off=$(awk '/^[[:space:]]*$/ {{ n++; next }} {{ exit }} END {{ print n + 0 }}' \"$t\") || exit 1\n"
      "n=$(({} + off))\n",
      index);
}

// Installs "$u". A refusal (a bad schedule, a line crontab cannot read)
// keeps crontab's own words, which name the fault, after the introduction
// that says who refused; the old crontab stays in place.
std::string installScript(std::string_view refused) {
  return "if ! err=$(crontab - <\"$u\" 2>&1); then printf '%s: %s\\n' " + base::ShellQuote(refused) +
         " \"$err\"; exit 1; fi";
}

base::Status runChange(const base::Context& ctx, sshx::CommandRunner& runner, const std::string& script,
                       std::string_view step) {
  auto run = runner.RunCommand(ctx, script, kChangeTimeout);
  // The run's error stays the cause: a change refused before it was sent
  // is the request's fault, not the host's.
  if (!run.status) return base::Fail(base::Error(fmt::format("{}: {}", step, runFailureCause(run)), run.status.error()));
  return base::Ok();
}

}  // namespace

std::vector<std::string> crontabListing(std::string_view output) {
  auto lines = base::Split(base::TrimSpace(output), "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

base::Result<CrontabListing> CrontabLines(const base::Context& ctx, sshx::CommandRunner& runner) {
  auto run = runner.RunCommand(ctx, "crontab -l", kListTimeout);
  if (!run.status) {
    if (base::Contains(run.output, "no crontab")) return CrontabListing{};
    return base::Fail(runFailureCause(run));
  }
  return CrontabListing{crontabListing(run.output)};
}

base::Status validateCronLine(std::string_view line) {
  if (base::TrimSpace(line).empty()) return base::Fail("任务内容不能为空");
  if (line.size() > kMaxCronLineBytes)
    return base::Fail(fmt::format("任务内容过长（上限 {} 字符）", kMaxCronLineBytes));
  if (line.find_first_of("\r\n") != std::string_view::npos) return base::Fail("任务内容不能包含换行");
  return base::Ok();
}

std::string awkString(std::string_view line) {
  return base::ReplaceAll(base::ReplaceAll(line, "\\", "\\\\"), "\"", "\\\"");
}

std::string crontabAppendScript(std::string_view line) {
  return readCrontabPrologue(true) +
         fmt::format("{{ cat \"$t\" && printf '%s\\n' {}; }} >\"$u\" || exit 1\n", base::ShellQuote(line)) +
         installScript(kTaskRefused);
}

std::string crontabReplaceScript(int64_t index, std::string_view line) {
  return readCrontabPrologue(false) + entryLineNumber(index) +
         fmt::format("awk -v n=\"$n\" 'NR==n{{print \"{}\"}} NR!=n{{print}}' \"$t\" >\"$u\" || exit 1\n",
                     awkString(line)) +
         installScript(kTaskRefused);
}

std::string crontabDeleteScript(int64_t index) {
  return readCrontabPrologue(false) + entryLineNumber(index) + "sed \"${n}d\" \"$t\" >\"$u\" || exit 1\n" +
         installScript(kRestRefused);
}

base::Status checkCrontabIndex(const base::Context& ctx, sshx::CommandRunner& runner, int64_t index) {
  auto lines = CrontabLines(ctx, runner);
  if (!lines) return base::Fail("读取定时任务失败: " + lines.error().Message());
  size_t count = *lines ? (*lines)->size() : 0;
  if (index < 1 || static_cast<uint64_t>(index) > count) return base::Fail(fmt::format("行号超出范围（1-{}）", count));
  return base::Ok();
}

base::Status AppendCronLine(const base::Context& ctx, sshx::CommandRunner& runner, std::string_view line) {
  return runChange(ctx, runner, crontabAppendScript(line), "添加定时任务失败");
}

base::Status ReplaceCronLine(const base::Context& ctx, sshx::CommandRunner& runner, int64_t index,
                             std::string_view line) {
  return runChange(ctx, runner, crontabReplaceScript(index, line), "修改定时任务失败");
}

base::Status DeleteCronLine(const base::Context& ctx, sshx::CommandRunner& runner, int64_t index) {
  return runChange(ctx, runner, crontabDeleteScript(index), "删除定时任务失败");
}

}  // namespace varnok::sysadmin
