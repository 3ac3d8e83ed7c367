// Copies and moves stopped half-way, and root acting in a folder that
// another user owns, end to end: a real App and HTTP server, the real sshd
// of the test peers (whose sessions take the console's TERM and KILL) and
// the managed test host (root, and the plain user who owns its home).
//
// A step is caught by the process that runs it, on the host's /proc, and
// its whole process group frozen there (SIGSTOP): whatever stops the run
// then (the console at its deadline, or a TERM sent as the console's), it
// stops in that step, however fast the machine.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/tree.h"
#include "internal/server/files/files.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/sftp/paths.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Client;
using testing::Harness;
using testing::Response;
using base::testing::TreeContent;

bool eventually(const std::function<bool()>& cond) { return base::testing::Eventually(cond, 60s); }

std::string uniqueName(const std::string& prefix) {
  static int next = 0;
  return fmt::format("{}-{}-{}", prefix, ::getpid(), next++);
}

// The argument list of a process of this machine, and its working folder.
std::vector<std::string> argsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> args;
  std::string all = ss.str();
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// ---- on the test peers: the console's own stop ----

class MovesOnPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testing::PeerFromEnv();
    if (!found) GTEST_SKIP() << testing::kNoPeer;
    p = *found;
    struct passwd* pw = getpwnam(p.user.c_str());
    ASSERT_NE(pw, nullptr);
    std::string a = std::string(pw->pw_dir) + "/moves-itest-XXXXXX", b = "/dev/shm/moves-itest-XXXXXX";
    ASSERT_NE(mkdtemp(a.data()), nullptr);
    here = a;
    ASSERT_NE(mkdtemp(b.data()), nullptr);
    there = b;
    for (const auto& d : {here, there}) ASSERT_EQ(chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    struct stat sa {}, sb {};
    ASSERT_EQ(stat(here.c_str(), &sa), 0);
    ASSERT_EQ(stat(there.c_str(), &sb), 0);
    if (sa.st_dev == sb.st_dev) GTEST_SKIP() << "the peer user's home and /dev/shm are one file system";
    h = std::make_unique<Harness>([](AppOptions& o) { o.files.transferTimeout = 5s; });
    admin = std::make_unique<Client>(h->AdminClient());
    id = testing::AddPeerServer(*admin, p, "moves");
    ASSERT_GT(id, 0);
  }
  void TearDown() override {
    if (frozen > 0) ::kill(-frozen, SIGKILL);
    h.reset();
    // The script's own folders are the owner's only: RemoveTree opens them.
    for (const auto& root : {here, there}) base::testing::RemoveTree(root);
  }

  // A tree of n small files and, when big is set, one large one, owned by
  // the peer's user.
  void tree(const fs::path& root, const std::string& seed, int n, size_t big = 0) {
    fs::create_directories(root / "sub");
    for (int i = 0; i < n; ++i) std::ofstream(root / "sub" / std::to_string(i)) << seed << i;
    if (big > 0) {
      std::ofstream f(root / "big", std::ios::binary);
      std::string block(1 << 20, seed[0]);
      for (size_t i = 0; i < big; i += block.size()) f << block;
    }
    std::error_code ec;
    ASSERT_EQ(lchown(root.c_str(), uid, gid), 0);
    for (auto& e : fs::recursive_directory_iterator(root, ec)) ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0);
  }

  // Waits for a process of the peer's user for which match holds and
  // freezes its process group: the run it is part of stays in that step.
  void freeze(const std::function<bool(pid_t)>& match) {
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        struct stat st {};
        if (pid <= 0 || stat(e.path().c_str(), &st) != 0 || st.st_uid != uid || !match(pid)) continue;
        pid_t group = getpgid(pid);
        if (group <= 0 || ::kill(-group, SIGSTOP) != 0) continue;
        frozen = group;
        return true;
      }
      return false;
    }));
  }

  Response move(const fs::path& src, const fs::path& dst) {
    return admin->Do("POST", fmt::format("/api/sftp/{}/move", id),
                     base::Json{{"src", src.string()}, {"dst", dst.string()}, {"overwrite", true}}.dump());
  }
  // The console's temporary folders of this test's names, as the host has them.
  std::vector<std::string> hidden() const {
    std::vector<std::string> out;
    for (const auto& root : {here, there}) {
      for (auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
      }
    }
    return out;
  }
  // What the hub keeps for a later removal goes once a new session is
  // dialled: idle the current one out, then list.
  void dialAnew() {
    h->app->Files().Hub().Reap(base::Clock::now() + 24h);
    EXPECT_EQ(admin->Get(fmt::format("/api/sftp/{}/list?path={}", id, here.string())).status, 200);
  }

  testing::TestPeer p;
  uid_t uid = 0;
  gid_t gid = 0;
  fs::path here, there;  // in the user's home; in /dev/shm, another mount
  std::unique_ptr<Harness> h;
  std::unique_ptr<Client> admin;
  int64_t id = 0;
  pid_t frozen = 0;
};

