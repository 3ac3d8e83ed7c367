#include "internal/sftp/remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/base/testing/shell.h"
#include "internal/base/testing/tree.h"
#include "internal/sftp/client.h"
#include "internal/sftp/held.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {
namespace {

const base::Context bg = base::Context::Background();

// A host's file tree reached by path as SFTP reaches it: a link in the
// middle of a path is followed, one at its end only by a folder read. After
// each step, `after` may change the tree, as another user of a folder in it
// can at any moment.
class fakeTree {
 public:
  enum class Kind { kDir, kFile, kLink };
  struct Node {
    Kind kind;
    std::string target;  // of a link: an absolute path
  };
  std::map<std::string, Node> nodes;  // by absolute path
  std::function<void(std::string_view step, std::string_view path)> after;

  void dir(const std::string& p) { nodes[p] = {Kind::kDir, ""}; }
  void file(const std::string& p) { nodes[p] = {Kind::kFile, ""}; }
  void link(const std::string& p, const std::string& target) { nodes[p] = {Kind::kLink, target}; }
  // A rename of one item and all below it.
  void move(const std::string& from, const std::string& to) {
    std::map<std::string, Node> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
    nodes.merge(moved);
  }

  RemoveSteps steps() {
    return RemoveSteps{
        .lstat = [this](const base::Context&, std::string_view p) -> base::Result<FileInfo> {
          auto real = resolve(p, false);
          auto it = nodes.find(real);
          base::Result<FileInfo> out = base::Fail(Named(StatusError(2, ""), p));
          if (it != nodes.end()) {
            out = FileInfo{.Mode = it->second.kind == Kind::kDir    ? 040755u
                                   : it->second.kind == Kind::kLink ? 0120777u
                                                                    : 0100644u,
                           .IsDir = it->second.kind == Kind::kDir,
                           .IsLink = it->second.kind == Kind::kLink};
          }
          if (after) after("lstat", p);
          return out;
        },
        .list = [this](const base::Context&, std::string_view p) -> base::Result<std::vector<TreeEntry>> {
          auto real = resolve(p, true);
          auto it = nodes.find(real);
          if (it == nodes.end() || it->second.kind != Kind::kDir) return base::Fail(Named(StatusError(2, ""), p));
          std::vector<TreeEntry> out;
          for (const auto& [path, node] : nodes) {
            if (PathDir(path) == real && path != real) out.push_back({PathBase(path), node.kind == Kind::kDir});
          }
          if (after) after("list", p);
          return out;
        },
        .removeOne = [this](const base::Context&, std::string_view p) -> base::Status {
          auto real = resolve(p, false);
          auto it = nodes.find(real);
          if (it == nodes.end()) return base::Fail(Named(StatusError(2, ""), p));
          for (const auto& [path, node] : nodes) {
            if (path.starts_with(real + "/")) return base::Fail(Named(StatusError(4, ""), p));  // not empty
          }
          nodes.erase(it);
          removed.emplace_back(real);
          if (after) after("remove", p);
          return base::Ok();
        },
    };
  }
  std::vector<std::string> removed;  // real paths, in order

