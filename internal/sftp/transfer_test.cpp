#include "internal/sftp/transfer.h"

#include <fcntl.h>
#include <poll.h>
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
#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/shell.h"
#include "internal/base/testing/tree.h"

namespace varnok::sftp {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using base::testing::HostShells;
using base::testing::TreeContent;

constexpr std::string_view kTag = "0123456789abcdef";
constexpr std::string_view kMark = "fedcba98765432100123456789abcdef";
const TransferNames kNames = TransferNamesOf("/s/src", "/d/dst", kTag);

// How a run is answered: done as asked, done with something not as asked
// (a source not removed, a folder left), or not done.
enum class Answer { kDone, kDoneBut, kNotDone };
Answer AnswerOf(const TransferOutcome& o) {
  if (o.ok) return Answer::kDone;
  return o.placed ? Answer::kDoneBut : Answer::kNotDone;
}

// A run that did not end cleanly: its marks, the tool's words and what is
// at each name after it; how it is to be answered, with what message, and
// what becomes of the console's folders.
struct Settled {
  std::string name;
  Transfer kind;
  bool existedBefore;
  std::set<std::string, std::less<>> marks;
  std::string words;
  TransferFound found;
  Answer answer;
  std::string message;
  Leftover work = Leftover::kGone, aside = Leftover::kGone;
  bool existedKnown = true;  // the marks tell what was at dst as the run began
  bool whole = false;        // the run's own end came: none of its marks was lost
};

// A copy or move asked for, and what a case expects of it.
struct Asked {
  Transfer kind;
  std::string src, dst;
  bool overwrite;
  std::string what;
};

// The lexical checks, and a relative path taken from the login's folder
// and checked as the whole path it makes there.
TEST(Transfer, ValidateCopyMove) {
  struct Case {
    std::string_view src, dst, home, err;
    std::string_view wantSrc = "", wantDst = "";
  };
  const Case cases[] = {
      {"", "/b", "", "src/dst are required"},
      {"/a", "/a/b", "", "目标不能位于源目录内部"},
      {"/a/b", "/a", "", "源不能位于目标目录内部"},
      {"/a/", "/a", "", "源与目标相同"},
      {"/a", "/ab", "", "", "/a", "/ab"},
      {"/", "/x", "", "不能复制/移动根目录"},
      {"/x/..", "/y", "", "不能复制/移动根目录"},
      {"/a/./b", "/c//d/", "", "", "/a/b", "/c/d"},
      // Relative: checked as it stands without the home, as a whole path with it.
      {"..", "x", "", "", "..", "x"},
      {"..", "x", "/root", "不能复制/移动根目录"},
      {"../..", "/x", "/home/u", "不能复制/移动根目录"},
      {".", "x", "/", "不能复制/移动根目录"},
      {".", "x", "/root", "目标不能位于源目录内部"},
      {"x", "../y", "/root/", "", "/root/x", "/y"},
      {"/abs", "rel/../x", "/home/u", "", "/abs", "/home/u/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {} from {}", c.src, c.dst, c.home));
    auto r = ValidateCopyMove(c.src, c.dst, c.home);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->src, c.wantSrc);
      EXPECT_EQ(r->dst, c.wantDst);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A script of its own, the folders, names, tag and mark its arguments,
// each one word.
TEST(Transfer, TheCommandQuotesEveryArgumentAsOneWord) {
  // what: the command's arguments after the script.
  const Asked cases[] = {
      {Transfer::kCopy, "/it's", "/d/x", true,
       " sh copy 1 '/' 'it'\\''s' '/d' 'x' '0123456789abcdef' '.x.part-0123456789abcdef' "
       "'.it'\\''s.old-0123456789abcdef' 'fedcba98765432100123456789abcdef'"},
      {Transfer::kMove, "/a b/-rf", "/a b/$(x)/", false,
       " sh move 0 '/a b' '-rf' '/a b' '$(x)' '0123456789abcdef' '.$(x).part-0123456789abcdef' "
       "'.-rf.old-0123456789abcdef' 'fedcba98765432100123456789abcdef'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cmd = TransferCommand(c.kind, c.src, c.dst, c.overwrite, kTag, kMark);
    EXPECT_TRUE(cmd.starts_with("sh -c 'tag=$7\n")) << cmd;
    EXPECT_TRUE(cmd.ends_with("'" + c.what)) << cmd;
    EXPECT_EQ(CommandTag(cmd), "");  // not one of the held commands: the tag is not its first argument
  }
}

TEST(Transfer, NamesAndMarks) {
  EXPECT_EQ(kNames.work, "/d/.dst.part-0123456789abcdef");
  EXPECT_EQ(kNames.aside, "/s/.src.old-0123456789abcdef");
  EXPECT_TRUE(IsWorkPath(kNames.work));
  EXPECT_TRUE(IsAside(kNames.aside));
  EXPECT_FALSE(IsWorkPath(kNames.aside));
  // A name too long for a tagged sibling is cut so that the sibling fits.
  const std::string longName(250, 'x');
  auto fitted = PathBase(WorkPath("/d/" + longName, kTag));
  EXPECT_EQ(fitted.size(), 255u);
  EXPECT_TRUE(IsWorkPath("/d/" + fitted));

  // The tools' words come as hex ("said"), in pieces that may end inside a
  // line: a mark inside them (a file named like it) is words, as is a line
  // that is no mark (the shell's own words). The folders' descriptors are
  // written as the user's paths.
  auto said = [](std::string_view text, size_t piece) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += piece) {
      std::string hex;
      for (unsigned char c : text.substr(at, piece)) hex += fmt::format("{:02x}", c);
      out += fmt::format("\n<varnok-0123456789abcdef said {}>\n", hex);
    }
    return out;
  };
  auto r = ReadTransferOutput(
      "\n<varnok-0123456789abcdef start>\n\n\n" +
          said("mkdir: cannot create directory '/proc/self/fd/4/.dst.part-0123456789abcdef': Permission denied\n", 7) +
          "<varnok-0123456789abcdef no-work>\n" +
          said("tar: src/<varnok-0123456789abcdef placed>: Cannot open: Permission denied\n"
               "<varnok-0123456789abcdef clean>\n",
               1000) +
          "<varnok-ffffffffffffffff placed>\n"
          "<varnok-0123456789abcdef placed>x\n" +
          said("rm: cannot remove '/proc/self/fd/8/item/mnt': Device or resource busy\n"
               "rm: cannot remove '/proc/self/fd/6/old/y': Operation not permitted\n"
               "mv: cannot move '/proc/self/fd/3/src' to '/proc/self/fd/4/dst'\n",
               30) +
          "<varnok-0123456789abcdef failed>\n" + said("rm: cannot remove '/proc/self/fd/6/words': Is a directory\n", 5),
      kTag, kNames);
  EXPECT_EQ(r.marks, (std::set<std::string, std::less<>>{"start", "no-work", "failed"}));
  EXPECT_FALSE(r.refusal);
  EXPECT_EQ(r.words,
            "mkdir: cannot create directory '/d/.dst.part-0123456789abcdef': Permission denied\n"
            "tar: /s/src/<varnok-0123456789abcdef placed>: Cannot open: Permission denied\n"
            "<varnok-0123456789abcdef clean>\n"
            "<varnok-ffffffffffffffff placed>\n"
            "<varnok-0123456789abcdef placed>x\n"
            "rm: cannot remove '/s/.src.old-0123456789abcdef/item/mnt': Device or resource busy\n"
            "rm: cannot remove '/d/.dst.part-0123456789abcdef/old/y': Operation not permitted\n"
            "mv: cannot move '/s/src' to '/d/dst'\n"
            "rm: cannot remove '/d/.dst.part-0123456789abcdef/words': Is a directory");

  // A refusal's path (which may hold a newline) and who come in its mark,
  // as hex; nothing after it counts.
  const std::string walked = "/home/u/m\n<varnok-0123456789abcdef placed>\n";
  std::string hex;
  for (unsigned char c : walked) hex += fmt::format("{:02x}", c);
  r = ReadTransferOutput(fmt::format("\n<varnok-0123456789abcdef start>\n\n<varnok-0123456789abcdef refused link {} "
                                     "753a75>\n<varnok-0123456789abcdef clean>\n",
                                     hex),
                         kTag, kNames);
  EXPECT_EQ(r.marks, (std::set<std::string, std::less<>>{"start", "refused"}));
  ASSERT_TRUE(r.refusal);
  EXPECT_EQ(r.refusal->kind, "link");
  EXPECT_EQ(r.refusal->path, "/home/u/m\n<varnok-0123456789abcdef placed>\n");
  EXPECT_EQ(r.refusal->who, "u:u");

  // tar's names are the source's, below its folder, and the copy's, below
  // the work folder; a name that became a link as it was opened says so.
  r = ReadTransferOutput("<varnok-0123456789abcdef copy>\n" +
                             said("tar: src/sub: Cannot open: Too many levels of symbolic links\n"
                                  "tar: item/x: Cannot write: No space left on device\ntar: src: file changed as we "
                                  "read it\ntar: Exiting with failure status due to previous errors\n",
                                  1000) +
                             "<varnok-0123456789abcdef unread>",
                         kTag, kNames);
  EXPECT_EQ(r.words,
            "/s/src/sub 在读取时被换成了符号链接（没有跟随）\n"
            "tar: /d/.dst.part-0123456789abcdef/item/x: Cannot write: No space left on device\n"
            "tar: /s/src: file changed as we read it");
}

