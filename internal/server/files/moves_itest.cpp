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
#include <sys/file.h>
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
#include "internal/server/app.h"
#include "internal/server/files/files.h"
#include "internal/server/files/files_internal.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/sftp/held.h"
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

// A process's parent, process group and name, from /proc/PID/stat; zeros
// when it is gone.
struct procStat {
  pid_t parent = 0, group = 0;
  std::string name;
};
procStat statOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  procStat st;
  st.name = line.substr(open + 1, close - open - 1);
  rest >> state >> st.parent >> st.group;
  return st;
}

// Whether a TERM sent to the (stopped) process pid waits for it.
bool termPending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// The processes of this machine in process group group.
std::vector<pid_t> inGroup(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && statOf(pid).group == group) out.push_back(pid);
  }
  return out;
}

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
    std::string a = p.home + "/moves-itest-XXXXXX", b = "/dev/shm/moves-itest-XXXXXX";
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
    id = testing::AddPeerServer(*admin, p, "moves", {.port = p.defaultSessionsPort});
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

  // The console's KILL at its deadline reaches the whole run (sshd signals
  // the process group), held or not: nothing of it runs on. Its folder,
  // noted, is left by the clean-up while a run of it still holds the lock
  // of its mark (played here by the test), and removed once none does.
  void leftToItsRun(const std::string& work) {
    EXPECT_TRUE(eventually([&] { return inGroup(frozen).empty(); })) << "the run goes on after its stop";
    frozen = 0;
    int lock = ::open((work + "/" + std::string(sftp::kWorkMarkName)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0) << work;
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    dialAnew();
    h->app->Files().Hub().WaitForCleanup();
    EXPECT_EQ(hidden(), std::vector<std::string>{work});
    EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 1u);
    ::close(lock);
    dialAnew();
    EXPECT_TRUE(eventually([&] { return hidden().empty(); }));
    EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 0u);
  }

  Response move(const fs::path& src, const fs::path& dst) {
    return admin->Do("POST", fmt::format("/api/sftp/{}/move", id),
                     base::Json{{"src", src.string()}, {"dst", dst.string()}, {"overwrite", true}}.dump());
  }
  // A replacing move across mounts of a tree with one large file, of big
  // bytes, over a small one, started on its own thread and held (freeze)
  // while its tar reads the source.
  struct HeldMove {
    fs::path src, dst;
    std::map<std::string, std::string> srcContent, oldContent;
    Response res;
    std::thread request;
    ~HeldMove() {
      if (request.joinable()) request.join();
    }
  };
  std::unique_ptr<HeldMove> moveHeldAtTheCopy(size_t big) {
    auto held = std::make_unique<HeldMove>();
    held->src = here / uniqueName("src");
    held->dst = there / "dst";
    tree(held->src, "new", 200, big);
    tree(held->dst, "old", 20);
    held->srcContent = TreeContent(held->src);
    held->oldContent = TreeContent(held->dst);
    held->request = std::thread([this, m = held.get()] { m->res = move(m->src, m->dst); });
    freeze([&](pid_t pid) {
      auto args = argsOf(pid);
      return !args.empty() && args[0] == "tar" && args.back() == held->src.filename().string();
    });
    return held;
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
  auto held = moveHeldAtTheCopy(200 << 20);
  const auto& [src, dst, srcContent, oldContent, res, request] = *held;
  held->request.join();
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(res.Json()["error"], fmt::format("移动失败: 已中止（超过 5 秒）：{} 与 {} 都保持原样", src.string(),
                                             dst.string()));
  EXPECT_TRUE(TreeContent(src) == srcContent) << "the source changed";
  EXPECT_TRUE(TreeContent(dst) == oldContent) << "the old target changed";
  auto left = hidden();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(sftp::IsWorkPath(left[0])) << left[0];
  EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 1u);
  leftToItsRun(left[0]);
}

// Stopped while the item it replaced is removed, the move is done: it is
// answered as done, and what was left of the old item, in the console's own
// folder, goes before the answer, once the run's tools have ended.
TEST_F(MovesOnPeer, StoppedWhileTheOldItemIsRemovedIsDone) {
  const fs::path src = here / uniqueName("src"), dst = there / "dst";
  tree(src, "new", 3);
  tree(dst, "old", 20000);
  const auto srcContent = TreeContent(src);
  Response res;
  std::thread request([&] { res = move(src, dst); });
  freeze([&](pid_t pid) {
    std::error_code ec;
    auto work = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/6", ec).string();
    return argsOf(pid) == std::vector<std::string>{"rm", "-rf", "--", "/proc/self/fd/6/old"} &&
           work.starts_with((there / ".dst.part-").string());
  });
  request.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(TreeContent(dst), srcContent);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(hidden(), std::vector<std::string>{});
  EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 0u);
  EXPECT_TRUE(eventually([&] { return inGroup(frozen).empty(); }));
  frozen = 0;
}

// A copy killed on the host while it copies, after the user put a folder
// at the target's name: not done, and said so; the user's folder is left
// as it is, and the unfinished copy goes later.
TEST_F(MovesOnPeer, ACopyCutShortWithAFolderAtTheTargetIsNotDone) {
  const fs::path src = here / uniqueName("src"), dst = here / uniqueName("dst");
  tree(src, "new", 20, 200 << 20);
  Response res;
  std::thread request([&] {
    res = admin->Do("POST", fmt::format("/api/sftp/{}/copy", id),
                    base::Json{{"src", src.string()}, {"dst", dst.string()}, {"overwrite", false}}.dump());
  });
  freeze([&](pid_t pid) {
    auto args = argsOf(pid);
    return !args.empty() && args[0] == "tar" && args.back() == src.filename().string();
  });
  tree(dst, "mine", 2);
  const auto mine = TreeContent(dst);
  ASSERT_EQ(::kill(-frozen, SIGKILL), 0);
  request.join();
  EXPECT_TRUE(eventually([&] { return inGroup(frozen).empty(); }));
  frozen = 0;
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(res.Json().value("error", ""),
            fmt::format("复制失败: 已中止：复制没有完成；{} 处现在的内容是复制过程中别处放进去的，没有动它", dst.string()));
  EXPECT_EQ(TreeContent(dst), mine);
  dialAnew();
  h->app->Files().Hub().WaitForCleanup();
  EXPECT_TRUE(eventually([&] { return hidden().empty(); }));
}

