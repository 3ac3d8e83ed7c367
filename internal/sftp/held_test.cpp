#include "internal/sftp/held.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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
using base::ShellQuote;
using base::testing::HostShells;
using base::testing::RunShell;
using base::testing::TempFolder;

constexpr std::string_view kTag = "0123456789abcdef";


// Runs body after the functions, in shell, with args as $1...
base::testing::ShellResult runWith(const std::string& shell, const std::string& body,
                                   const std::vector<std::string>& args, const std::string& env = "") {
  std::string script = ComposeHostScript(kTag, body);
  std::string line = env + shell + " -c " + ShellQuote(script) + " sh";
  for (const auto& a : args) line += " " + ShellQuote(a);
  return RunShell(line + " 2>/dev/null");
}


void mkdir(const fs::path& p, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  fs::create_directory(p);
  ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

void link(const std::string& target, const fs::path& at, uid_t uid = 0) {
  fs::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), uid, static_cast<gid_t>(-1)), 0);
}

// A link is followed only where nobody but root and the login could have
// put it; every other step is checked, and a refusal names the link and who
// may change it.
TEST(Held, WalksOnlyWhereNobodyElseCouldHavePutALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders of other users";
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(nogroup, nullptr);
  const uid_t nu = nobody->pw_uid;
  const gid_t ng = nogroup->gr_gid;
  TempFolder t{"held"};
  const fs::path b = t.path;
  mkdir(b / "real", 0755);
  mkdir(b / "real" / "sub", 0755);
  link("real", b / "safe");
  link("./real/../real/sub", b / "rel");
  link(b.string() + "/real", b / "abs");
  mkdir(b / "user", 0755, nu, ng);
  mkdir(b / "user" / "dir", 0755, nu, ng);
  link("../real", b / "user" / "ul", nu);
  mkdir(b / "grp", 0775, 0, ng);
  link("../real", b / "grp" / "gl");
  mkdir(b / "world", 01777);
  link("../real", b / "world" / "mine");
  link("../real", b / "world" / "theirs", nu);
  mkdir(b / "open", 0777);
  link("../real", b / "open" / "ol");
  std::ofstream(b / "file") << "x";
  link("loop", b / "loop");

  struct Case {
    std::string path;
    std::string held;  // pwd -P after the walk, or
    std::string kind, at, who;  // the refusal
  };
  const std::string B = b.string();
  const Case cases[] = {
      {B + "/real/sub", B + "/real/sub", "", "", ""},
      {B + "/safe/sub", B + "/real/sub", "", "", ""},
      {B + "/rel", B + "/real/sub", "", "", ""},
      {B + "/abs/sub", B + "/real/sub", "", "", ""},
      {B + "/user/dir", B + "/user/dir", "", "", ""},
      {B + "/world/mine", B + "/real", "", "", ""},
      {B + "/user/ul/sub", "", "link", B + "/user/ul", "u:nobody"},
      {B + "/grp/gl", "", "link", B + "/grp/gl", "g:nogroup"},
      {B + "/world/theirs", "", "link", B + "/world/theirs", "u:nobody"},
      {B + "/open/ol", "", "link", B + "/open/ol", "o:"},
      {B + "/missing/x", "", "missing", B + "/missing", ""},
      {B + "/file/x", "", "notdir", B + "/file", ""},
      {B + "/loop", "", "loop", B + "/loop", ""},
  };
  // As the holder runs it too: in dash and BusyBox's sh the walk takes the
  // kernel's word from PWD after a cd -P (pwd_told).
  std::vector<std::string> runs;
  for (const auto& shell : HostShells()) {
    runs.push_back(shell);
    if (shell != "bash") runs.push_back("pwd_told=1 " + shell);
  }
  for (const auto& run : runs) {
    const std::string shell = run.starts_with("pwd_told") ? run.substr(run.find(' ') + 1) : run;
    const std::string told = run.starts_with("pwd_told") ? "pwd_told=1; " : "";
    for (const auto& c : cases) {
      SCOPED_TRACE(run + ": " + c.path);
      auto r = runWith(shell, told + "hold \"$1\" && pwd -P", {c.path});
      if (!c.held.empty()) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, c.held + "\n");
        continue;
      }
      EXPECT_NE(r.status, 0);
      auto refusal = FindWalkRefusal(r.output, kTag);
      ASSERT_TRUE(refusal) << r.output;
      EXPECT_EQ(refusal->kind, c.kind);
      EXPECT_EQ(refusal->path, c.at);
      EXPECT_EQ(refusal->who, c.who);
    }
  }
  EXPECT_EQ(WalkRefusalText({"link", "/home/u/m", "u:u"}),
            "不跟随符号链接 /home/u/m：它所在的文件夹 /home/u 可由用户 u 修改，这个链接可能已被换成指向别处的链接");
  EXPECT_EQ(WalkRefusalText({"link", "/srv/m", "g:staff"}).find("可由组 staff 的成员修改") != std::string::npos, true);
}

