// The file manager as root in a folder that another user owns, on the
// managed test host (scripts/test-host): the console logs in as the host's
// root, the folder's owner (the host's plain user) swaps names for links
// between the console's steps, and root's own files outside the folder are
// looked at afterwards. Skipped without the test host.
#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/base/shell.h"
#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/server/files/files_internal.h"
#include "internal/server/testing/apptest.h"
#include "internal/server/testing/peer.h"
#include "internal/sftp/client.h"
#include "internal/sftp/held.h"
#include "internal/sftp/paths.h"
#include "tests/testhost/testhost.h"

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Harness;
using testing::Response;

bool eventually(const std::function<bool()>& cond) { return base::testing::Eventually(cond, 60s); }

// The mounts a test makes on the host (quoted paths), taken away, lazily,
// when it ends, whatever became of it.
struct hostMounts {
  std::vector<std::string> at;
  ~hostMounts() {
    for (const auto& m : at) testhost::HostExec("umount -l " + m + " 2>/dev/null; true");
  }
};

class RootInAUsersFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testhost::Env("VARNOK_TEST_HOST_PORT").empty()) GTEST_SKIP() << "no test host (scripts/test-host start)";
    plain = testhost::Env("VARNOK_TEST_HOST_PLAIN_USER");
    root = testing::TestPeer{testhost::Env("VARNOK_TEST_HOST_ADDR"), "root",
                             testhost::Env("VARNOK_TEST_HOST_ROOT_PASSWORD"),
                             std::atoi(testhost::Env("VARNOK_TEST_HOST_PORT").c_str())};
    const std::string tag = *base::RandomHex(6);
    home = testhost::Env("VARNOK_TEST_HOST_PLAIN_HOME") + "/links-" + tag;
    outside = "/mnt/varnok-links-" + tag;
    ASSERT_EQ(asPlain("mkdir " + q(home) + " && echo ok"), "ok\n");
    // Root's own: a secret file and a folder only root may enter.
    ASSERT_EQ(host(fmt::format("mkdir -m 0755 {0} && printf 'top secret' > {0}/secret && chmod 0600 {0}/secret && "
                               "mkdir -m 0700 {0}/victim && : > {0}/victim/v1 && : > {0}/victim/v2 && echo ok",
                               q(outside))),
              "ok\n");
    h = std::make_unique<Harness>();
    admin = std::make_unique<Client>(h->AdminClient());
    id = testing::AddPeerServer(*admin, root, "links-root");
    ASSERT_GT(id, 0);
  }
  void TearDown() override {
    h.reset();
    if (!home.empty()) host("rm -rf -- " + q(home) + " " + q(outside));
  }

  static std::string q(const std::string& s) { return base::ShellQuote(s); }
  static std::string host(const std::string& command) { return testhost::HostExec(command); }
  std::string asPlain(const std::string& command) const {
    return host("runuser -u " + plain + " -- sh -c " + q(command));
  }
  // Makes at a folder of the plain user's holding a file system of its own
  // of 256 KiB (a tmpfs, the user's at 0755): "ok\n" once mounted. The
  // caller unmounts it (hostMounts).
  std::string smallFileSystemOfPlain(const std::string& at) const {
    std::string said = asPlain("mkdir " + q(at));
    return said + host(fmt::format("mount -t tmpfs -o size=256k,mode=0755,uid=$(id -u {0}),gid=$(id -g {0}) varnok-test "
                                   "{1} && echo ok",
                                   plain, q(at)));
  }
  // What root's files outside the folder are now: the secret's mode and
  // content, and the victim folder's mode and names.
  std::string outsideNow() const {
    return host(fmt::format("cd {} && stat -c '%a' secret && cat secret && echo && stat -c '%a' victim && ls victim",
                            q(outside)));
  }
  static constexpr std::string_view kUntouched = "600\ntop secret\n700\nv1\nv2\n";
  // The commands sent to the host since mark other than a session's holder:
  // an action that the holder answers sends none of its own.
  static long commandsBesideTheHolder(size_t mark) {
    auto commands = testhost::CommandsSince(mark);
    return std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
      const auto tag = sftp::CommandTag(c);
      return !tag.empty() && c != sftp::HolderCommand(tag);
    });
  }
  std::string op(const std::string& name) const { return fmt::format("/api/sftp/{}/{}", id, name); }
  Response post(const std::string& name, const base::Json& body,
                const std::map<std::string, std::string>& headers = {}) {
    return admin->Do("POST", op(name), body.dump(), headers);
  }

  std::string plain, home, outside;
  testing::TestPeer root;
  std::unique_ptr<Harness> h;
  std::unique_ptr<Client> admin;
  int64_t id = 0;
};

// The moment a temporary file of the console's appears in the user's
// folder, the user exchanges it with a folder of root's there (renameat2,
// RENAME_EXCHANGE): the proof that the console keeps is the identity of
// the file it made, taken from that very file, so root's folder is never
// taken for it: not by a cancel, a commit of nothing, the clean-up after a
// restart, nor a save that fails for want of space.
TEST_F(RootInAUsersFolder, RootsFolderExchangedForATemporaryIsNeverRemoved) {
  // On the appearance of a name starting with argv[2], exchanged with
  // argv[3] at once; argv[1] tells that the watch is set.
  const std::string exchange = testhost::FolderWatch(0x100 | 0x80, R"py(
if name.startswith(sys.argv[2]):
    if libc.renameat2(-100, name.encode(), -100, sys.argv[3].encode(), 2) != 0:
        print("failed %d" % ctypes.get_errno())
    else:
        print("swapped " + name)
    sys.exit(0)
)py");
  // Root's folder R in folder.
  auto makeRoots = [&](const std::string& folder) {
    EXPECT_EQ(host(fmt::format("mkdir -m 0755 {0}/R && printf keep > {0}/R/keep && chmod 0600 {0}/R/keep && echo ok",
                               q(folder))),
              "ok\n");
  };
  // A watch in folder for prefix, to exchange with R.
  auto watch = [&](const std::string& folder, const std::string& prefix, std::string& watched) {
    const std::string ready = home + "/watching";
    host("rm -f " + q(ready));
    std::jthread t([&, folder, prefix] {
      watched = asPlain(fmt::format("cd {} && python3 -c {} {} {} R", q(folder), q(exchange), q(ready), q(prefix)));
    });
    EXPECT_TRUE(eventually([&] { return host("test -e " + q(ready) + " && echo y") == "y\n"; }));
    return t;
  };
  // Root's folder, wherever the exchange put it.
  auto rootsFolderAt = [&](const std::string& folder, const std::string& watched) {
    EXPECT_TRUE(watched.starts_with("swapped ")) << watched;
    const std::string at = folder + "/" + std::string(base::TrimSpace(watched.substr(std::min<size_t>(8, watched.size()))));
    return host(fmt::format("stat -c '%U %a' {0} && cat {0}/keep", q(at)));
  };
  const std::string rootsNow = "root 755\nkeep";
  sshx::Credential cred{.Host = root.host, .Port = root.port, .Username = root.user, .Password = root.password};

  // The exchange may come before the console entered the folder it made
  // (the start then fails, saying so) or after (the folder it holds is
  // then at R's old name, and nothing it does by the name finds it).
  auto startOrRefusal = [&](const std::string& name, int64_t size) -> std::string {
    auto started = post("upload/start", {{"path", home + "/" + name}, {"size", size}});
    if (started.status == 200) return started.Json()["upload_id"];
    EXPECT_EQ(started.status, 502) << started.body;
    EXPECT_NE(started.body.find("临时文件夹刚建立就被换成了别的东西"), std::string::npos) << started.body;
    return "";
  };
  {
    SCOPED_TRACE("cancel, and the clean-up after a restart");
    std::string watched;
    makeRoots(home);
    auto t = watch(home, ".f.uploading-", watched);
    const std::string uploadID = startOrRefusal("f", 5);
    t.join();
    // What a console started again finds noted, and removes.
    auto noted = uploadJournal(*h->store).Pending();
    if (!uploadID.empty()) {
      ASSERT_EQ(noted[id].size(), 1u);
      EXPECT_TRUE(noted[id][0].proof.starts_with("work:")) << noted[id][0].proof;
      h->app->Files().Hub().RemoveStale(sftp::ServerKeyPrefix(id), cred, noted[id]);
      h->app->Files().Hub().WaitForCleanup();
      EXPECT_EQ(rootsFolderAt(home, watched), rootsNow);
      EXPECT_EQ(post("upload/cancel", {{"upload_id", uploadID}}).status, 200);
    } else {
      EXPECT_TRUE(noted[id].empty());
    }
    EXPECT_EQ(rootsFolderAt(home, watched), rootsNow);
  }
  {
    SCOPED_TRACE("a commit of nothing");
    std::string watched;
    host("rm -rf " + q(home + "/R"));
    makeRoots(home);
    auto t = watch(home, ".g.uploading-", watched);
    const std::string uploadID = startOrRefusal("g", 0);
    t.join();
    if (!uploadID.empty()) {
      auto committed = post("upload/commit", {{"upload_id", uploadID}});
      EXPECT_EQ(committed.status, 502) << committed.body;
      EXPECT_NE(committed.Json().value("error", "").find("临时文件已被移走或替换"), std::string::npos) << committed.body;
    }
    EXPECT_EQ(rootsFolderAt(home, watched), rootsNow);
    EXPECT_EQ(host("test -e " + q(home + "/g") + " || echo none"), "none\n");
  }
  {
    SCOPED_TRACE("a save that fails for want of space");
    const std::string small = home + "/small";
    const hostMounts guard{{q(small)}};
    ASSERT_EQ(smallFileSystemOfPlain(small), "ok\n");
    makeRoots(small);
    ASSERT_EQ(asPlain(fmt::format("printf old > {0}/notes.txt && cat /dev/zero > {0}/fill 2>/dev/null; true", q(small))),
              "");
    std::string watched;
    auto t = watch(small, ".notes.txt.tmp-", watched);
    auto saved = post("write", {{"path", small + "/notes.txt"}, {"content", std::string(64 * 1024, 'n')}});
    t.join();
    EXPECT_EQ(saved.status, 502) << saved.body;
    EXPECT_EQ(rootsFolderAt(small, watched), rootsNow);
    EXPECT_EQ(host("cat " + q(small + "/notes.txt")), "old");
  }
  EXPECT_EQ(outsideNow(), kUntouched);
}