// A script ends when its connection ends: the console's command connection
// broken (its sshd gone) while a move across mounts copies, the script
// stops as the console's TERM stops it, removes its copy and leaves both
// items whole, and nothing of it runs on.
TEST_F(MovesOnPeer, AScriptEndsWithItsConnection) {
  auto held = moveHeldAtTheCopy(64 << 20);
  const auto& [src, dst, srcContent, oldContent, res, request] = *held;
  // The tars stay held; the script and its watcher go on.
  std::vector<pid_t> tars;
  for (pid_t pid : inGroup(frozen)) {
    auto args = argsOf(pid);
    if (!args.empty() && args[0] == "tar") {
      tars.push_back(pid);
    } else {
      ::kill(pid, SIGCONT);
    }
  }
  ASSERT_EQ(tars.size(), 2u);
  pid_t sshd = statOf(frozen).parent;
  while (sshd > 1 && statOf(sshd).name != "sshd") sshd = statOf(sshd).parent;
  ASSERT_GT(sshd, 1);
  ASSERT_EQ(::kill(sshd, SIGKILL), 0);
  held->request.join();
  EXPECT_EQ(res.status, 502) << res.body;
  // The script notices and stops its tars: they are let go once the TERM
  // it sent waits for them.
  EXPECT_TRUE(eventually([&] { return termPending(tars[0]) && termPending(tars[1]); }))
      << "the script went on without its connection";
  for (pid_t pid : tars) ::kill(pid, SIGCONT);
  EXPECT_TRUE(eventually([&] { return inGroup(frozen).empty(); })) << "the run goes on without its connection";
  frozen = 0;
  EXPECT_TRUE(TreeContent(src) == srcContent) << "the source changed";
  EXPECT_TRUE(TreeContent(dst) == oldContent) << "the old target changed";
  EXPECT_TRUE(hidden().empty());
}

// A refusal of the host answers, in the user's words, what became of the
// user's items, by their paths: a missing parent, a folder the login may
// not write.
TEST_F(MovesOnPeer, ARefusalSaysWhatBecameOfTheItems) {
  tree(here / "x", "x", 1);
  fs::create_directories(here / "rootonly" / "locked");  // root's: the peer's login cannot write it
  fs::permissions(here / "rootonly" / "locked", fs::perms::owner_all);  // nor enter this
  const auto content = TreeContent(here / "x");
  const std::string x = (here / "x").string(), missing = (here / "missing").string(),
                    rootonly = (here / "rootonly").string();
  struct Case {
    std::string op, dst, error;
  };
  const Case cases[] = {
      {"copy", missing + "/y", fmt::format("复制失败: 不存在: {0}；没有建立 {0}/y", missing)},
      {"move", missing + "/y", fmt::format("移动失败: 不存在: {0}；{1} 保持原样，没有建立 {0}/y", missing, x)},
      {"copy", rootonly + "/y",
       fmt::format("复制失败: 该登录没有在 {0} 中新建文件或文件夹的权限；没有建立 {0}/y", rootonly)},
      {"move", rootonly + "/y",
       fmt::format("移动失败: 该登录没有在 {0} 中新建文件或文件夹的权限；{1} 保持原样，没有建立 {0}/y", rootonly, x)},
      // A folder the login may not enter, on the way to the target and to
      // the source: said the same way.
      {"copy", rootonly + "/locked/sub/y",
       fmt::format("复制失败: 该登录没有在 {0}/locked/sub 中新建文件或文件夹的权限（无法进入 {0}/locked）；没有建立 "
                   "{0}/locked/sub/y",
                   rootonly)},
      {"copy", rootonly + "/locked/y",
       fmt::format("复制失败: 该登录没有在 {0}/locked 中新建文件或文件夹的权限；没有建立 {0}/locked/y", rootonly)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " to " + c.dst);
    auto res = admin->Do("POST", fmt::format("/api/sftp/{}/{}", id, c.op),
                         base::Json{{"src", x}, {"dst", c.dst}, {"overwrite", false}}.dump());
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.Json().value("error", ""), c.error);
    EXPECT_EQ(TreeContent(here / "x"), content);
    EXPECT_TRUE(hidden().empty());
    EXPECT_TRUE(fs::is_empty(here / "rootonly" / "locked"));
  }
  // No source, and a target that stays as it is.
  auto res = admin->Do("POST", fmt::format("/api/sftp/{}/copy", id),
                       base::Json{{"src", missing}, {"dst", x}, {"overwrite", true}}.dump());
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.Json().value("error", ""), fmt::format("复制失败: 不存在: {}；{} 保持原样", missing, x));
  EXPECT_EQ(TreeContent(here / "x"), content);
}

// A move that replaces nothing: within one file system it is one rename (a
// file, a folder with all it holds), onto a name that is taken it is
// refused with both left as they were, and to another file system the
// script copies it; the source goes only where the move is done, and
// nothing of the console's is left.
TEST_F(MovesOnPeer, AMoveThatReplacesNothing) {
  tree(here / "tree", "t", 3);
  tree(here / "far", "f", 3);
  for (const std::string name : {"file", "taken", "other"}) {
    std::ofstream(here / name) << name;
    ASSERT_EQ(lchown((here / name).c_str(), uid, gid), 0);
  }
  fs::create_directory(here / "into");
  ASSERT_EQ(lchown((here / "into").c_str(), uid, gid), 0);
  struct Case {
    std::string name;
    fs::path src, dst;
    std::string error;  // "" for done
  };
  const Case cases[] = {
      {"a file into a folder", here / "file", here / "into" / "file", ""},
      {"a folder to another name", here / "tree", here / "tree2", ""},
      {"onto a name that is taken", here / "taken", here / "other", "移动失败: 目标已存在"},
      {"to another file system", here / "far", there / "far", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = TreeContent(c.src), dst = TreeContent(c.dst);
    struct stat before {};
    ASSERT_EQ(lstat(c.src.c_str(), &before), 0);
    auto res = admin->Do("POST", fmt::format("/api/sftp/{}/move", id),
                         base::Json{{"src", c.src.string()}, {"dst", c.dst.string()}}.dump());
    if (!c.error.empty()) {
      EXPECT_EQ(res.status, 502);
      EXPECT_EQ(res.Json().value("error", ""), c.error);
      EXPECT_EQ(TreeContent(c.src), src);
      EXPECT_EQ(TreeContent(c.dst), dst);
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.src)));
      EXPECT_EQ(TreeContent(c.dst), src);
      struct stat after {};
      ASSERT_EQ(lstat(c.dst.c_str(), &after), 0);
      // Within one file system the very item, renamed.
      if (c.dst.string().starts_with(here.string())) {
        EXPECT_EQ(after.st_ino, before.st_ino);
      }
    }
    EXPECT_TRUE(hidden().empty());
  }
}