// A folder swapped for a link between the look at its name and the step
// into it (here by a stat that does the swap as the walk looks at the
// name) is found out from inside: the walk stops there, also where the
// link leads to a folder beside it, whose ".." is the same. The path goes
// through a link (one only root could have put), so that the walk goes
// one name at a time.
TEST(Held, AFolderSwappedForALinkStopsTheWalk) {
  TempFolder t{"held"};
  const fs::path b = t.path;
  fs::create_directories(b / "m" / "x");
  fs::create_symlink("m", b / "via");
  fs::create_directories(b / "victim" / "x");
  fs::create_directory(b / "bin");
  const std::string real = RunShell("command -v stat").output;
  std::ofstream(b / "bin" / "stat") << "#!/bin/sh\n"
                                    << "case \"$*\" in *' ./m'*) ;; *) exec " << real.substr(0, real.size() - 1)
                                    << " \"$@\" ;; esac\n"
                                    << "if [ \"$(pwd -P)\" = " << ShellQuote(b.string()) << " ] && [ ! -L "
                                    << ShellQuote((b / "m").string()) << " ]; then\n"
                                    << "  mv " << ShellQuote((b / "m").string()) << " "
                                    << ShellQuote((b / "m.real").string()) << " && ln -s "
                                    << ShellQuote((b / "victim").string()) << " " << ShellQuote((b / "m").string())
                                    << "\nfi\nexec " << real.substr(0, real.size() - 1) << " \"$@\"\n";
  fs::permissions(b / "bin" / "stat", fs::perms(0755));
  for (const auto& shell : HostShells()) {
    // BusyBox's sh runs its own stat, never one on the PATH.
    if (shell.starts_with("busybox")) continue;
    SCOPED_TRACE(shell);
    if (fs::is_symlink(fs::symlink_status(b / "m"))) fs::remove(b / "m");
    if (fs::exists(b / "m.real")) fs::rename(b / "m.real", b / "m");
    auto r = runWith(shell, "hold \"$1\" && pwd -P", {(b / "via" / "x").string()},
                     "PATH=" + ShellQuote((b / "bin").string()) + ":$PATH ");
    EXPECT_NE(r.status, 0) << r.output;
    auto refusal = FindWalkRefusal(r.output, kTag);
    ASSERT_TRUE(refusal) << r.output;
    EXPECT_EQ(refusal->kind, "swapped");
    EXPECT_EQ(refusal->path, (b / "m").string());
  }
}

// A file swapped for a named pipe or a link (or taken away) between the
// holder's look at it and its open (here by a stat that does it as the
// look is made): the open neither waits on the pipe for ever, nor follows
// the link, nor makes a file at the name; the answer says what happened,
// and the pipe, the link and the file behind it are as the swap left them.
TEST(Held, AFileSwappedAfterTheLookIsNeverWaitedOnFollowedOrMade) {
  TempFolder t{"held"};
  const fs::path b = t.path;
  fs::create_directory(b / "bin");
  const std::string real = RunShell("command -v stat").output;
  // (The shell's own open of the pipe, "noperl-open", waits for the watch.)
  for (const std::string swap : {"mkfifo", "link", "gone"}) {
    SCOPED_TRACE(swap);
    fs::remove(b / "f");
    fs::remove(b / "f.real");
    fs::remove(b / "bin" / "perl");
    std::ofstream(b / "f") << "f";
    const std::string f = ShellQuote((b / "f").string());
    const std::string then = swap == "mkfifo" ? " && mkfifo " + f : swap == "link" ? " && ln -s f.real " + f : "";
    // Once only: a second look (after a failed open) finds what the swap left.
    std::ofstream(b / "bin" / "stat") << "#!/bin/sh\n"
                                      << "case \"$*\" in *' ./f') ;; *) exec " << real.substr(0, real.size() - 1)
                                      << " \"$@\" ;; esac\n"
                                      << real.substr(0, real.size() - 1) << " \"$@\"; rc=$?\n"
                                      << "[ -e " << f << ".real ] || [ -L " << f << ".real ] || { mv " << f << " " << f
                                      << ".real" << then << "; }\nexit $rc\n";
    fs::permissions(b / "bin" / "stat", fs::perms(0755));
    // "at" sets the mode on what is opened, "open" opens for writing, and
    // "mode" sets the mode where the server could set it by the name (each
    // opened by perl); "noperl" and "noperl-open" where perl does not run
    // (without open the job then stays, for the mode to be set by name).
    for (const std::string verb : {"at", "open", "mode", "noperl", "noperl-open"}) {
      SCOPED_TRACE(verb);
      const bool noperl = verb.starts_with("noperl");
      if (noperl) {
        std::ofstream(b / "bin" / "perl") << "#!/bin/sh\nexit 1\n";
        fs::permissions(b / "bin" / "perl", fs::perms(0755));
      }
      if (fs::exists(fs::symlink_status(b / "f.real"))) {
        fs::remove(b / "f");
        fs::rename(b / "f.real", b / "f");
      }
      ::chmod((b / "f").c_str(), 0644);
      // "open" asks in the folder that request 1 holds, once it is held.
      const std::string out = ShellQuote((b / "out").string());
      auto upTo = [&](std::string_view id) {
        return fmt::format("w=0; until grep -q ' {} ' {} 2>/dev/null || [ $w -ge 600 ]; do w=$((w+1)); sleep 0.05; done",
                           id, out);
      };
      const bool at = verb != "open";
      const bool open = verb == "at" || verb == "noperl-open";
      const std::string first = at ? "" : fmt::format("1 hold {}\n", EscapeForPrintf(b.string()));
      const std::string second = !at ? "2 open 1 f\n"
                                     : fmt::format("2 at {} chmod f 00600{}\n", EscapeForPrintf(b.string()),
                                                   open ? " open" : "");
      const std::string command = "PATH=" + ShellQuote((b / "bin").string()) + ":$PATH " + HolderCommand(kTag);
      // Whatever stays holding is released before the holder ends.
      auto r = RunShell(fmt::format(
          "{{ printf %s {}; {}; printf %s {}; {}; printf '3 release 1\\n4 release 2\\n'; {}; }} | {} >{} 2>/dev/null; "
          "cat {}; rm -f {}",
          ShellQuote("first line is passed over\n" + first), at ? ":" : upTo("1"), ShellQuote(second), upTo("2"),
          upTo("4"), command, out, out, out));
      std::map<std::string, std::vector<std::string>> byID;
      for (const auto& m : ReadHostOutput(r.output, kTag)) byID[m.id] = m.words;
      if (verb == "noperl") {
        // The mode is then set by the name in the folder the job holds.
        ASSERT_EQ(byID["2"].size(), 2u) << r.output;
        EXPECT_EQ(byID["2"][0], "regular") << r.output;
      } else {
        const std::string want = swap != "gone" ? "swapped" : verb == "open" ? "failed" : "missing";
        EXPECT_EQ(byID["2"], std::vector<std::string>{want}) << r.output;
      }
      const auto there = fs::symlink_status(b / "f");
      EXPECT_EQ(fs::exists(there), swap != "gone");
      if (swap == "mkfifo") {
        EXPECT_TRUE(fs::is_fifo(there));
      }
      if (swap == "link") {
        EXPECT_TRUE(fs::is_symlink(there));
      }
      EXPECT_EQ(fs::file_size(b / "f.real"), 1u);
      EXPECT_EQ(fs::status(b / "f.real").permissions(), fs::perms(0644));
    }
  }
}

