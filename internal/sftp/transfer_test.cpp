#include "internal/sftp/transfer.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/tree.h"

namespace varnok::sftp {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using base::testing::TreeContent;

const TransferNames kNames = TransferNamesOf("/s/src", "/d/dst", "0123456789abcdef");

TEST(Transfer, NamesAndMarks) {
  EXPECT_EQ(kNames.work, "/d/.dst.part-0123456789abcdef");
  EXPECT_EQ(kNames.aside, "/s/.src.old-0123456789abcdef");
  EXPECT_TRUE(IsWorkPath(kNames.work));
  EXPECT_TRUE(IsAside(kNames.aside));
  EXPECT_FALSE(IsWorkPath(kNames.aside));
  // A name too long for a tagged sibling is cut so that the sibling fits.
  const std::string longName(250, 'x');
  auto fitted = PathBase(WorkPath("/d/" + longName, "0123456789abcdef"));
  EXPECT_EQ(fitted.size(), 255u);
  EXPECT_TRUE(IsWorkPath("/d/" + fitted));

  // Marks wherever they stand (the tools' words and the marks come on one
  // stream, but a mark need not start a line), those of another tag taken
  // for words; the script's names written as the user's.
  auto r = ReadTransferOutput(
      "\n<varnok-0123456789abcdef start>\ncp: cannot open '/proc/self/fd/3/src/x' for reading: Permission denied"
      "<varnok-0123456789abcdef failed>\n<varnok-ffffffffffffffff placed>\n"
      "<varnok-0123456789abcdef source>\nmv: cannot move '../src' to './item': Device or resource busy\n"
      "<varnok-0123456789abcdef target>\nrm: cannot remove './old/y': Operation not permitted\n"
      "cp: cannot create '/proc/self/fd/4/dst'",
      "0123456789abcdef", kNames);
  EXPECT_EQ(r.marks, (std::set<std::string, std::less<>>{"start", "failed", "source", "target"}));
  EXPECT_EQ(r.words,
            "cp: cannot open '/s/src/x' for reading: Permission denied\n"
            "<varnok-ffffffffffffffff placed>\n"
            "mv: cannot move '/s/src' to '/s/.src.old-0123456789abcdef/item': Device or resource busy\n"
            "rm: cannot remove '/d/.dst.part-0123456789abcdef/old/y': Operation not permitted\n"
            "cp: cannot create '/d/dst'");

  // tar's names are the source's, below its folder, and the copy's, below
  // the work folder; a name that became a link as it was opened says so.
  r = ReadTransferOutput(
      "<varnok-0123456789abcdef copy>\ntar: src/sub: Cannot open: Too many levels of symbolic links\n"
      "tar: item/x: Cannot write: No space left on device\ntar: src: file changed as we read it\n"
      "tar: Exiting with failure status due to previous errors\n<varnok-0123456789abcdef unread>",
      "0123456789abcdef", kNames);
  EXPECT_EQ(r.words,
            "/s/src/sub 在读取时被换成了符号链接（没有跟随）\n"
            "tar: /d/.dst.part-0123456789abcdef/item/x: Cannot write: No space left on device\n"
            "tar: /s/src: file changed as we read it");
}

// What a run that did not end cleanly answers, from its marks and what is
// at each name: the answer says where each item is, and nothing that may
// hold the only copy of one is removed.
TEST(Transfer, SettleTellsWhereEachItemIs) {
  using L = Leftover;
  struct Case {
    std::string name;
    Transfer kind;
    bool existedBefore;
    std::set<std::string, std::less<>> marks;
    TransferFound found;
    bool ok;
    std::string message;  // a part of it
    L work, aside;
  };
  const auto yes = std::optional<bool>(true), no = std::optional<bool>(false), unknown = std::optional<bool>();
  const Case cases[] = {
      {"killed while copying", Transfer::kMove, true, {"start", "copy"}, {yes, yes, yes, yes, no, no}, false,
       "已中止（请求已结束）：/s/src 与 /d/dst 都保持原样", L::kRemoveLater, L::kGone},
      {"killed between the move aside and the move in, the marks lost", Transfer::kCopy, true, {"start", "copy"},
       {no, unknown, yes, yes, yes, no}, false, "原有的 /d/dst 现在位于 /d/.dst.part-0123456789abcdef/old",
       L::kKeep, L::kGone},
      {"the put-back failed", Transfer::kMove, true, {"start", "copy", "aside", "kept"}, {no, yes, yes, no, yes, no},
       false, "现在位于 /d/.dst.part-0123456789abcdef/old", L::kKeep, L::kGone},
      {"killed in the old item's removal", Transfer::kCopy, true, {"start", "copy", "aside", "placed"},
       {yes, unknown, yes, no, yes, no}, true, "", L::kRemoveLater, L::kGone},
      {"killed in the source's removal, the last marks lost", Transfer::kMove, true, {"start", "copy", "aside"},
       {yes, no, yes, no, yes, yes}, true, "", L::kRemoveLater, L::kRemoveLater},
      {"killed before the source went aside", Transfer::kMove, true, {"start", "copy", "aside", "placed"},
       {yes, yes, yes, no, yes, no}, false, "已复制到 /d/dst，但源 /s/src 未能删除，两处各有一份完整的内容",
       L::kRemoveLater, L::kGone},
      {"a new target killed before its mark", Transfer::kMove, false, {"start", "copy"}, {yes, no, yes, no, no, yes},
       true, "", L::kRemoveLater, L::kRemoveLater},
      {"a copy whose looks got no answer", Transfer::kCopy, true, {"start", "copy"},
       {unknown, unknown, unknown, unknown, unknown, no}, false, "无法确认 /d/dst 是否已被替换", L::kKeep, L::kGone},
      {"a login that runs no shell", Transfer::kCopy, false, {}, {no, yes, no, no, no, no}, false,
       "主机没有运行复制或移动的命令", L::kGone, L::kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRun run{.kind = c.kind, .existedBefore = c.existedBefore, .ok = c.marks.empty()};
    if (!c.marks.empty()) {
      run.runError = "context canceled";
      run.stopped = "请求已结束";
    }
    TransferReport report{.marks = c.marks, .words = ""};
    auto o = SettleTransfer(run, report, c.found, kNames);
    EXPECT_EQ(o.ok, c.ok) << o.message;
    EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    EXPECT_EQ(o.work, c.work);
    EXPECT_EQ(o.aside, c.aside);
  }
}

// ---- the script itself, in this machine's /bin/sh ----

// A step that one of the tools the script runs makes at a point: it stops
// there (before the tool does its work, or after), until it is let go or
// killed, or it fails there.
struct Stop {
  std::string tool;  // tar, mv, rm, mkdir
  std::string when;  // before, after, fail
  std::string args;  // a shell pattern for its arguments joined by blanks
};

class Script : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string a = (fs::temp_directory_path() / "varnok-transfer-XXXXXX").string();
    std::string b = "/dev/shm/varnok-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(a.data()), nullptr);
    here = a;
    if (mkdtemp(b.data()) != nullptr) there = b;
    struct stat sa {}, sb {};
    crossMounts = !there.empty() && stat(here.c_str(), &sa) == 0 && stat(there.c_str(), &sb) == 0 &&
                  sa.st_dev != sb.st_dev;
    fs::create_directories(here / "bin");
    fs::create_directories(here / "stops");
    for (std::string tool : {"tar", "mv", "rm", "mkdir"}) {
      std::string real = fs::exists("/usr/bin/" + tool) ? "/usr/bin/" + tool : "/bin/" + tool;
      std::ofstream w(here / "bin" / tool);
      w << "#!/bin/sh\n"
        << "real=" << real << " d=" << (here / "stops").string() << "\n"
        << "while read -r n t w pat; do\n"
        << "  [ \"$t\" = " << tool << " ] || continue\n"
        << "  case \"$*\" in $pat) ;; *) continue ;; esac\n"
        << "  mkdir \"$d/once-$n\" 2>/dev/null || continue\n"
        << "  if [ \"$w\" = fail ]; then echo \"" << tool << ": refused here\" >&2; exit 1; fi\n"
        << "  if [ \"$w\" = after ]; then \"$real\" \"$@\"; st=$?; fi\n"
        << "  : >\"$d/reached-$n\"\n"
        << "  read x <\"$d/fifo-$n\"\n"
        << "  [ \"$w\" = after ] && exit $st\n"
        << "  exec \"$real\" \"$@\"\n"
        << "done <\"$d/stops\"\n"
        << "exec \"$real\" \"$@\"\n";
      w.close();
      fs::permissions(here / "bin" / tool, fs::perms::owner_all);
    }
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (reader.joinable()) reader.join();
    // The script's own folders are the owner's only: RemoveTree opens them.
    for (const auto& root : {here, there}) base::testing::RemoveTree(root);
  }