// A login for SFTP only runs no command: a copy or a move says so, and
// nothing changes.
TEST_F(MovesOnPeer, ALoginForSFTPOnlySaysWhyNothingWasDone) {
  const char* port = std::getenv("VARNOK_TEST_SSH_PORT_SFTP_ONLY");
  if (port == nullptr || *port == 0) GTEST_SKIP() << "VARNOK_TEST_SSH_PORT_SFTP_ONLY not set (scripts/test-peers)";
  const int64_t sftpOnly = testing::AddPeerServer(*admin, p, "moves-sftp-only", {.port = std::atoi(port)});
  ASSERT_GT(sftpOnly, 0);
  tree(here / "x", "x", 1);
  const auto content = TreeContent(here / "x");
  for (const std::string op : {"copy", "move"}) {
    SCOPED_TRACE(op);
    auto res = admin->Do("POST", fmt::format("/api/sftp/{}/{}", sftpOnly, op),
                         base::Json{{"src", (here / "x").string()}, {"dst", (here / "y").string()}, {"overwrite", false}}
                             .dump());
    EXPECT_EQ(res.status, 502);
    // What the host said instead, on the lines under it.
    const std::string error = res.Json().value("error", "");
    EXPECT_EQ(error.substr(0, error.find('\n')), (op == "copy" ? "复制失败: " : "移动失败: ") +
                                                      std::string("主机没有运行复制或移动的命令（该登录可能只允许 SFTP）"));
    EXPECT_EQ(TreeContent(here / "x"), content);
    EXPECT_FALSE(fs::exists(here / "y"));
    EXPECT_TRUE(hidden().empty());
  }
}

// ---- on the test host: root in the plain user's folder ----

class MovesOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testhost::Env("VARNOK_TEST_HOST_CTL").empty()) GTEST_SKIP() << "no test host (scripts/test-host start)";
    plain = testhost::Env("VARNOK_TEST_HOST_PLAIN_USER");
    name = uniqueName("moves");
    home = testhost::Env("VARNOK_TEST_HOST_PLAIN_HOME") + "/" + name;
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
    host(fmt::format("for m in $(awk '{{print $2}}' /proc/mounts | grep -e ^{0}/ -e ^{1}/ | sort -r); do umount -l \"$m\"; "
                     "done; rm -rf {0} {1} {2}",
                     q(home), q(mnt), q(rootDir)));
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
                         "[ \"${{g:-0}}\" != 0 ] && /bin/kill -STOP -- -$g && echo \"pgid=$g pid=$p\" && exit 0; "
                         "done; done; echo none",
                         q(needle.substr(0, half)), q(needle.substr(half)), checks));
  }
  // Waits on the host for a process that holds the file at path open, and
  // freezes its process group there.
  void freezeWhenOpen(const std::string& path) {
    frozenBy(fmt::format("end=$(($(date +%s) + 60)); while [ $(date +%s) -lt $end ]; do "
                         "for f in $(find /proc/[0-9]*/fd -lname {0} 2>/dev/null); do "
                         "p=${{f#/proc/}}; p=${{p%%/*}}; g=$(ps -o pgid= -p $p | tr -d ' '); "
                         "[ \"${{g:-0}}\" != 0 ] && /bin/kill -STOP -- -$g && echo \"pgid=$g pid=$p\" && exit 0; "
                         "done; done; echo none",
                         q(path)));
  }
  // The process found (and its group, frozen) is frozenPid (and frozen).
  void frozenBy(const std::string& loop) {
    const std::string found = host(loop);
    auto at = found.find("pgid="), pid = found.find(" pid=");
    ASSERT_NE(at, std::string::npos) << found;
    ASSERT_NE(pid, std::string::npos) << found;
    frozen = found.substr(at + 5, pid - at - 5);
    frozenPid = std::string(base::TrimSpace(found.substr(pid + 5)));
  }
  // Holds the run whose script names pattern at the moment when its folder
  // of that name is made and not yet entered: the run's process group is
  // stopped as soon as the script (its group's leader, not one of the
  // subshells it forks) is seen (and, when after is given, once
  // after exists), then let go a moment at a time until a name starting
  // with pattern stands in home. Answers that name, or why there is none:
  // "late" when the script was past it before it could be held (the run let
  // go), else what the search printed.
  struct Hold {
    std::string name, why;
  };
  Hold holdAtMaking(const std::string& pattern, const std::string& after = "") {
    // The pattern goes in halves: this loop's own arguments must not hold it.
    const size_t half = pattern.size() / 2;
    const std::string found = host(fmt::format(
        "cd {0} || exit 1; a={1} b={2} n=0 p=\n"
        "while [ -z \"$p\" ]; do\n"
        "  n=$((n + 1)); [ $n -lt 20000 ] || {{ echo none; exit 0; }}\n"
        "  for f in $(grep -l -a -F -e \"$a$b\" /proc/[0-9]*/cmdline 2>/dev/null); do\n"
        "    q=${{f#/proc/}}; q=${{q%/cmdline}}\n"
        "    [ \"$q\" != $$ ] && [ \"$(tr '\\0' '\\n' <$f 2>/dev/null | head -n 1)\" = sh ] &&\n"
        "      [ \"$(ps -o pgid= -p $q | tr -d ' ')\" = \"$q\" ] && p=$q && break\n"
        "  done\n"
        "done\n"
        "g=$(ps -o pgid= -p $p | tr -d ' ')\n"
        "n=0; while [ -n {3} ] && [ ! -e {3} ]; do n=$((n + 1)); [ $n -lt 50000000 ] || {{ echo none; exit 0; }}; done\n"
        "kill -STOP -$g\n"
        "set -- \"$a$b\"*; if [ -e \"$1\" ]; then kill -CONT -$g; echo late; exit 0; fi\n"
        "n=0\n"
        "while :; do\n"
        "  kill -CONT -$g; kill -STOP -$g\n"
        "  set -- \"$a$b\"*; [ -e \"$1\" ] && break\n"
        "  n=$((n + 1)); [ $n -lt 10000000 ] || {{ kill -CONT -$g; echo none; exit 0; }}\n"
        "done\n"
        "if [ \"$(readlink /proc/$p/cwd)\" = \"$PWD/$1\" ]; then kill -CONT -$g; echo late; exit 0; fi\n"
        "printf 'pgid=%s name=%s' $g \"$1\"",
        q(home), q(pattern.substr(0, half)), q(pattern.substr(half)), q(after)));
    auto at = found.find("pgid="), named = found.find(" name=");
    if (at == std::string::npos || named == std::string::npos) {
      const std::string said(base::TrimSpace(found));
      return {"", said.substr(said.rfind('\n') + 1)};
    }
    frozen = found.substr(at + 5, named - at - 5);
    return {found.substr(named + 6), ""};
  }
  // Begins runs, each with begin(k) (k = 0, 1, ...: names of its own, its
  // request on a thread that it leaves in request, then holdAtMaking), until
  // one is held at the making of its folder. A run past that step before it
  // could be held ("late") is let go, waited for and followed by the next;
  // answers the name held, or "" with the test failed, saying why, when no
  // run was held.
  std::string holdOneOf(const std::function<Hold(int)>& begin, std::thread& request) {
    constexpr int kTries = 8;
    std::string why;
    for (int k = 0; k < kTries; ++k) {
      Hold held = begin(k);
      if (!held.name.empty()) return held.name;
      if (request.joinable()) request.join();
      why = held.why;
      if (why != "late") break;
    }
    ADD_FAILURE() << "no run was held at the making of its folder: " << why;
    return "";
  }
  // As the plain user in home, a and b exchanged in one step (renameat2
  // with RENAME_EXCHANGE), as a user who watches the folder may do the
  // moment a name appears.
  void exchange(const std::string& a, const std::string& b) const {
    EXPECT_EQ(asPlain(fmt::format("python3 -c {} {} {}", q(R"py(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, os.fsencode(sys.argv[2]), 2) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))
)py"),
                                  q(a), q(b))),
              "");
  }
  // A second console on this one's store, as after a restart: its start-up
  // clean-up has run when it answers.
  void restart() {
    App again(AppOptions{.store = h.store.get(),
                         .crypto = h.crypto.get(),
                         .ssh = h.ssh.get(),
                         .hostKeys = h.hostKeys.get(),
                         .dataDir = h.dir.string()});
    again.Files().Hub().WaitForCleanup();
  }
  // Whether the console's journal notes path for a later removal.
  bool noted(const std::string& path) const {
    auto row = h.store->GetSetting(kUploadTempFilesSetting);
    return row && *row && (*row)->find(path) != std::string::npos;
  }
  // A folder of root's at path in the user's folder, as the user may rename
  // but not empty: item/ROOTFILE (0600) and old/ROOTOLD, and with forged
  // a mark of another run's, as a leftover work folder of an earlier run
  // has.
  static void rootFolder(const std::string& path, bool forged = false) {
    host(fmt::format("mkdir -m 0700 {0} {0}/item {0}/old && echo rootfile >{0}/item/ROOTFILE && "
                     "chmod 600 {0}/item/ROOTFILE && echo rootold >{0}/old/ROOTOLD{1}",
                     q(path), forged ? fmt::format(" && printf 0000 >{}/mark", q(path)) : ""));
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
  std::string plain, name, home, mnt, rootDir, frozen, frozenPid;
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
  const std::string work = asPlain("for d in .out.*; do mv \"$d\" away; ln -s " + q(rootDir) +
                                   " \"$d\"; printf %s \"$d\"; done");
  thaw();
  request.join();
  // Done, and what is at the work folder's name now is named and left.
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.Json().value("error", ""),
            fmt::format("已复制到 {0}/out，但临时文件夹 {0}/{1} 在使用中被移走了，那里现在的内容不是控制台建立的，已原样保留",
                        home, work));
  EXPECT_EQ(host("ls -A " + q(rootDir)), "");
  EXPECT_EQ(host("readlink " + q(home + "/" + work)), rootDir + "\n");
  EXPECT_EQ(digest(home + "/out"), want);
  EXPECT_FALSE(noted(home + "/" + work));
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