// Root saving or uploading over a user's file keeps it the user's: its
// owner, group and mode stay those of the file replaced, as the host's own
// tools keep them; a new file is root's.
TEST_F(RootInAUsersFolder, AReplacedFileKeepsItsOwnerGroupAndMode) {
  ASSERT_EQ(asPlain(fmt::format("cd {} && printf old > a.conf && chmod 0640 a.conf && printf old > b.conf", q(home))), "");
  ASSERT_EQ(host(fmt::format("cd {} && chgrp 0 b.conf && chmod 0664 b.conf && echo ok", q(home))), "ok\n");
  const std::string owners = fmt::format("{0}:{0} 640\n{0}:root 664\n", plain);
  auto now = [&](const std::string& names) {
    return host(fmt::format("cd {} && for f in {}; do stat -c '%U:%G %a' $f; done", q(home), names));
  };
  ASSERT_EQ(now("a.conf b.conf"), owners);
  for (const std::string name : {"a.conf", "b.conf"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(post("write", {{"path", home + "/" + name}, {"content", "saved"}}).status, 200);
  }
  EXPECT_EQ(now("a.conf b.conf"), owners);
  EXPECT_EQ(host(fmt::format("cd {} && cat a.conf b.conf", q(home))), "savedsaved");
  for (const std::string name : {"a.conf", "b.conf", "new.conf"}) {
    SCOPED_TRACE(name);
    auto started = post("upload/start", {{"path", home + "/" + name}, {"size", 2}});
    ASSERT_EQ(started.status, 200) << started.body;
    auto [body, headers] = testing::ChunkBody(started.Json()["upload_id"], 0, "up");
    ASSERT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200);
    EXPECT_EQ(post("upload/commit", {{"upload_id", started.Json()["upload_id"]}}).status, 200);
  }
  EXPECT_EQ(now("a.conf b.conf"), owners);
  EXPECT_EQ(host(fmt::format("cd {} && cat a.conf b.conf new.conf", q(home))), "upupup");
  EXPECT_EQ(post("write", {{"path", home + "/saved.conf"}, {"content", "x"}}).status, 200);
  EXPECT_EQ(now("new.conf saved.conf"), "root:root 644\nroot:root 644\n");
}

// In a folder of the user's with the set-group-ID bit (a shared group's
// folder), every folder the console makes there inherits the bit: saves,
// an upload, a removal, a replacing rename (whose aside goes through a
// folder of the console's), a copy and a replacing move into it all go
// through all the same, and leave nothing of the console's behind.
TEST_F(RootInAUsersFolder, ASetGroupIDFolderTakesEveryAction) {
  const std::string g = home + "/g";
  ASSERT_EQ(asPlain(fmt::format("cd {} && mkdir g && chmod 2775 g && printf old > g/over.txt && printf f > g/f && "
                                "printf old > g/moved.txt && mkdir g/d && printf d > g/d/d && printf old > g/renamed && mkdir tree && "
                                "printf t > tree/t && printf m > m.txt",
                                q(home))),
            "");
  ASSERT_EQ(host("stat -c %a " + q(g)), "2775\n");
  auto ok = [](const Response& res) { return res.status == 200 ? std::string("ok") : res.body; };
  EXPECT_EQ(ok(post("write", {{"path", g + "/saved.txt"}, {"content", "saved"}})), "ok");
  EXPECT_EQ(ok(post("write", {{"path", g + "/over.txt"}, {"content", "new"}})), "ok");
  auto upload = [&]() -> std::string {
    auto started = post("upload/start", {{"path", g + "/up.txt"}, {"size", 2}});
    if (started.status != 200) return started.body;
    auto [body, headers] = testing::ChunkBody(started.Json()["upload_id"], 0, "up");
    if (auto chunk = admin->Do("POST", op("upload/chunk"), body, headers); chunk.status != 200) return chunk.body;
    return ok(post("upload/commit", {{"upload_id", started.Json()["upload_id"]}}));
  };
  EXPECT_EQ(upload(), "ok");
  EXPECT_EQ(ok(post("remove", {{"path", g + "/f"}})), "ok");
  // A folder renamed over a file: the file goes aside first, then by its
  // proof, through a removal's own folder.
  EXPECT_EQ(ok(post("rename", {{"old_path", g + "/d"}, {"new_path", g + "/renamed"}, {"overwrite", true}})), "ok");
  EXPECT_EQ(ok(post("copy", {{"src", home + "/tree"}, {"dst", g + "/tree"}})), "ok");
  EXPECT_EQ(ok(post("move", {{"src", home + "/m.txt"}, {"dst", g + "/moved.txt"}, {"overwrite", true}})), "ok");
  EXPECT_EQ(host(fmt::format("cd {} && ls -A && cat saved.txt over.txt up.txt tree/t moved.txt renamed/d", q(g))),
            "moved.txt\nover.txt\nrenamed\nsaved.txt\ntree\nup.txt\nsavednewuptmd");
  EXPECT_EQ(host(fmt::format("stat -c '%U %a' {}/over.txt {}", q(g), q(g))), fmt::format("{} 644\n{} 2775\n", plain, plain));
  EXPECT_EQ(outsideNow(), kUntouched);
}

// The folder's owner moves an upload's temporary file away after its last
// chunk and puts a link to root's secret in its place: the commit refuses,
// and neither the secret nor the link nor the target is touched.
TEST_F(RootInAUsersFolder, AnUploadWhoseTemporaryWasSwappedChangesNothingOutside) {
  struct Case {
    std::string name;
    bool targetExists;
  };
  for (const auto& c : {Case{"new target", false}, Case{"target of mode 0777", true}}) {
    SCOPED_TRACE(c.name);
    const std::string target = home + "/report" + std::to_string(c.targetExists) + ".txt";
    if (c.targetExists) {
      ASSERT_EQ(asPlain("printf old > " + q(target) + " && chmod 0777 " + q(target)), "");
    }
    auto started = post("upload/start", {{"path", target}, {"size", 5}});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string uploadID = started.Json()["upload_id"];
    auto [body, headers] = testing::ChunkBody(uploadID, 0, "hello");
    ASSERT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200);
    const std::string name = sftp::PathBase(target);
    auto temp = asPlain(fmt::format("cd {} && t=$(ls -A | grep -F .{}.uploading-) && mv -- \"$t\" moved-{} && "
                                    "ln -s {}/secret \"$t\" && printf %s \"$t\"",
                                    q(home), name, name, q(outside)));
    ASSERT_TRUE(temp.starts_with("." + name + ".uploading-")) << temp;

    auto committed = post("upload/commit", {{"upload_id", uploadID}});
    EXPECT_EQ(committed.status, 502);
    EXPECT_EQ(committed.Json().value("error", ""),
              fmt::format("提交上传失败: 临时文件已被移走或替换: {}/{}（没有放到目标位置，也没有改动它）", home, temp));
    EXPECT_EQ(outsideNow(), kUntouched);
    EXPECT_EQ(host("readlink -- " + q(home + "/" + temp)), outside + "/secret\n");  // left as it was
    EXPECT_EQ(host("cat " + q(target) + " 2>&1; stat -c ' %a' " + q(target) + " 2>/dev/null"),
              c.targetExists ? "old 777\n" : fmt::format("cat: {}: No such file or directory\n", target));
    EXPECT_EQ(post("upload/commit", {{"upload_id", uploadID}}).status, 400);  // the upload ended
    auto noted = h->store->GetSetting(kUploadTempFilesSetting);
    ASSERT_TRUE(noted);
    EXPECT_TRUE(!*noted || (*noted)->find(temp) == std::string::npos) << **noted;
  }
}