 private:
  // The path that p names, through the links on its way (and the one at
  // its end when followLast).
  std::string resolve(std::string_view p, bool followLast) const {
    std::string cur;
    std::vector<std::string> parts;
    for (size_t i = 1; i <= p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    for (size_t k = 0; k < parts.size(); ++k) {
      std::string next = cur + "/" + parts[k];
      auto it = nodes.find(next);
      if (it != nodes.end() && it->second.kind == Kind::kLink && (k + 1 < parts.size() || followLast)) {
        next = resolve(it->second.target, true);
      }
      cur = next;
    }
    return cur.empty() ? "/" : cur;
  }
};

// A subfolder that another user swaps for a link to a folder outside the
// tree, at any moment of the walk after the folder above it was read: the
// link goes, or the walk stops; never is anything outside removed.
TEST(RemoveTree, NeverLeavesTheTreeForALinkSwappedIn) {
  struct Case {
    std::string name;
    std::string step, path;  // the swap follows this step
    bool removed;            // the whole tree goes
  };
  const Case cases[] = {
      {"after the tree was read", "list", "/home/u/tree", true},
      {"after the look before going in", "lstat", "/home/u/tree/sub", false},
      {"after the subfolder was read", "list", "/home/u/tree/sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTree t;
    for (auto d : {"/home", "/home/u", "/home/u/tree", "/home/u/tree/sub", "/out"}) t.dir(d);
    for (auto f : {"/home/u/tree/a", "/home/u/tree/sub/a", "/home/u/tree/sub/b", "/out/a", "/out/b"}) t.file(f);
    bool swapped = false;
    t.after = [&](std::string_view step, std::string_view path) {
      if (swapped || step != c.step || path != c.path) return;
      swapped = true;
      t.move("/home/u/tree/sub", "/home/u/sub.x");
      t.link("/home/u/tree/sub", "/out");
    };
    auto st = RemoveTree(bg, t.steps(), "/home/u/tree");
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(t.nodes.contains("/out/a"));
    EXPECT_TRUE(t.nodes.contains("/out/b"));
    for (const auto& r : t.removed) EXPECT_TRUE(r.starts_with("/home/u/tree")) << r;
    EXPECT_EQ(st.has_value(), c.removed) << (st ? "" : st.error().Message());
    EXPECT_EQ(t.nodes.contains("/home/u/tree"), !c.removed);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "删除时文件夹被替换，已停止: /home/u/tree/sub");
    }
  }
}

// A file, a link (to a folder too) and a folder tree holding a link: each
// goes as itself, and what a link points to stays.
TEST(RemoveTree, LinksGoAsLinks) {
  fakeTree t;
  for (auto d : {"/d", "/d/tree", "/d/tree/sub", "/out"}) t.dir(d);
  for (auto f : {"/d/f", "/d/tree/x", "/d/tree/sub/y", "/out/keep"}) t.file(f);
  t.link("/d/l", "/out");
  t.link("/d/tree/sub/l", "/out");
  for (auto p : {"/d/f", "/d/l", "/d/tree"}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(RemoveTree(bg, t.steps(), p));
    EXPECT_FALSE(t.nodes.contains(p));
  }
  EXPECT_TRUE(t.nodes.contains("/out/keep"));
  EXPECT_EQ(t.removed, (std::vector<std::string>{"/d/f", "/d/l", "/d/tree/sub/l", "/d/tree/sub/y", "/d/tree/x",
                                                 "/d/tree/sub", "/d/tree"}));
}

namespace fs = std::filesystem;
using base::ShellQuote;
using base::testing::HostShells;
using base::testing::RunShell;
using base::testing::TempFolder;

constexpr std::string_view kTag = "0123456789abcdef";



// Whether this test may make mounts of its own: root, in a mount namespace
// of its own (unshare -m), which takes them away when it ends.
bool canMount() {
  return ::geteuid() == 0 &&
         RunShell("unshare -m --propagation private sh -c 'mount -t tmpfs varnok-test /mnt' 2>/dev/null").status == 0;
}

// The line that runs body after the functions, in shell, with args as $2...
// ($1 is "x"), the tools' errors dropped.
std::string afterFunctions(const std::string& shell, const std::string& body, const std::vector<std::string>& args) {
  std::string line = shell + " -c " + ShellQuote(ComposeHostScript(kTag, body)) + " sh x";
  for (const auto& a : args) line += " " + ShellQuote(a);
  return line + " 2>/dev/null";
}

// Runs line in a mount namespace of its own (mounts: true) or as it is.
std::string inShell(const std::string& line, bool mounts) {
  if (!mounts) return RunShell(line).output;
  return RunShell("unshare -m --propagation private sh -c " + ShellQuote(line)).output;
}

// The holder in shell, sent the requests "N at FOLDER rmpath NAME" (N from
// 1, side by side) for names in folder, its input kept open until each is
// answered; first (a shell line: mounts) runs before it and then after it,
// in one shell. Answers each request's words and the tools' words.
struct Answered {
  std::vector<std::string> words;
  std::string said;
};
std::vector<Answered> removeInHolder(const std::string& shell, const fs::path& folder,
                                     const std::vector<std::string>& names, const std::string& first = "",
                                     const std::string& then = "", std::string* thenSaid = nullptr,
                                     const std::string& as = "") {
  std::string requests = "first line is passed over\n";
  for (size_t i = 0; i < names.size(); ++i) {
    requests += fmt::format("{} at {} rmpath {}\n", i + 1, EscapeForPrintf(folder.string()), EscapeForPrintf(names[i]));
  }
  std::string command = HolderCommand(kTag);
  if (shell != "sh") command = shell + command.substr(2);
  if (!as.empty()) command = "runuser -u " + as + " -- " + command;
  const std::string out = ShellQuote((folder.parent_path() / (folder.filename().string() + ".out")).string());
  // Every answer is the one line of its number that is not the tools' words.
  const std::string answered = fmt::format(
      "w=0; until c=$(grep -v ' said ' {} 2>/dev/null | grep -c '^<varnok-{} [0-9]'); [ \"${{c:-0}}\" -ge {} ] || "
      "[ $w -ge 1200 ]; do w=$((w+1)); sleep 0.05; done",
      out, kTag, names.size());
  const bool mounts = !first.empty();
  const std::string line =
      fmt::format("{}{{ printf %s {}; {}; }} | {} >{} 2>/dev/null; cat {}; rm -f {}; echo '<then>'; {}",
                  first.empty() ? "" : first + " && ", ShellQuote(requests), answered, command, out, out, out, then);
  const std::string all = inShell(line, mounts);
  const size_t at = all.find("<then>\n");
  if (thenSaid) *thenSaid = at == std::string::npos ? "" : all.substr(at + 7);
  std::vector<Answered> got(names.size());
  for (const auto& m : ReadHostOutput(all.substr(0, at), kTag)) {
    auto n = base::ParseInt(m.id);
    if (n && *n >= 1 && static_cast<size_t>(*n) <= names.size()) got[*n - 1] = {m.words, m.said};
  }
  return got;
}

// What the user asked to remove goes as itself: a file, a link (never what
// it leads to), a folder with all it holds (a link in it as a link), names
// of any kind; a name that is not there is said to be missing.
TEST(RemovePathScript, RemovesWhatWasAskedAndNothingElse) {
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    TempFolder t{"remove"};
    const fs::path b = t.path / "in";
    fs::create_directories(b);
    fs::create_directories(t.path / "out" / "sub");
    std::ofstream(t.path / "out" / "keep") << "k";
    std::ofstream(t.path / "out" / "sub" / "keep") << "k";
    std::ofstream(b / "file") << "f";
    fs::create_directory_symlink(t.path / "out", b / "link");
    fs::create_directories(b / "tree" / "deep" / "-rf");
    std::ofstream(b / "tree" / ".hidden") << "h";
    std::ofstream(b / "tree" / "deep" / "a b") << "x";
    fs::create_directory_symlink(t.path / "out", b / "tree" / "deep" / "sub");
    fs::create_directories(b / "it's\nodd");
    std::ofstream(b / "it's\nodd" / "f") << "x";
    const std::vector<std::string> names{"file", "link", "tree", "it's\nodd", "missing"};
    auto got = removeInHolder(shell, b, names);
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(got[i].words, std::vector<std::string>{i + 1 < names.size() ? "removed" : "missing"}) << got[i].said;
      EXPECT_FALSE(fs::exists(fs::symlink_status(b / names[i])));
    }
    EXPECT_TRUE(fs::exists(t.path / "out" / "keep"));
    EXPECT_TRUE(fs::exists(t.path / "out" / "sub" / "keep"));
  }
}