// A folder of root's in the user's folder, exchanged by the user with the
// copy's work folder (renameat2, RENAME_EXCHANGE) the moment that folder is
// made, or with a move's aside: nothing is done in it and it is not
// removed, root's files stay where they are, and the answer says so; a
// restart of the console meanwhile leaves it too. So for a folder holding
// root's files, and for an empty one of 0755 or of 0777, which, at the
// login's and empty as a folder just made is, passes only by its mode.
TEST_F(MovesOnHost, ARootFolderPutAtAFolderOfTheConsolesIsLeftAlone) {
  struct Case {
    std::string name, op;
    bool overwrite, aside;
    bool restart;         // the console restarts while the run is held there
    std::string planted;  // "full" (rootFolder), or the mode of an empty folder of root's
  };
  const Case cases[] = {
      {"a copy's work folder", "copy", false, false, false, "full"},
      {"a replacing copy's work folder", "copy", true, false, false, "full"},
      {"a copy's work folder, an empty folder of 0755", "copy", false, false, false, "755"},
      {"a replacing copy's work folder, an empty folder of 0777", "copy", true, false, false, "777"},
      {"a move's aside", "move", false, true, false, "full"},
      {"a move's aside, an empty folder of 0755", "move", false, true, false, "755"},
      {"a replacing move's aside, an empty folder of 0777", "move", true, true, false, "777"},
      {"a move's aside, the console restarted meanwhile", "move", true, true, true, "full"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int i = n++;
    std::string src, dst, planted, rootmade, srcWas, dstWas;
    Response res;
    std::thread request;
    const std::string taken = holdOneOf(
        [&](int k) {
          const std::string tag = fmt::format("{}-{}", i, k);
          const std::string srcName = "s-" + name + "-" + tag, dstName = "d-" + name + "-" + tag;
          src = home + "/" + srcName;
          dst = (c.aside ? mnt : home) + "/" + dstName;
          planted = home + "/rootmade" + tag;
          host(fmt::format("mkdir -p {0}/sub && echo s >{0}/sub/f && chown -R {1}: {0}", q(src), plain));
          if (c.overwrite) host(fmt::format("mkdir {0} && echo old >{0}/keep && chown -R {1}: {0}", q(dst), plain));
          if (c.planted == "full") {
            rootFolder(planted);
          } else {
            host(fmt::format("mkdir -m {} {}", c.planted, q(planted)));
          }
          rootmade = digest(planted);
          srcWas = digest(src);
          dstWas = c.overwrite ? digest(dst) : "";
          request = std::thread([&] { res = transfer(c.op, src, dst, c.overwrite); });
          // The aside is made once the copy is in place.
          return c.aside ? holdAtMaking("." + srcName + ".old-", dst) : holdAtMaking("." + dstName + ".part-");
        },
        request);
    if (taken.empty()) continue;
    exchange(taken, sftp::PathBase(planted));
    if (c.restart) {
      // Its clean-up finds no mark of this run in it: left alone.
      EXPECT_TRUE(noted(home + "/" + taken));
      restart();
      EXPECT_EQ(digest(home + "/" + taken), rootmade);
      EXPECT_FALSE(noted(home + "/" + taken));
    }
    thaw();
    request.join();
    EXPECT_EQ(res.status, 502) << res.body;
    if (c.aside) {
      EXPECT_EQ(res.Json().value("error", ""),
                fmt::format("已复制到 {0}，但在 {1} 中为删除源而建立的临时文件夹 {1}/{2} 刚建立就被换成了别的文件夹（已原样保留），"
                            "源 {3} 未删除，两处各有一份完整的内容",
                            dst, home, taken, src));
      EXPECT_EQ(digest(dst), srcWas);
    } else {
      EXPECT_EQ(res.Json().value("error", ""),
                fmt::format("复制失败: 在 {0} 中建立的临时文件夹 {0}/{1} 刚建立就被换成了别的文件夹（已原样保留），已停止；{2}",
                            home, taken, c.overwrite ? dst + " 保持原样" : "没有建立 " + dst));
      if (c.overwrite) {
        EXPECT_EQ(digest(dst), dstWas);
      } else {
        EXPECT_EQ(host("ls -d " + q(dst) + " 2>/dev/null"), "");
      }
    }
    EXPECT_EQ(digest(home + "/" + taken), rootmade);
    if (c.planted == "full") {
      EXPECT_EQ(host(fmt::format("stat -c '%U %a' {}/item/ROOTFILE", q(home + "/" + taken))), "root 600\n");
    } else {
      EXPECT_EQ(host(fmt::format("stat -c '%U %a' {} && ls -A {}", q(home + "/" + taken), q(home + "/" + taken))),
                "root " + c.planted + "\n");
    }
    EXPECT_EQ(host("ls -A " + q(rootDir)), "");
    EXPECT_EQ(digest(src), srcWas);
    EXPECT_FALSE(noted(home + "/" + taken));
  }
}

// At a restart the start-up clean-up removes a work folder only as its
// proof shows it: the console's own once its script is gone, never while
// the script still runs, and never a folder put at its name (root's, or a
// leftover of an earlier run, whose mark is another) by the user while
// the console was away. The run, let go, finishes in its own folder and
// names what it found at the name.
TEST_F(MovesOnHost, AtARestartTheCleanUpRemovesOnlyWhatItsProofShows) {
  struct Case {
    std::string name;
    std::string planted;  // "", "root", "forged"
    bool scriptEnds;      // the run's processes end before the restart
  };
  const Case cases[] = {
      {"its own, its script gone", "", true},
      {"its own, its script still running", "", false},
      {"root's folder put at its name", "root", false},
      {"a leftover of an earlier run put at its name", "forged", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string i = std::to_string(n++);
    const std::string srcName = "s-" + name + "-" + i, dstName = "d-" + name + "-" + i;
    const std::string src = mnt + "/" + srcName, dst = home + "/" + dstName, planted = home + "/planted" + i;
    tree(src, "root");
    if (!c.planted.empty()) rootFolder(planted, c.planted == "forged");
    const std::string plantedWas = c.planted.empty() ? "" : digest(planted), srcWas = digest(src);
    Response res;
    std::thread request([&] { res = transfer("copy", src, dst, false); });
    freeze(srcName, q(home) + "/." + dstName + ".part-*", "tar");
    const std::string work = asPlain("ls -A | grep -F -e ." + dstName + ".part-");
    ASSERT_FALSE(work.empty());
    const std::string workName(base::TrimSpace(work)), workPath = home + "/" + workName;
    if (!c.planted.empty()) {
      asPlain(fmt::format("mv -- {0} away{1} && mv planted{1} {0}", q(workName), i));
    }
    if (c.scriptEnds) {
      thaw("KILL");
      request.join();
      EXPECT_EQ(res.status, 502);
    }
    EXPECT_TRUE(noted(workPath));
    restart();
    if (c.scriptEnds) {
      EXPECT_EQ(host("ls -A " + q(home) + " | grep -c -F -e ." + dstName + ".part-"), "0\n");
      EXPECT_FALSE(noted(workPath));
      continue;
    }
    if (c.planted.empty()) {
      EXPECT_EQ(host("ls -A " + q(workPath)), "item\nmark\npid\nstream\nwords\n");  // left to its script
      EXPECT_TRUE(noted(workPath));
      thaw();
      request.join();
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(digest(dst), srcWas);
      EXPECT_EQ(host("ls -d " + q(workPath) + " 2>/dev/null"), "");
      continue;
    }
    EXPECT_EQ(digest(workPath), plantedWas);
    EXPECT_FALSE(noted(workPath));
    thaw();
    request.join();
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.Json().value("error", ""),
              fmt::format("已复制到 {}，但临时文件夹 {} 在使用中被移走了，那里现在的内容不是控制台建立的，已原样保留", dst,
                          workPath));
    EXPECT_EQ(digest(dst), srcWas);
    EXPECT_EQ(digest(workPath), plantedWas);
  }
}

// A relative path is the login's folder's, taken as the whole path it
// makes: ".." from root's /root is the root, refused before anything runs.
TEST_F(MovesOnHost, RelativePathsAreTheLoginsFolders) {
  struct Case {
    std::string op, src, dst;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"copy", "..", name + "-all", 400, "不能复制/移动根目录"},
      {"move", "../..", name + "-all", 400, "不能复制/移动根目录"},
      {"copy", ".", name + "-all", 400, "目标不能位于源目录内部"},
      {"copy", name + "/a", name + "/b", 200, ""},
      {"move", "../root/" + name + "/b", "/root/" + name + "/c", 200, ""},
  };
  host("echo rel >" + q(rootDir + "/a"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.src + " -> " + c.dst);
    auto res = transfer(c.op, c.src, c.dst, false);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Json().value("error", ""), c.error);
  }
  EXPECT_EQ(host("ls -A " + q(rootDir)), "a\nc\n");
  EXPECT_EQ(host("cat " + q(rootDir + "/c")), "rel\n");
  EXPECT_EQ(host("ls -A /root | grep -c -F -e " + q(name + "-all")), "0\n");
}

