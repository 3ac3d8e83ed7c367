#include "internal/sftp/remove.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "internal/sftp/client.h"
#include "internal/sftp/held.h"
#include "internal/sftp/paths.h"

namespace varnok::sftp {
namespace {

std::string tagOf(std::string_view command) { return CommandTag(command); }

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

// A session on which only the look and the walk are asked for.
class removalSession final : public SFTP {
 public:
  std::optional<base::Error> walkFails;  // the walk's failure, after it ran
  bool there = true;                     // something at the path afterwards
  int walks = 0;

  base::Status Remove(const base::Context&, std::string_view) override {
    ++walks;
    if (walkFails) return base::Fail(*walkFails);
    there = false;
    return base::Ok();
  }
  base::Result<FileInfo> Lstat(const base::Context&, std::string_view p) override {
    if (!there) return base::Fail(Named(StatusError(2, ""), p));
    return FileInfo{.Mode = 040755, .IsDir = true};
  }
  base::Status Chmod(const base::Context&, std::string_view, uint32_t) override { return unused(); }
  void Close() override {}
  base::Result<std::vector<FileEntry>> List(const base::Context&, std::string_view) override {
    return base::Fail(unused().error());
  }
  base::Status Mkdir(const base::Context&, std::string_view) override { return unused(); }
  base::Result<std::unique_ptr<RemoteFile>> OpenFile(const base::Context&, std::string_view, uint32_t,
                                                     std::optional<uint32_t>) override {
    return base::Fail(unused().error());
  }
  base::Result<std::unique_ptr<RemoteFile>> CreateFile(const base::Context&, std::string_view,
                                                       std::optional<uint32_t>) override {
    return base::Fail(unused().error());
  }
  base::Result<OpenedReader> OpenReader(const base::Context&, std::string_view) override {
    return base::Fail(unused().error());
  }
  base::Status RemoveFile(const base::Context&, std::string_view) override { return unused(); }
  base::Status Rename(const base::Context&, std::string_view, std::string_view) override { return unused(); }
  base::Result<Placed> Replace(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail(unused().error());
  }
  base::Result<Placed> Overwrite(const base::Context&, std::string_view, std::string_view,
                                 const RemoveFunc&) override {
    return base::Fail(unused().error());
  }
  base::Result<FileInfo> Stat(const base::Context&, std::string_view) override {
    return base::Fail(unused().error());
  }

 private:
  static base::Status unused() { return base::Fail("not asked for"); }
};

// A removal runs the host's rm and is judged by what it printed and by
// what is left; the walk runs only where no command can (none to run, or
// no shell ran it). A removal that did not finish says so and counts as
// unanswered (to be tried again), and one that stopped on a name below
// the path is never taken for the path's being gone.
TEST(RemoveOnHost, TheHostsRmFirstAndWhatIsLeftDecides) {
  const std::string path = "/home/u/.tree.old-0123456789abcdef";
  // The marks the removal prints: once it started, once it holds the
  // folder, rm's words (as hex), and its end.
  auto mark = [](std::string_view command, std::string_view words) {
    return fmt::format("\n<varnok-{} {}>\n", tagOf(command), words);
  };
  auto marked = [&](std::string_view command) { return mark(command, "start") + mark(command, "held"); };
  auto said = [&](std::string_view command, std::string_view words) {
    std::string hex;
    for (unsigned char ch : words) hex += fmt::format("{:02x}", ch);
    return mark(command, "said " + hex);
  };
  enum class Run { kNone, kDone, kNoShell, kRefused, kStopped };
  struct Case {
    std::string name;
    Run run;
    std::optional<base::Error> walkFails;
    bool thereAfterRun;
    int walks;
    std::string error;  // "" for success
    bool unanswered;
  };
  const Case cases[] = {
      {"rm removed it", Run::kDone, std::nullopt, false, 0, "", false},
      {"rm refused a name", Run::kRefused, std::nullopt, true, 0, "权限不足: " + path + "/sub/f（另有 1 项无法删除）",
       false},
      {"rm refused, yet the path is gone", Run::kRefused, std::nullopt, false, 0, "", false},
      {"rm stopped with the request", Run::kStopped, std::nullopt, true, 0,
       "删除未完成（请求已结束）: " + path + " 仍在，其中的内容可能已删除一部分", true},
      {"no shell: the walk", Run::kNoShell, std::nullopt, true, 1, "", false},
      {"no command at all: the walk", Run::kNone, std::nullopt, true, 1, "", false},
      {"the walk found a name below it gone", Run::kNone, Named(StatusError(2, ""), path + "/sub/f"), true, 1,
       "不存在: " + path + "/sub/f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removalSession sf;
    sf.walkFails = c.walkFails;
    std::vector<std::string> commands;
    auto [ctx, cancel] = bg.WithCancel();
    HostCommand run;
    if (c.run != Run::kNone) {
      run = [&](const base::Context& rctx, std::string_view command, base::Clock::duration) -> sshx::RunResult {
        commands.emplace_back(command);
        sf.there = c.thereAfterRun;
        switch (c.run) {
          case Run::kDone: return {.output = marked(command) + mark(command, "removed"), .status = base::Ok()};
          case Run::kNoShell: return {.output = "This service allows sftp connections only.\n", .status = base::Ok()};
          case Run::kRefused:
            return {.output = marked(command) +
                              said(command, "rm: cannot remove './" + sftp::PathBase(path) +
                                                "/sub/f': Permission denied\n" + "rm: cannot remove './" +
                                                sftp::PathBase(path) + "': Directory not empty\n") +
                              mark(command, "failed 2"),
                    .status = base::Ok()};
          default:
            cancel();  // the browser went away while rm ran
            return {.output = marked(command), .status = base::Fail(*rctx.Err())};
        }
      };
    }
    auto st = RemoveOnHost(ctx, sf, run, path, std::chrono::seconds(600));
    cancel();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    if (!st) {
      EXPECT_EQ(Unanswered(st.error()), c.unanswered);
      EXPECT_FALSE(st.error().Is(ErrNoSuchFile));
    }
    EXPECT_EQ(sf.walks, c.walks);
    if (c.run != Run::kNone) {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(commands[0], RemovePathCommand(tagOf(commands[0]), path));
    }
  }
}

// rm's refusals in the user's words, its names relative to the folder it
// ran in written as the user's paths.
TEST(RemoveOnHost, RmsRefusalsInTheUsersWords) {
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