// What rm refuses is named as the user's path: a file in a folder the login
// may not write, and a folder holding such a file.
TEST(RemovePathScript, RefusalsNameTheUsersPaths) {
  if (::geteuid() != 0 || RunShell("command -v runuser >/dev/null").status != 0) {
    GTEST_SKIP() << "needs root, to run the holder as another user";
  }
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    TempFolder t{"remove"};
    const fs::path b = t.path / "in";
    fs::create_directories(b / "tree" / "locked");
    std::ofstream(b / "f") << "f";
    std::ofstream(b / "tree" / "locked" / "x") << "x";
    for (const auto& p : {t.path, b, b / "tree"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(b.c_str(), 0555), 0);
    auto got = removeInHolder(shell, b, {"f", "tree"}, "", "", nullptr, "nobody");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].words, (std::vector<std::string>{"failed", "1"}));
    EXPECT_EQ(RemoveFailure(got[0].said, b.string() + "/f", 1), "权限不足: " + b.string() + "/f");
    EXPECT_EQ(got[1].words, (std::vector<std::string>{"failed", "1"}));
    EXPECT_EQ(RemoveFailure(got[1].said, b.string() + "/tree", 1), "权限不足: " + b.string() + "/tree/locked/x");
    EXPECT_TRUE(fs::exists(b / "f"));
    ::chmod(b.c_str(), 0755);
  }
}