// A copy or a move into itself through a link (in root's folder, so that
// the walk follows it) is refused by what the folders are: nothing is made
// inside the source.
TEST_F(MovesOnHost, IntoItselfThroughALinkIsRefused) {
  host(fmt::format("mkdir -p {0}/proj/sub && echo p >{0}/proj/f && ln -s proj {0}/ln", q(rootDir)));
  const std::string before = digest(rootDir);
  for (const std::string op : {"copy", "move"}) {
    SCOPED_TRACE(op);
    auto res = transfer(op, rootDir + "/proj", rootDir + "/ln/inner", false);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.Json().value("error", ""),
              fmt::format("{}失败: 目标不能位于源目录内部：{}/ln/inner 所在的文件夹就是 {}/proj 或在它里面（经由符号链接或挂载）；"
                          "{}没有建立 {}/ln/inner",
                          op == "copy" ? "复制" : "移动", rootDir, rootDir,
                          op == "copy" ? "" : rootDir + "/proj 保持原样，", rootDir));
    EXPECT_EQ(digest(rootDir), before);
  }
}

// A folder in the middle of the source's or the target's path that the
// user swaps for a link to a folder of root's after root listed it leads
// nowhere: the walk refuses the link, which lies in a folder the user may
// change, and names it; root's folder stays as it was.
TEST_F(MovesOnHost, AMiddleFolderSwappedForALinkLeadsNowhere) {
  host(fmt::format("mkdir -p {0}/a/sub && echo secret >{0}/a/secret && chmod 600 {0}/a/secret", q(rootDir)));
  asPlain("mkdir -p m/a && echo mine >m/a/mine && echo x >x");
  EXPECT_EQ(admin.Get(fmt::format("/api/sftp/{}/list?path={}", id, home + "/m")).status, 200);
  asPlain("mv m m.real && ln -s " + q(rootDir) + " m");
  const std::string root = digest(rootDir), x = digest(home + "/x");
  const std::string refusal =
      fmt::format("不跟随符号链接 {0}/m：它所在的文件夹 {0} 可由用户 {1} 修改，这个链接可能已被换成指向别处的链接；", home, plain);
  struct Case {
    std::string op, src, dst, untouched;
  };
  const Case cases[] = {
      {"copy", home + "/m/a", home + "/out", "没有建立 " + home + "/out"},
      {"move", home + "/m/a", mnt + "/out", home + "/m/a 保持原样，没有建立 " + mnt + "/out"},
      {"copy", home + "/x", home + "/m/y", "没有建立 " + home + "/m/y"},
      {"move", home + "/x", home + "/m/y", home + "/x 保持原样，没有建立 " + home + "/m/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.src + " -> " + c.dst);
    auto res = transfer(c.op, c.src, c.dst, false);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.Json().value("error", ""), (c.op == "copy" ? "复制失败: " : "移动失败: ") + refusal + c.untouched);
    EXPECT_EQ(digest(rootDir), root);
    EXPECT_EQ(digest(home + "/x"), x);
    EXPECT_EQ(host("ls -A " + q(home) + " " + q(mnt)), fmt::format("{}:\nm\nm.real\nx\n\n{}:\n", home, mnt));
  }
}