// A mode change acts on the name itself: a link that the folder's owner
// put where a file was is refused, and what it points to keeps its mode.
TEST_F(RootInAUsersFolder, AModeChangeNeverFollowsALink) {
  ASSERT_EQ(asPlain(fmt::format("ln -s {}/secret {}/x && printf f > {}/f", q(outside), q(home), q(home))), "");
  auto res = post("chmod", {{"path", home + "/x"}, {"mode", 0644}});
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.Json().value("error", ""), "修改权限失败: 是符号链接: " + home + "/x（不修改它指向的文件的权限）");
  EXPECT_EQ(outsideNow(), kUntouched);
  EXPECT_EQ(post("chmod", {{"path", home + "/f"}, {"mode", 0604}}).status, 200);
  EXPECT_EQ(host("stat -c %a " + q(home + "/f")), "604\n");
}

// When the folder's owner acts on the path.
enum class SwapAt {
  firstStep,     // at the first step that names it
  afterTheLook,  // right after the first look at it
  theRename,     // just before the rename that moves it
  theClose,      // as the file written through what was made is closed
};

// An SFTP session that lets the folder's owner act on a path (the
// temporary path after the file was written there) at one moment.
class swapAtFirstLook final : public sftp::SFTP {
 public:
  swapAtFirstLook(std::unique_ptr<sftp::SFTP> s, std::string t, std::function<void()> w,
                  SwapAt when = SwapAt::firstStep)
      : swapAtFirstLook(
            std::move(s), [t](std::string_view base) { return base == sftp::PathBase(t); }, std::move(w), when) {}
  // isTemp tells the name (the last part of a path) of the temporary file.
  swapAtFirstLook(std::unique_ptr<sftp::SFTP> s, std::function<bool(std::string_view)> isTemp,
                  std::function<void()> w, SwapAt when)
      : inner(std::move(s)), temp(std::move(isTemp)), swap(std::move(w)), at(when) {}
  base::Status Chmod(const base::Context& c, std::string_view p, uint32_t m) override {
    step(p);
    return inner->Chmod(c, p, m);
  }
  void Close() override { inner->Close(); }
  base::Result<std::vector<sftp::FileEntry>> List(const base::Context& c, std::string_view p) override {
    return inner->List(c, p);
  }
  base::Status Mkdir(const base::Context& c, std::string_view p) override { return inner->Mkdir(c, p); }
  base::Result<std::unique_ptr<sftp::RemoteFile>> OpenFile(const base::Context& c, std::string_view p, uint32_t f,
                                                           std::optional<uint32_t> m) override {
    return inner->OpenFile(c, p, f, m);
  }
  base::Result<std::unique_ptr<sftp::RemoteFile>> CreateFile(const base::Context& c, std::string_view p,
                                                             std::optional<uint32_t> m) override {
    return inner->CreateFile(c, p, m);
  }
  base::Result<sftp::OpenedReader> OpenReader(const base::Context& c, std::string_view p) override {
    return inner->OpenReader(c, p);
  }
  base::Result<std::unique_ptr<sftp::RemoteFile>> OpenWriter(const base::Context& c, std::string_view p) override {
    auto f = inner->OpenWriter(c, p);
    if (!f || at != SwapAt::theClose) return f;
    return std::unique_ptr<sftp::RemoteFile>(new closing(std::move(*f), [this] {
      if (!swapped) {
        swapped = true;
        swap();
      }
    }));
  }
  base::Status Remove(const base::Context& c, std::string_view p) override { return inner->Remove(c, p); }
  base::Status RemoveFile(const base::Context& c, std::string_view p) override { return inner->RemoveFile(c, p); }
  base::Status Rename(const base::Context& c, std::string_view a, std::string_view b) override {
    step(a, SwapAt::theRename);
    return inner->Rename(c, a, b);
  }
  base::Result<sftp::Placed> Replace(const base::Context& c, std::string_view a, std::string_view b) override {
    step(a, SwapAt::theRename);
    return inner->Replace(c, a, b);
  }
  base::Result<sftp::Placed> Overwrite(const base::Context& c, std::string_view a, std::string_view b,
                                       const RemoveFunc& remove) override {
    return inner->Overwrite(c, a, b, remove);
  }
  base::Result<sftp::FileInfo> Stat(const base::Context& c, std::string_view p) override {
    step(p);
    return inner->Stat(c, p);
  }
  base::Result<sftp::FileInfo> Lstat(const base::Context& c, std::string_view p) override {
    step(p);
    auto info = inner->Lstat(c, p);
    step(p, SwapAt::afterTheLook);
    return info;
  }
  base::Status LChmod(const base::Context& c, std::string_view p, uint32_t m) override {
    step(p);
    return inner->LChmod(c, p, m);
  }
  base::Result<std::string> RealPath(const base::Context& c, std::string_view p) override {
    return inner->RealPath(c, p);
  }
  base::Result<std::unique_ptr<sshx::Channel>> Exec(const base::Context& c, std::string_view command,
                                                    base::Clock::duration t) override {
    if (noShell) return base::Fail(sftp::ErrOpUnsupported);
    return inner->Exec(c, command, t);
  }
  // A login that runs no command, only SFTP.
  bool noShell = false;

 private:
  // A file that calls back once it is closed.
  class closing final : public sftp::RemoteFile {
   public:
    closing(std::unique_ptr<sftp::RemoteFile> f, std::function<void()> c) : file(std::move(f)), closed(std::move(c)) {}
    base::Status Close(const base::Context& c) override {
      auto st = file->Close(c);
      closed();
      return st;
    }
    base::Result<sftp::FileInfo> Stat(const base::Context& c) override { return file->Stat(c); }
    base::Status Chmod(const base::Context& c, uint32_t m) override { return file->Chmod(c, m); }
    base::Status SetOwner(const base::Context& c, uint32_t u, uint32_t g) override { return file->SetOwner(c, u, g); }
    base::Status Truncate(const base::Context& c, int64_t n) override { return file->Truncate(c, n); }
    base::Status WriteAt(const base::Context& c, std::string_view d, int64_t o) override {
      return file->WriteAt(c, d, o);
    }
    base::Result<int64_t> WriteAllFrom(const base::Context& c, int64_t o, const sftp::ByteSource& s) override {
      return file->WriteAllFrom(c, o, s);
    }

   private:
    std::unique_ptr<sftp::RemoteFile> file;
    const std::function<void()> closed;
  };
  // The temporary file by its name.
  void step(std::string_view p, SwapAt now = SwapAt::firstStep) {
    if (now != at || !temp(sftp::PathBase(p)) || swapped) return;
    swapped = true;
    swap();
  }
  std::unique_ptr<sftp::SFTP> inner;
  const std::function<bool(std::string_view)> temp;
  const std::function<void()> swap;
  const SwapAt at;
  bool swapped = false;
};