// A folder whose mode is to be set, swapped for a file between the look
// and the step into it, is said to be swapped (not refused as if the login
// might not enter it), and the file is left as it is.
TEST(Held, AFolderSwappedBeforeItsModeIsSetIsSaidSo) {
  TempFolder t{"held"};
  const fs::path b = t.path;
  fs::create_directory(b / "bin");
  fs::create_directory(b / "d");
  const std::string real = RunShell("command -v stat").output;
  const std::string d = ShellQuote((b / "d").string());
  std::ofstream(b / "bin" / "stat") << "#!/bin/sh\n"
                                    << "case \"$*\" in *' ./d') ;; *) exec " << real.substr(0, real.size() - 1)
                                    << " \"$@\" ;; esac\n"
                                    << real.substr(0, real.size() - 1) << " \"$@\"; rc=$?\n"
                                    << "[ -e " << d << ".real ] || { mv " << d << " " << d << ".real && echo x >" << d
                                    << " && chmod 0644 " << d << "; }\nexit $rc\n";
  fs::permissions(b / "bin" / "stat", fs::perms(0755));
  const std::string out = ShellQuote((b / "out").string());
  const std::string request = fmt::format("first line\n1 at {} chmod d 00700\n", EscapeForPrintf(b.string()));
  auto r = RunShell(fmt::format(
      "{{ printf %s {}; w=0; until grep -q ' 1 ' {} 2>/dev/null || [ $w -ge 600 ]; do w=$((w+1)); sleep 0.05; "
      "done; }} | PATH={}:$PATH {} >{} 2>/dev/null; cat {}",
      ShellQuote(request), out, ShellQuote((b / "bin").string()), HolderCommand(kTag), out, out));
  std::vector<std::string> answer;
  for (const auto& m : ReadHostOutput(r.output, kTag)) {
    if (m.id == "1") answer = m.words;
  }
  EXPECT_EQ(answer, std::vector<std::string>{"swapped"}) << r.output;
  EXPECT_TRUE(fs::is_regular_file(b / "d"));
  EXPECT_EQ(fs::status(b / "d").permissions(), fs::perms(0644));
}