// What a run that did not end cleanly answers, from its marks and what is
// at each name: the answer says where each item is by the user's paths,
// and nothing that may hold the only copy of one, or that is not the
// console's, is removed.
TEST(Transfer, SettleTellsWhereEachItemIs) {
  using L = Leftover;
  using A = Answer;
  const auto yes = std::optional<bool>(true), no = std::optional<bool>(false), unknown = std::optional<bool>();
  // message: a part of it.
  const Settled cases[] = {
      {"killed while copying", Transfer::kMove, true, {"start", "copy"}, "", {yes, yes, yes, yes, no, no}, A::kNotDone,
       "已中止（请求已结束）：/s/src 与 /d/dst 都保持原样", L::kRemoveLater, L::kGone},
      {"killed between the move aside and the move in, the marks lost", Transfer::kCopy, true, {"start", "copy"}, "",
       {no, unknown, yes, yes, yes, no}, A::kNotDone, "原有的 /d/dst 现在位于 /d/.dst.part-0123456789abcdef/old",
       L::kKeep, L::kGone},
      {"the put-back failed", Transfer::kMove, true, {"start", "copy", "old-aside", "kept"}, "",
       {no, yes, yes, no, yes, no}, A::kNotDone, "现在位于 /d/.dst.part-0123456789abcdef/old", L::kKeep, L::kGone},
      {"killed in the old item's removal", Transfer::kCopy, true, {"start", "copy", "old-aside", "placed"}, "",
       {yes, unknown, yes, no, yes, no}, A::kDone, "", L::kRemoveLater, L::kGone},
      {"killed in the source's removal, the last marks lost", Transfer::kMove, true, {"start", "copy", "old-aside"}, "",
       {yes, no, yes, no, yes, yes}, A::kDone, "", L::kRemoveLater, L::kRemoveLater},
      {"killed before the source went aside", Transfer::kMove, true, {"start", "copy", "old-aside", "placed"}, "",
       {yes, yes, yes, no, yes, no}, A::kDoneBut, "已复制到 /d/dst，但源 /s/src 未能删除，两处各有一份完整的内容",
       L::kRemoveLater, L::kGone},
      {"a new target killed before its mark", Transfer::kMove, false, {"start", "copy"}, "",
       {yes, no, yes, no, no, yes}, A::kDone, "", L::kRemoveLater, L::kRemoveLater},
      {"a copy whose looks got no answer", Transfer::kCopy, true, {"start", "copy", "old-aside"}, "",
       {unknown, unknown, unknown, unknown, unknown, no}, A::kNotDone,
       "无法确认 /d/dst 是否已被替换；/d/.dst.part-0123456789abcdef 保留未删，原有的 /d/dst 在其中的 old", L::kKeep,
       L::kGone},
      {"a login that runs no shell", Transfer::kCopy, false, {}, "", {no, yes, no, no, no, no}, A::kNotDone,
       "主机没有运行复制或移动的命令", L::kGone, L::kGone},
      // The copy still in the work folder never reached the target: what is
      // there now (another tab's copy, a folder the user made) is not it.
      {"a copy cut short while something came to the target", Transfer::kCopy, false, {"start", "copy"}, "",
       {yes, yes, yes, yes, no, no}, A::kNotDone,
       "已中止（请求已结束）：复制没有完成；/d/dst 处现在的内容是复制过程中别处放进去的，没有动它", L::kRemoveLater,
       L::kGone},
      // Killed on the host before its copy was begun in the work folder:
      // the marks all came, and none says the copy went to the target.
      {"a copy killed before its item was begun, something at the target", Transfer::kCopy, false,
       {"start", "source-held", "copy"}, "", {yes, yes, yes, no, no, no}, A::kNotDone,
       "已中止：复制没有完成；/d/dst 处现在的内容是复制过程中别处放进去的，没有动它", L::kRemoveLater, L::kGone, true,
       true},
      {"a move cut short while something came to the target", Transfer::kMove, false, {"start", "copy"}, "",
       {yes, yes, yes, yes, no, no}, A::kNotDone,
       "已中止（请求已结束）：移动没有完成；/s/src 保持原样，/d/dst 处现在的内容是移动过程中别处放进去的，没有动它",
       L::kRemoveLater, L::kGone},
      // A mv that copies moves the old item into the work folder entry by
      // entry: until it ends, what is in "old" and at dst proves nothing.
      {"killed while the old item is on its way to the work folder", Transfer::kCopy, true,
       {"start", "copy", "old-moving"}, "", {yes, unknown, yes, no, yes, no}, A::kNotDone,
       "无法确认 /d/dst 是否已被替换；/d/.dst.part-0123456789abcdef 保留未删", L::kKeep, L::kGone},
      // Where a rename may copy, the old folder is removed where it is.
      {"killed while the old folder is removed where it is", Transfer::kMove, true,
       {"start", "copy", "old-moving", "old-removing"}, "", {yes, yes, yes, yes, no, no}, A::kNotDone,
       "已中止（请求已结束）：原有的 /d/dst 没有删除完，剩下的部分仍在 /d/dst；/s/src 保持原样", L::kRemoveLater,
       L::kGone},
      {"killed once the old folder is gone, before the new one went in", Transfer::kCopy, true,
       {"start", "copy", "old-moving", "old-removing"}, "", {no, unknown, yes, yes, no, no}, A::kNotDone,
       "已中止（请求已结束）：原有的 /d/dst 已删除，但没有把新的内容放到 /d/dst；/s/src 保持原样", L::kRemoveLater,
       L::kGone},
      {"killed once the new one went in, before its mark", Transfer::kCopy, true,
       {"start", "copy", "old-moving", "old-removing", "old-removed", "placing"}, "", {yes, unknown, yes, no, no, no},
       A::kDone, "", L::kRemoveLater, L::kGone},
      // The marks end before the script's look at the target: what is there
      // may be what was there before.
      {"the marks lost before the target was looked at", Transfer::kCopy, false, {"start"}, "",
       {yes, unknown, no, no, no, no}, A::kNotDone, "无法确认 /d/dst 是否已被替换", L::kGone, L::kGone, false},
      {"killed while the moved source folder is removed where it is", Transfer::kMove, false,
       {"start", "copy", "placing", "placed", "source-removing"}, "", {yes, yes, no, no, no, no}, A::kDoneBut,
       "已中止（请求已结束）：已移动到 /d/dst，但源 /s/src 没有删除完，剩下的部分仍在 /s/src", L::kGone, L::kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRun run{.kind = c.kind, .existedBefore = c.existedBefore, .existedKnown = c.existedKnown,
                    .ok = c.marks.empty(), .whole = c.whole || c.marks.empty()};
    if (c.whole && !c.marks.empty()) {
      run.runError = "Process exited with status 137 from signal KILL";
    } else if (!c.marks.empty()) {
      run.runError = "context canceled";
      run.stopped = "请求已结束";
    }
    TransferReport report{.marks = c.marks, .refusal = std::nullopt, .words = ""};
    auto o = SettleTransfer(run, report, c.found, kNames);
    EXPECT_EQ(AnswerOf(o), c.answer) << o.message;
    EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    EXPECT_EQ(o.work, c.work);
    EXPECT_EQ(o.aside, c.aside);
  }
}

// Each answer of a run that the script ended itself says in the user's
// words what became of the user's items, by their paths; the console's
// own folders are named only beside them.
TEST(Transfer, EveryAnswerNamesTheUsersItems) {
  using L = Leftover;
  using A = Answer;
  const auto yes = std::optional<bool>(true), no = std::optional<bool>(false);
  const TransferFound untouched{yes, yes, no, no, no, no}, noneYet{no, yes, no, no, no, no};
  const Settled cases[] = {
      {"a missing parent", Transfer::kMove, false, {"start", "refused"}, "", noneYet, A::kNotDone,
       "不存在: /d；/s/src 保持原样，没有建立 /d/dst"},
      {"no source", Transfer::kCopy, true, {"start", "no-source"}, "", untouched, A::kNotDone,
       "不存在: /s/src；/d/dst 保持原样"},
      {"into itself through a link", Transfer::kCopy, false, {"start", "inside"}, "", noneYet, A::kNotDone,
       "目标不能位于源目录内部：/d/dst 所在的文件夹就是 /s/src 或在它里面（经由符号链接或挂载）；没有建立 /d/dst"},
      {"around itself through a link", Transfer::kMove, true, {"start", "around"}, "", untouched, A::kNotDone,
       "源不能位于目标目录内部：/s/src 所在的文件夹就是 /d/dst 或在它里面（经由符号链接或挂载）；/s/src 与 /d/dst "
       "都保持原样"},
      {"one item", Transfer::kCopy, true, {"start", "same"}, "", untouched, A::kNotDone,
       "源与目标相同：/s/src 与 /d/dst 是同一个文件或文件夹；/d/dst 保持原样"},
      {"a folder the login cannot write", Transfer::kCopy, false, {"start", "no-work"},
       "mkdir: cannot create directory '/d/.dst.part-0123456789abcdef': Permission denied", noneYet, A::kNotDone,
       "该登录没有在 /d 中新建文件或文件夹的权限；没有建立 /d/dst"},
      {"a folder that is read-only", Transfer::kMove, false, {"start", "no-work"},
       "mkdir: cannot create directory '/d/.dst.part-0123456789abcdef': Read-only file system", noneYet,
       A::kNotDone, "无法在 /d 中新建文件或文件夹（文件系统只读）；/s/src 保持原样，没有建立 /d/dst"},
      {"a rename refused for rights", Transfer::kMove, false, {"start", "rename", "failed"},
       "mv: cannot move '/s/src' to '/d/dst': Permission denied", noneYet, A::kNotDone,
       "无法把 /s/src 移到 /d/dst（权限不足）；/s/src 保持原样，没有建立 /d/dst\n"
       "mv: cannot move '/s/src' to '/d/dst': Permission denied"},
      {"a copy that could not be written", Transfer::kCopy, false, {"start", "copy", "failed"},
       "tar: /d/.dst.part-0123456789abcdef/item/x: Cannot write: No space left on device\n"
       "tar: Error is not recoverable: exiting now",
       noneYet, A::kNotDone,
       "无法把 /s/src 复制到 /d 中（空间不足）；没有建立 /d/dst\ntar: /d/.dst.part-0123456789abcdef/item/x: Cannot "
       "write: No space left on device\ntar: Error is not recoverable: exiting now"},
      {"an old item that could not be moved away", Transfer::kCopy, true, {"start", "copy", "old-moving", "failed"},
       "mv: cannot move '/d/dst' to '/d/.dst.part-0123456789abcdef/old': Permission denied", untouched, A::kNotDone,
       "无法移开原有的 /d/dst（权限不足）；/d/dst 保持原样\n"
       "mv: cannot move '/d/dst' to '/d/.dst.part-0123456789abcdef/old': Permission denied"},
      {"killed by another while copying", Transfer::kCopy, true, {"start", "copy"}, "", {yes, yes, yes, yes, no, no},
       A::kNotDone, "已中止：/d/dst 保持原样", L::kRemoveLater},
      {"a target put in place meanwhile", Transfer::kMove, true, {"start", "copy", "target-changed"}, "", untouched,
       A::kNotDone, "/d/dst 在移动过程中被换成了别的文件或文件夹，没有替换它；/s/src 保持原样"},
      {"a target put in place as it was set aside, that would not go back", Transfer::kCopy, true,
       {"start", "copy", "old-moving", "kept", "target-changed"}, "", {no, yes, yes, no, yes, no}, A::kNotDone,
       "/d/dst 在复制过程中被换成了别的文件或文件夹，没有替换它（被移开的那一个现在位于 "
       "/d/.dst.part-0123456789abcdef/old，未能移回）",
       L::kKeep},
      {"an old item that a mv copied part of", Transfer::kCopy, true,
       {"start", "copy", "old-moving", "old-split", "failed"},
       "mv: cannot move '/d/dst' to '/d/.dst.part-0123456789abcdef/old': Input/output error",
       {yes, yes, yes, no, yes, no}, A::kNotDone,
       "无法移开原有的 /d/dst（Input/output error）；原有的 /d/dst 在移开时中断，/d/dst 与 "
       "/d/.dst.part-0123456789abcdef/old 中各有它的一部分，都已保留\n"
       "mv: cannot move '/d/dst' to '/d/.dst.part-0123456789abcdef/old': Input/output error",
       L::kKeep},
      {"an old folder that could not all be removed where it is", Transfer::kMove, true,
       {"start", "copy", "old-moving", "old-removing", "failed"},
       "rm: cannot remove '/d/dst/m': Device or resource busy", untouched, A::kNotDone,
       "原有的 /d/dst 没有删除完（正在使用），剩下的部分仍在 /d/dst；/s/src 保持原样\n"
       "rm: cannot remove '/d/dst/m': Device or resource busy"},
      {"an old folder removed, the new one refused at dst", Transfer::kCopy, true,
       {"start", "copy", "old-moving", "old-removing", "old-removed", "placing", "failed"},
       "mv: cannot move '/d/.dst.part-0123456789abcdef/item' to '/d/dst': Operation not permitted",
       {no, yes, no, no, no, no}, A::kNotDone,
       "原有的 /d/dst 已删除，但无法把 /s/src 的副本放到 /d/dst（不允许此操作）；/s/src 保持原样\n"
       "mv: cannot move '/d/.dst.part-0123456789abcdef/item' to '/d/dst': Operation not permitted"},
      {"a work folder swapped as it was made", Transfer::kCopy, true, {"start", "foreign"}, "",
       {yes, yes, yes, yes, yes, no}, A::kNotDone,
       "在 /d 中建立的临时文件夹 /d/.dst.part-0123456789abcdef 刚建立就被换成了别的文件夹（已原样保留），已停止；"
       "/d/dst 保持原样",
       L::kKeep},
      {"a work folder swapped for a file as it was made", Transfer::kCopy, true, {"start", "not-folder", "foreign"},
       "", {yes, yes, yes, no, no, no}, A::kNotDone,
       "在 /d 中建立的临时文件夹 /d/.dst.part-0123456789abcdef 刚建立就被换成了别的文件或链接（已原样保留），已停止；"
       "/d/dst 保持原样",
       L::kKeep},
      {"a login for SFTP only", Transfer::kMove, false, {}, "", noneYet, A::kNotDone,
       "主机没有运行复制或移动的命令（该登录可能只允许 SFTP）"},
      {"a host whose shell is missing", Transfer::kCopy, false, {}, "bash: line 1: sh: command not found", noneYet,
       A::kNotDone, "主机没有运行复制或移动的命令（该登录可能只允许 SFTP）\nbash: line 1: sh: command not found"},
      {"no GNU tar", Transfer::kMove, false, {"start", "no-tar"}, "", noneYet, A::kNotDone,
       "主机上没有 GNU tar（复制和跨文件系统的移动要用它读取源）；/s/src 保持原样，没有建立 /d/dst"},
      {"the move in failed and the old item went back", Transfer::kMove, true,
       {"start", "rename", "old-moving", "old-aside", "placing", "restored", "failed"},
       "mv: cannot move '/s/src' to '/d/dst': Permission denied", untouched, A::kNotDone,
       "无法把 /s/src 移到 /d/dst（权限不足）；/s/src 与 /d/dst 都保持原样\n"
       "mv: cannot move '/s/src' to '/d/dst': Permission denied"},
      {"the move in and the put-back failed", Transfer::kCopy, true,
       {"start", "copy", "old-moving", "old-aside", "placing", "kept", "failed"},
       "mv: cannot move '/d/.dst.part-0123456789abcdef/item' to '/d/dst': Permission denied",
       {no, yes, yes, no, yes, no}, A::kNotDone,
       "无法把 /s/src 的副本放到 /d/dst（权限不足）；原有的 /d/dst 现在位于 /d/.dst.part-0123456789abcdef/old，"
       "未能移回\nmv: cannot move '/d/.dst.part-0123456789abcdef/item' to '/d/dst': Permission denied",
       L::kKeep},
      {"a target that came meanwhile", Transfer::kCopy, false, {"start", "copy", "exists"}, "", untouched, A::kNotDone,
       "/d/dst 是在复制过程中出现的，不是这次复制建立的，没有替换它；目标已存在"},
      {"a target that was there already", Transfer::kCopy, true, {"start", "there", "exists"}, "", untouched,
       A::kNotDone, "目标已存在"},
      {"what is left of the source after a busy mount", Transfer::kMove, false,
       {"start", "copy", "placed", "source-aside", "source-left"},
       "rm: cannot remove '/s/.src.old-0123456789abcdef/item/mnt': Device or resource busy",
       {yes, no, no, no, no, yes}, A::kDoneBut,
       "已移动到 /d/dst，但源 /s/src 未能全部删除，剩下的部分现在位于 /s/.src.old-0123456789abcdef/item\nrm: cannot "
       "remove '/s/.src.old-0123456789abcdef/item/mnt': Device or resource busy",
       L::kGone, L::kKeep},
      {"what is left of the old item", Transfer::kCopy, true, {"start", "copy", "old-aside", "placed", "old-left"},
       "rm: cannot remove '/d/.dst.part-0123456789abcdef/old/m': Device or resource busy",
       {yes, yes, yes, no, yes, no}, A::kDoneBut,
       "已复制到 /d/dst，但原有的 /d/dst 未能全部删除，剩下的部分现在位于 /d/.dst.part-0123456789abcdef/old\nrm: "
       "cannot remove '/d/.dst.part-0123456789abcdef/old/m': Device or resource busy",
       L::kKeep},
      {"a work folder swapped while in use", Transfer::kCopy, false, {"start", "copy", "placed", "work-swapped"}, "",
       {yes, yes, yes, yes, yes, no}, A::kDoneBut,
       "已复制到 /d/dst，但临时文件夹 /d/.dst.part-0123456789abcdef 在使用中被移走了，那里现在的内容不是控制台建立的，"
       "已原样保留",
       L::kKeep},
      {"an aside swapped as it was made", Transfer::kMove, false, {"start", "copy", "placed", "foreign"}, "",
       {yes, yes, no, no, no, yes}, A::kDoneBut,
       "已复制到 /d/dst，但在 /s 中为删除源而建立的临时文件夹 /s/.src.old-0123456789abcdef 刚建立就被换成了别的文件夹"
       "（已原样保留），源 /s/src 未删除，两处各有一份完整的内容",
       L::kGone, L::kKeep},
      {"a source changed after its copy", Transfer::kMove, false, {"start", "copy", "placed", "source-changed"}, "",
       {yes, yes, no, no, no, no}, A::kDoneBut,
       "已复制到 /d/dst，但源 /s/src 在复制之后被换成了别的内容，没有删除它（/d/dst 中是原来的内容）"},
      {"a source changed after its copy, set aside and not put back", Transfer::kMove, false,
       {"start", "copy", "placed", "source-changed", "aside-kept"}, "", {yes, yes, no, no, no, yes}, A::kDoneBut,
       "已复制到 /d/dst，但源 /s/src 在复制之后被换成了别的内容，没有删除它（/d/dst 中是原来的内容）；换到 /s/src "
       "的那个内容未能移回原处，现在位于 /s/.src.old-0123456789abcdef/item，已原样保留",
       L::kGone, L::kKeep},
      {"a source whose folder the login may not change", Transfer::kMove, false, {"start", "copy", "placed", "no-aside"},
       "mkdir: cannot create directory '/s/.src.old-0123456789abcdef': Permission denied", {yes, yes, no, no, no, no},
       A::kDoneBut,
       "已复制到 /d/dst，但源 /s/src 未能删除（该登录没有从 /s 中删除文件或文件夹的权限），两处各有一份完整的内容"},
      {"a source folder not all removed where it is", Transfer::kMove, false,
       {"start", "copy", "placing", "placed", "source-removing", "source-left"},
       "rm: cannot remove '/s/src/mnt': Device or resource busy", {yes, yes, no, no, no, no}, A::kDoneBut,
       "已移动到 /d/dst，但源 /s/src 未能全部删除，剩下的部分仍在 /s/src\nrm: cannot remove '/s/src/mnt': Device or "
       "resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRun run{.kind = c.kind, .existedBefore = c.existedBefore, .ok = false,
                    .runError = "Process exited with status 1"};
    TransferReport report{.marks = c.marks, .refusal = std::nullopt, .words = c.words};
    if (c.marks.contains("refused")) report.refusal = WalkRefusal{.kind = "missing", .path = "/d", .who = ""};
    auto o = SettleTransfer(run, report, c.found, kNames);
    EXPECT_EQ(AnswerOf(o), c.answer);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.work, c.work);
    EXPECT_EQ(o.aside, c.aside);
  }
}