// A move across mounts whose source holds a busy mount point: the copy is
// in place, and what is left of the source stays in the console's aside,
// which the answer names.
TEST_F(MovesOnHost, AMovesSourceWithABusyMountSaysWhereWhatIsLeftIs) {
  const std::string src = home + "/bm", dst = mnt + "/bm";
  host(fmt::format("mkdir -p {0}/mnt && echo f >{0}/f && mount -t tmpfs varnok-moves-bm {0}/mnt && echo m >{0}/mnt/m",
                   q(src)));
  const std::string was = digest(src);
  auto res = transfer("move", src, dst, false);
  EXPECT_EQ(res.status, 502);
  const std::string aside(base::TrimSpace(host("cd " + q(home) + " && ls -d .bm.old-*")));
  ASSERT_TRUE(sftp::IsAside(home + "/" + aside)) << aside;
  EXPECT_EQ(res.Json().value("error", ""),
            fmt::format("已移动到 {0}，但源 {1} 未能全部删除，剩下的部分现在位于 {2}/item\nrm: cannot remove "
                        "'{2}/item/mnt': Device or resource busy",
                        dst, src, home + "/" + aside));
  EXPECT_EQ(digest(dst), was);
  EXPECT_EQ(host("ls -A " + q(home + "/" + aside + "/item")), "mnt\n");
  EXPECT_FALSE(noted(home + "/" + aside));
}

// Root moves a file of the user's to another name in the same folder (one
// rename); the user, watching the folder, makes the source's name again the
// moment it goes. The move is done, and answered as done: what the target
// shows tells, not the source's name.
TEST_F(MovesOnHost, AMoveWhoseSourceNameIsMadeAgainIsDone) {
  // On the source's going (inotify: IN_MOVED_FROM), at once; gives up after
  // a minute.
  const std::string watch = testhost::FolderWatch(0x40, R"py(
if name == sys.argv[2]:
    with open(name, "w") as f:
        f.write("again\n")
    sys.exit(0)
)py", 60);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    const std::string x = fmt::format("x-{}", k), y = fmt::format("y-{}", k), ready = fmt::format("watching-{}", k);
    asPlain("echo mine >" + q(x));
    std::string watched;
    std::thread watcher([&] { watched = asPlain(fmt::format("python3 -c {} {} {}", q(watch), q(ready), q(x))); });
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return host("test -e " + q(home + "/" + ready) + " && echo y") == "y\n"; }, 60s));
    auto res = transfer("move", home + "/" + x, home + "/" + y, false);
    watcher.join();
    EXPECT_EQ(watched, "");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(host("cat " + q(home + "/" + y) + " " + q(home + "/" + x)), "mine\nagain\n");
  }
}

// A move that replaces nothing never replaces what is at the target's
// name: the user, who owns the folder, keeps putting a full folder of
// root's at that name and taking it back, each in one step, while root
// moves a file of the user's there. Each move is done while the name is
// free, or refused while root's folder stands there; root's folder is
// never replaced, and whole wherever it is.
TEST_F(MovesOnHost, ARootFolderPutAtAMovesTargetIsNeverReplaced) {
  const std::string racer = R"py(
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b, ready, stop = (os.fsencode(x) for x in sys.argv[1:5])
open(ready, "w").close()
end = time.time() + 60
while not os.path.exists(stop) and time.time() < end:
    # RENAME_NOREPLACE both ways: root's folder at b for a moment.
    if libc.renameat2(-100, a, -100, b, 1) == 0:
        libc.renameat2(-100, b, -100, a, 1)
)py";
  const std::string rootdir = home + "/rootdir";
  rootFolder(rootdir);
  const std::string rootWas = digest(rootdir);
  int moved = 0, refused = 0;
  // Twelve moves at least, and more (up to 40) until both answers came.
  for (int k = 0; k < 40 && (k < 12 || moved == 0 || refused == 0); ++k) {
    SCOPED_TRACE(k);
    const std::string x = fmt::format("{}/x-{}", home, k), t = fmt::format("{}/t-{}", home, k);
    const std::string ready = fmt::format("{}/racing-{}", home, k), stop = fmt::format("{}/stop-{}", home, k);
    asPlain("echo mine >" + q(x));
    std::string raced;
    std::thread race([&] {
      raced = asPlain(fmt::format("python3 -c {} {} {} {} {}", q(racer), q(rootdir), q(t), q(ready), q(stop)));
    });
    EXPECT_TRUE(eventually([&] { return host("test -e " + q(ready) + " && echo y") == "y\n"; }));
    auto res = transfer("move", x, t, false);
    asPlain("touch " + q(stop));
    race.join();
    EXPECT_EQ(raced, "");
    EXPECT_EQ(digest(rootdir), rootWas);
    if (res.status == 200) {
      ++moved;
      EXPECT_EQ(host("cat " + q(t)), "mine\n");
      EXPECT_EQ(host("test -e " + q(x) + " || echo gone"), "gone\n");
    } else {
      ++refused;
      EXPECT_EQ(res.status, 502);
      EXPECT_TRUE(res.Json().value("error", "").ends_with("目标已存在")) << res.body;
      EXPECT_EQ(host("cat " + q(x) + "; test -e " + q(t) + " || echo free"), "mine\nfree\n");
    }
    EXPECT_EQ(host("ls -A " + q(home) + " | grep -c '^\\.'"), "0\n");
  }
  // Both came: the race reached the rename.
  EXPECT_GT(refused, 0);
  EXPECT_GT(moved, 0);
}