// The watch over an open that the shell makes (a host without perl) ends
// with the open: once the job has answered and ended, nothing more is said
// for its request, and the job's number, given to another process since
// (here to one of the test's own, in a process namespace of its own), is
// left alone.
TEST(Held, TheWatchOfAnOpenEndsWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a process namespace";
  if (RunShell("unshare --pid --fork --mount-proc true 2>/dev/null").status != 0) GTEST_SKIP() << "no unshare here";
  TempFolder t{"held"};
  const fs::path b = t.path;
  fs::create_directory(b / "bin");
  std::ofstream(b / "bin" / "perl") << "#!/bin/sh\nexit 1\n";
  fs::permissions(b / "bin" / "perl", fs::perms(0755));
  std::ofstream(b / "f") << "f";
  const auto all = HostShells();
  std::string runs;
  for (size_t i = 0; i < all.size(); ++i) {
    std::string command = HolderCommand(kTag);
    if (all[i] != "sh") command = all[i] + command.substr(2);
    const fs::path w = b / ("w" + std::to_string(i));
    fs::create_directory(w);
    // In the namespace, as its first process: the holder reads from a pipe
    // of the script's; request 2 opens f and is released; then the job's
    // number goes to a process of the script's, which waits until nothing
    // but the holder and that process runs (the watch, had it stayed, ended).
    const std::string script = fmt::format(
        R"(cd {w} && mkfifo in || exit 1
PATH={bin}:$PATH {command} <in >out 2>/dev/null &
hp=$!
exec 7>in
upto() {{ n=0; until grep -q " $1 " out 2>/dev/null || [ $n -ge 600 ]; do n=$((n+1)); sleep 0.05; done; }}
printf 'first line is passed over\n1 hold %s\n' {dir} >&7; upto 1
printf '2 open 1 f\n' >&7; upto 2
jp=$(sed -n 's/.* 2 opened \([0-9]*\) .*/\1/p' out)
printf '3 release 2\n4 release 1\n' >&7; upto 4
echo $((jp - 1)) >/proc/sys/kernel/ns_last_pid
sleep 60 &
victim=$!
n=0
while [ $n -lt 600 ]; do
  others=0
  for d in /proc/[0-9]*; do
    p=${{d#/proc/}}
    case $p in 1 | "$hp" | "$victim") continue ;; esac
    read -r l <"$d/stat" 2>/dev/null || continue
    case ${{l##*) }} in Z*) continue ;; esac
    others=$((others + 1))
  done
  [ $others -eq 0 ] && break
  n=$((n + 1)); sleep 0.05
done
if kill -0 "$victim" 2>/dev/null; then alive=yes; else alive=no; fi
echo "victim $victim job $jp alive $alive" >result
kill "$victim" 2>/dev/null
exec 7>&-
wait "$hp"
)",
        fmt::arg("w", ShellQuote(w.string())), fmt::arg("bin", ShellQuote((b / "bin").string())),
        fmt::arg("command", command), fmt::arg("dir", ShellQuote(EscapeForPrintf(b.string()))));
    runs += fmt::format("unshare --pid --fork --mount-proc sh -c {} >/dev/null 2>&1 &\n", ShellQuote(script));
  }
  ASSERT_EQ(RunShell(runs + "wait").status, 0);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    const fs::path w = b / ("w" + std::to_string(i));
    std::ifstream res(w / "result");
    std::string victim, vpid, job, jpid, alive, yes;
    res >> victim >> vpid >> job >> jpid >> alive >> yes;
    std::ifstream outFile(w / "out");
    const std::string out((std::istreambuf_iterator<char>(outFile)), {});
    EXPECT_FALSE(jpid.empty()) << out;
    EXPECT_EQ(vpid, jpid) << "the test's process did not get the job's number";
    EXPECT_EQ(yes, "yes") << "a process the holder did not start was killed";
    std::vector<std::string> second;
    for (const auto& m : ReadHostOutput(out, kTag)) {
      if (m.id == "2") second.push_back(m.words.front());
    }
    EXPECT_EQ(second, std::vector<std::string>{"opened"}) << out;
  }
}

std::string identityOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// removeours takes away only what its proof shows, and a folder from
// inside; anything else at the name stays as it is.
TEST(Held, RemovesOnlyWhatItsProofShows) {
  TempFolder t{"held"};
  const fs::path b = t.path;
  const bool root = ::geteuid() == 0;
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    auto remove = [&](const std::string& name, const std::string& proof) {
      auto r = RunShell(RemoveOursCommand(kTag, (b / name).string(), proof) + " 2>/dev/null");
      auto answer = FindRemoval(r.output, kTag);
      return answer ? answer->what : Removal::kFailed;
    };
    // A file, and a folder with what it holds, by their identity.
    std::ofstream(b / "temp") << "x";
    fs::create_directories(b / "aside" / "deep");
    std::ofstream(b / "aside" / "deep" / "f") << "y";
    EXPECT_EQ(remove("temp", ProofOfItem(identityOf(b / "temp"))), Removal::kRemoved);
    EXPECT_EQ(remove("aside", ProofOfItem(identityOf(b / "aside"))), Removal::kRemoved);
    EXPECT_FALSE(fs::exists(b / "aside"));
    EXPECT_EQ(remove("temp", ProofOfItem("1:2")), Removal::kGone);
    // Something else put at the name: left alone.
    std::ofstream(b / "other") << "z";
    fs::create_directories(b / "theirs" / "f");
    EXPECT_EQ(remove("other", ProofOfItem("1:2")), Removal::kNotOurs);
    EXPECT_EQ(remove("theirs", ProofOfItem(identityOf(b / "other"))), Removal::kNotOurs);
    EXPECT_TRUE(fs::exists(b / "other"));
    EXPECT_TRUE(fs::exists(b / "theirs" / "f"));

    // A work folder by its mark, when it is the login's and nobody else may
    // write it, and its script no longer holds the mark.
    auto work = [&](const std::string& name, const std::string& mark, mode_t mode) {
      fs::create_directories(b / name / "item" / "x");
      std::ofstream(b / name / kWorkMarkName) << mark;
      ::chmod((b / name).c_str(), mode);
    };
    work("w1", "secret", 0700);
    EXPECT_EQ(remove("w1", ProofOfWork("secret")), Removal::kRemoved);
    EXPECT_FALSE(fs::exists(b / "w1"));
    work("w2", "another", 0700);
    EXPECT_EQ(remove("w2", ProofOfWork("secret")), Removal::kNotOurs);
    work("w3", "secret", 0770);
    EXPECT_EQ(remove("w3", ProofOfWork("secret")), Removal::kNotOurs);
    EXPECT_TRUE(fs::exists(b / "w2" / "item" / "x"));
    EXPECT_TRUE(fs::exists(b / "w3" / "item" / "x"));
    if (root) {
      work("w4", "secret", 0700);
      ASSERT_EQ(::chown((b / "w4").c_str(), 65534, 65534), 0);
      EXPECT_EQ(remove("w4", ProofOfWork("secret")), Removal::kNotOurs);
      EXPECT_TRUE(fs::exists(b / "w4" / "item" / "x"));
    }
    work("w5", "secret", 0700);
    {
      // A script that still runs holds its mark locked.
      auto markPath = ShellQuote((b / "w5" / kWorkMarkName).string());
      auto gate = ShellQuote((b / "gate").string());
      ASSERT_EQ(RunShell("mkfifo " + gate).status, 0);
      ASSERT_EQ(RunShell("(flock -x " + markPath + " -c 'cat " + gate + "' >/dev/null 2>&1 &)").status, 0);
      // The lock is taken once flock's child runs; the gate's writer waits for it.
      EXPECT_TRUE(RunShell("until ! flock -n " + markPath + " true; do :; done").status == 0);
      EXPECT_EQ(remove("w5", ProofOfWork("secret")), Removal::kBusy);
      EXPECT_TRUE(fs::exists(b / "w5" / "item" / "x"));
      RunShell("echo > " + gate);
      fs::remove(b / "gate");
    }
    // An old item set aside and not replaced may be the only copy of the
    // target's: its work folder stays. Once "replaced" stands beside it,
    // the new item is in place and the old one goes.
    work("w6", "secret", 0700);
    fs::create_directories(b / "w6" / "old" / "only");
    EXPECT_EQ(remove("w6", ProofOfWork("secret")), Removal::kHolds);
    EXPECT_TRUE(fs::exists(b / "w6" / "old" / "only"));
    std::ofstream(b / "w6" / "replaced");
    EXPECT_EQ(remove("w6", ProofOfWork("secret")), Removal::kRemoved);
    EXPECT_FALSE(fs::exists(b / "w6"));
    for (auto n : {"other", "theirs", "w2", "w3", "w4", "w5"}) base::testing::RemoveTree(b / n);
  }
}

