/*
 * Tests the crontab code in two ways. Listing, checking and escaping are tried on fixed text or on
 * a fake runner whose lambda supplies the host's reply, so no process starts. The three changes
 * run their real shell scripts through a fixture, after which the tests compare the exact content
 * of the crontab file and the exact error text. The functions that talk to a host reach it through
 * CommandRunner in both cases, so they are called just as in production.
 */
#include "internal/sysadmin/crontab.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/sysadmin/testrunner_test.h"
#include "internal/base/testing/shell.h"

namespace varnok::sysadmin {
namespace {

namespace fs = std::filesystem;

base::Context bg() { return base::Context::Background(); }

// The trim works on the whole output, not line by line: the first entry loses its indent and the
// last its trailing spaces, while the inner line of two spaces stays as it is.
TEST(CrontabListing, TrimsTheEndsAndKeepsInnerLines) {
  struct {
    const char* output;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"* * * * * a", {"* * * * * a"}},
      {"\n\n  0 1 * * * a\n\n# note\n  \n5 * * * * b  \n\n", {"0 1 * * * a", "", "# note", "  ", "5 * * * * b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(crontabListing(c.output), c.want) << c.output;
}

TEST(CrontabLines, NoCrontabIsAbsentOtherFailuresAreErrors) {
  auto ctx = base::Context::Background();
  fakeRunner none([](const std::string&) { return exited("no crontab for varnoktest"); });
  auto got = CrontabLines(ctx, none);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // One command is enough: the words "no crontab" in its output tell an absent crontab from a
  // failure.
  EXPECT_EQ(none.commands, std::vector<std::string>{"crontab -l"});

  fakeRunner denied([](const std::string&) { return exited("You (x) are not allowed to use this program (crontab)"); });
  got = CrontabLines(ctx, denied);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "You (x) are not allowed to use this program (crontab)");

  fakeRunner empty([](const std::string&) { return ok(""); });
  got = CrontabLines(ctx, empty);
  // A successful run without output is an existing crontab without lines, so the optional holds an
  // empty vector instead of nullopt.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE((*got)->empty());
}

TEST(ValidateCronLine, Rules) {
  std::string chinese;
  // This character takes three bytes in UTF-8, so 400 of them make 1200 bytes and exceed the
  // 1024-byte limit.
  for (int i = 0; i < 400; ++i) chinese += "任";
  struct {
    std::string line;
    std::string want;  // "" for accepted
  } cases[] = {
      {"* * * * * date", ""},
      {" \t ", "任务内容不能为空"},
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "任务内容过长（上限 1024 字符）"},
      {chinese, "任务内容过长（上限 1024 字符）"},
      {"* * * * * a\n* * * * * b", "任务内容不能包含换行"},
      {"* * * * * a\r", "任务内容不能包含换行"},
  };
  for (const auto& c : cases) {
    auto st = validateCronLine(c.line);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.line.substr(0, 40);
  }
  // One backslash becomes two and two become four, while each quote gains a single backslash.
  // Escaping the quotes first would break this, as the doubling would then hit the backslashes
  // just added.
  EXPECT_EQ(awkString(R"(echo "a\b" \\)"), R"(echo \"a\\b\" \\\\)");
}

TEST(CheckCrontabIndex, CountsAFreshListing) {
  auto ctx = base::Context::Background();
  fakeRunner none([](const std::string&) { return exited("no crontab for varnoktest"); });
  auto st = checkCrontabIndex(ctx, none, 1);
  ASSERT_FALSE(st);
  // An absent crontab counts as zero entries, so even index 1 is refused and the range reads 1-0.
  EXPECT_EQ(st.error().Message(), "行号超出范围（1-0）");

  // The two blank lines on top are trimmed before counting, so 2 is the last valid index.
  fakeRunner two([](const std::string&) { return ok("\n\n* * * * * a\n* * * * * b\n"); });
  EXPECT_TRUE(checkCrontabIndex(ctx, two, 2));
  st = checkCrontabIndex(ctx, two, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "行号超出范围（1-2）");

  fakeRunner broken([](const std::string&) { return exited("crontab: cannot open spool"); });
  st = checkCrontabIndex(ctx, broken, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "读取定时任务失败: crontab: cannot open spool");
}

// Runs the change scripts in a local POSIX shell against a stand-in crontab
// that keeps the crontab in a file, can be told to fail its read, and
// refuses a crontab holding a line that begins with "bad".
class CrontabScript : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/crontab-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir / "bin");
    fs::create_directory(dir / "tmp");
    // An install goes to a side file that replaces the crontab only after the check, so a refusal
    // leaves the old text in place.
    std::ofstream(dir / "bin" / "crontab") << R"(#!/bin/sh
f="$CRONTAB_FILE"
case "$1" in
  -l)
    if [ -e "$CRONTAB_FILE.readfails" ]; then echo "crontab: cannot open spool: Input/output error" >&2; exit 1; fi
    if [ ! -f "$f" ]; then echo "no crontab for tester" >&2; exit 1; fi
    cat "$f" ;;
  -)
    cat >"$f.new"
    if grep -q '^bad' "$f.new"; then
      echo '"-":1: bad minute' >&2; echo "errors in crontab file, can't install." >&2; rm -f "$f.new"; exit 1
    fi
    mv "$f.new" "$f" ;;
  *) exit 2 ;;