// An overlay of the test's own, mounted in the host, whose lower layer
// holds the items: root replaces a folder of that layer, where renaming
// the folder would move what it holds one entry at a time (and stopped
// there, leave no whole copy at either name). Killed at each step that
// matters (the tar that reads the source, the rm that removes the old
// folder where it is, the script itself meanwhile, the rm that removes a
// moved source), one whole copy of the old item or of the new one is left,
// and the answer says which and where; it never answers done unless the
// new item is whole at the target.
TEST_F(MovesOnHost, AStoppedOverwriteOnAnOverlayLeavesAWholeCopy) {
  const std::string ov = mnt + "/ov", lower = ov + "/lower", merged = ov + "/merged";
  struct Case {
    std::string name, op, tool;
    std::string at;    // what the tool's arguments name: "source" (tar's), "old", "moved"
    bool killScript;   // the script killed, the tool let go on; else the tool killed
  };
  const Case cases[] = {
      {"the tar that reads the source killed", "copy", "tar", "source", false},
      {"the rm that removes the old folder killed", "copy", "rm", "old", false},
      {"the script killed while it removes the old folder", "copy", "rm", "old", true},
      {"the rm that removes a moved source killed", "move", "rm", "moved", false},
  };
  // The layers are made before the mount (an overlay's layers are not
  // changed under it): folders of many entries, so that a removal is
  // caught, and for the case at the reading one large file too.
  const size_t count = std::size(cases);
  for (size_t i = 0; i < count; ++i) {
    host(fmt::format("for d in {0}/s-{2}-{1} {0}/d-{2}-{1}; do mkdir -p $d/many && (cd $d/many && seq 1 20000 | xargs touch); "
                     "done && cd {0}/s-{2}-{1} && echo new >new-{2} && head -c {3} /dev/zero >big && "
                     "echo old >{0}/d-{2}-{1}/old-{2}",
                     q(lower), i, name, cases[i].at == "source" ? 134217728 : 4096));
  }
  host(fmt::format("mkdir -p {0}/upper {0}/work {0}/merged && mount -t overlay overlay -o "
                   "lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work {0}/merged",
                   q(ov)));
  ASSERT_EQ(host("stat -f -c %T " + q(merged)), "overlayfs\n");
  for (size_t i = 0; i < count; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string src = fmt::format("{}/s-{}-{}", merged, name, i), dst = fmt::format("{}/d-{}-{}", merged, name, i);
    const std::string srcWas = digest(src), oldWas = digest(dst);
    Response res;
    std::jthread request([&] { res = transfer(c.op, src, dst, true); });
    if (c.at == "source") {
      freeze(sftp::PathBase(src), "", "tar");
    } else {
      freeze(fmt::format("./{}-{}", c.at == "old" ? "old" : "new", name), "", "rm");
    }
    // The script leads its process group. (Not fatal: the request, held
    // frozen, would keep the test until the transfer's time-out.)
    EXPECT_EQ(host(fmt::format("head -c 12 /proc/{}/cmdline | tr '\\0' ' '", frozen)), "sh -c tag=$7");
    host("/bin/kill -KILL " + (c.killScript ? frozen : frozenPid));
    const std::string group = frozen;
    thaw();
    request.join();
    // What a killed script left running (the rm, let go) ends.
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return host("/bin/kill -0 -- -" + group + " 2>/dev/null || echo gone") == "gone\n"; }, 60s));
    const std::string error = res.Json().value("error", "");
    const std::string dstNow = host("ls -d " + q(dst) + " 2>/dev/null") == "" ? "" : digest(dst);
    EXPECT_EQ(res.status, 502) << res.body;
    if (c.at == "source") {
      EXPECT_TRUE(error.starts_with(fmt::format("复制失败: 读取 {} 时出错，没有复制任何内容；{} 保持原样", src, dst)))
          << error;
      EXPECT_EQ(dstNow, oldWas);
    } else if (c.at == "old" && !c.killScript) {
      EXPECT_TRUE(error.starts_with(fmt::format("复制失败: 原有的 {0} 没有删除完（", dst))) << error;
      EXPECT_TRUE(error.ends_with(fmt::format("），剩下的部分仍在 {0}；{1} 保持原样\nfind: 'rm' terminated by signal 9",
                                              dst, src)))
          << error;
      EXPECT_NE(dstNow, "");
    } else if (c.at == "old") {
      // The rm, let go, may have removed the rest before the console looked.
      const std::string was = fmt::format("复制失败: 已中止：原有的 {0} 没有删除完，剩下的部分仍在 {0}；{1} 保持原样", dst, src),
                        gone = fmt::format("复制失败: 已中止：原有的 {0} 已删除，但没有把新的内容放到 {0}；{1} 保持原样",
                                           dst, src);
      EXPECT_TRUE(error == was || error == gone) << error;
      if (error == gone) {
        EXPECT_EQ(dstNow, "");
      }
    } else {
      EXPECT_EQ(error, fmt::format("已移动到 {0}，但源 {1} 未能全部删除，剩下的部分仍在 {1}\nfind: 'rm' terminated by signal 9",
                                   dst, src));
      EXPECT_EQ(dstNow, srcWas);
    }
    // The new item is whole: at the target, or at the source still.
    if (c.op == "copy") {
      EXPECT_EQ(digest(src), srcWas);
      EXPECT_NE(dstNow, srcWas);
    }
  }
}

// Root copies its own file (root:root 0600) over the user's files: each
// keeps its owner, group and mode, as a save keeps them; a move over one
// keeps the moved file's own, as mv does.
TEST_F(MovesOnHost, ACopyOverAUsersFileKeepsItsOwnerGroupAndMode) {
  host(fmt::format("echo secret >{0}/new && chmod 600 {0}/new", q(rootDir)));
  struct Case {
    std::string op, owner, mode, want;
  };
  const Case cases[] = {
      {"copy", plain + ":" + plain, "644", plain + ":" + plain + " 644"},
      {"copy", plain + ":www-data", "664", plain + ":www-data 664"},
      {"move", plain + ":www-data", "664", "root:root 600"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " over " + c.owner + " " + c.mode);
    const std::string dst = fmt::format("{}/own-{}.txt", home, n++);
    host(fmt::format("echo old >{0} && chown {1} {0} && chmod {2} {0}", q(dst), c.owner, c.mode));
    if (c.op == "move") host(fmt::format("cp -p {0}/new {0}/moved", q(rootDir)));
    auto res = transfer(c.op, rootDir + (c.op == "move" ? "/moved" : "/new"), dst, true);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(host(fmt::format("stat -c '%U:%G %a' {0} && cat {0}", q(dst))), c.want + "\nsecret\n");
  }
}