// A file of the console's is removed only where nobody else can put
// another in its place: one swapped in between the look and the removal
// (here by the look itself) goes back unharmed, and a file left in the
// removal's own folder by a stop goes with the next removal.
TEST(Held, AFileIsRemovedOnlyWhereNobodyElseMaySwapIt) {
  TempFolder t{"held"};
  const fs::path b = t.path;
  fs::create_directory(b / "bin");
  const std::string real = RunShell("command -v stat").output;
  const std::string stat = real.substr(0, real.size() - 1);
  auto q = [&](const char* n) { return ShellQuote((b / n).string()); };
  std::ofstream(b / "bin" / "stat") << "#!/bin/sh\n"
                                    << stat << " \"$@\"; rc=$?\n"
                                    << "case \"$*\" in *' -- ./temp') ;; *) exit $rc ;; esac\n"
                                    << "if [ -e " << q("swap") << " ]; then rm " << q("swap") << "; mv " << q("temp")
                                    << " " << q("t.x") << "; mv " << q("theirs") << " " << q("temp") << "; mv "
                                    << q("t.x") << " " << q("theirs") << "; fi\nexit $rc\n";
  fs::permissions(b / "bin" / "stat", fs::perms(0755));
  auto remove = [&](const std::string& shell, const std::string& proof) {
    auto r = runWith(shell, "hold \"$1\" && removeours \"$2\" \"$3\"", {b.string(), "temp", proof},
                     "PATH=" + ShellQuote((b / "bin").string()) + ":$PATH ");
    auto answer = FindRemoval(r.output, kTag);
    return answer ? answer->what : Removal::kFailed;
  };
  auto content = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto bins = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(b)) n += e.path().filename().string().starts_with(".varnok-gone-");
    return n;
  };
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    std::ofstream(b / "temp") << "ours";
    EXPECT_EQ(remove(shell, ProofOfItem(identityOf(b / "temp"))), Removal::kRemoved);
    EXPECT_FALSE(fs::exists(fs::symlink_status(b / "temp")));
    EXPECT_EQ(bins(), 0);

    // BusyBox's sh runs its own stat, never one on the PATH.
    if (!shell.starts_with("busybox")) {
      std::ofstream(b / "temp") << "ours";
      std::ofstream(b / "theirs") << "theirs";
      const std::string proof = ProofOfItem(identityOf(b / "temp"));
      std::ofstream(b / "swap");
      EXPECT_EQ(remove(shell, proof), Removal::kNotOurs);
      EXPECT_FALSE(fs::exists(b / "swap"));
      EXPECT_EQ(content(b / "temp"), "theirs");
      EXPECT_EQ(content(b / "theirs"), "ours");
      EXPECT_EQ(bins(), 0);
      fs::remove(b / "temp");
      fs::remove(b / "theirs");
    }

    // What a stop left in the removal's folder: the file of the proof goes
    // with the folder; a folder of that name holding anything else stays.
    std::ofstream(b / "left") << "ours";
    const std::string id = identityOf(b / "left");
    // Made while the file of the proof still is, so never of its number
    // (a file system may give a freed one to the next file made).
    std::ofstream(b / "other") << "theirs";
    std::string bin = ".varnok-gone-" + id;
    std::replace(bin.begin(), bin.end(), ':', '-');
    mkdir(b / bin, 0700, ::geteuid(), ::getegid());
    fs::rename(b / "left", b / bin / "x");
    EXPECT_EQ(remove(shell, ProofOfItem(id)), Removal::kRemoved);
    EXPECT_EQ(bins(), 0);
    mkdir(b / bin, 0700, ::geteuid(), ::getegid());
    fs::rename(b / "other", b / bin / "x");
    EXPECT_EQ(remove(shell, ProofOfItem(id)), Removal::kGone);
    EXPECT_EQ(content(b / bin / "x"), "theirs");
    base::testing::RemoveTree(b / bin);

    // A removal's folder that a stop left empty, just made ("made") or
    // after the file in it went ("emptied"), never stands in the way of
    // the next removal of an item with that identity, nor stays once the
    // item is gone; one that is not the login's own at 0700, or that holds
    // anything, is left as it is, and so is the item.
    struct Left {
      std::string name;
      bool touched;
      mode_t mode;
      bool itemThere;
      Removal want;
      bool stays;
    };
    const Left lefts[] = {
        {"made", false, 0700, true, Removal::kRemoved, false},
        {"emptied", true, 0700, true, Removal::kRemoved, false},
        {"emptied, the item gone", true, 0700, false, Removal::kGone, false},
        {"open to the group", false, 0770, true, Removal::kFailed, true},
    };
    for (const auto& l : lefts) {
      SCOPED_TRACE(l.name);
      std::ofstream(b / "temp") << "ours";
      const std::string tid = identityOf(b / "temp");
      std::string tbin = ".varnok-gone-" + tid;
      std::replace(tbin.begin(), tbin.end(), ':', '-');
      mkdir(b / tbin, l.mode, ::geteuid(), ::getegid());
      if (l.touched) {
        std::ofstream(b / tbin / "x") << "y";
        fs::remove(b / tbin / "x");
      }
      if (!l.itemThere) fs::remove(b / "temp");
      EXPECT_EQ(remove(shell, ProofOfItem(tid)), l.want);
      EXPECT_EQ(fs::exists(b / tbin), l.stays);
      EXPECT_EQ(fs::exists(b / "temp"), l.stays);
      base::testing::RemoveTree(b / tbin);
      fs::remove(b / "temp");
    }
  }
}