esac
)";
    // A file made by ofstream is not executable, so the shell could not run it as a command
    // without this.
    fs::permissions(dir / "bin" / "crontab", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir); }

  void setCrontab(std::string_view text) { std::ofstream(dir / "crontab", std::ios::binary) << text; }
  // The marker makes only the read fail. Installing would still work, so an unchanged crontab
  // shows that the script itself stopped.
  void failReads() { std::ofstream(dir / "crontab.readfails") << ""; }
  std::optional<std::string> crontab() const {
    std::ifstream in(dir / "crontab", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A runner that runs each command here, as the host would.
  fakeRunner shell() {
    return fakeRunner([this](const std::string& cmd) {
      std::string wrapped = fmt::format("PATH={}:$PATH TMPDIR={} CRONTAB_FILE={} sh -c {} 2>&1", (dir / "bin").string(),
                                        (dir / "tmp").string(), (dir / "crontab").string(), base::ShellQuote(cmd));
      auto r = base::testing::RunShell(wrapped);
      std::string trimmed(base::TrimSpace(r.output));
      if (r.status == 0) return ok(trimmed);
      return exited(trimmed, r.status);
    });
  }

  fs::path dir;
};

TEST_F(CrontabScript, ChangesTheLineShownAsEntryN) {
  const std::string start = "\n  \n0 1 * * * a\n\n# note\n5 * * * * b\n";
  struct {
    const char* name;
    std::function<base::Status(sshx::CommandRunner&)> change;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"append creates a crontab", [](auto& r) { return AppendCronLine(bg(), r, "* * * * * it's"); }, std::nullopt,
       "* * * * * it's\n"},
      {"append keeps the rest", [](auto& r) { return AppendCronLine(bg(), r, "1 2 * * * $(x) `y` \"z\""); }, start,
       start + "1 2 * * * $(x) `y` \"z\"\n"},
      {"replace skips the blank lines on top",
       [](auto& r) { return ReplaceCronLine(bg(), r, 1, R"(0 3 * * * echo "a\b" \n %)"); }, start,
       "\n  \n0 3 * * * echo \"a\\b\" \\n %\n\n# note\n5 * * * * b\n"},
      {"replace counts inner blank lines", [](auto& r) { return ReplaceCronLine(bg(), r, 4, "9 9 * * * c"); }, start,
       "\n  \n0 1 * * * a\n\n# note\n9 9 * * * c\n"},
      {"delete skips the blank lines on top", [](auto& r) { return DeleteCronLine(bg(), r, 1); }, start,
       "\n  \n\n# note\n5 * * * * b\n"},
      {"delete the only line", [](auto& r) { return DeleteCronLine(bg(), r, 1); }, std::string("* * * * * a\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the previous result has to go before a case without a
    // starting crontab can really begin with none.
    fs::remove(dir / "crontab");
    if (c.before) setCrontab(*c.before);
    auto r = shell();
    auto st = c.change(r);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(crontab(), c.after);
  }
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(CrontabScript, FailedReadOrRefusedInstallLeavesTheCrontab) {
  const std::string start = "0 1 * * * a\n5 * * * * b\n";
  setCrontab(start);
  auto r = shell();

  auto st = AppendCronLine(bg(), r, "bad * * * * x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "添加定时任务失败: crontab 拒绝了该任务: \"-\":1: bad minute\nerrors in crontab file, can't install.");
  EXPECT_EQ(crontab(), start);
  st = ReplaceCronLine(bg(), r, 2, "bad * * * * y");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "修改定时任务失败: crontab 拒绝了该任务: \"-\":1: bad minute\nerrors in crontab file, can't install.");
  EXPECT_EQ(crontab(), start);

  // From here on reads fail although the crontab file is still there, so even the append, which
  // tolerates "no crontab", must stop.
  failReads();
  struct {
    std::function<base::Status()> change;
    const char* step;
  } changes[] = {
      {[&] { return AppendCronLine(bg(), r, "* * * * * new"); }, "添加定时任务失败"},
      {[&] { return ReplaceCronLine(bg(), r, 1, "* * * * * new"); }, "修改定时任务失败"},
      {[&] { return DeleteCronLine(bg(), r, 1); }, "删除定时任务失败"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.step);
    st = c.change();
    ASSERT_FALSE(st);
    // No refusal text stands between the step and the host's words, because the script ends before
    // the install.
    EXPECT_EQ(st.error().Message(), std::string(c.step) + ": crontab: cannot open spool: Input/output error");
    EXPECT_EQ(crontab(), start);
  }
  // The stopped changes left no temporary file behind.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// Only an append may start from nothing; for these two, "no crontab" is a failed read that ends
// the script.
TEST_F(CrontabScript, ReplaceAndDeleteDoNotCreateAMissingCrontab) {
  auto r = shell();
  EXPECT_FALSE(ReplaceCronLine(bg(), r, 1, "* * * * * x"));
  EXPECT_FALSE(DeleteCronLine(bg(), r, 1));
  EXPECT_EQ(crontab(), std::nullopt);
}

}  // namespace
}  // namespace varnok::sysadmin