// Nothing that a mount shows is emptied: another file system mounted inside
// is left with the folders that hold it (rm names it, the rest goes); a
// folder that is itself a mount point, of another file system or bound
// from the same one, and a folder that holds a bind mount, go not at all.
TEST(RemovePathScript, NothingAMountShowsIsEmptied) {
  if (!canMount()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    TempFolder t{"remove"};
    const fs::path b = t.path / "in", src = t.path / "src";
    for (const auto& d : {b / "inside" / "m", b / "inside" / "sub", b / "point", b / "bound", b / "holds" / "b", src})
      fs::create_directories(d);
    std::ofstream(b / "inside" / "a") << "a";
    std::ofstream(b / "inside" / "sub" / "s") << "s";
    std::ofstream(b / "holds" / "c") << "c";
    std::ofstream(src / "r") << "r";
    const std::string B = ShellQuote(b.string()), S = ShellQuote(src.string());
    const std::string mount = fmt::format(
        "mount -t tmpfs varnok-test {0}/inside/m && : > {0}/inside/m/keep && mount -t tmpfs varnok-test {0}/point && "
        ": > {0}/point/keep && mount --bind {1} {0}/bound && mount --bind {1} {0}/holds/b",
        B, S);
    std::string after;
    auto got = removeInHolder(shell, b, {"inside", "point", "bound", "holds"}, mount,
                              fmt::format("cd {} && ls -A inside inside/m point bound holds", B), &after);
    ASSERT_EQ(got.size(), 4u);
    // BusyBox's own rm (which its shell may prefer) cannot stay on one file
    // system: nothing of such a folder goes either.
    const bool staysOn = RunShell(shell + " -c 'rm --help 2>&1 | grep -q -- --one-file-system'").status == 0;
    if (staysOn) {
      EXPECT_EQ(got[0].words, (std::vector<std::string>{"failed", "0"}));
      EXPECT_EQ(RemoveFailure(got[0].said, b.string() + "/inside"),
                b.string() + "/inside/m 挂载着别的文件系统，它和它所在的文件夹都已保留，挂载的内容没有删除，其余的已删除");
    } else {
      EXPECT_EQ(got[0].words, std::vector<std::string>{"mounts"});
      EXPECT_EQ(got[0].said, b.string() + "/inside/m\n");
    }
    EXPECT_EQ(got[1].words, std::vector<std::string>{"mountpoint"});
    EXPECT_EQ(got[2].words, std::vector<std::string>{"bound"});
    EXPECT_EQ(got[3].words, std::vector<std::string>{"mounts"});
    EXPECT_EQ(got[3].said, b.string() + "/holds/b\n");
    EXPECT_EQ(after, fmt::format("bound:\nr\n\nholds:\nb\nc\n\ninside:\n{}m\n{}\ninside/m:\nkeep\n\npoint:\nkeep\n",
                                 staysOn ? "" : "a\n", staysOn ? "" : "sub\n"));
    EXPECT_TRUE(fs::exists(src / "r"));
  }
}