// The console stops a replacing move across mounts at its deadline while
// the copy runs (TERM, then KILL): the source and the old target stay whole
// where they were, the answer says so, and the unfinished copy, in the
// console's own folder, is noted and removed later.
TEST_F(MovesOnPeer, StoppedWhileCopyingBothStayWholeAndTheCopyGoesLater) {
  const std::string name = uniqueName("src");
  const fs::path src = here / name, dst = there / "dst";
  tree(src, "new", 200, 200 << 20);
  tree(dst, "old", 20);
  const auto srcContent = TreeContent(src), oldContent = TreeContent(dst);
  Response res;
  std::thread request([&] { res = move(src, dst); });
  freeze([&](pid_t pid) {
    // The tar that reads the source.
    auto args = argsOf(pid);
    return !args.empty() && args[0] == "tar" && args.back() == name;
  });
  request.join();
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(res.Json()["error"], fmt::format("移动失败: 已中止（超过 5 秒）：{} 与 {} 都保持原样", src.string(),
                                             dst.string()));
  EXPECT_EQ(TreeContent(src), srcContent);
  EXPECT_EQ(TreeContent(dst), oldContent);
  auto left = hidden();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(sftp::IsWorkPath(left[0])) << left[0];
  EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 1u);
  dialAnew();
  EXPECT_TRUE(eventually([&] { return hidden().empty(); }));
}

// Stopped while the item it replaced is removed, the move is done: it is
// answered as done, and what was left of the old item goes later.
TEST_F(MovesOnPeer, StoppedWhileTheOldItemIsRemovedIsDone) {
  const fs::path src = here / uniqueName("src"), dst = there / "dst";
  tree(src, "new", 3);
  tree(dst, "old", 20000);
  const auto srcContent = TreeContent(src);
  Response res;
  std::thread request([&] { res = move(src, dst); });
  freeze([&](pid_t pid) {
    std::error_code ec;
    auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    return argsOf(pid) == std::vector<std::string>{"rm", "-rf", "--", "./old"} &&
           cwd.starts_with((there / ".dst.part-").string());
  });
  request.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(TreeContent(dst), srcContent);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(hidden().size(), 1u);
  EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 1u);
  dialAnew();
  EXPECT_TRUE(eventually([&] { return hidden().empty(); }));
}

// ---- on the test host: root in the plain user's folder ----

class MovesOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testhost::Env("VARNOK_TEST_HOST_CTL").empty()) GTEST_SKIP() << "no test host (scripts/test-host start)";
    plain = testhost::Env("VARNOK_TEST_HOST_PLAIN_USER");
    name = uniqueName("moves");
    home = "/home/" + plain + "/" + name;
    mnt = "/mnt/" + name;
    rootDir = "/root/" + name;
    host(fmt::format("mkdir -p {0} {1} && chown {2}: {0} && mkdir -m 700 {3}", q(home), q(mnt), plain, q(rootDir)));
    testing::TestPeer root{testhost::Env("VARNOK_TEST_HOST_ADDR"), "root",
                           testhost::Env("VARNOK_TEST_HOST_ROOT_PASSWORD"),
                           std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str())};
    id = testing::AddPeerServer(admin, root, "host-root");
    ASSERT_GT(id, 0);
  }
  void TearDown() override {
    if (name.empty()) return;
    if (!frozen.empty()) host("/bin/kill -KILL -- -" + frozen);
    host(fmt::format("rm -rf {} {} {}", q(home), q(mnt), q(rootDir)));
  }

  static std::string q(const std::string& s) { return base::ShellQuote(s); }
  static std::string host(const std::string& command) { return testhost::HostExec(command); }
  // As the plain user, in its folder of this test.
  std::string asPlain(const std::string& command) const {
    return host("cd " + q(home) + " && runuser -u " + plain + " -- sh -c " + q(command));
  }
  // What is below path on the host: every name and type, every file's sum.
  static std::string digest(const std::string& path) {
    return host("cd " + q(path) + " && find . -printf '%p %y %s\\n' | sort && "
                "find . -type f -print0 | sort -z | xargs -0 -r md5sum");
  }
  // A tree with many small files and a large one, made by owner.
  void tree(const std::string& path, const std::string& owner) {
    host(fmt::format("mkdir -p {0}/many && cd {0}/many && seq 1 20000 | xargs touch && echo keep >{0}/note && "
                     "head -c 134217728 /dev/zero >{0}/big && chown -R {1}: {0}",
                     q(path), owner));
  }

  // Waits on the host for a process whose arguments hold needle (and, when
  // also is given, until also names something there; when tool is given,
  // one that runs it), and freezes its process group.
  void freeze(const std::string& needle, const std::string& also = "", const std::string& tool = "") {
    // The needle goes in halves: this loop's own arguments must not hold it.
    const size_t half = needle.size() / 2;
    std::string checks = also.empty() ? "" : "ls -d " + also + " >/dev/null 2>&1 || continue; ";
    if (!tool.empty()) checks += "[ \"$(tr '\\0' '\\n' <$f | head -n 1)\" = " + q(tool) + " ] || continue; ";
    frozenBy(fmt::format("a={0} b={1} end=$(($(date +%s) + 60)); while [ $(date +%s) -lt $end ]; do "
                         "for f in $(grep -l -a -F -e \"$a$b\" /proc/[0-9]*/cmdline 2>/dev/null); do "
                         "p=${{f#/proc/}}; p=${{p%/cmdline}}; {2}"
                         "g=$(ps -o pgid= -p $p | tr -d ' '); "
                         "[ \"${{g:-0}}\" != 0 ] && /bin/kill -STOP -- -$g && echo \"pgid=$g\" && exit 0; "
                         "done; done; echo none",
                         q(needle.substr(0, half)), q(needle.substr(half)), checks));
  }
  // Waits on the host for a process that holds the file at path open, and
  // freezes its process group there.
  void freezeWhenOpen(const std::string& path) {
    frozenBy(fmt::format("end=$(($(date +%s) + 60)); while [ $(date +%s) -lt $end ]; do "
                         "for f in $(find /proc/[0-9]*/fd -lname {0} 2>/dev/null); do "
                         "p=${{f#/proc/}}; p=${{p%%/*}}; g=$(ps -o pgid= -p $p | tr -d ' '); "
                         "[ \"${{g:-0}}\" != 0 ] && /bin/kill -STOP -- -$g && echo \"pgid=$g\" && exit 0; "
                         "done; done; echo none",
                         q(path)));
  }
  void frozenBy(const std::string& loop) {
    const std::string found = host(loop);
    auto at = found.find("pgid=");
    ASSERT_NE(at, std::string::npos) << found;
    frozen = std::string(base::TrimSpace(found.substr(at + 5)));
  }
  void thaw(const std::string& signalFirst = "") {
    // procps' kill: the shell's own takes no "--" before a group.
    if (!signalFirst.empty()) host("/bin/kill -" + signalFirst + " -- -" + frozen);
    host("/bin/kill -CONT -- -" + frozen);
    frozen.clear();
  }
  Response transfer(const std::string& op, const std::string& src, const std::string& dst, bool overwrite) {
    return admin.Do("POST", fmt::format("/api/sftp/{}/{}", id, op),
                    base::Json{{"src", src}, {"dst", dst}, {"overwrite", overwrite}}.dump());
  }

  Harness h;
  Client admin = h.AdminClient();
  std::string plain, name, home, mnt, rootDir, frozen;
  int64_t id = 0;
};

// Root copies over a target in the user's folder; while the copy runs the
// user puts a link to a folder of root's in place of the hidden folder the
// copy is made in. Nothing is written into root's folder, and the copy
// lands at the target whole.
TEST_F(MovesOnHost, ACopysHiddenFolderSwappedForALinkLeadsNowhere) {
  const std::string src = mnt + "/s-" + name;
  tree(src, "root");
  host("mkdir " + q(home + "/out") + " && echo old >" + q(home + "/out/old") + " && chown -R " + plain + ": " +
       q(home + "/out"));
  const std::string want = digest(src);
  Response res;
  std::thread request([&] { res = transfer("copy", src, home + "/out", true); });
  freeze("s-" + name, q(home) + "/.out.*", "tar");
  asPlain("for d in .out.*; do mv \"$d\" away; ln -s " + q(rootDir) + " \"$d\"; done");
  thaw();
  request.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(host("ls -A " + q(rootDir)), "");
  EXPECT_EQ(digest(home + "/out"), want);
}