// A copy or move refused for lack of rights reads one way, whichever step
// found it: what the login may not do in which of the user's folders, and
// what became of the user's items.
TEST(Transfer, ARefusalForRightsSaysWhatTheLoginMayNotDo) {
  const auto no = std::optional<bool>(false), yes = std::optional<bool>(true);
  const TransferNames deep = TransferNamesOf("/s/src", "/root/x/dst", kTag);
  struct Case {
    std::string name;
    Transfer kind;
    std::set<std::string, std::less<>> marks;
    std::string refusedAt;  // a walk refused there ("denied"), or none
    std::string words;
    const TransferNames& names;
    std::string message;
  };
  const Case cases[] = {
      {"the target's folder cannot be entered", Transfer::kCopy, {"start", "source-held", "refused"}, "/d", "", kNames,
       "该登录没有在 /d 中新建文件或文件夹的权限；没有建立 /d/dst"},
      {"a folder above the target's cannot be entered", Transfer::kMove, {"start", "source-held", "refused"}, "/root",
       "", deep, "该登录没有在 /root/x 中新建文件或文件夹的权限（无法进入 /root）；/s/src 保持原样，没有建立 /root/x/dst"},
      {"the source's folder cannot be entered", Transfer::kCopy, {"start", "refused"}, "/s", "", kNames,
       "该登录没有读取 /s 中文件或文件夹的权限；没有建立 /d/dst"},
      {"the work folder cannot be made", Transfer::kCopy, {"start", "source-held", "no-work"}, "",
       "mkdir: cannot create directory '/d/.dst.part-0123456789abcdef': Permission denied", kNames,
       "该登录没有在 /d 中新建文件或文件夹的权限；没有建立 /d/dst"},
      {"a rename into a folder the login may not change", Transfer::kMove,
       {"start", "source-held", "rename", "unwritable-target", "failed"}, "",
       "mv: cannot move '/s/src' to '/d/dst': Permission denied", kNames,
       "该登录没有在 /d 中新建文件或文件夹的权限；/s/src 保持原样，没有建立 /d/dst"},
      {"a rename out of a folder the login may not change", Transfer::kMove,
       {"start", "source-held", "rename", "unwritable-source", "failed"}, "",
       "mv: cannot move '/s/src' to '/d/dst': Permission denied", kNames,
       "该登录没有从 /s 中移走文件或文件夹的权限；/s/src 保持原样，没有建立 /d/dst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRun run{.kind = c.kind, .existedBefore = false, .ok = false, .runError = "Process exited with status 1"};
    TransferReport report{.marks = c.marks, .refusal = std::nullopt, .words = c.words};
    if (!c.refusedAt.empty()) report.refusal = WalkRefusal{.kind = "denied", .path = c.refusedAt, .who = ""};
    auto o = SettleTransfer(run, report, {no, yes, no, no, no, no}, c.names);
    EXPECT_FALSE(o.ok || o.placed);
    EXPECT_EQ(o.message, c.message);
  }
}

// ---- the script itself, in this machine's shells ----

// A step that one of the tools the script runs makes at a point: it stops
// there (before the tool does its work, or after), until it is let go or
// killed, or it fails there.
struct Stop {
  std::string tool;  // tar, mv, rm, mkdir, rmdir
  std::string when;  // before, after, around (both: "-after" the second), fail
  std::string args;  // a shell pattern for its arguments joined by blanks
};


// command (a TransferCommand, "sh -c ...") run by shell instead of sh.
std::string inShell(const std::string& shell, const std::string& command) {
  return shell + command.substr(2);
}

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
    for (std::string tool : {"tar", "mv", "rm", "mkdir", "rmdir"}) {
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
        << "  if [ \"$w\" = around ]; then\n"
        << "    \"$real\" \"$@\"; st=$?\n"
        << "    : >\"$d/reached-$n-after\"\n"
        << "    read x <\"$d/fifo-$n-after\"\n"
        << "    exit $st\n"
        << "  fi\n"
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
    if (outFd >= 0) ::close(outFd);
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
  // on one pipe, the tools found first in the stopping wrappers. The output
  // is read by a thread of its own unless keepOutput is set: then outFd
  // is the pipe's end, for the test to read and close.
  void start(const std::string& command, const std::vector<Stop>& stops, bool keepOutput = false) {
    {
      std::ofstream s(here / "stops" / "stops");
      for (size_t i = 0; i < stops.size(); ++i) {
        s << i << " " << stops[i].tool << " " << stops[i].when << " " << stops[i].args << "\n";
        ASSERT_EQ(mkfifo((here / "stops" / ("fifo-" + std::to_string(i))).c_str(), 0600), 0);
        if (stops[i].when == "around") {
          ASSERT_EQ(mkfifo((here / "stops" / ("fifo-" + std::to_string(i) + "-after")).c_str(), 0600), 0);
        }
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
    if (keepOutput) {
      outFd = fds[0];
      return;
    }
    reader = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
      close(fd);
    });
  }
  // phase "-after": the second stop of an "around".
  bool reached(size_t stop, const std::string& phase = "") {
    return Eventually([&] { return fs::exists(here / "stops" / ("reached-" + std::to_string(stop) + phase)); },
                      std::chrono::seconds(30));
  }
  void release(size_t stop, const std::string& phase = "") {
    int fd = ::open((here / "stops" / ("fifo-" + std::to_string(stop) + phase)).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // A signal to the whole run, or (script) to the script's shell alone, as
  // the host's sshd sends the console's.
  void signal(int sig, bool script = false) { ASSERT_EQ(::kill(script ? pid : -pid, sig), 0); }
  // Waits for the end; the exit status, or -1 for a signal.
  int finish() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    if (reader.joinable()) reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void clearStops() {
    for (const auto& f : fs::directory_iterator(here / "stops")) {
      if (f.path().filename() != "stops") fs::remove(f.path());
    }
  }
  // The names starting with "." in each folder: what the console made.
  static std::vector<std::string> hidden(const std::vector<fs::path>& folders) {
    std::vector<std::string> out;
    for (const auto& folder : folders) {
      for (auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
      }
    }
    return out;
  }
  // The outcome of the run that just ended, as the console settles it.
  TransferOutcome settle(Transfer kind, const TransferNames& names, bool existedBefore, int status, bool stopped) {
    auto there = [](const std::string& p) { return std::optional<bool>(fs::exists(fs::symlink_status(p))); };
    TransferFound found{there(names.dst), there(names.src), there(names.work), there(names.work + "/item"),
                        there(names.work + "/old"), there(names.aside)};
    TransferRun run{.kind = kind,
                    .existedBefore = existedBefore,
                    .ok = status == 0 && !stopped,
                    .runError = stopped ? "context canceled" : fmt::format("Process exited with status {}", status)};
    if (stopped) run.stopped = "请求已结束";
    auto report = ReadTransferOutput(output, kTag, names);
    if (TransferClean(run, report)) return TransferOutcome{.ok = true};
    return SettleTransfer(run, report, found, names);
  }

  fs::path here, there;
  bool crossMounts = false;
  pid_t pid = -1;
  std::thread reader;
  int outFd = -1;
  std::string output;
};

// The tar that reads the source (the other one unpacks it).
constexpr const char* kReading = "-C /proc/self/fd/3 *";

// Where each item is found after a run.
enum class At { kSrc, kDst, kWorkItem, kWorkOld, kAsideItem, kNowhere };
struct StopCase {
  std::string name;
  Transfer kind;
  bool overwrite;
  std::vector<Stop> stops;
  // "wait N", "release N", "wait item" (the copy has begun to arrive in the
  // work folder), "TERM" (to the whole run), "TERM script" (to the script's
  // shell alone, as the console's stop comes), "KILL".
  std::vector<std::string> steps;
  bool ok;
  std::string message;
  std::vector<At> source;  // where the source's content is found whole
  At old;                  // where the old target's is
  Leftover work, aside;
};

// Runs each case with its source in here and its target in far (here
// itself, or another mount): at every stop each item is whole at its own
// name or in one of the console's folders, and the answer says which and
// where.
class Stops : public Script {
 protected:
  void runAll(const std::vector<StopCase>& cases, const fs::path& far) {
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path base = here / ("case-" + std::to_string(n)), farBase = far / ("case-" + std::to_string(n));
      ++n;
      fs::create_directories(base);
      fs::create_directories(farBase);
      const fs::path src = base / "src", dst = farBase / "dst";
      tree(src, "new");
      if (c.overwrite) tree(dst, "old");
      const auto srcContent = TreeContent(src), oldContent = TreeContent(dst);
      clearStops();
      output.clear();
      start("exec " + TransferCommand(c.kind, src.string(), dst.string(), c.overwrite, kTag, kMark), c.stops);
      const auto names = TransferNamesOf(src.string(), dst.string(), kTag);
      bool stopped = false;
      for (const auto& step : c.steps) {
        if (step == "wait item") {
          ASSERT_TRUE(Eventually([&] { return fs::exists(fs::symlink_status(names.work + "/item")); },
                                 std::chrono::seconds(30)))
              << output;
        } else if (step.starts_with("wait ")) {
          ASSERT_TRUE(reached(std::stoul(step.substr(5)))) << output;
        } else if (step.starts_with("release ")) {
          release(std::stoul(step.substr(8)));
        } else {
          signal(step == "KILL" ? SIGKILL : SIGTERM, step == "TERM script");
          stopped = true;
        }
      }
      const int status = finish();
      auto o = settle(c.kind, names, c.overwrite, status, stopped);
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
};

// A move within one mount stopped in each of its steps: a rename needs no
// second mount, so these always run.
TEST_F(Stops, WithinOneMountEachStepLeavesAWholeCopy) {
  using L = Leftover;
  const std::vector<StopCase> cases = {
      {"killed between the move aside and the rename", Transfer::kMove, true,
       {{"mv", "before", "-n -T -- /proc/self/fd/3/* /proc/self/fd/4/*"}}, {"wait 0", "TERM", "KILL"}, false,
       "现在位于", {At::kSrc}, At::kWorkOld, L::kKeep, L::kGone},
      {"a TERM once the target is touched is not obeyed: it finishes", Transfer::kMove, true,
       {{"mv", "before", "-T -- /proc/self/fd/4/* /proc/self/fd/6/old"}}, {"wait 0", "TERM script", "release 0"},
       true, "", {At::kDst}, At::kNowhere, L::kGone, L::kGone},
      {"killed while the old item is removed: done, removed later", Transfer::kMove, true,
       {{"rm", "before", "-rf -- /proc/self/fd/6/old"}}, {"wait 0", "TERM", "KILL"}, true, "", {At::kDst},
       At::kWorkOld, L::kRemoveLater, L::kGone},
      {"the rename fails: the old item goes back", Transfer::kMove, true,
       {{"mv", "fail", "-n -T -- /proc/self/fd/3/* /proc/self/fd/4/*"}}, {}, false, "（refused here）；", {At::kSrc},
       At::kDst, L::kGone, L::kGone},
      {"a plain rename is one step", Transfer::kMove, false, {{"mv", "before", "-n -T -- /proc/self/fd/3/*"}},
       {"wait 0", "TERM script", "release 0"}, true, "", {At::kDst}, At::kNowhere, L::kGone, L::kGone},
  };
  runAll(cases, here);
}

// A copy or a move across mounts stopped in each of its steps (the
// console's TERM, then its KILL a second later while a step is still
// running, as a step that stops here makes it). Stops the host cannot be
// seen in (between two renames) are made here.
TEST_F(Stops, AcrossMountsEachStepLeavesAWholeCopy) {
  if (!crossMounts) GTEST_SKIP() << "needs /dev/shm on a mount of its own (the cases across mounts)";
  using L = Leftover;
  const std::vector<StopCase> cases = {
      {"stopped while copying: its copy is removed", Transfer::kMove, true, {{"tar", "after", kReading}},
       {"wait 0", "TERM script"}, false, "都保持原样", {At::kSrc}, At::kDst, L::kGone, L::kGone},
      {"killed while its copy is being removed", Transfer::kMove, true,
       {{"tar", "after", kReading}, {"rm", "before", "-rf -- /proc/self/fd/6/item *"}},
       {"wait 0", "wait item", "TERM script", "wait 1", "KILL"}, false, "都保持原样", {At::kSrc}, At::kDst,
       L::kRemoveLater, L::kGone},
      {"a plain move across mounts killed while copying leaves nothing at the target", Transfer::kMove, false,
       {{"tar", "after", kReading}, {"rm", "before", "-rf -- /proc/self/fd/6/item *"}},
       {"wait 0", "wait item", "TERM", "wait 1", "KILL"}, false, "保持原样，没有建立", {At::kSrc}, At::kNowhere,
       L::kRemoveLater, L::kGone},
      {"killed between the move aside and the move in", Transfer::kMove, true,
       {{"mv", "before", "-n -T -- /proc/self/fd/6/item /proc/self/fd/4/*"}}, {"wait 0", "TERM", "KILL"}, false,
       "现在位于", {At::kSrc}, At::kWorkOld, L::kKeep, L::kGone},
      {"a TERM once the target is touched is not obeyed: it finishes", Transfer::kMove, true,
       {{"mv", "before", "-n -T -- /proc/self/fd/6/item /proc/self/fd/4/*"}}, {"wait 0", "TERM", "release 0"}, true,
       "", {At::kDst}, At::kNowhere, L::kGone, L::kGone},
      {"the move in and the put-back fail: the old item stays in the work folder", Transfer::kCopy, true,
       {{"mv", "fail", "-n -T -- /proc/self/fd/6/item /proc/self/fd/4/*"},
        {"mv", "fail", "-n -T -- /proc/self/fd/6/old /proc/self/fd/4/*"}},
       {}, false, "现在位于", {At::kSrc}, At::kWorkOld, L::kKeep, L::kGone},
      {"killed before the moved source went aside", Transfer::kMove, true,
       {{"mkdir", "before", "-- ./.*.old-*"}}, {"wait 0", "TERM", "KILL"}, false,
       "两处各有一份完整的内容", {At::kSrc, At::kDst}, At::kWorkOld, L::kRemoveLater, L::kGone},
      {"killed while the moved source is removed: done, removed later", Transfer::kMove, true,
       {{"rm", "before", "-rf -- /proc/self/fd/8/item"}}, {"wait 0", "TERM", "KILL"}, true, "",
       {At::kDst, At::kAsideItem}, At::kWorkOld, L::kRemoveLater, L::kRemoveLater},
      {"killed while the old item is removed: done, removed later", Transfer::kCopy, true,
       {{"rm", "before", "-rf -- /proc/self/fd/6/old"}}, {"wait 0", "TERM", "KILL"}, true, "", {At::kDst},
       At::kWorkOld, L::kRemoveLater, L::kGone},
  };
  runAll(cases, there);
}

// A stop that comes while a failed run cleans up is ignored, and every
// removal names its item inside the script's own folder: the user's own
// "item" and "old" beside the source and the target stay, whatever the
// script's working folder is when the stop comes.
TEST_F(Script, AStopWhileAFailedRunCleansUpRemovesNothingOfTheUsers) {
  struct Case {
    std::string name;
    Transfer kind;
    bool overwrite;
    std::vector<Stop> stops;
  };
  const Case cases[] = {
      {"a copy whose move in fails, stopped as its work folder goes", Transfer::kCopy, false,
       {{"mv", "fail", "-n -T -- /proc/self/fd/6/item *"}, {"rmdir", "before", "-- ./.*.part-*"}}},
      {"a replacing copy whose move in fails, stopped as its work folder goes", Transfer::kCopy, true,
       {{"mv", "fail", "-n -T -- /proc/self/fd/6/item *"}, {"rmdir", "before", "-- ./.*.part-*"}}},
      {"a copy whose unpacking fails, stopped as its work folder goes", Transfer::kCopy, false,
       {{"tar", "fail", "-C /proc/self/fd/6 *"}, {"rmdir", "before", "-- ./.*.part-*"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = here / ("case-" + std::to_string(n++));
    const fs::path src = base / "src", dst = base / "dst";
    tree(src, "new");
    if (c.overwrite) tree(dst, "old");
    for (const auto& mine : {base / "item", base / "old"}) tree(mine, "mine");
    const auto before = TreeContent(base);
    clearStops();
    output.clear();
    start("exec " + TransferCommand(c.kind, src.string(), dst.string(), c.overwrite, kTag, kMark), c.stops);
    ASSERT_TRUE(reached(1)) << output;
    signal(SIGTERM, true);
    signal(SIGHUP, true);
    release(1);
    EXPECT_EQ(finish(), 1) << output;
    EXPECT_EQ(TreeContent(base), before) << output;
    const auto names = TransferNamesOf(src.string(), dst.string(), kTag);
    auto o = settle(c.kind, names, c.overwrite, 1, false);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("refused here"), std::string::npos) << o.message;
    EXPECT_TRUE(hidden({base}).empty());
  }
}

// Whether the file system tells when path was born; then waits until its
// clock has gone past that moment (a file made next to it is born later),
// so that what changes path from now on changes its change time.
bool pastItsBirth(const fs::path& path) {
  auto born = [](const fs::path& p) -> std::optional<std::pair<int64_t, uint32_t>> {
    struct statx st {};
    if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME)) {
      return std::nullopt;
    }
    return std::pair(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  };
  const auto when = born(path);
  if (!when) return false;
  const fs::path probe = path.parent_path() / ".probe";
  return Eventually([&] {
    std::ofstream(probe).close();
    const auto now = born(probe);
    fs::remove(probe);
    return now && *now > *when;
  });
}

// The console's own folder is its own only when it shows from inside that
// it is the one its mkdir just made. A folder put at its name between its
// making and the step in (one of root's that lies in a user's folder, which
// that user may rename there but not change: here made by this login) is
// left as it is, nothing is done in it, and the answer says so; the same at
// a moved source's aside once the copy is in place. Such a folder is found
// out by what it holds, by its mode (an empty one of 0755, or of 0777, in
// which anyone could put a link later), or, at the mode the script makes
// its own with, by having been changed since it was born (the move to the
// name changes it); its mode stays as it was.
TEST_F(Script, AFolderPutAtItsFoldersNameIsLeftAlone) {
  if (!crossMounts) GTEST_SKIP() << "needs /dev/shm on a mount of its own (a move's aside is made only across mounts)";
  struct Case {
    std::string name;
    Transfer kind;
    bool overwrite;
    std::string made;  // the pattern of the mkdir after which the name is taken
    bool aside;
    // "full" (item/FILE and old/OLD), the mode of an empty folder, "file",
    // or "link" (to an empty folder of 0700 beside it, unchanged since its
    // birth, that would pass for one just made)
    std::string planted;
  };
  const Case cases[] = {
      {"a copy's work folder", Transfer::kCopy, false, "-- ./.*.part-*", false, "full"},
      {"a replacing copy's work folder", Transfer::kCopy, true, "-- ./.*.part-*", false, "full"},
      {"a copy's work folder, an empty folder of 0755", Transfer::kCopy, false, "-- ./.*.part-*", false, "755"},
      {"a copy's work folder, an empty folder of 0777", Transfer::kCopy, true, "-- ./.*.part-*", false, "777"},
      {"a copy's work folder, an empty folder of 0700", Transfer::kCopy, false, "-- ./.*.part-*", false,
       "700"},
      {"a move's aside", Transfer::kMove, false, "-- ./.*.old-*", true, "full"},
      {"a move's aside, an empty folder of 0755", Transfer::kMove, false, "-- ./.*.old-*", true, "755"},
      {"a move's aside, an empty folder of 0700", Transfer::kMove, true, "-- ./.*.old-*", true, "700"},
      {"a copy's work folder, a file", Transfer::kCopy, true, "-- ./.*.part-*", false, "file"},
      {"a copy's work folder, a link to a folder", Transfer::kCopy, false, "-- ./.*.part-*", false, "link"},
      {"a move's aside, a file", Transfer::kMove, false, "-- ./.*.old-*", true, "file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = here / ("case-" + std::to_string(n)), far = there / ("case-" + std::to_string(n));
    ++n;
    fs::create_directories(far);
    const fs::path src = base / "src", dst = far / "dst";
    tree(src, "new");
    if (c.overwrite) tree(dst, "old");
    const fs::path planted = (c.aside ? base : far) / "planted";
    const bool notFolder = c.planted == "file" || c.planted == "link";
    if (c.planted == "full") {
      fs::create_directories(planted / "item");
      fs::create_directories(planted / "old");
      std::ofstream(planted / "item" / "FILE") << "file";
      std::ofstream(planted / "old" / "OLD") << "old";
      fs::permissions(planted / "item" / "FILE", fs::perms::owner_read | fs::perms::owner_write);
    } else if (c.planted == "file") {
      std::ofstream(planted) << "mine";
    } else if (c.planted == "link") {
      fs::create_directory(planted.string() + "-target");
      fs::permissions(planted.string() + "-target", fs::perms::owner_all);
      fs::create_symlink(planted.filename().string() + "-target", planted);
    } else {
      fs::create_directory(planted);
      fs::permissions(planted, static_cast<fs::perms>(std::stoi(c.planted, nullptr, 8)));
    }
    if (c.planted == "700" && !pastItsBirth(planted)) {
      GTEST_SKIP() << "the file system does not tell when a folder was born";
    }
    const auto srcContent = TreeContent(src), oldContent = TreeContent(dst);
    const auto names = TransferNamesOf(src.string(), dst.string(), kTag);
    const std::string taken = c.aside ? names.aside : names.work;
    clearStops();
    output.clear();
    start(TransferCommand(c.kind, src.string(), dst.string(), c.overwrite, kTag, kMark),
          {{"mkdir", "after", c.made}});
    ASSERT_TRUE(reached(0)) << output;
    fs::rename(taken, (c.aside ? base : far) / "moved-away");
    fs::rename(planted, taken);
    const auto plantedContent = notFolder ? std::map<std::string, std::string>{} : TreeContent(taken);
    release(0);
    const int status = finish();
    if (c.planted == "file") {
      std::ifstream in(taken);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine") << output;
    } else if (c.planted == "link") {
      EXPECT_EQ(fs::read_symlink(taken).string(), planted.filename().string() + "-target") << output;
      EXPECT_TRUE(fs::is_empty(planted.string() + "-target")) << output;
    } else {
      EXPECT_EQ(TreeContent(taken), plantedContent) << output;
    }
    const std::string putAt = notFolder ? "别的文件或链接" : "别的文件夹";
    if (!notFolder && c.planted != "full") {
      EXPECT_EQ(static_cast<int>(fs::symlink_status(taken).permissions()), std::stoi(c.planted, nullptr, 8));
    }
    auto o = settle(c.kind, names, c.overwrite, status, false);
    EXPECT_FALSE(o.ok) << output;
    if (c.aside) {
      EXPECT_EQ(TreeContent(src), srcContent);
      EXPECT_EQ(TreeContent(dst), srcContent);
      EXPECT_EQ(o.message, fmt::format("已复制到 {}，但在 {} 中为删除源而建立的临时文件夹 {} 刚建立就被换成了{}"
                                       "（已原样保留），源 {} 未删除，两处各有一份完整的内容",
                                       names.dst, base.string(), names.aside, putAt, names.src));
      EXPECT_EQ(o.aside, Leftover::kKeep);
    } else {
      EXPECT_EQ(TreeContent(src), srcContent);
      EXPECT_EQ(TreeContent(dst), oldContent);
      EXPECT_NE(o.message.find(fmt::format("在 {} 中建立的临时文件夹 {} 刚建立就被换成了{}（已原样保留），已停止；",
                                           far.string(), names.work, putAt)),
                std::string::npos)
          << o.message;
      EXPECT_EQ(o.work, Leftover::kKeep);
    }
  }
}

// A rename counts as done by what the target's name shows afterwards: the
// source's name, made again at once by the user who owns its folder, does
// not make a done move "目标已存在"; and only the item that was at the
// target when the run began is replaced: one put there meanwhile (during
// the copy, or between the last look and the step that sets the old one
// aside) is left at that name, and the user's old one where the user put
// it.
TEST_F(Script, WhatIsAtTheTargetTellsWhatWasDone) {
  struct Case {
    std::string name;
    Transfer kind;
    bool overwrite;
    Stop stop;
    std::string then;  // "source again", "target swapped"
  };
  const Case cases[] = {
      {"a rename whose source is made again", Transfer::kMove, false, {"mv", "after", "-n -T -- /proc/self/fd/3/* *"},
       "source again"},
      {"a replacing rename whose source is made again", Transfer::kMove, true,
       {"mv", "after", "-n -T -- /proc/self/fd/3/* /proc/self/fd/4/*"}, "source again"},
      {"a target swapped while the copy is made", Transfer::kCopy, true, {"tar", "after", kReading}, "target swapped"},
      {"a target swapped as the old one is set aside", Transfer::kCopy, true,
       {"mv", "before", "-T -- /proc/self/fd/4/* /proc/self/fd/6/old"}, "target swapped"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = here / ("case-" + std::to_string(n++));
    const fs::path src = base / "src", dst = base / "dst";
    tree(src, "new");
    if (c.overwrite) tree(dst, "old");
    tree(base / "other", "other");
    const auto srcContent = TreeContent(src), oldContent = TreeContent(dst), otherContent = TreeContent(base / "other");
    clearStops();
    output.clear();
    start(TransferCommand(c.kind, src.string(), dst.string(), c.overwrite, kTag, kMark), {c.stop});
    ASSERT_TRUE(reached(0)) << output;
    if (c.then == "source again") {
      tree(src, "again");
    } else {
      fs::rename(dst, base / "mine");
      fs::rename(base / "other", dst);
    }
    release(0);
    const int status = finish();
    const auto names = TransferNamesOf(src.string(), dst.string(), kTag);
    auto o = settle(c.kind, names, c.overwrite, status, false);
    if (c.then == "source again") {
      EXPECT_EQ(status, 0) << output;
      EXPECT_TRUE(o.ok) << o.message;
      EXPECT_EQ(TreeContent(dst), srcContent);
      EXPECT_EQ(TreeContent(src).at("a.txt"), "again-a");
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.message, fmt::format("{} 在复制过程中被换成了别的文件或文件夹，没有替换它", names.dst)) << output;
      EXPECT_EQ(TreeContent(dst), otherContent);
      EXPECT_EQ(TreeContent(base / "mine"), oldContent);
      EXPECT_EQ(TreeContent(src), srcContent);
    }
    EXPECT_TRUE(hidden({base}).empty()) << output;
  }
}

// While the script runs it holds its work folder's mark locked, so that
// the console's clean-up leaves the folder to it; a proof with another
// mark (a leftover of an earlier run renamed to this one's name) shows
// nothing of the console's. Once the script is gone the proof holds.
TEST_F(Script, ARunningScriptKeepsItsWorkFolderAndOnlyItsMarkProvesIt) {
  const fs::path src = here / "src", dst = here / "dst";
  tree(src, "new");
  start(TransferCommand(Transfer::kCopy, src.string(), dst.string(), false, kTag, kMark),
        {{"tar", "before", kReading}});
  ASSERT_TRUE(reached(0)) << output;
  const auto names = TransferNamesOf(src.string(), dst.string(), kTag);
  auto removal = [&](std::string_view proof) {
    auto run = base::testing::RunShell(RemoveOursCommand("1111111111111111", names.work, proof));
    return FindRemoval(run.output, "1111111111111111");
  };
  auto answer = removal(ProofOfWork(kMark));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->what, Removal::kBusy);
  answer = removal(ProofOfWork("00000000000000000000000000000000"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->what, Removal::kNotOurs);
  EXPECT_TRUE(fs::exists(names.work + "/mark"));
  signal(SIGKILL);
  finish();
  answer = removal(ProofOfWork(kMark));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->what, Removal::kRemoved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(names.work)));
}

// A script ends when its connection ends: with its output gone it stops
// as the console's TERM stops it, removes what it made and leaves the
// items as they were, even while a step of it is held up.
TEST_F(Script, AScriptEndsWhenItsOutputIsGone) {
  // Within one mount a move is a rename, done at once: nothing to hold up.
  if (!crossMounts) GTEST_SKIP() << "needs /dev/shm on a mount of its own (a move that copies)";
  const fs::path src = here / "src";
  tree(src, "new");
  const auto srcContent = TreeContent(src);
  start(TransferCommand(Transfer::kMove, src.string(), (there / "dst").string(), false, kTag, kMark),
        {{"tar", "before", kReading}}, true);
  ASSERT_TRUE(reached(0));
  ::close(outFd);
  outFd = -1;
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)))
      << "the script still runs with its output gone";
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
  EXPECT_EQ(TreeContent(src), srcContent);
  EXPECT_FALSE(fs::exists(fs::symlink_status(there / "dst")));
  EXPECT_TRUE(hidden({here, there}).empty());
}

// What a host's shell reads from the names is the names: quotes, a
// newline, leading dashes, "$(...)", blanks and backslashes, in the folders
// and the items alike, moved within a mount, copied and moved across, in
// each shell (a shell whose tar is not GNU tar's, as BusyBox's runs its own,
// refuses the copies as such).
TEST_F(Script, NamesAreNamesInEveryShell) {
  const std::vector<std::string> odd = {"-rf", "it's", "two\nlines", "-- x", "$(touch pwned)", " lead", "a\\b"};
  int n = 0;
  for (const auto& shell : HostShells()) {
    const bool gnuTar = base::testing::RunShell(shell + " -c 'tar --version' 2>/dev/null | grep -q 'GNU tar'").status == 0;
    for (const auto& name : odd) {
      SCOPED_TRACE(shell + ": " + name);
      const std::string unique = fmt::format("{}-{}", n++, name);
      const fs::path folder = here / unique, far = (crossMounts ? there : here) / ("far" + unique);
      fs::create_directories(folder);
      fs::create_directories(far);
      const fs::path src = folder / name, moved = folder / (name + "-moved"), copy = far / name;
      tree(src, name);
      const auto content = TreeContent(src);
      output.clear();
      start(inShell(shell, TransferCommand(Transfer::kMove, src.string(), moved.string(), false, kTag, kMark)), {});
      ASSERT_EQ(finish(), 0) << output;
      EXPECT_TRUE(ReadTransferOutput(output, kTag, kNames).Has("rename")) << output;
      EXPECT_EQ(TreeContent(moved), content);
      output.clear();
      start(inShell(shell, TransferCommand(Transfer::kCopy, moved.string(), copy.string(), false, kTag, kMark)), {});
      if (!gnuTar) {
        EXPECT_EQ(finish(), 1) << output;
        EXPECT_TRUE(ReadTransferOutput(output, kTag, kNames).Has("no-tar")) << output;
        EXPECT_TRUE(hidden({folder, far}).empty());
        continue;
      }
      ASSERT_EQ(finish(), 0) << output;
      EXPECT_EQ(TreeContent(copy), content);
      output.clear();
      start(inShell(shell, TransferCommand(Transfer::kMove, moved.string(), copy.string(), true, kTag, kMark)), {});
      ASSERT_EQ(finish(), 0) << output;
      EXPECT_EQ(TreeContent(copy), content);
      EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
      EXPECT_TRUE(hidden({folder, far}).empty());
    }
  }
  EXPECT_FALSE(fs::exists(here / "pwned"));
}

// A name in the source that looks like one of the script's marks, with
// this run's tag (which a user may read off the process list), makes no
// failed copy pass as done: a mark counts only as a line of its own.
TEST_F(Script, ANameLikeAMarkIsAName) {
  // As root every file can be read, and the copy would not fail.
  if (geteuid() == 0 && base::testing::RunShell("setpriv --help >/dev/null 2>&1").status != 0) {
    GTEST_SKIP() << "needs setpriv to run as nobody";
  }
  struct passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "needs a user nobody";
  std::string made = (fs::temp_directory_path() / "varnok-mark-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const fs::path base = made;
  const fs::path src = base / "src";
  fs::create_directories(src);
  const std::string forged = fmt::format("<varnok-{} placed>", kTag);
  for (const auto& name : {forged, "x\n" + forged + "\ny"}) {
    std::ofstream(src / name) << "unreadable";
    fs::permissions(src / name, fs::perms::none);
  }
  if (nobody != nullptr) {
    for (const auto& p : {base, src}) ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    for (auto& e : fs::directory_iterator(src)) ASSERT_EQ(lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string as =
      nobody ? "setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups " : "";
  start(as + TransferCommand(Transfer::kCopy, src.string(), (base / "copy").string(), false, kTag, kMark), {});
  EXPECT_EQ(finish(), 1) << output;
  const auto names = TransferNamesOf(src.string(), (base / "copy").string(), kTag);
  auto report = ReadTransferOutput(output, kTag, names);
  EXPECT_FALSE(report.Has("placed")) << output;
  EXPECT_TRUE(report.Has("unread")) << output;
  auto o = settle(Transfer::kCopy, names, false, 1, false);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.message.find(forged), std::string::npos) << o.message;
  EXPECT_FALSE(fs::exists(base / "copy"));
  base::testing::RemoveTree(base);
}

// A copy into itself, or over a folder that holds its source, is refused by
// what the folders are: a link (in a folder only the login may write, so
// that the walk follows it) that leads into the source counts as the
// source, and so does a hard link to it. Nothing is made.
TEST_F(Script, ACopyIntoItselfThroughALinkIsRefused) {
  const fs::path t = here / "t";
  tree(t / "proj", "p");
  fs::create_directories(t / "big" / "sub");
  tree(t / "big" / "sub" / "x", "x");
  fs::create_directory_symlink("proj", t / "ln");
  fs::create_directory_symlink("big/sub", t / "inbig");
  std::ofstream(t / "file") << "f";
  fs::create_hard_link(t / "file", t / "hard");
  const auto before = TreeContent(t);
  // what: the refusal's mark.
  const Asked cases[] = {
      {Transfer::kCopy, t / "proj", t / "ln" / "inner", false, "inside"},
      {Transfer::kMove, t / "proj", t / "ln" / "sub" / "inner", false, "inside"},
      {Transfer::kCopy, t / "inbig" / "x", t / "big", true, "around"},
      {Transfer::kMove, t / "inbig" / "x", t / "big", true, "around"},
      {Transfer::kCopy, t / "file", t / "hard", true, "same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    output.clear();
    start(TransferCommand(c.kind, c.src, c.dst, c.overwrite, kTag, kMark), {});
    EXPECT_EQ(finish(), 1) << output;
    const auto names = TransferNamesOf(c.src, c.dst, kTag);
    EXPECT_TRUE(ReadTransferOutput(output, kTag, names).Has(c.what)) << output;
    EXPECT_EQ(TreeContent(t), before);
  }
}

// A copy whose reading fails part-way (here a folder the login may not
// read; a name that became a link as tar opened it fails the same way)
// copies nothing: no half copy is put in place, a moved source stays, and
// the answer says what could not be read.
class UnreadSource : public Script {
 protected:
  void SetUp() override {
    Script::SetUp();
    // As root every folder can be read: the run is made as nobody.
    root = geteuid() == 0;
    nobody = root ? getpwnam("nobody") : nullptr;
    if (root && (nobody == nullptr || system("setpriv --help >/dev/null 2>&1") != 0)) {
      GTEST_SKIP() << "needs a user nobody and setpriv";
    }
    base = folder((fs::temp_directory_path() / "varnok-unread-XXXXXX").string());
    ASSERT_FALSE(base.empty());
    tree(base / "src", "new");
    std::ofstream(base / "src" / "sub" / "z.txt") << "z";
    fs::create_directories(base / "far");
    own(base / "src");
    own(base / "far");
    srcContent = TreeContent(base / "src");
    fs::permissions(base / "src" / "sub", fs::perms::none);
    as = root ? "setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups " : "";
  }
  void TearDown() override {
    if (!base.empty()) {
      fs::permissions(base / "src" / "sub", fs::perms::owner_all);
      EXPECT_EQ(TreeContent(base / "src"), srcContent);
    }
    for (const auto& root : {base, away}) base::testing::RemoveTree(root);
    Script::TearDown();
  }
  // A folder nobody may enter.
  static fs::path folder(std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) return {};
    fs::permissions(pattern, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    return pattern;
  }
  void own(const fs::path& top) {
    if (!root) return;
    ASSERT_EQ(lchown(top.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    for (auto& e : fs::recursive_directory_iterator(top)) {
      ASSERT_EQ(lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  }
  void expectNothingCopied(Transfer kind, const fs::path& dst, bool overwrite) {
    start(as + TransferCommand(kind, (base / "src").string(), dst.string(), overwrite, kTag, kMark), {});
    EXPECT_EQ(finish(), 1) << output;
    const auto names = TransferNamesOf((base / "src").string(), dst.string(), kTag);
    const auto report = ReadTransferOutput(output, kTag, names);
    EXPECT_TRUE(report.Has("unread")) << output;
    auto o = settle(kind, names, overwrite, 1, false);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message,
              fmt::format("读取 {} 时出错，没有{}任何内容；{}\ntar: {}/sub: Cannot open: Permission denied", names.src,
                          kind == Transfer::kCopy ? "复制" : "移动",
                          kind == Transfer::kCopy ? "没有建立 " + names.dst
                                                  : fmt::format("{} 与 {} 都保持原样", names.src, names.dst),
                          names.src));
    EXPECT_TRUE(hidden({base, base / "far", dst.parent_path()}).empty());
  }

  bool root = false;
  struct passwd* nobody = nullptr;
  fs::path base, away;
  std::map<std::string, std::string> srcContent;
  std::string as;
};

TEST_F(UnreadSource, ACopyToANewNameCopiesNothing) {
  expectNothingCopied(Transfer::kCopy, base / "far" / "copy", false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "far" / "copy")));
}

TEST_F(UnreadSource, AReplacingMoveAcrossMountsMovesNothing) {
  if (!crossMounts) GTEST_SKIP() << "needs /dev/shm on a mount of its own (a move that copies)";
  away = folder("/dev/shm/varnok-unread-XXXXXX");
  ASSERT_FALSE(away.empty());
  tree(away / "d" / "old", "old");
  own(away / "d");
  const auto oldContent = TreeContent(away / "d" / "old");
  expectNothingCopied(Transfer::kMove, away / "d" / "old", true);
  EXPECT_EQ(TreeContent(away / "d" / "old"), oldContent);
}

// A host without GNU tar is told so before anything is made (BusyBox's tar
// takes none of the copy's options).
TEST_F(Script, AHostWithoutGNUTarIsToldSo) {
  tree(here / "src", "x");
  fs::create_directories(here / "far");
  fs::create_directories(here / "other");
  std::ofstream(here / "other" / "tar") << "#!/bin/sh\necho 'tar (busybox) 1.36.1'\nexit 1\n";
  fs::permissions(here / "other" / "tar", fs::perms::owner_all);
  start("PATH=" + (here / "other").string() + ":$PATH " +
            TransferCommand(Transfer::kCopy, (here / "src").string(), (here / "far" / "copy").string(), false, kTag,
                            kMark),
        {});
  EXPECT_EQ(finish(), 1) << output;
  const auto names = TransferNamesOf((here / "src").string(), (here / "far" / "copy").string(), kTag);
  EXPECT_EQ(settle(Transfer::kCopy, names, false, 1, false).message,
            fmt::format("主机上没有 GNU tar（复制和跨文件系统的移动要用它读取源）；没有建立 {}", names.dst));
  EXPECT_TRUE(fs::is_empty(here / "far"));
}

// A copy keeps what cp -p kept: every name as bytes (a newline, a leading
// dash, bytes that are not UTF-8), kinds (links as links, a dangling one
// too, empty folders, a FIFO), modes with set-user-id, set-group-id and
// sticky (whatever the umask), owners and groups as root, and modification
// times to the nanosecond; a file with holes keeps them.
class Kept : public Script {
 protected:
  // Each name (written out byte by byte, so that a newline stays in its
  // line), its kind, mode, owner, group, modification time and the target
  // of a link.
  static std::string attributes(const fs::path& top) {
    return base::testing::RunShell("cd " + base::ShellQuote(top.string()) +
                                   " && find . -printf '%P\\0%y %m %U %G %T@ %s %l\\0' | od -An -c")
        .output;
  }
  // The tree in base, the copy as the login `as` ("" for this one), owned by
  // owner where this test may give it away.
  void copyKeeps(const fs::path& base, const std::string& as, const struct passwd* owner) {
    const bool root = geteuid() == 0;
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
      ASSERT_EQ(lchown(src.c_str(), owner ? owner->pw_uid : 0, owner ? owner->pw_gid : 0), 0);
      for (auto& e : fs::recursive_directory_iterator(src)) {
        const bool other = owner == nullptr && e.path().filename() != "link";
        ASSERT_EQ(lchown(e.path().c_str(), owner ? owner->pw_uid : other ? 1234 : 0,
                         owner ? owner->pw_gid : other ? 5678 : 0),
                  0);
      }
    }
    // After the owners: a change of owner drops set-user-id.
    fs::permissions(src / "setuid", static_cast<fs::perms>(04755));
    fs::permissions(src / "empty", static_cast<fs::perms>(01777));
    fs::permissions(src / "-rf\nx", static_cast<fs::perms>(02770));
    fs::permissions(src / "-rf\nx" / "sub", static_cast<fs::perms>(0500));
    ASSERT_EQ(base::testing::RunShell("cd " + base::ShellQuote(src.string()) +
                                      " && find . -exec touch -h -m -d '2001-02-03 04:05:06.123456789' {} +")
                  .status,
              0);
    output.clear();
    start("umask 077; " + as + TransferCommand(Transfer::kCopy, src.string(), copy.string(), false, kTag, kMark), {});
    ASSERT_EQ(finish(), 0) << output;
    EXPECT_EQ(attributes(copy), attributes(src));
    struct stat holes {};
    ASSERT_EQ(stat((copy / "holes").c_str(), &holes), 0);
    EXPECT_LT(holes.st_blocks * 512, 1 << 20);
  }
};

TEST_F(Kept, AsThisLogin) { copyKeeps(here, "", nullptr); }

// A copy over a regular file takes that file's owner, group and mode, as
// a save (or cp over it) keeps them; a move over it, and a copy over a
// folder, keep the new item's own, as mv does.
TEST_F(Script, ACopyOverAFileKeepsItsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  struct Case {
    std::string name;
    Transfer kind;
    bool folder;  // the old item is a folder
    std::string want;  // "UID:GID MODE" of dst afterwards
  };
  const Case cases[] = {
      {"a copy over a file", Transfer::kCopy, false, "1234:5678 6755"},
      {"a move over a file", Transfer::kMove, false, "0:0 600"},
      {"a copy over a folder", Transfer::kCopy, true, "0:0 600"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = here / ("keep-" + std::to_string(n++));
    fs::create_directories(base);
    const fs::path src = base / "src", dst = base / "dst";
    std::ofstream(src) << "new";
    ASSERT_EQ(chmod(src.c_str(), 0600), 0);
    if (c.folder) {
      fs::create_directories(dst / "in");
      ASSERT_EQ(chown(dst.c_str(), 1234, 5678), 0);
    } else {
      std::ofstream(dst) << "old";
      ASSERT_EQ(chown(dst.c_str(), 1234, 5678), 0);
      ASSERT_EQ(chmod(dst.c_str(), 06755), 0);  // after the owner, whose change clears the set-id bits
    }
    output.clear();
    start(TransferCommand(c.kind, src.string(), dst.string(), true, kTag, kMark), {});
    ASSERT_EQ(finish(), 0) << output;
    struct stat st {};
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    EXPECT_EQ(fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777), c.want);
    std::ifstream in(dst);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_TRUE(hidden({base}).empty());
  }
}

// Where the test runs as root, also as a login that is not.
TEST_F(Kept, AsALoginThatIsNotRoot) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr || system("setpriv --help >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root, a user nobody and setpriv";
  }
  std::string made = (fs::temp_directory_path() / "varnok-kept-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const fs::path base = made;
  ASSERT_EQ(chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  copyKeeps(base, "setpriv --reuid=nobody --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ", nobody);
  base::testing::RemoveTree(base);
}

// Within one mount a move is one rename (the inode stays), and nothing of
// the console's is left; a plain copy or move refuses a target that
// appeared meanwhile. A relative path is the login folder's.
TEST_F(Script, RenamesWithinAMount) {
  tree(here / "src", "x");
  struct stat before {};
  ASSERT_EQ(lstat((here / "src").c_str(), &before), 0);
  start(TransferCommand(Transfer::kMove, (here / "src").string(), (here / "moved").string(), false, kTag, kMark), {});
  EXPECT_EQ(finish(), 0) << output;
  struct stat after {};
  ASSERT_EQ(lstat((here / "moved").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto r = ReadTransferOutput(output, kTag, kNames);
  EXPECT_TRUE(r.Has("rename") && r.Has("clean")) << output;

  output.clear();
  start("HOME=" + base::ShellQuote(here.string()) + " " +
            TransferCommand(Transfer::kCopy, "moved", "copied", false, kTag, kMark),
        {});
  EXPECT_EQ(finish(), 0) << output;
  EXPECT_EQ(TreeContent(here / "copied"), TreeContent(here / "moved"));

  output.clear();
  start(TransferCommand(Transfer::kMove, (here / "moved").string(), (here / "copied").string(), false, kTag, kMark),
        {});
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(ReadTransferOutput(output, kTag, kNames).Has("exists")) << output;

  // A target that comes between the look and the rename is not replaced,
  // and is why, also where it went again before the script looked after
  // the rename.
  for (const bool goes : {false, true}) {
    SCOPED_TRACE(goes ? "came and went" : "came");
    fs::remove(here / "late");
    output.clear();
    clearStops();
    start(TransferCommand(Transfer::kMove, (here / "moved").string(), (here / "late").string(), false, kTag, kMark),
          {{"mv", "around", "-n -T -- *"}});
    ASSERT_TRUE(reached(0)) << output;
    std::ofstream(here / "late") << "late";
    release(0);
    ASSERT_TRUE(reached(0, "-after")) << output;
    if (goes) fs::remove(here / "late");
    release(0, "-after");
    EXPECT_EQ(finish(), 1);
    EXPECT_TRUE(ReadTransferOutput(output, kTag, kNames).Has("exists")) << output;
    EXPECT_TRUE(fs::exists(here / "moved"));
    EXPECT_EQ(fs::exists(here / "late"), !goes);
    EXPECT_TRUE(hidden({here}).empty());
  }
}

// In folders with the set-group-ID bit (a shared group's), the folders the
// script makes inherit the bit (2700): they are its own all the same, so a
// copy, a replacing copy and a replacing move there, and a move out of
// such a folder into another across mounts, go through and leave nothing.
TEST_F(Script, SetGroupIDFoldersTakeTheScriptsOwnFolders) {
  const bool root = geteuid() == 0;
  auto shared = [&](const fs::path& p) {
    fs::create_directories(p);
    if (root) {
      EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(chmod(p.c_str(), 02775), 0);
    return (fs::status(p).permissions() & fs::perms::set_gid) != fs::perms::none;
  };
  const fs::path g = here / "g", far = there.empty() ? fs::path() : there / "g";
  if (!shared(g)) GTEST_SKIP() << "no set-group-ID here";
  const bool acrossMounts = crossMounts && shared(far);
  struct Case {
    std::string name;
    Transfer kind;
    fs::path src, dst;
    bool overwrite;
  };
  std::vector<Case> cases = {
      {"a copy", Transfer::kCopy, g / "src1", g / "copy", false},
      {"a replacing copy", Transfer::kCopy, g / "src2", g / "old2", true},
      {"a replacing move", Transfer::kMove, g / "src3", g / "old3", true},
  };
  if (acrossMounts) cases.push_back({"a move across mounts", Transfer::kMove, g / "src4", far / "moved", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree(c.src, c.name);
    if (c.overwrite) tree(c.dst, "old");
    const auto content = TreeContent(c.src);
    output.clear();
    start(TransferCommand(c.kind, c.src.string(), c.dst.string(), c.overwrite, kTag, kMark), {});
    EXPECT_EQ(finish(), 0) << output;
    EXPECT_TRUE(ReadTransferOutput(output, kTag, kNames).Has("clean")) << output;
    EXPECT_EQ(TreeContent(c.dst), content);
    EXPECT_EQ(fs::exists(c.src), c.kind == Transfer::kCopy);
    EXPECT_TRUE(hidden({g}).empty());
    if (acrossMounts) {
      EXPECT_TRUE(hidden({far}).empty());
    }
  }
}

// Two mounts of one file system (one device number) cannot be renamed
// across either: that too is a copy, made whole before the source goes.
TEST_F(Script, MountsOfOneFileSystemAreCopies) {
  if (geteuid() != 0 || system("unshare --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and unshare";
  fs::create_directories(here / "real");
  fs::create_directories(here / "view");
  tree(here / "real" / "inner", "bound");
  const auto inner = TreeContent(here / "real" / "inner");
  std::ofstream(here / "bind.sh") << "mount --bind \"$1\" \"$2\" || exit 99\nexec sh -c \"$3\"\n";
  start("unshare -m --propagation private sh ./bind.sh ./real ./view " +
            base::ShellQuote(TransferCommand(Transfer::kMove, (here / "view" / "inner").string(),
                                             (here / "bound").string(), false, kTag, kMark)),
        {});
  EXPECT_EQ(finish(), 0) << output;
  auto r = ReadTransferOutput(output, kTag, kNames);
  EXPECT_TRUE(r.Has("copy") && r.Has("clean")) << output;
  EXPECT_EQ(TreeContent(here / "bound"), inner);
  EXPECT_FALSE(fs::exists(here / "real" / "inner"));
}

// Within an overlay mount, a folder of the lower layer that is renamed
// answers that the rename crosses devices, and mv would then move what it
// holds one entry at a time, unstoppable. The overlay here is mounted in a
// mount namespace of each run's own, over folders of the test's own; what
// it shows after a run is looked at through a new mount of the same
// layers.
class Overlay : public Script {
 protected:
  void SetUp() override {
    Script::SetUp();
    if (geteuid() != 0 || system("unshare --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and unshare";
    for (const auto& d : {"lower", "upper", "work", "merged"}) fs::create_directories(here / "ov" / d);
    std::ofstream(here / "overlay.sh")
        << "mount -t overlay overlay -o lowerdir=ov/lower,upperdir=ov/upper,workdir=ov/work ov/merged || exit 99\n"
        << "exec sh -c \"$1\"\n";
    inOverlay("true", {});
    if (finish() == 99) GTEST_SKIP() << "no overlay mount here: " << output;
  }
  // Starts command with the overlay mounted at merged.
  void inOverlay(const std::string& command, const std::vector<Stop>& stops) {
    output.clear();
    clearStops();
    start("unshare -m --propagation private sh ./overlay.sh " + base::ShellQuote(command), stops);
  }
  // What command prints with the overlay mounted.
  std::string shown(const std::string& command) {
    inOverlay(command, {});
    finish();
    return output;
  }
  // A tree's names, kinds and file sums, as a shell prints them.
  static std::string digestOf(const fs::path& p) {
    return fmt::format("(cd {} && find . -printf '%p %y\\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r "
                       "md5sum) 2>&1",
                       base::ShellQuote(p.string()));
  }
  std::string digest(const fs::path& p) {
    return base::testing::RunShell(digestOf(p)).output;
  }
  // The outcome of the run that just ended, with what the overlay shows at
  // each name.
  TransferOutcome settleShown(Transfer kind, const TransferNames& names, bool existedBefore, int status,
                              bool stopped) {
    std::string looks;
    for (const auto& p : {names.dst, names.src, names.work, names.work + "/item", names.work + "/old", names.aside}) {
      looks += fmt::format("if [ -e {0} ] || [ -L {0} ]; then echo 1; else echo 0; fi; ", base::ShellQuote(p));
    }
    const std::string there = shown(looks);
    auto at = [&](size_t i) { return std::optional<bool>(there.size() > 2 * i && there[2 * i] == '1'); };
    TransferFound found{at(0), at(1), at(2), at(3), at(4), at(5)};
    TransferRun run{.kind = kind,
                    .existedBefore = existedBefore,
                    .ok = status == 0 && !stopped,
                    .runError = stopped ? "context canceled" : fmt::format("Process exited with status {}", status)};
    if (stopped) run.stopped = "请求已结束";
    const auto report = ReadTransferOutput(ranOutput, kTag, names);
    if (TransferClean(run, report)) return TransferOutcome{.ok = true};
    return SettleTransfer(run, report, found, names);
  }
  std::string ranOutput;  // the output of the run settled
};

// A move within the overlay is a copy: stopped, it leaves nothing at the
// target; not stopped, it moves the folder whole.
TEST_F(Overlay, AMoveWithinItIsACopy) {
  tree(here / "ov" / "lower" / "d", "lower");
  const auto lower = TreeContent(here / "ov" / "lower" / "d");
  const fs::path merged = here / "ov" / "merged";
  inOverlay(TransferCommand(Transfer::kMove, (merged / "d").string(), (merged / "e").string(), false, kTag, kMark),
            {{"tar", "after", kReading}});
  int status = 0;
  ASSERT_TRUE(Eventually(
      [&] { return fs::exists(here / "stops" / "reached-0") || ::waitpid(pid, &status, WNOHANG) == pid; },
      std::chrono::seconds(30)));
  if (!fs::exists(here / "stops" / "reached-0")) {
    pid = -1;
    reader.join();
    FAIL() << "a move within the overlay did not copy: " << output;
  }
  signal(SIGTERM, false);
  finish();
  auto r = ReadTransferOutput(output, kTag, kNames);
  EXPECT_TRUE(r.Has("copy") && r.Has("stopped") && !r.Has("placed")) << output;
  EXPECT_EQ(shown("ls -A " + merged.string() + " && cat " + (merged / "d" / "a.txt").string()), "d\nlower-a");
  inOverlay(TransferCommand(Transfer::kMove, (merged / "d").string(), (merged / "e").string(), false, kTag, kMark) +
                " && ls -A " + merged.string() + " && cat " + (merged / "e" / "sub" / "b.txt").string(),
            {});
  EXPECT_EQ(finish(), 0) << output;
  EXPECT_NE(output.find("\ne\nlower-b"), std::string::npos) << output;
  EXPECT_EQ(TreeContent(here / "ov" / "lower" / "d"), lower);
}

// A copy or a move over a folder of the lower layer never renames that
// folder: once the copy is whole it is removed where it is, and so is a
// moved source folder once its copy is in place. Killed at each step
// (with all it runs), one whole copy of the old item or the new one is
// left, and the answer says which and where; not stopped, the new item
// replaces the old one.
TEST_F(Overlay, AReplacedFolderOfTheLowerLayerIsNeverRenamed) {
  using A = Answer;
  struct Case {
    std::string name;
    Transfer kind;
    std::vector<Stop> stops;
    std::vector<std::string> steps;  // as StopCase's
    A answer;
    std::string message;  // with <dst> and <src> for their paths
    std::string dstHolds;  // "new", "old", "part of old", "nothing"
  };
  const std::string removing = "-rf -- ./*", placing = "-n -T -- /proc/self/fd/6/item /proc/self/fd/4/*";
  const Case cases[] = {
      {"a copy not stopped", Transfer::kCopy, {}, {}, A::kDone, "", "new"},
      {"a move not stopped", Transfer::kMove, {}, {}, A::kDone, "", "new"},
      {"killed while the copy is made", Transfer::kCopy, {{"tar", "after", kReading}},
       {"wait 0", "wait item", "KILL"}, A::kNotDone, "已中止（请求已结束）：<dst> 保持原样", "old"},
      {"killed while the old folder is removed", Transfer::kCopy, {{"rm", "after", removing}}, {"wait 0", "KILL"},
       A::kNotDone, "已中止（请求已结束）：原有的 <dst> 没有删除完，剩下的部分仍在 <dst>；<src> 保持原样",
       "part of old"},
      {"killed once the old folder is gone, before the new one went in", Transfer::kMove,
       {{"mv", "before", placing}}, {"wait 0", "KILL"}, A::kNotDone,
       "已中止（请求已结束）：原有的 <dst> 已删除，但没有把新的内容放到 <dst>；<src> 保持原样", "nothing"},
      {"killed while the moved source is removed", Transfer::kMove,
       {{"rm", "before", removing}, {"rm", "after", removing}}, {"wait 0", "release 0", "wait 1", "KILL"},
       A::kDoneBut, "已中止（请求已结束）：已移动到 <dst>，但源 <src> 没有删除完，剩下的部分仍在 <src>", "new"},
  };
  const fs::path lower = here / "ov" / "lower", merged = here / "ov" / "merged";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string i = std::to_string(n++);
    const fs::path src = merged / ("src" + i), dst = merged / ("dst" + i);
    tree(lower / ("src" + i), "new");
    tree(lower / ("dst" + i), "old");
    for (int f = 0; f < 50; ++f) std::ofstream(lower / ("dst" + i) / "sub" / std::to_string(f)) << f;
    const std::string srcWas = digest(lower / ("src" + i)), oldWas = digest(lower / ("dst" + i));
    const auto names = TransferNamesOf(src.string(), dst.string(), kTag);
    inOverlay("exec " + TransferCommand(c.kind, src.string(), dst.string(), true, kTag, kMark), c.stops);
    bool stopped = false;
    for (const auto& step : c.steps) {
      if (step == "wait item") {
        // Made in the overlay, it shows in the upper layer.
        const fs::path item = here / "ov" / "upper" / PathBase(names.work) / "item";
        ASSERT_TRUE(Eventually([&] { return fs::exists(fs::symlink_status(item)); }, std::chrono::seconds(30)))
            << output;
      } else if (step.starts_with("wait ")) {
        ASSERT_TRUE(reached(std::stoul(step.substr(5)))) << output;
      } else if (step.starts_with("release ")) {
        release(std::stoul(step.substr(8)));
      } else {
        signal(SIGKILL);
        stopped = true;
      }
    }
    const int status = finish();
    ranOutput = output;
    EXPECT_FALSE(ReadTransferOutput(ranOutput, kTag, names).Has("old-aside")) << ranOutput;
    auto o = settleShown(c.kind, names, true, status, stopped);
    EXPECT_EQ(AnswerOf(o), c.answer) << o.message << "\n" << ranOutput;
    EXPECT_EQ(o.message, base::ReplaceAll(base::ReplaceAll(c.message, "<dst>", names.dst), "<src>", names.src))
        << ranOutput;
    const std::string dstNow = shown(digestOf(dst));
    if (c.dstHolds == "new") {
      EXPECT_EQ(dstNow, srcWas);
    } else if (c.dstHolds == "old") {
      EXPECT_EQ(dstNow, oldWas);
    } else if (c.dstHolds == "part of old") {
      EXPECT_NE(dstNow, oldWas);
      EXPECT_EQ(shown("cat " + (dst / "a.txt").string() + " 2>/dev/null; test -d " + dst.string() + " && echo there"),
                "there\n");
    } else {
      EXPECT_EQ(shown("ls -d " + dst.string() + " 2>/dev/null"), "");
    }
    // The new item is whole: at dst, or still at src (as a move's source
    // until its removal began).
    if (c.dstHolds != "new" || c.kind == Transfer::kCopy) {
      EXPECT_EQ(shown(digestOf(src)), srcWas);
    }
    // The layer below is never changed.
    EXPECT_EQ(digest(lower / ("src" + i)), srcWas);
    EXPECT_EQ(digest(lower / ("dst" + i)), oldWas);
  }
}

// Across mounts a move is a copy, and the source goes once it is in.
TEST_F(Script, CopiesAcrossMounts) {
  if (!crossMounts) GTEST_SKIP() << "needs /dev/shm on a mount of its own";
  tree(here / "src", "x");
  const auto content = TreeContent(here / "src");
  start(TransferCommand(Transfer::kMove, (here / "src").string(), (there / "far").string(), false, kTag, kMark), {});
  EXPECT_EQ(finish(), 0) << output;
  EXPECT_EQ(TreeContent(there / "far"), content);
  EXPECT_FALSE(fs::exists(here / "src"));
  auto r = ReadTransferOutput(output, kTag, kNames);
  EXPECT_TRUE(r.Has("copy") && r.Has("source-aside") && r.Has("clean")) << output;
  EXPECT_TRUE(hidden({here, there}).empty());
}

}  // namespace
}  // namespace varnok::sftp