// In a folder with the set-group-ID bit (a shared group's), every folder
// made inherits the bit (2700 under umask 077): such a folder is still the
// console's own. A file there is removed (also past a removal's folder that
// a stop left, empty or holding the file), and a save's work folder is
// made, filled and placed, in every shell.
TEST(Held, ASetGroupIDFolderTakesTheConsolesOwnFolders) {
  TempFolder t{"held"};
  const fs::path b = t.path / "shared";
  // Another user's where root may: a group folder as such users share it.
  const bool root = ::geteuid() == 0;
  mkdir(b, 02775, root ? 65534 : ::geteuid(), root ? 65534 : ::getegid());
  if ((fs::status(b).permissions() & fs::perms::set_gid) == fs::perms::none) GTEST_SKIP() << "no set-group-ID here";
  const auto all = HostShells();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    auto remove = [&](const std::string& name, const std::string& proof) {
      std::string command = RemoveOursCommand(kTag, (b / name).string(), proof);
      if (all[i] != "sh") command = all[i] + command.substr(2);
      auto answer = FindRemoval(RunShell(command + " 2>/dev/null").output, kTag);
      return answer ? answer->what : Removal::kFailed;
    };
    auto binOf = [&](const std::string& id) {
      std::string bin = ".varnok-gone-" + id;
      std::replace(bin.begin(), bin.end(), ':', '-');
      return b / bin;
    };
    // A file; one whose removal's folder a stop left empty; one that a
    // stop left in that folder.
    for (const std::string left : {"nothing", "an empty folder", "the file in it"}) {
      SCOPED_TRACE(left);
      std::ofstream(b / "f") << "x";
      const std::string id = identityOf(b / "f");
      if (left != "nothing") {
        ASSERT_EQ(RunShell("umask 077 && mkdir " + ShellQuote(binOf(id).string())).status, 0);
        ASSERT_EQ(fs::status(binOf(id)).permissions(), fs::perms(02700));
      }
      if (left == "the file in it") fs::rename(b / "f", binOf(id) / "x");
      EXPECT_EQ(remove("f", ProofOfItem(id)), Removal::kRemoved);
      EXPECT_FALSE(fs::exists(fs::symlink_status(b / "f")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(binOf(id))));
    }

    // A save's work folder: made, written, placed as t.txt, gone.
    std::string command = HolderCommand(kTag);
    if (all[i] != "sh") command = all[i] + command.substr(2);
    const fs::path w = t.path / ("w" + std::to_string(i));
    fs::create_directory(w);
    const std::string script = fmt::format(
        R"sh(cd {w} && mkfifo in || exit 1
{command} <in >out 2>/dev/null &
hp=$!
exec 7>in
upto() {{ n=0; until grep -q " $1 .*>" out 2>/dev/null || [ $n -ge 600 ]; do n=$((n+1)); sleep 0.05; done; }}
printf 'first line is passed over\n1 work %s .t.txt.tmp-1 m1\n' {dir} >&7; upto 1
file=$(sed -n 's/.* 1 made [0-9]* [0-9:]* \([0-9:]*\)>.*/\1/p' out)
[ -n "$file" ] && printf saved >{b}/.t.txt.tmp-1/data
printf '2 at %s place .t.txt.tmp-1 m1 %s t.txt\n' {dir} "$file" >&7; upto 2
printf '3 release 1\n' >&7; upto 3
exec 7>&-
wait "$hp"
)sh",
        fmt::arg("w", ShellQuote(w.string())), fmt::arg("command", command),
        fmt::arg("dir", ShellQuote(EscapeForPrintf(b.string()))), fmt::arg("b", ShellQuote(b.string())));
    ASSERT_EQ(RunShell("sh -c " + ShellQuote(script) + " >/dev/null 2>&1").status, 0);
    std::ifstream outFile(w / "out");
    const std::string out((std::istreambuf_iterator<char>(outFile)), {});
    std::map<std::string, std::vector<std::string>> byID;
    for (const auto& m : ReadHostOutput(out, kTag)) byID[m.id] = m.words;
    ASSERT_FALSE(byID["1"].empty()) << out;
    EXPECT_EQ(byID["1"][0], "made") << out;
    EXPECT_EQ(byID["2"], (std::vector<std::string>{"placed", "removed", "landed"})) << out;
    std::ifstream placed(b / "t.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(placed), {}), "saved");
    EXPECT_FALSE(fs::exists(b / ".t.txt.tmp-1"));
    fs::remove(b / "t.txt");
  }
}

// A rename by the holder is one step of the kernel's: without "replace" it
// never replaces what is at the new name (a file, a folder, a link that
// points nowhere), with it it replaces what a plain rename may and leaves
// a folder in the way for the console; a host without that step says so.
TEST(Held, TheHolderRenamesInOneStepAndNeverOverWhatIsThere) {
  TempFolder t{"held"};
  const fs::path b = t.path;
  const fs::path other = b / "other";
  fs::create_directory(b / "bin");
  std::ofstream(b / "bin" / "perl") << "#!/bin/sh\nexit 1\n";
  fs::permissions(b / "bin" / "perl", fs::perms(0755));
  auto content = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    std::string name;
    std::string target;  // what is at the new name first: "", "file", "dangling", "full"
    bool toOther;        // the new name in another folder
    std::string how;
    bool perl;
    std::string want;
    bool moved;  // the old item is at the new name afterwards
  };
  const Case cases[] = {
      {"to a free name", "", false, "keep", true, "renamed", true},
      {"into another folder", "", true, "keep", true, "renamed", true},
      {"onto a file", "file", false, "keep", true, "exists", false},
      {"onto a link that points nowhere", "dangling", false, "keep", true, "exists", false},
      {"onto a full folder", "full", false, "keep", true, "exists", false},
      {"replacing a file", "file", true, "replace", true, "renamed", true},
      {"replacing a full folder", "full", false, "replace", true, "inway", false},
      {"of a name that is gone", "gone", false, "keep", true, "missing", false},
      {"without perl", "", false, "keep", false, "unsupported", false},
  };
  for (const auto& shell : HostShells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      std::error_code ec;
      fs::remove_all(other, ec);
      fs::remove_all(b / "new", ec);
      fs::create_directory(other);
      std::ofstream(b / "old") << "old";
      const fs::path to = (c.toOther ? other : b) / "new";
      if (c.target == "file") std::ofstream(to) << "there";
      if (c.target == "dangling") fs::create_symlink("nowhere", to);
      if (c.target == "full") {
        fs::create_directory(to);
        std::ofstream(to / "f") << "there";
      }
      if (c.target == "gone") fs::remove(b / "old");
      std::string command = HolderCommand(kTag);
      if (shell != "sh") command = shell + command.substr(2);
      if (!c.perl) command = "PATH=" + ShellQuote((b / "bin").string()) + ":$PATH " + command;
      const std::string out = ShellQuote((b / "out").string());
      const std::string request =
          fmt::format("first line\n1 at {} rename old {} new {}\n", EscapeForPrintf(b.string()),
                      EscapeForPrintf((c.toOther ? other : b).string()), c.how);
      auto r = RunShell(fmt::format(
          "{{ printf %s {}; w=0; until grep -q ' 1 ' {} 2>/dev/null || [ $w -ge 600 ]; do w=$((w+1)); sleep 0.05; "
          "done; }} | {} >{} 2>/dev/null; cat {}; rm -f {}",
          ShellQuote(request), out, command, out, out, out));
      std::vector<std::string> answer;
      for (const auto& m : ReadHostOutput(r.output, kTag)) {
        if (m.id == "1") answer = m.words;
      }
      EXPECT_EQ(answer, std::vector<std::string>{c.want}) << r.output;
      if (c.moved) {
        EXPECT_FALSE(fs::exists(b / "old"));
        EXPECT_EQ(content(to), "old");
        continue;
      }
      EXPECT_EQ(fs::exists(b / "old"), c.target != "gone");
      if (c.target == "file") {
        EXPECT_EQ(content(to), "there");
      } else if (c.target == "full") {
        EXPECT_EQ(content(to / "f"), "there");
      } else if (c.target == "dangling") {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to)));
      }
      fs::remove(b / "old");
    }
  }
}