  void tree(const fs::path& p, const std::string& seed) {
    fs::create_directories(p / "sub");
    std::ofstream(p / "a.txt") << seed << "-a";
    std::ofstream(p / "sub" / "b.txt") << seed << "-b";
    fs::create_symlink("a.txt", p / "link");
  }

  // Starts the command in a process group of its own, its output and errors
  // on one pipe, the tools found first in the stopping wrappers.
  void start(const std::string& command, const std::vector<Stop>& stops) {
    {
      std::ofstream s(here / "stops" / "stops");
      for (size_t i = 0; i < stops.size(); ++i) {
        s << i << " " << stops[i].tool << " " << stops[i].when << " " << stops[i].args << "\n";
        ASSERT_EQ(mkfifo((here / "stops" / ("fifo-" + std::to_string(i))).c_str(), 0600), 0);
      }
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string path = (here / "bin").string() + ":" + getenv("PATH");
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (chdir(here.c_str()) != 0) _exit(126);
      setenv("PATH", path.c_str(), 1);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
      close(fd);
    });
  }
  bool reached(size_t stop) {
    return Eventually([&] { return fs::exists(here / "stops" / ("reached-" + std::to_string(stop))); },
                      std::chrono::seconds(30));
  }
  void release(size_t stop) {
    int fd = ::open((here / "stops" / ("fifo-" + std::to_string(stop))).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void signal(int sig) { ASSERT_EQ(::kill(-pid, sig), 0); }
  // Waits for the end; the exit status, or -1 for a signal.
  int finish() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path here, there;
  bool crossMounts = false;
  pid_t pid = -1;
  std::thread reader;
  std::string output;
};

// The tar that reads the source (the other one unpacks it).
constexpr const char* kReading = "-C /proc/self/fd/3 *";

// A copy or a move stopped in each of its steps (the console's TERM, then
// its KILL a second later while a step is still running, as a step that
// stops here makes it): at every stop each item is whole at its own name or
// in one of the console's folders, and the answer says which and where.
// Stops the host cannot be seen in (between two renames) are made here.
TEST_F(Script, AStopInEachStepLeavesAWholeCopyAndTheAnswerSaysWhere) {
  if (!crossMounts) GTEST_SKIP() << "needs /dev/shm on a mount of its own";
  using L = Leftover;
  // Where each item is found after the run.
  enum class At { kSrc, kDst, kWorkItem, kWorkOld, kAsideItem, kNowhere };
  struct Case {
    std::string name;
    Transfer kind;
    bool overwrite;
    bool sameMount;
    std::vector<Stop> stops;
    std::vector<std::string> steps;  // "wait N", "release N", "TERM", "KILL"
    bool ok;
    std::string message;
    std::vector<At> source;  // where the source's content is found whole
    At old;                  // where the old target's is
    L work, aside;
  };
  const Case cases[] = {
      {"stopped while copying: its copy is removed",
       Transfer::kMove, true, false, {{"tar", "after", kReading}}, {"wait 0", "TERM"},
       false, "都保持原样", {At::kSrc}, At::kDst, L::kGone, L::kGone},
      {"killed while its copy is being removed",
       Transfer::kMove, true, false, {{"tar", "after", kReading}, {"rm", "before", "-rf -- ./item"}},
       {"wait 0", "TERM", "wait 1", "KILL"},
       false, "都保持原样", {At::kSrc}, At::kDst, L::kRemoveLater, L::kGone},
      {"a plain move across mounts killed while copying leaves nothing at the target",
       Transfer::kMove, false, false, {{"tar", "after", kReading}, {"rm", "before", "-rf -- ./item"}},
       {"wait 0", "TERM", "wait 1", "KILL"},
       false, "都保持原样", {At::kSrc}, At::kNowhere, L::kRemoveLater, L::kGone},
      {"killed between the move aside and the move in",
       Transfer::kMove, true, false, {{"mv", "before", "-T -- ./item /proc/self/fd/4/*"}}, {"wait 0", "TERM", "KILL"},
       false, "现在位于", {At::kSrc}, At::kWorkOld, L::kKeep, L::kGone},
      {"a TERM once the target is touched is not obeyed: it finishes",
       Transfer::kMove, true, false, {{"mv", "before", "-T -- ./item /proc/self/fd/4/*"}},
       {"wait 0", "TERM", "release 0"},
       true, "", {At::kDst}, At::kNowhere, L::kGone, L::kGone},
      {"the move in and the put-back fail: the old item stays in the work folder",
       Transfer::kCopy, true, false,
       {{"mv", "fail", "-T -- ./item /proc/self/fd/4/*"}, {"mv", "fail", "-T -- ./old /proc/self/fd/4/*"}}, {},
       false, "现在位于", {At::kSrc}, At::kWorkOld, L::kKeep, L::kGone},
      {"killed before the moved source went aside",
       Transfer::kMove, true, false, {{"mkdir", "before", "-m 700 -- ./.*.old-*"}}, {"wait 0", "TERM", "KILL"},
       false, "两处各有一份完整的内容", {At::kSrc, At::kDst}, At::kWorkOld, L::kRemoveLater, L::kGone},
      {"killed while the moved source is removed: done, removed later",
       Transfer::kMove, true, false, {{"rm", "before", "-rf -- ./item"}}, {"wait 0", "TERM", "KILL"},
       true, "", {At::kDst, At::kAsideItem}, At::kWorkOld, L::kRemoveLater, L::kRemoveLater},
      {"killed while the old item is removed: done, removed later",
       Transfer::kCopy, true, false, {{"rm", "before", "-rf -- ./old"}}, {"wait 0", "TERM", "KILL"},
       true, "", {At::kDst}, At::kWorkOld, L::kRemoveLater, L::kGone},
      {"within one mount, killed between the move aside and the rename",
       Transfer::kMove, true, true, {{"mv", "before", "-T -- /proc/self/fd/3/* /proc/self/fd/4/*"}},
       {"wait 0", "TERM", "KILL"},
       false, "现在位于", {At::kSrc}, At::kWorkOld, L::kKeep, L::kGone},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = here / std::to_string(n), far = (c.sameMount ? here : there) / std::to_string(n);
    ++n;
    fs::create_directories(base);
    fs::create_directories(far);
    const fs::path src = base / "src", dst = far / "dst";
    tree(src, "new");
    if (c.overwrite) tree(dst, "old");
    const auto srcContent = TreeContent(src), oldContent = TreeContent(dst);
    for (const auto& f : fs::directory_iterator(here / "stops")) {
      if (f.path().filename() != "stops") fs::remove(f.path());
    }
    const std::string tag = "0123456789abcdef";
    output.clear();
    start(TransferCommand(c.kind, src.string(), dst.string(), c.overwrite, tag), c.stops);
    bool stopped = false;
    for (const auto& step : c.steps) {
      if (step.starts_with("wait ")) {
        ASSERT_TRUE(reached(std::stoul(step.substr(5)))) << output;
      } else if (step.starts_with("release ")) {
        release(std::stoul(step.substr(8)));
      } else {
        signal(step == "TERM" ? SIGTERM : SIGKILL);
        stopped = true;
      }
    }
    const int status = finish();

    const auto names = TransferNamesOf(src.string(), dst.string(), tag);
    auto there = [](const fs::path& p) { return std::optional<bool>(fs::exists(fs::symlink_status(p))); };
    TransferFound found{there(names.dst), there(names.src), there(names.work), there(names.work + "/item"),
                        there(names.work + "/old"), there(names.aside)};
    TransferRun run{.kind = c.kind,
                    .existedBefore = c.overwrite,
                    .ok = status == 0 && !stopped,
                    .runError = stopped ? "context canceled" : fmt::format("Process exited with status {}", status)};
    if (stopped) run.stopped = "请求已结束";
    auto o = SettleTransfer(run, ReadTransferOutput(output, tag, names), found, names);
    EXPECT_EQ(o.ok, c.ok) << o.message << "\n" << output;
    EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    EXPECT_EQ(o.work, c.work) << output;
    EXPECT_EQ(o.aside, c.aside) << output;

    auto placeOf = [&](At at) -> fs::path {
      switch (at) {
        case At::kSrc: return names.src;
        case At::kDst: return names.dst;
        case At::kWorkItem: return names.work + "/item";
        case At::kWorkOld: return names.work + "/old";
        case At::kAsideItem: return names.aside + "/item";
        case At::kNowhere: return {};
      }
      return {};
    };
    // Each item whole where the case says; nothing at the target unless it
    // is one of them.
    bool atDst = c.old == At::kDst;
    for (At at : c.source) {
      EXPECT_EQ(TreeContent(placeOf(at)), srcContent);
      atDst = atDst || at == At::kDst;
    }
    if (c.old != At::kNowhere) {
      EXPECT_EQ(TreeContent(placeOf(c.old)), oldContent);
    }
    if (!atDst) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(names.dst)));
    }
  }
}