// On an overlay a rename may copy, so the script compares what each
// rename put in its folders with what it looked at before: the user, who
// owns the folder, exchanges a full folder of root's with the target the
// moment the script sets the old item aside, or with a moved source the
// moment it goes to the aside (after the script's last look at the name,
// before the rename). Root's folder is neither taken for the old item or
// the source nor removed: it is back at the name, whole, and the answer
// says what happened; the user's own item is where the user put it.
TEST_F(MovesOnHost, AnItemSwappedInOnAnOverlayIsNeverTakenForTheOneLookedAt) {
  const std::string ov = mnt + "/ovs", merged = ov + "/merged", u = merged + "/u";
  host(fmt::format("mkdir -p {0}/lower {0}/upper {0}/work {0}/merged && mount -t overlay overlay -o "
                   "lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work {0}/merged && mkdir {1} && chown {2}: {1}",
                   q(ov), q(u), plain));
  ASSERT_EQ(host("stat -f -c %T " + q(merged)), "overlayfs\n");
  // As root, on the host: waits in folder for a folder of the console's
  // (a name with prefix) and for the n-th read of its mark that ends (the
  // script's last look before the step), stops the run's process group
  // there, lets it go a moment at a time until it runs an mv naming
  // needle, and then, while the item at `there` is still there (else
  // "late"), exchanges it with `other` as the user, and lets the run go.
  const std::string stepper = R"py(
import ctypes, os, pwd, select, signal, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
folder, prefix, nth, needle, there, other, user, ready, a, b = sys.argv[1:11]
script = (a + b).encode()
fd = libc.inotify_init()
top = libc.inotify_add_watch(fd, folder.encode(), 0x100)
open(ready, "w").close()
def leader():
    for p in os.listdir("/proc"):
        try:
            args = open("/proc/%s/cmdline" % p, "rb").read().split(b"\0")
            if (p.isdigit() and args[0] == b"sh" and len(args) > 2 and args[2].startswith(b"tag=$7") and
                    script in b"\0".join(args) and os.getpgid(int(p)) == int(p)):
                return int(p)
        except OSError:
            pass
def running(g):
    todo, seen = [g], []
    while todo:
        p = todo.pop()
        try:
            args = open("/proc/%d/cmdline" % p, "rb").read().split(b"\0")
            if args[0] == b"mv" and needle.encode() in args:
                return True
            todo += [int(c) for c in open("/proc/%d/task/%d/children" % (p, p)).read().split()]
        except OSError:
            pass
    return False
inner, count, g, end = None, 0, None, time.time() + 60
while time.time() < end and count < int(nth):
    if not select.select([fd], [], [], 1)[0]:
        continue
    buf, i = os.read(fd, 65536), 0
    while i < len(buf) and count < int(nth):
        wd, mask, _, n = struct.unpack_from("iIII", buf, i)
        name = buf[i + 16:i + 16 + n].rstrip(b"\0").decode()
        i += 16 + n
        if wd == top and inner is None and name.startswith(prefix):
            inner = libc.inotify_add_watch(fd, os.path.join(folder, name).encode(), 0x10)
            g = leader()
        elif wd == inner and name == "mark":
            count += 1
            if count == int(nth):
                g = g or leader()
                os.killpg(g, signal.SIGSTOP)
if g is None or count < int(nth):
    sys.exit("none")
for _ in range(200000):
    if running(g):
        break
    os.killpg(g, signal.SIGCONT)
    os.killpg(g, signal.SIGSTOP)
if not os.path.lexists(there):
    os.killpg(g, signal.SIGCONT)
    print("late")
    sys.exit(0)
pw = pwd.getpwnam(user)
child = os.fork()
if child == 0:
    os.setgid(pw.pw_gid)
    os.setuid(pw.pw_uid)
    os._exit(0 if libc.renameat2(-100, there.encode(), -100, other.encode(), 2) == 0 else 1)
_, status = os.waitpid(child, 0)
os.killpg(g, signal.SIGCONT)
print("swapped" if status == 0 else "not swapped")
)py";
  struct Case {
    std::string name, op;
    bool target;  // swapped at the target, else at the moved source
  };
  const Case cases[] = {
      {"at the target, as the old item is set aside", "copy", true},
      {"at the source, as it goes to the aside", "move", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    for (int k = 0; k < 6; ++k) {
      const std::string tag = fmt::format("{}-{}", n, k);
      const std::string src = u + "/s-" + tag, dst = u + "/d-" + tag, rootdir = u + "/root-" + tag;
      const std::string ready = u + "/ready-" + tag;
      asPlain(fmt::format("cd {0} && echo new >s-{1} && echo old >d-{1}", q(u), tag));
      rootFolder(rootdir);
      const std::string rootWas = digest(rootdir);
      const std::string swappedAt = c.target ? dst : src;
      const std::string watched = c.target ? ".d-" + tag + ".part-" : ".s-" + tag + ".old-";
      std::thread watcher([&] {
        said = host(fmt::format("python3 -c {} {} {} {} {} {} {} {} {} {} {}", q(stepper), q(u), q(watched),
                                c.target ? "2" : "1", c.target ? "/proc/self/fd/6/old" : "/proc/self/fd/8/item",
                                q(swappedAt), q(rootdir), plain, q(ready), q("s-" + tag.substr(0, 1)),
                                q(tag.substr(1))));
      });
      ASSERT_TRUE(eventually([&] { return host("test -e " + q(ready) + " && echo y") == "y\n"; }));
      // (A move that replaces nothing is one rename of the kernel's, which
      // never copies: asked to replace, it goes through the script.)
      auto res = c.target ? transfer("copy", src, dst, true) : transfer("move", src, u + "/m-" + tag, true);
      watcher.join();
      if (said == "late\n") continue;
      ASSERT_EQ(said, "swapped\n") << res.body;
      // Root's folder whole at the name it was put at, as root's; the
      // user's item where the user put it.
      EXPECT_EQ(digest(swappedAt), rootWas);
      EXPECT_EQ(host(fmt::format("stat -c '%U %a' {0} {0}/item/ROOTFILE", q(swappedAt))), "root 700\nroot 600\n");
      EXPECT_EQ(host("cat " + q(rootdir)), c.target ? "old\n" : "new\n");
      EXPECT_EQ(res.status, 502) << res.body;
      if (c.target) {
        EXPECT_EQ(res.Json().value("error", ""),
                  fmt::format("复制失败: {} 在复制过程中被换成了别的文件或文件夹，没有替换它", dst));
      } else {
        EXPECT_EQ(res.Json().value("error", ""),
                  fmt::format("已复制到 {0}，但源 {1} 在复制之后被换成了别的内容，没有删除它（{0} 中是原来的内容）",
                              u + "/m-" + tag, src));
        EXPECT_EQ(host("cat " + q(u + "/m-" + tag)), "new\n");
      }
      EXPECT_EQ(host("ls -A " + q(u) + " | grep -c '^\\.'"), "0\n");
      break;
    }
    EXPECT_EQ(said, "swapped\n") << "no run was caught before its rename";
    ++n;
  }
}

}  // namespace
}  // namespace varnok::server