// A work folder is made in the folder held and entered: a file system
// mounted at its name (whose root may claim any owner and mode, and whose
// ".." is the folder held) is no folder made there.
TEST(Made, AFolderOnAnotherDeviceIsNoFolderMadeThere) {
  if (!canMount()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    TempFolder t{"remove"};
    const std::string body =
        "cd \"$2\" || exit 1\nat=$(ident .)\nmkdir -m 700 made mounted\nmount -t tmpfs -o mode=700 varnok-test mounted\n"
        "for d in made mounted; do (cd -P \"$d\" && if made \"$at\"; then echo \"$d yes\"; else echo \"$d no\"; fi); "
        "done\n";
    EXPECT_EQ(inShell(afterFunctions(shell, body, {t.path.string()}), true), "made yes\nmounted no\n");
  }
}

// A folder made under umask 077 is the login's own at the mode the mkdir
// gave it: 700, or 2700 in a folder whose set-group-ID bit the new folder
// inherits (a shared group's folder); a folder the group may enter, or
// 2700 where the folder above passes no such bit on, is not one made so.
TEST(Made, TheModeIsTheOneItsMkdirGave) {
  struct Case {
    std::string name;
    std::string above, umask;
    std::string then;  // the change of the folder's mode after the mkdir
    bool want;
  };
  const Case cases[] = {
      {"a plain folder", "755", "077", "u+w", true},
      {"a set-group-ID folder", "2775", "077", "u+w", true},
      {"the group may enter", "755", "027", "u+w", false},
      {"the group may enter a set-group-ID folder's", "2775", "027", "u+w", false},
      {"2700 in a folder that passes no bit on", "2775", "077", "g-s", false},
  };
  for (const auto& shell : HostShells()) {
    SCOPED_TRACE(shell);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TempFolder t{"remove"};
      const std::string body =
          "cd \"$2\" || exit 1\nmkdir up && chmod \"$3\" up && cd -P up || exit 1\nat=$(ident .)\n"
          "(umask \"$4\" && mkdir made) && chmod \"$5\" . && cd -P made || exit 1\n"
          "if made \"$at\"; then echo yes; else echo no; fi\n";
      EXPECT_EQ(RunShell(afterFunctions(shell, body, {t.path.string(), c.above, c.umask, c.then})).output,
                c.want ? "yes\n" : "no\n");
    }
  }
}

// rm's refusals in the user's words, its names relative to the folder it
// ran in written as the user's paths.
TEST(RemoveFailure, RmsRefusalsInTheUsersWords) {
  struct Case {
    std::string_view output, want;
  };
  const Case cases[] = {
      {"rm: cannot remove '/d/locked/f': Permission denied", "权限不足: /d/locked/f"},
      {"rm: skipping './t/m', since it's on a different device\nrm: skipping './t/a b', since it's on a different device",
       "/d/t/m、/d/t/a b 挂载着别的文件系统，它和它所在的文件夹都已保留，挂载的内容没有删除，其余的已删除"},
      {"rm: skipping './t/m', since it's on a different device\nrm: cannot remove './t/x': Permission denied",
       "权限不足: /d/t/x；/d/t/m 挂载着别的文件系统，它和它所在的文件夹都已保留，挂载的内容没有删除"},
      {"rm: cannot remove './locked/f': Permission denied", "权限不足: /d/locked/f"},
      {"rm: cannot remove '.': Directory not empty", "文件夹不为空: /d"},
      {"rm: can't remove './x': Permission denied", "权限不足: /d/x"},
      {"rm: cannot remove './a': Operation not permitted\nrm: cannot remove '/d/b': Permission denied\n"
       "rm: cannot remove '/d': Directory not empty",
       "权限不足: /d/a（另有 2 项无法删除）"},
      {"rm: cannot remove \"/d/it's\": Read-only file system", "写保护: \"/d/it's\""},
      {"rm: cannot remove '/d/x': Odd new reason", "Odd new reason: /d/x"},
      {"rm: it is dangerous to operate recursively on '/'", "rm: it is dangerous to operate recursively on '/'"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveFailure(c.output, "/d"), c.want) << c.output;
  // The host counted more than its words (cut) show.
  EXPECT_EQ(RemoveFailure("rm: cannot remove './a': Permission denied", "/d", 40), "权限不足: /d/a（另有 39 项无法删除）");
}

}  // namespace
}  // namespace varnok::sftp