// The item a rename moved is checked after the step: one that another user
// put at the old name between the look and the rename goes back to it (or,
// where something came there again, is left at the new name and said to
// be), and is never taken for the one asked for. strace holds each rename
// of the holder's perl at its entry, so that the test swaps the items while
// it waits.
TEST(Held, ARenameNeverTakesAnItemSwappedInForTheOneAskedFor) {
  if (RunShell("command -v strace >/dev/null && [ \"$(uname -m)\" = x86_64 ]").status != 0) {
    GTEST_SKIP() << "needs strace on x86_64";
  }
  TempFolder t{"held"};
  const fs::path b = t.path;
  fs::create_directory(b / "bin");
  std::ofstream(b / "bin" / "perl") << "#!/bin/sh\nexec strace -f -qq -o /dev/null -e trace=renameat2 "
                                       "-e inject=renameat2:delay_enter=1500000 /usr/bin/perl \"$@\"\n";
  fs::permissions(b / "bin" / "perl", fs::perms(0755));
  auto content = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A perl of the holder's that waits at a rename's entry in the folder.
  auto atRename = [&] {
    return base::testing::Eventually(
        [&] {
          std::error_code ec;
          for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            std::error_code linkErr;
            if (fs::read_symlink(proc.path() / "cwd", linkErr) != b) continue;
            std::ifstream comm(proc.path() / "comm"), call(proc.path() / "syscall");
            std::string name, number;
            comm >> name;
            call >> number;
            if (name == "perl" && number == "316") return true;
          }
          return false;
        },
        std::chrono::seconds(20));
  };
  for (const auto& shell : HostShells()) {
    for (const bool again : {false, true}) {
      SCOPED_TRACE(shell + (again ? ": something at the old name again" : ": put back"));
      std::error_code ec;
      for (const char* n : {"old", "new", "mine", "theirs"}) fs::remove_all(b / n, ec);
      std::ofstream(b / "old") << "mine";
      std::ofstream(b / "theirs") << "theirs";
      std::string command = HolderCommand(kTag);
      if (shell != "sh") command = shell + command.substr(2);
      const std::string out = ShellQuote((b / "out").string());
      const std::string request = fmt::format("first line\n1 at {} rename old {} new keep\n",
                                              EscapeForPrintf(b.string()), EscapeForPrintf(b.string()));
      base::testing::ShellResult r;
      std::thread holder([&] {
        r = RunShell(fmt::format(
            "{{ printf %s {}; w=0; until grep -q ' 1 ' {} 2>/dev/null || [ $w -ge 600 ]; do w=$((w+1)); sleep 0.05; "
            "done; }} | PATH={}:$PATH {} >{} 2>/dev/null; cat {}; rm -f {}",
            ShellQuote(request), out, ShellQuote((b / "bin").string()), command, out, out, out));
      });
      const bool held = atRename();
      EXPECT_TRUE(held);
      if (held) {
        fs::rename(b / "old", b / "mine");
        fs::rename(b / "theirs", b / "old");
        if (again) {
          // The rename went on with the item swapped in; as its way back
          // waits, another comes to the old name.
          EXPECT_TRUE(base::testing::Eventually([&] { return fs::exists(b / "new") && atRename(); },
                                                std::chrono::seconds(20)));
          std::ofstream(b / "old") << "again";
        }
      }
      holder.join();
      std::vector<std::string> answer;
      for (const auto& m : ReadHostOutput(r.output, kTag)) {
        if (m.id == "1") answer = m.words;
      }
      EXPECT_EQ(content(b / "mine"), "mine");
      if (again) {
        EXPECT_EQ(answer, (std::vector<std::string>{"swapped", "kept"})) << r.output;
        EXPECT_EQ(content(b / "new"), "theirs");
        EXPECT_EQ(content(b / "old"), "again");
      } else {
        EXPECT_EQ(answer, (std::vector<std::string>{"swapped", "back"})) << r.output;
        EXPECT_FALSE(fs::exists(b / "new"));
        EXPECT_EQ(content(b / "old"), "theirs");
      }
    }
  }
}

// The holder answers each request by its number; names are bytes of any
// kind, and a name that looks like one of its marks is only a name.
TEST(Held, TheHolderAnswersForNamesOfAnyKind) {
  TempFolder t{"held"};
  const fs::path b = t.path;
  const std::string forged = fmt::format("\n<varnok-{} 3 removed>\n", kTag);
  const std::string odd[] = {"-rf", "it's", "a\nb", "sp ace", "\\0101", "caf\xE9", forged};
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    // Request 1 holds the folder; then for each name a look, and once they
    // are answered a removal with the proof of what is there (each request
    // is a job of its own, and the console asks the next step of an item
    // once the last is answered).
    const std::string first = fmt::format("first line is passed over\n1 hold {}\n", EscapeForPrintf(b.string()));
    std::string looks, removals;
    uint64_t id = 2;
    for (const auto& n : odd) {
      fs::create_directory(b / n);
      std::ofstream(b / n / "f") << "x";
      looks += fmt::format("{} look 1 {}\n", id++, EscapeForPrintf(n));
      removals += fmt::format("{} remove 1 {} {}\n", id++, EscapeForPrintf(n), ProofOfItem(identityOf(b / n)));
    }
    std::string command = HolderCommand(kTag);
    // "sh -c" of the holder, run by the shell under test; the holder's input
    // stays open until every answer is there.
    if (shell != "sh") command = shell + command.substr(2);
    // Each step once the answers it needs are out.
    const std::string out = ShellQuote((b / "out").string());
    auto upTo = [&](std::string_view word, size_t n) {
      return fmt::format(
          "w=0; until c=$(grep -c ' {}' {} 2>/dev/null); [ \"${{c:-0}}\" -ge {} ] || [ $w -ge 1200 ]; do w=$((w+1)); "
          "sleep 0.05; done",
          word, out, n);
    };
    const std::string feed =
        fmt::format("{{ printf %s {}; {}; printf %s {}; {}; printf %s {}; {}; }}", ShellQuote(first), upTo("held ", 1),
                    ShellQuote(looks), upTo("look ", std::size(odd)), ShellQuote(removals), upTo("removed>", std::size(odd)));
    auto r = RunShell(feed + " | " + command + " >" + out + " 2>/dev/null; cat " + out + "; rm -f " + out);
    auto marks = ReadHostOutput(r.output, kTag);
    std::map<std::string, std::vector<std::string>> byID;
    for (const auto& m : marks) byID[m.id] = m.words;
    ASSERT_EQ(byID["1"].size(), 3u) << r.output;
    EXPECT_EQ(byID["1"][0], "held");
    for (size_t i = 0; i < std::size(odd); ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(fs::exists(fs::symlink_status(b / odd[i]))) << r.output;
      const auto look = byID[std::to_string(2 + 2 * i)];
      ASSERT_EQ(look.size(), 5u);
      EXPECT_EQ(look[0], "look");
      EXPECT_TRUE(look[1].starts_with("41"));  // a folder: S_IFDIR | mode, in hex
      EXPECT_EQ(byID[std::to_string(3 + 2 * i)], std::vector<std::string>{"removed"});
    }
    // The forged mark inside a name was never read as an answer.
    size_t removed = 0;
    for (const auto& m : marks) removed += m.words == std::vector<std::string>{"removed"};
    EXPECT_EQ(removed, std::size(odd));
  }
}