// Root copies a tree out of the user's folder, and moves one to another
// mount; while a folder of it is being read (a large file in it is open),
// the user puts a link to a folder of root's in its place. Nothing of
// root's folder comes into the copy (where the user could read it), the
// tree arrives as it was when the copy began, and root's folder is
// untouched.
TEST_F(MovesOnHost, AFolderSwappedForALinkWhileItIsCopiedLeadsNowhere) {
  // Root's folder has what the swapped folder has, by name, with its own
  // content: a copy that followed the link would take it.
  host(fmt::format("cd {0} && mkdir inner && echo root-secret >inner/x && echo root-secret >0-big && "
                   "for i in $(seq 1 30); do echo root-secret >c$i; echo root-secret >d$i; done",
                   q(rootDir)));
  const std::string secret = digest(rootDir);
  struct Case {
    std::string op, dst;
  };
  const Case cases[] = {{"copy", home + "/copied"}, {"move", mnt + "/moved"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string src = home + "/t-" + c.op, away = home + "/away-" + c.op;
    // The large file stands in the middle of its folder, in whatever order
    // the folder is read: names are left after it.
    host(fmt::format("mkdir -p {0}/sub/inner && cd {0}/sub && for i in $(seq 1 30); do echo plain-$i >c$i; done && "
                     "head -c 268435456 /dev/zero >0-big && for i in $(seq 1 30); do echo plain-$i >d$i; done && "
                     "echo plain >inner/x && echo top >{0}/top && chown -R {1}: {0}",
                     q(src), plain));
    const std::string want = digest(src), sub = digest(src + "/sub");
    Response res;
    std::thread request([&] { res = transfer(c.op, src, c.dst, false); });
    freezeWhenOpen(src + "/sub/0-big");
    asPlain(fmt::format("mv {0}/sub {1} && ln -s {2} {0}/sub", q(src), q(away), q(rootDir)));
    thaw();
    request.join();
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(host("grep -rl root-secret " + q(c.dst) + " | wc -l"), "0\n");
    EXPECT_EQ(digest(c.dst), want);
    EXPECT_EQ(digest(rootDir), secret);
    EXPECT_EQ(digest(away), sub);
    if (c.op == "move") {
      EXPECT_EQ(host("ls -A " + q(src) + " 2>&1 | grep -c 'No such'"), "1\n");
    }
  }
}

// Root moves a tree out of the user's folder to another mount; while it is
// copied the user puts a link to a folder of root's in place of the folder
// it came from. The source removed is the user's, never root's item of
// the same name, and the tree arrives whole.
TEST_F(MovesOnHost, AMovesSourceFolderSwappedForALinkLeadsNowhere) {
  const std::string item = "d-" + name;
  host("mkdir -p " + q(home + "/a") + " && chown " + plain + ": " + q(home + "/a"));
  tree(home + "/a/" + item, plain);
  host("mkdir -p " + q(rootDir + "/" + item) + " && echo precious >" + q(rootDir + "/" + item + "/keep"));
  const std::string want = digest(home + "/a/" + item);
  Response res;
  std::thread request([&] { res = transfer("move", home + "/a/" + item, mnt + "/" + item, false); });
  // The copy has begun.
  freeze(item, "", "tar");
  asPlain("mv a a-real && ln -s " + q(rootDir) + " a");
  thaw();
  request.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(host("cat " + q(rootDir + "/" + item + "/keep")), "precious\n");
  EXPECT_EQ(digest(mnt + "/" + item), want);
  EXPECT_EQ(host("ls -A " + q(home + "/a-real")), "");
}

// A move across mounts stopped (TERM, as the console sends it) while it
// copies: its copy is removed, both items stay whole, nothing of the
// console's is left, and the answer says so.
TEST_F(MovesOnHost, AStopWhileCopyingAcrossMountsLeavesBothWhole) {
  const std::string item = "s-" + name;
  tree(home + "/" + item, plain);
  host("mkdir -p " + q(mnt + "/dst") + " && echo old >" + q(mnt + "/dst/old"));
  const std::string src = digest(home + "/" + item), old = digest(mnt + "/dst");
  Response res;
  std::thread request([&] { res = transfer("move", home + "/" + item, mnt + "/dst", true); });
  freeze(item, "", "tar");
  thaw("TERM");
  request.join();
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(res.Json()["error"],
            fmt::format("移动失败: 已中止：{}/{} 与 {}/dst 都保持原样", home, item, mnt));
  EXPECT_EQ(digest(home + "/" + item), src);
  EXPECT_EQ(digest(mnt + "/dst"), old);
  EXPECT_EQ(host("ls -A " + q(home)), item + "\n");
  EXPECT_EQ(host("ls -A " + q(mnt)), "dst\n");
}

}  // namespace
}  // namespace varnok::server