// A login as root that runs no shell (only SFTP) has nothing to hold a
// folder with: a changing action in a folder that another user may write
// is refused, saying why, and changes nothing; in root's own folders it
// goes on.
TEST_F(RootInAUsersFolder, AnSFTPOnlyRootLoginRefusesFoldersOthersMayChange) {
  ASSERT_EQ(asPlain(fmt::format("printf f > {0}/f", q(home))), "");
  sshx::HostKeyStore hostKeys;
  sftp::Hub hub([&](const base::Context& ctx, const sshx::Credential& cred, base::Clock::duration timeout)
                    -> base::Result<std::unique_ptr<sftp::SFTP>> {
    auto sf = sftp::DefaultDial(ctx, cred, timeout, hostKeys);
    if (!sf) return base::Fail(sf.error());
    auto s = std::make_unique<swapAtFirstLook>(std::move(*sf), "", [] {});
    s->noShell = true;
    return std::unique_ptr<sftp::SFTP>(std::move(s));
  });
  sshx::Credential cred{.Host = root.host, .Port = root.port, .Username = root.user, .Password = root.password};
  const auto bg = base::Context::Background();
  auto entry = hub.Acquire(bg, sftp::ServerKeyPrefix(1), cred);
  ASSERT_TRUE(entry) << entry.error().Message();
  const std::string refusal = fmt::format(
      "这个登录只能使用 SFTP，无法保持文件夹：以 root 在别的用户可以修改的文件夹中操作不安全，没有执行（/home/{} 可由UID 为 {} "
      "的用户修改）；请使用能运行命令的登录",
      plain, base::TrimSpace(host("id -u " + plain)));
  struct Case {
    std::string name;
    std::function<base::Status()> act;
  };
  const Case cases[] = {
      {"save", [&] { return sftp::AtomicWrite(bg, hub, *entry, home + "/f", sftp::StagedPath(home + "/f", "0123456789abcdef"), "new"); }},
      {"mode", [&] { return sftp::SetMode(bg, hub, *entry, home + "/f", 0777); }},
      {"upload", [&] {
         auto u = hub.StartUpload(bg, *entry, home + "/up", 1);
         return u ? base::Ok() : base::Fail(u.error());
       }},
      {"hold", [&] {
         auto held = hub.Hold(bg, *entry, {home});
         return held ? base::Ok() : base::Fail(held.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.act();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(sftp::ErrWalkRefused)) << st.error().Message();
    EXPECT_NE(st.error().Message().find(refusal), std::string::npos) << st.error().Message();
  }
  EXPECT_EQ(host(fmt::format("cd {} && cat f && stat -c ' %a' f && ls -A", q(home))), "f 644\nf\n");
  // Root's own folder: only root may change it.
  EXPECT_TRUE(sftp::AtomicWrite(bg, hub, *entry, outside + "/mine", sftp::StagedPath(outside + "/mine", "0123456789abcdef"), "mine"));
  EXPECT_EQ(host("cat " + q(outside + "/mine")), "mine");
  EXPECT_EQ(outsideNow(), kUntouched);
}

// A login as root that the host lets use SFTP alone (its sshd's port with
// ForceCommand internal-sftp) removes by path, so a removal in a folder
// that another user may change is refused before anything is removed,
// saying why: also while the folder's owner stands ready to exchange the
// folder being removed with a link to a folder of root's at the first
// deletion in it (inotify). In root's own folders it goes on, unless a
// folder of the tree is one that another user may change, or something is
// mounted in it: then nothing of it is removed.
TEST_F(RootInAUsersFolder, AnSFTPOnlyRootLoginRemovesOnlyWhereNobodyElseMayChangeAFolder) {
  const std::string port = testhost::Env("VARNOK_TEST_HOST_SFTP_ONLY_PORT");
  ASSERT_FALSE(port.empty()) << "the test host has no port for SFTP only: scripts/test-host start";
  testing::TestPeer sftpOnly = root;
  sftpOnly.port = std::atoi(port.c_str());
  const int64_t only = testing::AddPeerServer(*admin, sftpOnly, "links-root-sftp");
  ASSERT_GT(only, 0);
  auto remove = [&](const std::string& path) {
    return admin->Do("POST", fmt::format("/api/sftp/{}/remove", only), base::Json{{"path", path}}.dump());
  };
  const std::string uid(base::TrimSpace(host("id -u " + plain)));
  auto refusal = [&](const std::string& at) {
    return fmt::format(
        "删除失败: 这个登录只能使用 SFTP，无法保持文件夹：以 root 在别的用户可以修改的文件夹中操作不安全，没有执行（{} 可由UID 为 "
        "{} 的用户修改）；请使用能运行命令的登录",
        at, uid);
  };
  const std::string ud = home + "/eo/ud", link = home + "/eo/L", vict = outside + "/vict";
  ASSERT_EQ(asPlain(fmt::format("mkdir -p {0} && cd {0} && i=0; while [ $i -lt 3000 ]; do : > v$i; i=$((i+1)); done; "
                                ": > stop-watch && printf f > {1}/f && ln -s {2} {3}",
                                q(ud), q(home), q(vict), q(link))),
            "");
  ASSERT_EQ(host(fmt::format("mkdir -m 0700 {0} && cd {0} && i=0; while [ $i -lt 3000 ]; do : > v$i; i=$((i+1)); done; "
                             "echo ok",
                             q(vict))),
            "ok\n");
  // At the first name deleted in ud, ud and the link exchange places.
  const std::string exchange = testhost::FolderWatch(0x200, R"py(
if name == "stop-watch":
    print("none")
    sys.exit(0)
if libc.renameat2(-100, sys.argv[2].encode(), -100, sys.argv[3].encode(), 2) != 0:
    print("failed %d" % ctypes.get_errno())
else:
    print("swapped")
sys.exit(0)
)py");
  const std::string ready = home + "/watching";
  std::string watched;
  std::jthread watcher([&] {
    watched = asPlain(fmt::format("cd {} && python3 -c {} {} {} {}", q(ud), q(exchange), q(ready), q(ud), q(link)));
  });
  ASSERT_TRUE(eventually([&] { return host("test -e " + q(ready) + " && echo y") == "y\n"; }));
  auto res = remove(ud);
  asPlain("rm -f " + q(ud + "/stop-watch"));
  watcher.join();
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(res.Json().value("error", ""), refusal("/home/" + plain)) << res.body;
  EXPECT_EQ(watched, "none\n");
  EXPECT_EQ(host(fmt::format("ls {} | wc -l && ls {} | wc -l", q(ud), q(vict))), "3000\n3000\n");
  EXPECT_EQ(host("readlink " + q(link)), vict + "\n");

  auto file = remove(home + "/f");
  EXPECT_EQ(file.Json().value("error", ""), refusal("/home/" + plain)) << file.body;
  EXPECT_EQ(host("cat " + q(home + "/f")), "f");

  // Root's own folders.
  const std::string mixed = outside + "/mixed", mounted = outside + "/mounted";
  const hostMounts guard{{q(mounted + "/m")}};
  ASSERT_EQ(host(fmt::format("mkdir -p {0}/u {1}/m && : > {0}/a && chown {2}: {0}/u && : > {1}/a && "
                             "mount -t tmpfs -o mode=0755 varnok-test {1}/m && : > {1}/m/keep && echo ok",
                             q(mixed), q(mounted), plain)),
            "ok\n");
  struct Case {
    std::string path, error, left;
  };
  const Case cases[] = {
      {mixed, refusal(mixed + "/u"), "a\nu\n"},
      {mounted, fmt::format("删除失败: {0} 中挂载着 {0}/m，删除会清空挂载的内容，因此没有删除任何东西", mounted), "a\nm\n"},
      {outside + "/victim", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = remove(c.path);
    EXPECT_EQ(r.status, c.error.empty() ? 200 : 502) << r.body;
    EXPECT_EQ(r.Json().value("error", ""), c.error);
    EXPECT_EQ(host("ls -A " + q(c.path) + " 2>/dev/null"), c.left);
  }
  EXPECT_EQ(host("ls -A " + q(mounted + "/m")), "keep\n");
}

// On a host whose SFTP server cannot set a mode without following a link,
// the mode is set on what was looked at: while the folder's owner keeps
// swapping a file for a link to root's secret, and a folder for a link to
// root's folder, and back, each change lands on the user's item or is
// refused, and root's items keep their modes.
TEST_F(RootInAUsersFolder, AModeChangeWithoutLsetstatGoesOnWhatWasLookedAt) {
  ASSERT_EQ(asPlain(fmt::format("printf f > {0}/f && mkdir {0}/d && printf p > {0}/p", q(home))), "");
  sshx::Credential cred{.Host = root.host, .Port = root.port, .Username = root.user, .Password = root.password};
  sshx::HostKeyStore hostKeys;
  sftp::Hub hub([&](const base::Context& ctx, const sshx::Credential& c,
                    base::Clock::duration timeout) -> base::Result<std::unique_ptr<sftp::SFTP>> {
    auto conn = sshx::Dial(ctx, c, timeout, hostKeys);
    if (!conn) return base::Fail(conn.error());
    return sftp::NewSFTP(ctx, std::move(*conn), timeout, sftp::ClientOptions{.lsetstat = false});
  });
  auto entry = hub.Acquire(base::Context::Background(), sftp::ServerKeyPrefix(1), cred);
  ASSERT_TRUE(entry) << entry.error().Message();
  struct Case {
    std::string name, swapIn;  // what the owner puts in the item's place for a moment
  };
  const Case cases[] = {
      {"f", "ln -s " + q(outside + "/secret") + " f"},
      {"d", "ln -s " + q(outside + "/victim") + " d"},
      // A named pipe, which an open for reading or writing alone would
      // wait on for ever.
      {"p", "mkfifo p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stop = home + "/stop-" + c.name;
    std::jthread swapper([&] {
      asPlain(fmt::format("cd {0} && n=0; while [ ! -e {1} ] && [ $n -lt 200000 ]; do n=$((n+1)); "
                          "mv {2} {2}.real && {3} && rm {2} && mv {2}.real {2}; done",
                          q(home), q(stop), c.name, c.swapIn));
    });
    // Until both outcomes were seen: the swaps do come between the steps.
    int set = 0, refused = 0;
    for (int i = 0; i < 400 && (set == 0 || refused < 3); ++i) {
      auto [ctx, cancel] = base::Context::Background().WithTimeout(30s);
      auto st = sftp::SetMode(ctx, hub, *entry, home + "/" + c.name, i % 2 ? 0777 : 0700);
      cancel();
      (st ? set : refused)++;
      if (!st) {
        EXPECT_NE(st.error().Message().find(home + "/" + c.name), std::string::npos) << st.error().Message();
        EXPECT_FALSE(sftp::Unanswered(st.error())) << st.error().Message();
      }
    }
    host("touch " + q(stop));
    swapper.join();
    EXPECT_GT(set, 0);
    EXPECT_GE(refused, 3);
    EXPECT_EQ(outsideNow(), kUntouched) << set << " set, " << refused << " refused";
  }
  EXPECT_EQ(host(fmt::format("cd {} && cat f p", q(home))), "fp");
  // The session serves on: nothing of it waits on a pipe.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(30s);
  auto listed = (*entry)->sf->List(ctx, home);
  EXPECT_TRUE(listed) << listed.error().Message();
  auto held = hub.Hold(ctx, *entry, {home});
  EXPECT_TRUE(held) << held.error().Message();
  cancel();
}

// The same for the editor's save, whose work folder the folder's owner
// moves away as soon as its writing ends, a link to root's secret put at
// its name: the file written goes in place from the work folder that the
// save's job holds, never through the link; outside stays untouched, and
// the emptied work folder is left where the owner put it.
TEST_F(RootInAUsersFolder, ASaveWhoseTemporaryWasSwappedChangesNothingOutside) {
  const std::string target = home + "/notes.txt";
  ASSERT_EQ(asPlain("printf old > " + q(target) + " && chmod 0644 " + q(target)), "");
  const std::string temp = sftp::StagedPath(target, "0123456789abcdef");
  sshx::HostKeyStore hostKeys;
  sftp::Hub hub([&](const base::Context& ctx, const sshx::Credential& cred, base::Clock::duration timeout)
                    -> base::Result<std::unique_ptr<sftp::SFTP>> {
    auto sf = sftp::DefaultDial(ctx, cred, timeout, hostKeys);
    if (!sf) return base::Fail(sf.error());
    return std::unique_ptr<sftp::SFTP>(new swapAtFirstLook(std::move(*sf), temp, [&] {
      EXPECT_EQ(asPlain(fmt::format("mv -- {} {}/moved && ln -s {}/secret {}", q(temp), q(home), q(outside), q(temp))),
                "");
    }, SwapAt::theClose));
  });
  sshx::Credential cred{.Host = root.host, .Port = root.port, .Username = root.user, .Password = root.password};
  auto entry = hub.Acquire(base::Context::Background(), sftp::ServerKeyPrefix(1), cred);
  ASSERT_TRUE(entry) << entry.error().Message();
  auto st = sftp::AtomicWrite(base::Context::Background(), hub, *entry, target, temp, "new text");
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(outsideNow(), kUntouched);
  EXPECT_EQ(host("readlink -- " + q(temp)), outside + "/secret\n");
  EXPECT_EQ(host("cat " + q(target)), "new text");
  EXPECT_EQ(host(fmt::format("stat -c '%U %a' {0} && ls -A {0}", q(home + "/moved"))), "root 700\n");
}

// Before an upload's commit, the folder's owner moves its work folder away
// and puts a named pipe at its name: the commit says so, without opening
// the pipe (which would wait for a writer) or removing it, and the target
// keeps what it had.
TEST_F(RootInAUsersFolder, AnUploadWhoseWorkFolderBecameAPipeWaitsOnNothing) {
  const std::string target = home + "/data.bin";
  ASSERT_EQ(asPlain("printf old > " + q(target)), "");
  auto started = post("upload/start", {{"path", target}, {"size", 3}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string uploadID = started.Json()["upload_id"];
  auto [body, headers] = testing::ChunkBody(uploadID, 0, "new");
  ASSERT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200);
  EXPECT_EQ(asPlain(fmt::format("cd {} && t=$(ls -A | grep -F .data.bin.uploading-) && mv -- \"$t\" moved && "
                                "mkfifo -- \"$t\"",
                                q(home))),
            "");
  auto committed = post("upload/commit", {{"upload_id", uploadID}});
  EXPECT_EQ(committed.status, 502);
  EXPECT_NE(committed.body.find("临时文件已被移走或替换"), std::string::npos) << committed.body;
  EXPECT_EQ(host("cat " + q(target)), "old");
  EXPECT_EQ(host("cd " + q(home) + " && stat -c %F -- .data.bin.uploading-*"), "fifo\n");  // left as the owner made it
  EXPECT_EQ(host("cat " + q(home + "/moved/data")), "new");
  EXPECT_EQ(outsideNow(), kUntouched);
}

// A folder of root's that lies in the user's folder, renamed by the user to
// the name of a replacing rename's aside the moment the aside appears (the
// aside itself moved away): it is not what was set aside, so it is left
// with everything in it, and the answer names it. A move of the aside away
// that comes after its removal finds nothing and leaves root's folder
// alone; the tries go on until the swap came first.
TEST_F(RootInAUsersFolder, ARootFolderRenamedToAnAsideNameIsKept) {
  const std::string rootmade = home + "/rootmade";
  ASSERT_EQ(host(fmt::format("mkdir -m 0700 {0} {0}/item {0}/old && printf root > {0}/item/ROOTFILE && "
                             "chmod 0600 {0}/item/ROOTFILE && : > {0}/old/ROOTOLD && echo ok",
                             q(rootmade))),
            "ok\n");
  const std::string rootNow = "ROOTFILE\nROOTOLD\nroot";
  auto rootThings = [&](const std::string& at) {
    return host(fmt::format("cd {} && ls item old | grep ROOT && cat item/ROOTFILE", q(at)));
  };
  ASSERT_EQ(rootThings(rootmade), rootNow);
  // On the aside's arrival (inotify: IN_CREATE | IN_MOVED_TO), at once.
  const std::string watch = testhost::FolderWatch(0x100 | 0x80, R"py(
if name.startswith(".target.old-"):
    try:
        os.rename(name, "moved-aside")
    except OSError:
        print("late")
        sys.exit(0)
    os.rename("rootmade", name)
    print("swapped " + name)
    sys.exit(0)
)py");
  bool swapped = false;
  for (int attempt = 0; attempt < 8 && !swapped; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string ready = home + "/watching";
    ASSERT_EQ(asPlain(fmt::format("cd {} && rm -rf target new moved-aside watching && mkdir -p target new && "
                                  "echo old > target/t && echo new > new/n",
                                  q(home))),
              "");
    std::string watched;
    std::jthread watcher([&] {
      watched = asPlain(fmt::format("cd {} && python3 -c {} {}", q(home), q(watch), q(ready)));
    });
    ASSERT_TRUE(eventually([&] { return host("test -e " + q(ready) + " && echo y") == "y\n"; }));
    auto res = post("rename", {{"old_path", home + "/new"}, {"new_path", home + "/target"}, {"overwrite", true}});
    watcher.join();
    EXPECT_EQ(host("cat " + q(home + "/target/n")), "new\n");
    EXPECT_EQ(outsideNow(), kUntouched);
    if (!watched.starts_with("swapped ")) {
      // Removed before the user could move it: root's folder untouched.
      EXPECT_EQ(watched, "late\n");
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(rootThings(rootmade), rootNow);
      continue;
    }
    swapped = true;
    const std::string aside = home + "/" + std::string(base::TrimSpace(watched.substr(8)));
    EXPECT_EQ(res.status, 502) << res.body;
    EXPECT_EQ(res.Json().value("error", ""), "已重命名为 " + home + "/target，原来位于 " + home +
                                                  "/target 的内容被移到了 " + aside + "，但那里现在的内容不是它，已原样保留");
    EXPECT_EQ(rootThings(aside), rootNow);
    EXPECT_EQ(host("cat " + q(home + "/moved-aside/t")), "old\n");
    // Not kept for a later removal either.
    EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 0u);
    h->app->Files().Hub().Reap(base::Clock::now() + 24h);
    EXPECT_EQ(admin->Get(op("list") + "?path=" + home).status, 200);
    EXPECT_EQ(rootThings(aside), rootNow);
  }
  EXPECT_TRUE(swapped) << "the aside was removed before the user's move every time";
}

// A removal never leaves the folder it was asked to remove: not for a
// subfolder that the folder's owner swaps for a link to a folder only root
// may enter while the removal runs, not for a link that was there before,
// and not for a link named with a trailing "/". It runs as the host's own
// rm, on the same login.
TEST_F(RootInAUsersFolder, ARemovalNeverLeavesTheFolderItWasAskedToRemove) {
  const std::string victim = outside + "/victim";
  const std::string tree = home + "/tree";
  ASSERT_EQ(asPlain(fmt::format("mkdir {0}/tree2 && ln -s {1} {0}/tree2/sub && ln -s {1} {0}/link", q(home),
                                q(victim))),
            "");
  // Tried until the swap came while rm ran (not after it was done).
  bool swapped = false;
  for (int attempt = 0; attempt < 8 && !swapped; ++attempt) {
    SCOPED_TRACE(attempt);
    // Subfolders first and last, many files between: whatever order a walk
    // takes, one subfolder is reached after files were removed.
    ASSERT_EQ(asPlain(fmt::format("rm -rf {0} moved-sub-a moved-sub-z && mkdir {0} && cd {0} && mkdir sub-a && "
                                  ": > sub-a/x && i=0; while [ $i -lt 3000 ]; do : > f$i; i=$((i+1)); done; mkdir sub-z "
                                  "&& : > sub-z/x",
                                  q(tree))),
              "");
    const std::string ready = home + "/watching";
    host("rm -f " + q(ready));
    // Once the first name of the tree is gone, every subfolder still there
    // becomes a link to the victim.
    std::string watched;
    std::jthread watcher([&] {
      watched = asPlain(fmt::format(
          "cd {0} && : > {1} && n=0; while [ -d tree ] && [ $(ls -A tree | wc -l) -ge 3002 ] && [ $n -lt 20000 ]; "
          "do n=$((n+1)); done; for s in sub-a sub-z; do if [ -d tree/$s ] && [ ! -L tree/$s ]; then "
          "mv tree/$s moved-$s && ln -s {2} tree/$s && echo swapped $s; fi; done",
          q(home), q(ready), q(victim)));
    });
    ASSERT_TRUE(eventually([&] { return host("test -e " + q(ready) + " && echo y") == "y\n"; }));
    const size_t mark = testhost::CommandLogMark();
    auto removed = post("remove", {{"path", tree}});
    watcher.join();
    // rm may stop at a link that took a subfolder's place: then it says so.
    EXPECT_TRUE(removed.status == 200 || removed.Json().value("error", "").starts_with("删除失败: ")) << removed.body;
    EXPECT_EQ(outsideNow(), kUntouched) << watched;
    EXPECT_EQ(commandsBesideTheHolder(mark), 0);
    swapped = watched.find("swapped ") != std::string::npos;
  }
  EXPECT_TRUE(swapped) << "rm was done before the swap every time";

  for (const std::string& path : {home + "/tree2", home + "/link/"}) {
    SCOPED_TRACE(path);
    auto res = post("remove", {{"path", path}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(outsideNow(), kUntouched);
  }
  EXPECT_EQ(host("test -e " + q(home + "/tree2") + " || test -L " + q(home + "/link") + " || echo gone"), "gone\n");
}

// What is mounted inside a folder is never emptied by its removal: a file
// system of its own is left with the folders that hold it, and the answer
// names it; a bind mount of a folder of the same file system (which rm
// cannot tell from the folder's own), and a folder that is itself a mount
// point, are refused whole.
TEST_F(RootInAUsersFolder, ARemovalLeavesWhatIsMountedInside) {
  const std::string tree = home + "/tree", bound = home + "/bound", point = home + "/point";
  const hostMounts guard{{q(tree + "/m"), q(bound + "/b"), q(point)}};
  ASSERT_EQ(asPlain(fmt::format("mkdir -p {0}/m {0}/sub {1}/b {2} && : > {0}/a && : > {0}/sub/s && : > {1}/c",
                                q(tree), q(bound), q(point))),
            "");
  // Root's own folder on the same file system, bound into the user's.
  const std::string roots = home + "/roots";
  ASSERT_EQ(host(fmt::format("mount -t tmpfs varnok-test {0}/m && : > {0}/m/keep && mkdir -m 0700 {1} && : > {1}/r && "
                             "mount --bind {1} {2}/b && mount -t tmpfs varnok-test {3} && : > {3}/keep && echo ok",
                             q(tree), q(roots), q(bound), q(point))),
            "ok\n");

  auto removed = post("remove", {{"path", tree}});
  EXPECT_EQ(removed.status, 502) << removed.body;
  EXPECT_EQ(removed.Json().value("error", ""),
            "删除失败: " + tree + "/m 挂载着别的文件系统，它和它所在的文件夹都已保留，挂载的内容没有删除，其余的已删除");
  EXPECT_EQ(host(fmt::format("cd {} && ls -A . m", q(tree))), ".:\nm\n\nm:\nkeep\n");

  auto refused = post("remove", {{"path", bound}});
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(refused.Json().value("error", ""),
            "删除失败: " + bound + " 中挂载着 " + bound + "/b，删除会清空挂载的内容，因此没有删除任何东西");
  EXPECT_EQ(host(fmt::format("cd {} && ls -A", q(bound))), "b\nc\n");
  EXPECT_EQ(host("ls -A " + q(roots)), "r\n");

  auto itself = post("remove", {{"path", point}});
  EXPECT_EQ(itself.status, 502) << itself.body;
  EXPECT_EQ(itself.Json().value("error", ""), "删除失败: " + point + " 是另一个文件系统的挂载点，不删除挂载在那里的内容");
  EXPECT_EQ(host("ls -A " + q(point)), "keep\n");
}

// A folder that is itself a bind mount of a folder of the same file system
// (which a look at devices cannot tell from a folder of its own) is
// refused, and nothing of the folder bound there is removed.
TEST_F(RootInAUsersFolder, ARemovalRefusesAFolderThatIsItselfABindMount) {
  const std::string self = home + "/self", roots = home + "/roots";
  const hostMounts guard{{q(self)}};
  ASSERT_EQ(asPlain("mkdir " + q(self)), "");
  ASSERT_EQ(host(fmt::format("mkdir -m 0700 {0} && : > {0}/r1 && mkdir {0}/d && : > {0}/d/r2 && mount --bind {0} {1} && "
                             "echo ok",
                             q(roots), q(self))),
            "ok\n");
  const size_t mark = testhost::CommandLogMark();
  auto res = post("remove", {{"path", self}});
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(res.Json().value("error", ""),
            "删除失败: " + self + " 是挂载点（挂载着同一文件系统中的文件夹），不删除挂载在那里的内容");
  EXPECT_EQ(host(fmt::format("cd {} && ls -A . d", q(roots))), ".:\nd\nr1\n\nd:\nr2\n");
  EXPECT_EQ(commandsBesideTheHolder(mark), 0);
}

// While the removal runs, the folder's owner keeps exchanging the folder
// being removed with one of its own that holds a bind mount of root's
// folder on the same file system (renameat2, RENAME_EXCHANGE, as fast as
// it can). Whichever the removal met at the name, it never empties root's
// folder: it looks at the mounts of the folder it entered and removes from
// inside that very folder, never by the name again.
TEST_F(RootInAUsersFolder, AFolderHoldingABindMountRenamedOntoTheNameIsNeverEmptied) {
  const std::string flip = home + "/flip", roots = home + "/roots";
  const hostMounts guard{{q(flip + "/item/b"), q(flip + "/holder/b")}};
  ASSERT_EQ(asPlain(fmt::format("mkdir -p {0}/holder/b {0}/item && : > {0}/holder/c", q(flip))), "");
  ASSERT_EQ(host(fmt::format("mkdir -m 0700 {0} && i=0; while [ $i -lt 50 ]; do : > {0}/r$i; i=$((i+1)); done; "
                             "mount --bind {0} {1}/holder/b && echo ok",
                             q(roots), q(flip))),
            "ok\n");
  const std::string rootsNow = host("ls " + q(roots) + " | wc -l");
  ASSERT_EQ(rootsNow, "50\n");
  // Exchanges item and holder until argv[2] exists; argv[1] tells it runs.
  const std::string flipper = R"py(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
open(sys.argv[1], "w").close()
n = 0
while not os.path.exists(sys.argv[2]) and n < 50000000:
    libc.renameat2(-100, b"item", -100, b"holder", 2)
    n += 1
)py";
  // Until the removal met each of the two: the folder to remove (emptied,
  // and removed unless the name showed the other one by then), and the one
  // holding the mount (refused). Most tries meet neither (the name changed
  // as the removal stepped in, which it refuses): each of the two comes in
  // about one try of ten, fewer on a busy machine.
  int emptied = 0, refused = 0;
  for (int attempt = 0; attempt < 200 && (emptied == 0 || refused == 0); ++attempt) {
    SCOPED_TRACE(attempt);
    // The folder to remove at "item" again, holding a few files.
    ASSERT_EQ(asPlain(fmt::format("cd {} && if [ -e item/b ]; then mv item x && mv holder item && mv x holder; fi && "
                                  "rm -f ready stop && mkdir -p item && : > item/f1 && : > item/f2 && ls -A holder",
                                  q(flip))),
              "b\nc\n");
    std::jthread flipping([&] {
      asPlain(fmt::format("cd {} && python3 -c {} ready stop", q(flip), q(flipper)));
    });
    ASSERT_TRUE(eventually([&] { return host("test -e " + q(flip + "/ready") + " && echo y") == "y\n"; }));
    auto res = post("remove", {{"path", flip + "/item"}});
    asPlain("touch " + q(flip + "/stop"));
    flipping.join();
    EXPECT_EQ(host("ls " + q(roots) + " | wc -l"), rootsNow) << res.body;
    EXPECT_TRUE(res.status == 200 || res.status == 502) << res.body;
    const std::string error = res.Json().value("error", "");
    if (res.status == 200 || error.find("原来的文件夹中的内容已删除") != std::string::npos) ++emptied;
    if (error.find(" 中挂载着 ") != std::string::npos) ++refused;
  }
  EXPECT_GT(emptied, 0) << "the removal never met the folder to remove";
  EXPECT_GT(refused, 0) << "the removal never met the folder holding the mount";
  EXPECT_EQ(host("ls " + q(roots) + " | wc -l"), rootsNow);
}

// A rename that replaces a folder sets the old one aside in the user's
// folder and then removes it; while it is removed, the user puts a link to
// a folder only root may enter in place of a subfolder of it. Nothing
// outside is removed: the aside goes with the host's own rm, on the same
// login.
TEST_F(RootInAUsersFolder, ReplacingAFolderNeverLeavesItsAside) {
  const std::string victim = outside + "/victim";
  // Root's folder has the names the subfolder has: a removal that went
  // through the link would take them.
  ASSERT_EQ(host(fmt::format("cd {} && i=0; while [ $i -lt 3000 ]; do : > f$i; i=$((i+1)); done; echo ok", q(victim))),
            "ok\n");
  const std::string before = host("ls " + q(victim) + " | wc -l");
  const std::string ready = home + "/watching";
  // Once the removal has begun in the aside's subfolder, a link to the
  // victim takes its place in one step (renameat2 exchanging the two), so
  // that no request on the way finds the name missing.
  const std::string swap = R"py(
import ctypes, glob, os, sys
libc = ctypes.CDLL(None, use_errno=True)
os.symlink(sys.argv[2], "link")
open(sys.argv[1], "w").close()
for _ in range(2000000):
    for d in glob.glob(".target.old-*"):
        sub = d + "/sub"
        try:
            if not os.path.islink(sub) and len(os.listdir(sub)) < 3000:
                if libc.renameat2(-100, b"link", -100, sub.encode(), 2) == 0:
                    print("swapped")
                    sys.exit(0)
        except OSError:
            pass
    if not os.path.exists("target/sub") and not glob.glob(".target.old-*"):
        sys.exit(0)
)py";
  // Through the session's one holder: no command of its own for it.
  auto removals = [&](size_t since) {
    auto commands = testhost::CommandsSince(since);
    return std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
      const auto tag = sftp::CommandTag(c);
      return !tag.empty() && c != sftp::HolderCommand(tag);
    });
  };
  auto asides = [&] { return host("cd " + q(home) + " && ls -A | grep -c '^\\.target\\.old-'"); };
  // Tried until the swap came while the aside was removed.
  bool swapped = false;
  for (int attempt = 0; attempt < 8 && !swapped; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(asPlain(fmt::format("cd {0} && rm -rf target new link watching && mkdir -p target/sub new && "
                                  "echo new > new/n && cd target/sub && i=0; "
                                  "while [ $i -lt 3000 ]; do : > f$i; i=$((i+1)); done",
                                  q(home))),
              "");
    std::string watched;
    std::jthread watcher([&] {
      watched = asPlain(fmt::format("cd {} && python3 -c {} {} {}", q(home), q(swap), q(ready), q(victim)));
    });
    ASSERT_TRUE(eventually([&] { return host("test -e " + q(ready) + " && echo y") == "y\n"; }));
    const size_t mark = testhost::CommandLogMark();
    auto res = post("rename", {{"old_path", home + "/new"}, {"new_path", home + "/target"}, {"overwrite", true}});
    watcher.join();
    swapped = watched == "swapped\n";
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(host("cat " + q(home + "/target/n")), "new\n");
    EXPECT_EQ(host("ls " + q(victim) + " | wc -l"), before) << watched;
    EXPECT_EQ(outsideNow().substr(0, 18), std::string(kUntouched).substr(0, 18));
    // The aside went from the folder held, emptied from inside (rm there
    // removes a link put in it meanwhile as the link it is). Should anything
    // of it be left, it goes later, with the next session, from its folder
    // held again.
    EXPECT_EQ(removals(mark), 0) << watched;
    if (asides() != "0\n") {
      EXPECT_EQ(h->app->Files().Hub().LeftoverCount(), 1u);
      h->app->Files().Hub().Reap(base::Clock::now() + 24h);
      EXPECT_EQ(admin->Get(op("list") + "?path=" + home).status, 200);
      EXPECT_TRUE(eventually([&] { return asides() == "0\n"; })) << watched;
    }
    EXPECT_EQ(host("ls " + q(victim) + " | wc -l"), before);
  }
  EXPECT_TRUE(swapped) << "the aside was removed before the swap every time";
}

// Root lists a folder in the user's folder; the user then puts a link to a
// folder of root's in its place. Every changing action through that path is
// refused, naming the link and who can change it, and root's folder is
// untouched: the console reaches each folder of a path from the one it
// holds, and follows a link only where nobody but root could have put it.
TEST_F(RootInAUsersFolder, AMiddleFolderSwappedForALinkLeadsNoActionElsewhere) {
  const std::string m = home + "/m";
  ASSERT_EQ(asPlain(fmt::format("mkdir -p {0}/dd && printf b > {0}/b && printf s > {0}/secret && : > {0}/dd/x", q(m))),
            "");
  ASSERT_EQ(host(fmt::format("cd {} && printf b > b && mkdir dd && : > dd/x && echo ok", q(outside))), "ok\n");
  ASSERT_EQ(admin->Get(op("list") + "?path=" + m).status, 200);
  ASSERT_EQ(asPlain(fmt::format("mv {0} {0}.real && ln -s {1} {0}", q(m), q(outside))), "");
  auto rootsNow = [&] { return outsideNow() + host(fmt::format("cd {} && cat b && ls -A dd && ls -A", q(outside))); };
  const std::string before = rootsNow();
  const std::string refusal = fmt::format("不跟随符号链接 {}：它所在的文件夹 {} 可由用户 {} 修改", m, home, plain);
  struct Case {
    std::string name, op;
    base::Json body;
  };
  const Case cases[] = {
      {"remove a file", "remove", {{"path", m + "/b"}}},
      {"remove a folder named with a slash", "remove", {{"path", m + "/dd/"}}},
      {"change a mode", "chmod", {{"path", m + "/secret"}, {"mode", 0644}}},
      {"save over a file", "write", {{"path", m + "/secret"}, {"content", "pwned"}}},
      {"upload over a file", "upload/start", {{"path", m + "/secret"}, {"size", 5}}},
      {"make a folder", "mkdir", {{"path", m + "/made"}}},
      {"rename within", "rename", {{"old_path", m + "/b"}, {"new_path", m + "/c"}}},
      {"rename out, replacing", "rename", {{"old_path", m + "/secret"}, {"new_path", home + "/stolen"}, {"overwrite", true}}},
      {"rename in, replacing", "rename", {{"old_path", home + "/m.real/b"}, {"new_path", m + "/secret"}, {"overwrite", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.op, c.body);
    EXPECT_EQ(res.status, 502) << res.body;
    EXPECT_NE(res.Json().value("error", "").find(refusal), std::string::npos) << res.body;
    EXPECT_EQ(rootsNow(), before);
  }
  EXPECT_EQ(host("test -e " + q(home + "/stolen") + " || echo none"), "none\n");
  EXPECT_EQ(host("cat " + q(home + "/m.real/b")), "b");
}

// A link that only root could have put there (in a folder of root's) is
// followed: root works in the user's folder through it.
TEST_F(RootInAUsersFolder, ALinkOnlyRootCouldHavePutIsFollowed) {
  const std::string proj = home + "/proj", via = outside + "/via";
  ASSERT_EQ(asPlain(fmt::format("mkdir -p {0}/d && printf a > {0}/a", q(proj))), "");
  ASSERT_EQ(host(fmt::format("ln -s {} {} && echo ok", q(proj), q(via))), "ok\n");
  struct Case {
    std::string op;
    base::Json body;
  };
  const Case cases[] = {
      {"write", {{"path", via + "/saved"}, {"content", "text"}}},
      {"chmod", {{"path", via + "/a"}, {"mode", 0640}}},
      {"mkdir", {{"path", via + "/made"}}},
      {"rename", {{"old_path", via + "/a"}, {"new_path", via + "/renamed"}}},
      {"remove", {{"path", via + "/d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto res = post(c.op, c.body);
    EXPECT_EQ(res.status, 200) << res.body;
  }
  auto started = post("upload/start", {{"path", via + "/up"}, {"size", 2}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string uploadID = started.Json()["upload_id"];
  auto [body, headers] = testing::ChunkBody(uploadID, 0, "up");
  ASSERT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200);
  ASSERT_EQ(post("upload/commit", {{"upload_id", uploadID}}).status, 200);
  EXPECT_EQ(host(fmt::format("cd {} && cat saved up && echo && stat -c '%a %n' renamed && ls -A", q(proj))),
            "textup\n640 renamed\nmade\nrenamed\nsaved\nup\n");
  EXPECT_EQ(outsideNow(), kUntouched);
}

// While the user keeps swapping a folder of its own for a link to root's
// folder and back, root changes things inside it: each action lands in the
// user's folder or is refused, and root's folder is never touched.
TEST_F(RootInAUsersFolder, ActionsRacingASwappedFolderNeverLeaveIt) {
  const std::string m = home + "/m";
  ASSERT_EQ(asPlain(fmt::format("mkdir {0} && i=0; while [ $i -lt 40 ]; do printf x > {0}/f$i; i=$((i+1)); done", q(m))),
            "");
  ASSERT_EQ(host(fmt::format("cd {} && i=0; while [ $i -lt 40 ]; do printf r > f$i; chmod 0600 f$i; i=$((i+1)); done; "
                             "echo ok",
                             q(outside))),
            "ok\n");
  const std::string stop = home + "/stop";
  std::jthread swapper([&] {
    asPlain(fmt::format("cd {0} && n=0; while [ ! -e {1} ] && [ $n -lt 200000 ]; do n=$((n+1)); "
                        "mv m m.real && ln -s {2} m && rm m && mv m.real m; done",
                        q(home), q(stop), q(outside)));
  });
  size_t done = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string f = fmt::format("{}/f{}", m, i);
    Response res = i % 4 == 0   ? post("remove", {{"path", f}})
                   : i % 4 == 1 ? post("chmod", {{"path", f}, {"mode", 0666}})
                   : i % 4 == 2 ? post("write", {{"path", f}, {"content", "new"}})
                                : post("rename", {{"old_path", f}, {"new_path", f + ".r"}, {"overwrite", true}});
    (res.status == 200 ? done : refused)++;
    EXPECT_TRUE(res.status == 200 || res.status == 502) << res.body;
  }
  host("touch " + q(stop));
  swapper.join();
  EXPECT_EQ(host(fmt::format("cd {} && ls -d f* | wc -l && cat f* && echo && stat -c %a f* | sort -u", q(outside))),
            "40\n" + std::string(40, 'r') + "\n600\n")
      << done << " done, " << refused << " refused";
  EXPECT_EQ(outsideNow().substr(0, 18), std::string(kUntouched).substr(0, 18));
}

// Root's own file in the user's folder, which the user keeps exchanging
// (renameat2, RENAME_EXCHANGE) with every name the console's saves and
// uploads of the user's own.txt make beside it, for as long as they run:
// the console renames only the file it wrote, from inside a folder of its
// own that nobody else may write, so root's file is never put at
// own.txt, and every answer that is not a success says what happened.
TEST_F(RootInAUsersFolder, RootsFileExchangedWithTheTemporaryIsNeverPutInPlace) {
  const std::string target = home + "/own.txt";
  ASSERT_EQ(asPlain("printf mine > " + q(target)), "");
  ASSERT_EQ(host(fmt::format("printf 'root secret' > {0}/V && chmod 0600 {0}/V && echo ok", q(home))), "ok\n");
  const std::string inode = host("stat -c %i " + q(home + "/V"));
  const std::string stop = home + "/stop";
  const std::string loop = R"py(
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
open(sys.argv[1] + ".ready", "w").close()
swaps, end = 0, time.time() + 120
while not os.path.exists(sys.argv[1]) and time.time() < end:
    for e in os.scandir("."):
        if e.name.startswith(".own.txt.tmp-") or e.name.startswith(".own.txt.uploading-"):
            if libc.renameat2(-100, b"V", -100, e.name.encode(), 2) == 0:
                swaps += 1
    time.sleep(0.002)
print(swaps)
)py";
  std::string swaps;
  std::jthread exchanger(
      [&] { swaps = asPlain(fmt::format("cd {} && python3 -c {} {}", q(home), q(loop), q(stop))); });
  ASSERT_TRUE(eventually([&] { return host("test -e " + q(stop + ".ready") + " && echo y") == "y\n"; }));
  // Where root's file is now (the user may have left it at any of the
  // names), and what it holds: asked once the exchanges stopped.
  auto rootsFile = [&] {
    return host(fmt::format("f=$(find {} -maxdepth 1 -inum {}) && stat -c '%U %a' \"$f\" && cat \"$f\"", q(home),
                            std::string(base::TrimSpace(inode))));
  };
  auto saidWhatHappened = [](const testing::Response& r) {
    return r.status == 200 || (r.status == 502 && (r.body.find("临时文件已被移走或替换") != std::string::npos ||
                                                   r.body.find("临时文件夹刚建立就被换成了别的东西") != std::string::npos));
  };
  int placed = 0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::string saved = "saved " + std::to_string(i);
    auto r = post("write", {{"path", target}, {"content", saved}});
    EXPECT_TRUE(saidWhatHappened(r)) << r.status << " " << r.body;
    placed += r.status == 200;
    if (r.status == 200) {
      EXPECT_EQ(host("cat " + q(target)), saved);
    }
    EXPECT_NE(host("stat -c %i " + q(target)), inode);

    const std::string uploaded = "uploaded " + std::to_string(i);
    auto started = post("upload/start", {{"path", target}, {"size", static_cast<int64_t>(uploaded.size())}});
    EXPECT_TRUE(saidWhatHappened(started)) << started.status << " " << started.body;
    if (started.status == 200) {
      auto [body, headers] = testing::ChunkBody(started.Json()["upload_id"], 0, uploaded);
      EXPECT_EQ(admin->Do("POST", op("upload/chunk"), body, headers).status, 200);
      auto committed = post("upload/commit", {{"upload_id", started.Json()["upload_id"]}});
      EXPECT_TRUE(saidWhatHappened(committed)) << committed.status << " " << committed.body;
      placed += committed.status == 200;
      if (committed.status == 200) {
        EXPECT_EQ(host("cat " + q(target)), uploaded);
      }
    }
    EXPECT_NE(host("stat -c %i " + q(target)), inode);
    EXPECT_NE(host("cat " + q(target)), "root secret");
  }
  host("touch " + q(stop));
  exchanger.join();
  EXPECT_GT(std::atoi(swaps.c_str()), 0) << swaps;  // the exchanges did land
  EXPECT_EQ(rootsFile(), "root 600\nroot secret");
  EXPECT_EQ(outsideNow(), kUntouched);
  std::printf("exchanges: %s placed: %d of 12\n", std::string(base::TrimSpace(swaps)).c_str(), placed);
}

// A save into a file system that is full says so, naming what could not
// be written, and never falls back to writing the file in place (which
// would cut it short): with no room at all its work folder cannot be
// marked, with a little room its file cannot take the bytes. Nothing of
// the console's is left behind.
TEST_F(RootInAUsersFolder, ASaveIntoAFullFileSystemSaysWhyAndWritesNothingInPlace) {
  const std::string small = home + "/small";
  const hostMounts guard{{q(small)}};
  ASSERT_EQ(smallFileSystemOfPlain(small), "ok\n");
  struct Case {
    std::string name;
    int freeKiB;
    std::string want;
  };
  const Case cases[] = {
      {"no room", 0, "保存失败: 创建临时文件失败: 磁盘空间不足: " + small + "/notes.txt"},
      {"a little room", 32, "保存失败: 写入临时文件失败: 磁盘空间不足: " + small + "/.notes.txt.tmp-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(asPlain(fmt::format("cd {} && rm -f fill && printf old > notes.txt && {{ cat /dev/zero > fill; }} 2>/dev/null; "
                                  "truncate -s -{}K fill",
                                  q(small), c.freeKiB)),
              "");
    auto saved = post("write", {{"path", small + "/notes.txt"}, {"content", std::string(128 * 1024, 'n')}});
    EXPECT_EQ(saved.status, 502);
    EXPECT_EQ(saved.Json().value("error", "").substr(0, c.want.size()), c.want) << saved.body;
    EXPECT_EQ(host("cat " + q(small + "/notes.txt")), "old");
    EXPECT_EQ(host("ls -A " + q(small)), "fill\nnotes.txt\n");
  }
}

}  // namespace
}  // namespace varnok::server