// A save's work folder, made by a holder's job and written through what it
// holds open, goes in place from that job's folders (place JOB): the
// file's mode is the target's, the emptied work folder goes, and nothing
// else is touched. A work folder moved away by the folder's owner, a link
// put at its name, is still the one the job holds: the file written goes
// in place, never through the link, and the moved folder is left where it
// is. By a walk (at DIR place), a work folder that is not at its name is
// said to be moved, and a file of another size, or another file, is never
// put in place. In dash, bash and BusyBox's sh alike.
TEST(Held, AWorkFolderIsPlacedFromTheJobThatMadeIt) {
  if (RunShell("command -v bash >/dev/null").status != 0) GTEST_SKIP() << "the driver needs bash";
  TempFolder t{"held"};
  struct Case {
    std::string name;
    std::string meanwhile;  // run in the folder after the write (W: the work folder's name)
    std::string place;      // the request, "P" the work job, "D" the folder, "F" the file's identity
    std::string answer, target, left;  // the answer; the target's content and mode; what else the folder holds
  };
  const Case cases[] = {
      {"through the job", ":", "place P W m0 F t", "placed removed landed", "new 640", "t"},
      {"its folder moved away, a link at its name", "mv W moved && ln -s /nowhere W", "place P W m0 F t",
       "placed left landed", "new 640", "W moved t"},
      {"the file in it another", "rm W/data && echo other >W/data", "place P W m0 F t", "swapped", "old 640",
       "W t"},
      {"by the walk", ":", "at D place W m0 F t", "placed removed landed", "new 640", "t"},
      {"by the walk, moved away", "mv W moved", "at D place W m0 F t", "moved", "old 640", "moved t"},
      {"by the walk, another size", ":", "at D place W m0 F t 9", "size 3", "old 640", "W t"},
  };
  int n = 0;
  for (const auto& shell : HostShells()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      const fs::path d = t.path / std::to_string(n++);
      fs::create_directory(d);
      std::ofstream(d / "t") << "old\n";
      ::chmod((d / "t").c_str(), 0640);
      std::string holder = HolderCommand(kTag);
      holder.replace(0, 2, shell);  // "sh -c ..." in this shell
      const std::string D = EscapeForPrintf(d.string());
      std::string place = base::ReplaceAll(base::ReplaceAll(c.place, " W ", " .w "), " D ", " " + D + " ");
      place = base::ReplaceAll(place, "place P", "place 1");
      place = base::ReplaceAll(place, " F ", " $f ");
      // The driver: each request once the answer it needs has come.
      const std::string driver = fmt::format(
          "cd {0} || exit 1; mkfifo in; {{ {1} <in >out 2>/dev/null & }}; exec 3>in\n"
          "upto() {{ w=0; until grep -q -E \"$1\" out 2>/dev/null || [ $w -ge 600 ]; do w=$((w+1)); sleep 0.05; done; }}\n"
          "printf 'first\\n1 work {2} .w m0\\n' >&3; upto ' 1 made '\n"
          "set -- $(sed -n 's/.* 1 made \\([0-9]*\\) [0-9:]* \\([0-9:]*\\)>$/\\1 \\2/p' out); p=$1 f=$2\n"
          "printf new >/proc/$p/fd/3\n"
          "{3}\n"
          "echo \"2 {4}\" >&3; upto ' 2 (placed|moved|swapped|size|failed|gone)'\n"
          "echo '3 release 1' >&3; upto ' 3 released'\n"
          "exec 3>&-; wait; rm in; cat out",
          ShellQuote(d.string()), holder, D, base::ReplaceAll(c.meanwhile, "W", ".w"), place);
      auto r = RunShell("bash -c " + ShellQuote(driver));
      std::string answer;
      for (const auto& m : ReadHostOutput(r.output, kTag)) {
        if (m.id != "2") continue;
        for (const auto& w : m.words) answer += (answer.empty() ? "" : " ") + w;
      }
      EXPECT_EQ(answer, c.answer) << r.output;
      EXPECT_EQ(RunShell("cd " + ShellQuote(d.string()) + " && printf '%s ' \"$(cat t)\" && stat -c %a t").output,
                c.target + "\n");
      EXPECT_EQ(RunShell("cd " + ShellQuote(d.string()) + " && LC_ALL=C ls -A | grep -v -x -e out | sed 's/^\\.w$/W/' | "
                         "tr '\\n' ' '").output,
                c.left + " ");
      if (c.left.find("moved") != std::string::npos && c.answer.starts_with("placed")) {
        EXPECT_TRUE(fs::is_empty(d / "moved"));  // emptied where its owner put it
      }
    }
  }
}

}  // namespace
}  // namespace varnok::sftp