// A copy whose reading fails part-way (here a folder the login may not
// read; a name that became a link as tar opened it fails the same way)
// copies nothing: no half copy is put in place, a moved source stays, and
// the answer says what could not be read. A host without GNU tar is told
// so before anything is made.
TEST_F(Script, AFailedReadCopiesNothing) {
  // As root every folder can be read: the run is made as nobody.
  const bool root = geteuid() == 0;
  struct passwd* nobody = root ? getpwnam("nobody") : nullptr;
  if (root && (nobody == nullptr || system("setpriv --help >/dev/null 2>&1") != 0)) {
    GTEST_SKIP() << "needs a user nobody and setpriv";
  }
  // Folders nobody may enter, here and on another mount (a move across
  // mounts copies).
  auto folder = [](std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) return fs::path();
    fs::permissions(pattern, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    return fs::path(pattern);
  };
  const fs::path base = folder((fs::temp_directory_path() / "varnok-unread-XXXXXX").string());
  const fs::path away = crossMounts ? folder("/dev/shm/varnok-unread-XXXXXX") : fs::path();
  ASSERT_FALSE(base.empty());
  tree(base / "src", "new");
  std::ofstream(base / "src" / "sub" / "z.txt") << "z";
  fs::create_directories(base / "far");
  if (!away.empty()) tree(away / "d" / "old", "old");
  if (root) {
    for (const auto& top : {base / "src", base / "far", away / "d"}) {
      if (top.is_relative()) continue;
      ASSERT_EQ(lchown(top.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      for (auto& e : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
    }
  }
  const auto srcContent = TreeContent(base / "src"), oldContent = TreeContent(away / "d" / "old");
  fs::permissions(base / "src" / "sub", fs::perms::none);
  const std::string as =
      root ? "setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups " : "";

  struct Case {
    std::string name;
    Transfer kind;
    fs::path dst;
    bool overwrite;
  };
  const Case cases[] = {
      {"a copy to a new name", Transfer::kCopy, base / "far" / "copy", false},
      {"a replacing move across mounts", Transfer::kMove, away / "d" / "old", true},
  };
  const std::string tag = "0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dst.is_relative()) continue;  // no other mount
    output.clear();
    start(as + TransferCommand(c.kind, (base / "src").string(), c.dst.string(), c.overwrite, tag), {});
    EXPECT_EQ(finish(), 1) << output;
    const auto names = TransferNamesOf((base / "src").string(), c.dst.string(), tag);
    const auto report = ReadTransferOutput(output, tag, names);
    EXPECT_TRUE(report.Has("unread")) << output;
    TransferRun run{.kind = c.kind, .existedBefore = c.overwrite, .ok = false,
                    .runError = "Process exited with status 1"};
    auto o = SettleTransfer(run, report, {false, true, false, false, false, false}, names);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, fmt::format("读取 {} 时出错，没有{}任何内容: tar: {}/sub: Cannot open: Permission denied",
                                     names.src, c.kind == Transfer::kCopy ? "复制" : "移动", names.src));
    if (c.overwrite) {
      EXPECT_EQ(TreeContent(c.dst), oldContent);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.dst)));
    }
    for (const auto& in : {base, base / "far", away / "d"}) {
      if (in.is_relative()) continue;
      for (auto& e : fs::directory_iterator(in)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
      }
    }
  }
  fs::permissions(base / "src" / "sub", fs::perms::owner_all);
  EXPECT_EQ(TreeContent(base / "src"), srcContent);

  // A tar that is not GNU tar's (BusyBox's takes none of these options).
  fs::create_directories(base / "bin");
  std::ofstream(base / "bin" / "tar") << "#!/bin/sh\necho 'tar (busybox) 1.36.1'\nexit 1\n";
  fs::permissions(base / "bin" / "tar", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  output.clear();
  start("PATH=" + (base / "bin").string() + ":$PATH " +
            TransferCommand(Transfer::kCopy, (base / "src").string(), (base / "far" / "copy").string(), false, tag),
        {});
  EXPECT_EQ(finish(), 1) << output;
  const auto names = TransferNamesOf((base / "src").string(), (base / "far" / "copy").string(), tag);
  const auto report = ReadTransferOutput(output, tag, names);
  EXPECT_TRUE(report.Has("notar")) << output;
  TransferRun run{.kind = Transfer::kCopy, .ok = false, .runError = "Process exited with status 1"};
  EXPECT_EQ(SettleTransfer(run, report, {false, true, false, false, false, false}, names).message,
            "主机上没有 GNU tar（复制和跨文件系统的移动要用它读取源），源与目标都未改动");
  EXPECT_EQ(TreeContent(base / "src"), srcContent);
  EXPECT_TRUE(fs::is_empty(base / "far"));
  for (const auto& root : {base, away}) base::testing::RemoveTree(root);
}

// A copy keeps what cp -p kept: every name as bytes (a newline, a leading
// dash, bytes that are not UTF-8), kinds (links as links, a dangling one
// too, empty folders, a FIFO), modes with set-user-id, set-group-id and
// sticky (whatever the umask), owners and groups as root, and modification
// times to the nanosecond; a file with holes keeps them. As root and, where
// the test runs as root, as a login that is not.
TEST_F(Script, ACopyKeepsWhatCpKept) {
  const bool root = geteuid() == 0;
  struct passwd* nobody = root ? getpwnam("nobody") : nullptr;
  const bool canDrop = nobody != nullptr && system("setpriv --help >/dev/null 2>&1") == 0;
  // Each name (written out byte by byte, so that a newline stays in its
  // line), its kind, mode, owner, group, modification time and the target
  // of a link.
  auto attributes = [](const fs::path& top) {
    std::string out;
    std::string cmd = "cd " + base::ShellQuote(top.string()) +
                      " && find . -printf '%P\\0%y %m %U %G %T@ %s %l\\0' | od -An -c";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
  };
  for (bool dropped : {false, true}) {
    if (dropped && !(root && canDrop)) continue;
    SCOPED_TRACE(dropped ? "as nobody" : root ? "as root" : "as the test's user");
    fs::path base = here;
    if (dropped) {
      std::string made = (fs::temp_directory_path() / "varnok-kept-XXXXXX").string();
      ASSERT_NE(mkdtemp(made.data()), nullptr);
      base = made;
      ASSERT_EQ(chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    const fs::path src = base / "kept", copy = base / "copy";
    fs::create_directories(src / "-rf\nx" / "sub");
    fs::create_directories(src / "empty");
    std::ofstream(src / "-rf\nx" / "sub" / "f") << "f";
    std::ofstream(src / "caf\xE9") << "latin";
    std::ofstream(src / "setuid") << "s";
    fs::create_symlink("setuid", src / "link");
    fs::create_symlink("/nowhere", src / "dangling");
    ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0640), 0);
    {
      std::ofstream holes(src / "holes");
      holes.seekp(64 << 20);
      holes << "end";
    }
    if (root) {
      ASSERT_EQ(lchown(src.c_str(), dropped ? nobody->pw_uid : 0, dropped ? nobody->pw_gid : 0), 0);
      for (auto& e : fs::recursive_directory_iterator(src)) {
        const bool other = !dropped && e.path().filename() != "link";
        ASSERT_EQ(lchown(e.path().c_str(), dropped ? nobody->pw_uid : other ? 1234 : 0,
                         dropped ? nobody->pw_gid : other ? 5678 : 0),
                  0);
      }
    }
    // After the owners: a change of owner drops set-user-id.
    fs::permissions(src / "setuid", static_cast<fs::perms>(04755));
    fs::permissions(src / "empty", static_cast<fs::perms>(01777));
    fs::permissions(src / "-rf\nx", static_cast<fs::perms>(02770));
    fs::permissions(src / "-rf\nx" / "sub", static_cast<fs::perms>(0500));
    const std::string touch = "cd " + base::ShellQuote(src.string()) +
                              " && find . -exec touch -h -m -d '2001-02-03 04:05:06.123456789' {} +";
    ASSERT_EQ(system(touch.c_str()), 0);
    const std::string as =
        dropped ? "setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups " : "";
    output.clear();
    start("umask 077; " + as + TransferCommand(Transfer::kCopy, src.string(), copy.string(), false, "6666666666666666"),
          {});
    ASSERT_EQ(finish(), 0) << output;
    EXPECT_EQ(attributes(copy), attributes(src));
    struct stat holes {};
    ASSERT_EQ(stat((copy / "holes").c_str(), &holes), 0);
    EXPECT_LT(holes.st_blocks * 512, 1 << 20);
    if (dropped) base::testing::RemoveTree(base);
  }
}

// Within one mount a move is one rename (the inode stays); across mounts it
// is a copy; either way nothing of the console's is left, and a plain copy
// or move refuses a target that appeared meanwhile.
TEST_F(Script, RenamesWithinAMountAndCopiesAcross) {
  tree(here / "src", "x");
  struct stat before {};
  ASSERT_EQ(lstat((here / "src").c_str(), &before), 0);
  start(TransferCommand(Transfer::kMove, (here / "src").string(), (here / "moved").string(), false, "1111111111111111"),
        {});
  EXPECT_EQ(finish(), 0) << output;
  struct stat after {};
  ASSERT_EQ(lstat((here / "moved").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto r = ReadTransferOutput(output, "1111111111111111", kNames);
  EXPECT_TRUE(r.Has("rename") && r.Has("clean")) << output;

  // A relative path is the login folder's (here, the working folder).
  output.clear();
  start(TransferCommand(Transfer::kCopy, "moved", "copied", false, "2222222222222222"), {});
  EXPECT_EQ(finish(), 0) << output;
  EXPECT_EQ(TreeContent(here / "copied"), TreeContent(here / "moved"));

  output.clear();
  start(TransferCommand(Transfer::kMove, (here / "moved").string(), (here / "copied").string(), false,
                        "3333333333333333"),
        {});
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(ReadTransferOutput(output, "3333333333333333", kNames).Has("exists")) << output;

  // Two mounts of one file system (one device number) cannot be renamed
  // across either: that too is a copy, made whole before the source goes.
  if (geteuid() == 0 && system("unshare --help >/dev/null 2>&1") == 0) {
    fs::create_directories(here / "real");
    fs::create_directories(here / "view");
    tree(here / "real" / "inner", "bound");
    const auto inner = TreeContent(here / "real" / "inner");
    std::ofstream(here / "bind.sh") << "mount --bind \"$1\" \"$2\" || exit 99\nexec sh -c \"$3\"\n";
    output.clear();
    start("unshare -m --propagation private sh ./bind.sh ./real ./view " +
              base::ShellQuote(TransferCommand(Transfer::kMove, (here / "view" / "inner").string(),
                                               (here / "bound").string(), false, "5555555555555555")),
          {});
    EXPECT_EQ(finish(), 0) << output;
    r = ReadTransferOutput(output, "5555555555555555", kNames);
    EXPECT_TRUE(r.Has("copy") && r.Has("clean")) << output;
    EXPECT_EQ(TreeContent(here / "bound"), inner);
    EXPECT_FALSE(fs::exists(here / "real" / "inner"));
  }

  if (!crossMounts) return;
  output.clear();
  start(TransferCommand(Transfer::kMove, (here / "copied").string(), (there / "far").string(), false,
                        "4444444444444444"),
        {});
  EXPECT_EQ(finish(), 0) << output;
  EXPECT_EQ(TreeContent(there / "far"), TreeContent(here / "moved"));
  EXPECT_FALSE(fs::exists(here / "copied"));
  r = ReadTransferOutput(output, "4444444444444444", kNames);
  EXPECT_TRUE(r.Has("copy") && r.Has("clean")) << output;
  for (const auto& root : {here, there}) {
    for (auto& e : fs::directory_iterator(root)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
}

}  // namespace
}  // namespace varnok::sftp
