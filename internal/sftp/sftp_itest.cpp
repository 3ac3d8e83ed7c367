// The SFTP client, sessions and the hub against the real sshd of the test
// peers (OpenSSH's sftp-server). Each test works in a fresh folder below the
// test user's home and removes it afterwards.
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing/eventually.h"
#include "internal/base/testing/relay.h"
#include "internal/sftp/held.h"
#include "internal/sftp/hub.h"
#include "internal/sftp/paths.h"
#include "internal/sftp/session.h"
#include "tests/procs/procs.h"

namespace varnok::sftp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const base::Context bg = base::Context::Background();

std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeLocal(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class SFTPPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("VARNOK_TEST_SSH_PORT").empty()) GTEST_SKIP() << "VARNOK_TEST_SSH_* not set (scripts/test-peers)";
    cred = sshx::Credential{.Host = env("VARNOK_TEST_SSH_HOST"),
                            .Port = std::atoi(env("VARNOK_TEST_SSH_PORT").c_str()),
                            .Username = env("VARNOK_TEST_SSH_USER"),
                            .Password = env("VARNOK_TEST_SSH_PASSWORD")};
    struct passwd* pw = getpwnam(cred.Username.c_str());
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    std::string tmpl = env("VARNOK_TEST_SSH_HOME") + "/sftp-itest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_EQ(chown(dir.c_str(), uid, gid), 0);
    sf = open();
    ASSERT_NE(sf, nullptr);
  }
  void TearDown() override {
    sf.reset();
    if (!dir.empty()) {
      std::error_code ec;
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
      for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec)) {
        if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
      fs::remove_all(dir, ec);
    }
  }

  std::unique_ptr<SFTP> open(ClientOptions options = {}) {
    auto conn = sshx::Dial(bg, cred, 10s, hostKeys);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return nullptr;
    auto s = NewSFTP(bg, std::move(*conn), 10s, options);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Makes a local file or folder owned by the test user.
  fs::path mk(const std::string& rel, std::optional<std::string> content = std::nullopt, mode_t mode = 0644) {
    fs::path p = fs::path(dir) / rel;
    if (content) {
      writeLocal(p, *content);
    } else {
      fs::create_directory(p);
      if (mode == 0644) mode = 0755;
    }
    // The owner first: a change of owner drops set-user-id and set-group-id.
    EXPECT_EQ(lchown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string remote(const std::string& rel) const { return dir + "/" + rel; }

  sshx::Credential cred;
  sshx::HostKeyStore hostKeys;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string dir;
  std::unique_ptr<SFTP> sf;
};

TEST_F(SFTPPeer, ListingOrderModesAndOddNames) {
  mk("Beta");
  mk("alpha2");
  mk("alpha", "x");
  mk("Gamma", "yy", 04755);
  mk("empty");
  mk(std::string("bad\xff\xfe name"), "z");
  auto list = sf->List(bg, dir);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.Name);
  std::vector<std::string> want = {"alpha2", "Beta", "empty", "alpha", std::string("bad\xff\xfe name"), "Gamma"};
  EXPECT_EQ(names, want);
  const auto& gamma = list->back();
  EXPECT_EQ(gamma.Mode, 0755u);  // only the rwx bits
  EXPECT_EQ(gamma.Size, 2);
  EXPECT_FALSE(gamma.IsDir);
  EXPECT_TRUE((*list)[0].IsDir);
  EXPECT_NE(base::EncodeJSONCompact(gamma.ToJson()).find("\"mode\":493"), std::string::npos);
  EXPECT_EQ(gamma.Special, 04000u);  // the set-user-id bit, apart
  EXPECT_NE(base::EncodeJSONCompact(gamma.ToJson()).find("\"special\":2048"), std::string::npos);
  EXPECT_EQ(base::EncodeJSONCompact((*list)[3].ToJson()).find("special"), std::string::npos);
  EXPECT_EQ(gamma.Owner, cred.Username);  // from the server's long name

  auto empty = sf->List(bg, remote("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto root = sf->List(bg, "/");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->empty());
  EXPECT_TRUE(sf->List(bg, remote("missing")).error().Is(ErrNoSuchFile));

  // Chmod carries the set-user-id bit.
  ASSERT_TRUE(sf->Chmod(bg, remote("alpha"), 04755));
  struct stat st {};
  ASSERT_EQ(::stat(remote("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_TRUE(sf->Chmod(bg, remote("alpha"), 0));
  ASSERT_EQ(::stat(remote("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
}

TEST_F(SFTPPeer, RemoveNeverFollowsLinks) {
  auto outside = mk("outside");
  mk("outside/keep.txt", "keep");
  mk("tree");
  mk("tree/sub");
  mk("tree/sub/deep.txt", "d");
  mk("tree/file.txt", "f");
  fs::create_directory_symlink(outside, fs::path(dir) / "tree/link");
  fs::create_directory_symlink(outside, fs::path(dir) / "toplink");
  ASSERT_EQ(lchown(remote("tree/link").c_str(), uid, gid), 0);
  ASSERT_EQ(lchown(remote("toplink").c_str(), uid, gid), 0);

  ASSERT_TRUE(sf->Remove(bg, remote("toplink")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote("toplink"))));
  ASSERT_TRUE(sf->Remove(bg, remote("tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote("tree"))));
  EXPECT_EQ(readLocal(fs::path(outside) / "keep.txt"), "keep");

  // An unreadable folder inside stops the removal with its error; the start
  // folder stays.
  mk("locked");
  mk("locked/inner");
  mk("locked/inner/x", "x");
  ASSERT_EQ(chmod(remote("locked/inner").c_str(), 0), 0);
  auto st = sf->Remove(bg, remote("locked"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPermissionDenied)) << st.error().Message();
  EXPECT_TRUE(fs::exists(remote("locked")));
}

TEST_F(SFTPPeer, PipelinedWritesAndReadsToTheRealEnd) {
  const std::string data = randomBytes(8 * 1024 * 1024 + 12345, 7);
  auto w = sf->CreateFile(bg, remote("big.bin"), std::nullopt);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->WriteAt(bg, data.substr(0, 3 * 1024 * 1024), 0));
  ASSERT_TRUE((*w)->WriteAt(bg, data.substr(3 * 1024 * 1024), 3 * 1024 * 1024));
  ASSERT_TRUE((*w)->Close(bg));
  EXPECT_EQ(readLocal(remote("big.bin")), data);

  auto readAll = [&](const std::string& path, int64_t* size) {
    auto r = sf->OpenReader(bg, path);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return std::string();
    *size = r->size;
    std::string out;
    std::string buf(100000, '\0');
    for (;;) {
      auto n = r->reader->Read(bg, buf);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    return out;
  };
  int64_t size = -1;
  EXPECT_EQ(readAll(remote("big.bin"), &size), data);
  EXPECT_EQ(size, static_cast<int64_t>(data.size()));
  // A file whose stat says 0 bytes is read to its real end.
  auto status = readAll("/proc/self/status", &size);
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(status.starts_with("Name:")) << status.substr(0, 40);
  EXPECT_NE(status.find("VmRSS"), std::string::npos);
}

// A file read for a download is read on the session's lanes too, each
// opening it by its path after the first; when the folder's writer puts a
// link to another file at the name between the first open and the lanes'
// (the lanes' servers are held there), the download still holds only the
// bytes of the file opened first.
TEST_F(SFTPPeer, ADownloadReadsOnlyTheFileOpenedFirst) {
  // SFTP tells files apart by their attributes only (no inode number): the
  // other file differs in size, as another file all but always does.
  const std::string mine(4 * 1024 * 1024, 'm'), other(5 * 1024 * 1024, 'o');
  mk("f", mine);
  mk("other", other);
  // The session's servers: every one holds a file opened for writing, the
  // first alone one that was made on one handle.
  auto probe = sf->OpenFile(bg, remote("probe"), kOpenWrite | kOpenCreate | kOpenTruncate, std::nullopt);
  ASSERT_TRUE(probe) << probe.error().Message();
  auto all = testprocs::HoldersOf(remote("probe"));
  ASSERT_TRUE((*probe)->Close(bg));
  auto one = sf->CreateFile(bg, remote("probe1"), std::nullopt);
  ASSERT_TRUE(one) << one.error().Message();
  auto first = testprocs::HoldersOf(remote("probe1"));
  ASSERT_TRUE((*one)->Close(bg));
  ASSERT_EQ(first.size(), 1u);
  std::vector<pid_t> lanes;
  for (pid_t p : all) {
    if (p != first[0]) lanes.push_back(p);
  }
  if (lanes.empty()) GTEST_SKIP() << "the server gave the session no lanes";
  for (pid_t p : lanes) ASSERT_EQ(kill(p, SIGSTOP), 0);
  base::Result<OpenedReader> opened = base::Fail("not yet");
  std::thread open([&] { opened = sf->OpenReader(bg, remote("f")); });
  // The first open is done when its server holds the file.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        auto holders = testprocs::HoldersOf(remote("f"));
        return std::find(holders.begin(), holders.end(), first[0]) != holders.end();
      },
      60s));
  fs::rename(remote("f"), remote("f.real"));
  fs::create_symlink(remote("other"), remote("f"));
  for (pid_t p : lanes) kill(p, SIGCONT);
  open.join();
  ASSERT_TRUE(opened) << opened.error().Message();
  std::string got, buf(256 * 1024, '\0');
  for (;;) {
    auto n = opened->reader->Read(bg, buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  opened->reader->Close();
  EXPECT_EQ(got.size(), mine.size());
  EXPECT_EQ(got.find('o'), std::string::npos) << "bytes of the other file at " << got.find('o');
}

// A file written from a source that hands out its bytes in uneven pieces,
// several such writes side by side at their own offsets (on the session's
// lanes), gives the bytes in order; each write reports what it took.
TEST_F(SFTPPeer, StreamedWritesSideBySide) {
  const std::string data = randomBytes(9 * 1024 * 1024 + 4321, 17);
  auto f = sf->OpenFile(bg, remote("streamed.bin"), kOpenWrite | kOpenCreate | kOpenTruncate, std::nullopt);
  ASSERT_TRUE(f) << f.error().Message();
  const size_t part = 3 * 1024 * 1024;
  std::vector<std::jthread> writers;
  std::atomic<int64_t> written{0};
  for (size_t at = 0; at < data.size(); at += part) {
    writers.emplace_back([&, at] {
      std::string_view rest = std::string_view(data).substr(at, part);
      std::mt19937 rng(static_cast<unsigned>(at));
      auto n = (*f)->WriteAllFrom(bg, static_cast<int64_t>(at), [&](std::span<char> buf) -> base::Result<size_t> {
        size_t give = std::min({buf.size(), rest.size(), size_t{1} + rng() % 100000});
        std::memcpy(buf.data(), rest.data(), give);
        rest.remove_prefix(give);
        return give;
      });
      EXPECT_TRUE(n) << n.error().Message();
      if (n) written += *n;
    });
  }
  writers.clear();
  EXPECT_EQ(written.load(), static_cast<int64_t>(data.size()));
  ASSERT_TRUE((*f)->Close(bg));
  EXPECT_EQ(readLocal(remote("streamed.bin")), data);
}

TEST_F(SFTPPeer, CancelEndsOnlyItsOwnRequests) {
  const std::string data = randomBytes(32 * 1024 * 1024, 3);
  auto f = sf->OpenFile(bg, remote("c.bin"), kOpenWrite | kOpenCreate | kOpenTruncate, std::nullopt);
  ASSERT_TRUE(f);
  auto [ctx, cancel] = bg.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto st = (*f)->WriteAt(ctx, data, 0);
  canceller.join();
  if (!st) {
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
  }
  // The session and the very file still work.
  ASSERT_TRUE((*f)->WriteAt(bg, "tail", 0));
  ASSERT_TRUE((*f)->Close(bg));
  EXPECT_TRUE((*f)->WriteAt(bg, "x", 0).error().Is(ErrFileClosed));
  auto info = sf->Stat(bg, remote("c.bin"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_GE(info->Size, 4);
}

TEST_F(SFTPPeer, CloseWhileRequestsRun) {
  mk("r.bin", randomBytes(16 * 1024 * 1024, 5));
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto r = sf->OpenReader(bg, remote("r.bin"));
      if (!r) {
        ++failed;
        return;
      }
      std::string buf(65536, '\0');
      for (;;) {
        auto n = r->reader->Read(bg, buf);
        if (!n) {
          EXPECT_TRUE(IsConnectionError(n.error())) << n.error().Message();
          ++failed;
          return;
        }
        if (*n == 0) return;
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  sf->Close();
  for (auto& t : readers) t.join();
  auto after = sf->Stat(bg, dir);
  ASSERT_FALSE(after);
  EXPECT_TRUE(IsConnectionError(after.error()));
}

TEST_F(SFTPPeer, ReplaceKeepsTheOldFileUntilTheNewOneIsIn) {
  for (bool posix : {true, false}) {
    SCOPED_TRACE(posix ? "posix-rename" : "plain rename");
    ClientOptions o;
    o.posixRename = posix;
    auto s = open(o);
    ASSERT_NE(s, nullptr);
    mk("target", "old", 0600);
    mk("new", "new content");
    auto placed = s->Replace(bg, remote("new"), remote("target"));
    ASSERT_TRUE(placed) << placed.error().Message();
    EXPECT_EQ(placed->leftover, "");
    EXPECT_EQ(readLocal(remote("target")), "new content");
    EXPECT_FALSE(fs::exists(remote("new")));
    auto left = s->List(bg, dir);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);  // nothing set aside stays behind
    // A missing source fails and leaves the target as it was.
    EXPECT_FALSE(s->Replace(bg, remote("nothing"), remote("target")));
    EXPECT_EQ(readLocal(remote("target")), "new content");
    fs::remove(remote("target"));
  }
}

// Overwrite replaces whatever is in the way, atomically where
// posix-rename can, else by moving the old one aside first; the old one is
// never lost when from is missing.
TEST_F(SFTPPeer, OverwriteReplacesFilesAndFolders) {
  for (bool posix : {true, false}) {
    SCOPED_TRACE(posix ? "posix-rename" : "plain rename");
    ClientOptions o;
    o.posixRename = posix;
    auto s = open(o);
    ASSERT_NE(s, nullptr);
    mk("case");
    auto at = [&](const std::string& rel) { return remote("case/" + rel); };
    mk("case/a", "new");
    mk("case/b", "old");
    ASSERT_TRUE(s->Overwrite(bg, at("a"), at("b"), {}));
    EXPECT_EQ(readLocal(at("b")), "new");
    // A folder over a folder that holds files, a file over a folder.
    mk("case/d1");
    mk("case/d1/f", "d1");
    mk("case/d2");
    mk("case/d2/g", "d2");
    ASSERT_TRUE(s->Overwrite(bg, at("d1"), at("d2"), {}));
    EXPECT_EQ(readLocal(at("d2/f")), "d1");
    EXPECT_FALSE(fs::exists(at("d2/g")));
    mk("case/file", "file");
    ASSERT_TRUE(s->Overwrite(bg, at("file"), at("d2"), {}));
    EXPECT_EQ(readLocal(at("d2")), "file");
    // No target: a plain rename. No source: the target stays.
    ASSERT_TRUE(s->Overwrite(bg, at("d2"), at("fresh"), {}));
    EXPECT_EQ(readLocal(at("fresh")), "file");
    EXPECT_FALSE(s->Overwrite(bg, at("missing"), at("fresh"), {}));
    EXPECT_EQ(readLocal(at("fresh")), "file");
    // Nothing set aside stays behind.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(remote("case"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "fresh"}));
    fs::remove_all(remote("case"));
  }
}

// OpenSSH's refusals read in Chinese and name the path: a missing one, and a
// name that is taken, which OpenSSH calls a bare failure.
TEST_F(SFTPPeer, RefusalsNameThePath) {
  mk("file", "x");
  mk("other", "y");
  auto outcome = [](const auto& r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  struct Case {
    std::string name;
    base::Status st;
    std::string text;
    const base::Error* is;
  };
  const Case cases[] = {
      {"list", outcome(sf->List(bg, remote("missing"))), "不存在: " + remote("missing"), &ErrNoSuchFile},
      {"mkdir over a file", sf->Mkdir(bg, remote("file")), "已存在: " + remote("file"), &ErrFileAlreadyExists},
      {"mkdir in a missing folder", sf->Mkdir(bg, remote("missing/sub")), "不存在: " + remote("missing/sub"),
       &ErrNoSuchFile},
      {"rename onto a taken name", sf->Rename(bg, remote("file"), remote("other")), "已存在: " + remote("other"),
       &ErrFailure},
      {"remove", sf->Remove(bg, remote("missing")), "不存在: " + remote("missing"), &ErrNoSuchFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().Message(), c.text);
    EXPECT_TRUE(c.st.error().Is(*c.is));
  }
  EXPECT_EQ(readLocal(remote("other")), "y");
}

// A refusal for want of rights names the path, whichever operation met it.
TEST_F(SFTPPeer, PermissionDeniedNamesThePath) {
  mk("locked");
  mk("locked/f", "x");
  ASSERT_EQ(chmod(remote("locked").c_str(), 0), 0);
  const std::string denied = "权限不足: " + remote("locked");
  const std::string deniedFile = "权限不足: " + remote("locked/f");
  auto list = sf->List(bg, remote("locked"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), denied);
  EXPECT_TRUE(list.error().Is(ErrPermissionDenied));
  EXPECT_EQ(sf->Mkdir(bg, remote("locked/sub")).error().Message(), "权限不足: " + remote("locked/sub"));
  EXPECT_EQ(sf->Chmod(bg, remote("locked/f"), 0600).error().Message(), deniedFile);
  EXPECT_EQ(sf->OpenReader(bg, remote("locked/f")).error().Message(), deniedFile);
  EXPECT_EQ(sf->Rename(bg, remote("locked/f"), remote("g")).error().Message(),
            fmt::format("权限不足: {} → {}", remote("locked/f"), remote("g")));
  ASSERT_EQ(chmod(remote("locked").c_str(), 0555), 0);  // readable, not writable: the walk meets the file
  EXPECT_EQ(sf->Remove(bg, remote("locked")).error().Message(), deniedFile);

  // A folder opens for reading too; the reader says what it is.
  auto folder = sf->OpenReader(bg, dir);
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_TRUE(folder->isDir);
  mk("plain", "p");
  EXPECT_FALSE(sf->OpenReader(bg, remote("plain"))->isDir);
}

// Close ends a write that waits for its source (a chunk whose body is still
// coming in) without waiting for it; the write then fails as closed, and the
// session goes on serving.
TEST_F(SFTPPeer, CloseEndsAWriteStillWaitingForItsSource) {
  auto f = sf->OpenFile(bg, remote("held.bin"), kOpenWrite | kOpenCreate | kOpenTruncate, std::nullopt);
  ASSERT_TRUE(f) << f.error().Message();
  std::mutex mu;
  std::condition_variable cv;
  bool gave = false, release = false;  // guarded by mu
  const std::string first(1 << 20, 'a');
  std::optional<base::Result<int64_t>> result;
  std::jthread writer([&] {
    size_t at = 0;
    auto r = (*f)->WriteAllFrom(bg, 0, [&](std::span<char> buf) -> base::Result<size_t> {
      if (at < first.size()) {
        size_t n = std::min(buf.size(), first.size() - at);
        std::memcpy(buf.data(), first.data() + at, n);
        at += n;
        return n;
      }
      std::unique_lock lk(mu);
      gave = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });  // the rest of the body is late
      buf[0] = 'b';
      return size_t{1};
    });
    std::scoped_lock lock(mu);
    result = std::move(r);
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return gave; });
  }
  ASSERT_TRUE((*f)->Close(bg));  // returns while the source still holds the write
  {
    std::scoped_lock lock(mu);
    EXPECT_FALSE(result.has_value());
    release = true;
  }
  cv.notify_all();
  writer.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrFileClosed)) << result->error().Message();
  EXPECT_TRUE((*f)->WriteAt(bg, "x", 0).error().Is(ErrFileClosed));
  // The file's handles were closed once the write had returned; the session
  // is untouched.
  EXPECT_TRUE(testprocs::HoldersOf(remote("held.bin")).empty());
  ASSERT_TRUE(sf->Remove(bg, remote("held.bin")));
  auto listed = sf->List(bg, dir);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
}

// ---- the hub on a real session ----

class HubPeer : public SFTPPeer {
 protected:
  void SetUp() override {
    SFTPPeer::SetUp();
    if (IsSkipped()) return;
    HubOptions o;
    o.reapEvery = 1h;
    hub = std::make_unique<Hub>(
        [this](const base::Context& ctx, const sshx::Credential& c, base::Clock::duration t) {
          return DefaultDial(ctx, c, t, hostKeys);
        },
        o);
    auto e = hub->Acquire(bg, ServerKeyPrefix(1), cred);
    ASSERT_TRUE(e) << e.error().Message();
    entry = *e;
  }
  void TearDown() override {
    hub.reset();
    SFTPPeer::TearDown();
  }
  std::unique_ptr<Hub> hub;
  std::shared_ptr<Entry> entry;
};

TEST_F(HubPeer, ParallelOutOfOrderChunksCommitOverAnExistingFile) {
  mk("dst.bin", "old", 0600);
  const size_t chunk = 1 << 20;
  const std::string data = randomBytes(10 * chunk + 777, 11);
  auto u = hub->StartUpload(bg, entry, remote("dst.bin"), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_TRUE(fs::exists((*u)->temp));
  std::vector<size_t> offsets;
  for (size_t off = 0; off < data.size(); off += chunk) offsets.push_back(off);
  std::reverse(offsets.begin(), offsets.end());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (size_t i = t; i < offsets.size(); i += 4) {
        auto st = hub->UploadChunk(bg, *u, static_cast<int64_t>(offsets[i]), std::string_view(data).substr(offsets[i], chunk));
        EXPECT_TRUE(st) << st.error().Message();
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(readLocal(remote("dst.bin")), "old");  // untouched until the commit
  auto st = hub->CommitUpload(bg, *u);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readLocal(remote("dst.bin")), data);
  struct stat sb {};
  ASSERT_EQ(::stat(remote("dst.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists((*u)->temp));
  EXPECT_EQ(hub->UploadCount(), 0u);

  // Size 0 commits without a chunk into a new file with 0644.
  auto z = hub->StartUpload(bg, entry, remote("zero"), 0);
  ASSERT_TRUE(z);
  ASSERT_TRUE(hub->CommitUpload(bg, *z));
  ASSERT_EQ(::stat(remote("zero").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
}

TEST_F(HubPeer, CancelInTheMiddleLeavesTheOtherUploads) {
  const std::string data = randomBytes(4 << 20, 13);
  auto a = hub->StartUpload(bg, entry, remote("a.bin"), static_cast<int64_t>(data.size()));
  auto b = hub->StartUpload(bg, entry, remote("b.bin"), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(hub->UploadChunk(bg, *a, 0, std::string_view(data).substr(0, 1 << 20)));
  ASSERT_TRUE(hub->UploadChunk(bg, *b, 0, std::string_view(data).substr(0, 1 << 20)));
  hub->AbortUpload(*a);
  EXPECT_FALSE(fs::exists((*a)->temp));
  EXPECT_TRUE(hub->UploadChunk(bg, *a, 1 << 20, "late").error().Is(ErrUploadGone));
  ASSERT_TRUE(hub->UploadChunk(bg, *b, 1 << 20, std::string_view(data).substr(1 << 20)));
  ASSERT_TRUE(hub->CommitUpload(bg, *b));
  EXPECT_EQ(readLocal(remote("b.bin")), data);
  EXPECT_FALSE(fs::exists(remote("a.bin")));
  EXPECT_EQ(hub->SessionCount(), 1u);

  // A chunk that would end past the announced size is refused before
  // anything reaches the temporary file; the upload goes on.
  auto c = hub->StartUpload(bg, entry, remote("c.bin"), 3);
  ASSERT_TRUE(c);
  EXPECT_TRUE(hub->UploadChunk(bg, *c, 5, "abc").error().Is(ErrChunkPastEnd));
  EXPECT_EQ(fs::file_size((*c)->temp + "/data"), 0u);
  ASSERT_TRUE(hub->UploadChunk(bg, *c, 0, "abc"));
  ASSERT_TRUE(hub->CommitUpload(bg, *c));
  EXPECT_EQ(readLocal(remote("c.bin")), "abc");
}

TEST_F(HubPeer, SavesKeepModesAndFallBackOnlyWithoutATemporaryFile) {
  mk("run.sh", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(AtomicWrite(bg, *hub, entry, remote("run.sh"), remote(".run.sh.tmp-1"), "echo hi\n"));
  EXPECT_EQ(readLocal(remote("run.sh")), "echo hi\n");
  struct stat sb {};
  ASSERT_EQ(::stat(remote("run.sh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ASSERT_TRUE(AtomicWrite(bg, *hub, entry, remote("new.txt"), remote(".new.txt.tmp-1"), "n"));
  ASSERT_EQ(::stat(remote("new.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  // A folder the user cannot write, holding a file the user can: written in place.
  mk("ro");
  mk("ro/conf", "old", 0644);
  ASSERT_EQ(chmod(remote("ro").c_str(), 0555), 0);
  auto st = AtomicWrite(bg, *hub, entry, remote("ro/conf"), remote("ro/.conf.tmp-1"), "new");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readLocal(remote("ro/conf")), "new");
  // Neither a temporary file nor the file itself: refused, nothing touched.
  mk("ro2");
  mk("ro2/conf", "keep", 0444);
  ASSERT_EQ(chmod(remote("ro2").c_str(), 0555), 0);
  st = AtomicWrite(bg, *hub, entry, remote("ro2/conf"), remote("ro2/.conf.tmp-1"), "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "权限不足: " + remote("ro2/conf"));
  EXPECT_EQ(readLocal(remote("ro2/conf")), "keep");
  EXPECT_EQ(hub->SessionCount(), 1u);
}

// A mode is set on the item itself. Where the server cannot set one
// without following a link (no lsetstat@openssh.com), it is set on what
// was looked at: a folder from inside it, a file on an open handle; a link
// is refused and what it points to keeps its mode, and anything else is
// refused too.
TEST_F(HubPeer, ModesGoOnTheItemItselfAlsoWithoutLsetstat) {
  mk("d");
  mk("f", "x", 0644);
  mk("victim", "v", 0644);
  fs::create_symlink(remote("victim"), remote("l"));
  ASSERT_EQ(::mkfifo(remote("p").c_str(), 0644), 0);
  HubOptions o;
  o.reapEvery = 1h;
  Hub old(
      [this](const base::Context& ctx, const sshx::Credential& c,
             base::Clock::duration t) -> base::Result<std::unique_ptr<SFTP>> {
        auto conn = sshx::Dial(ctx, c, t, hostKeys);
        if (!conn) return base::Fail(conn.error());
        return NewSFTP(ctx, std::move(*conn), t, ClientOptions{.lsetstat = false});
      },
      o);
  auto e = old.Acquire(bg, ServerKeyPrefix(2), cred);
  ASSERT_TRUE(e) << e.error().Message();
  auto modeOf = [&](const std::string& rel) {
    struct stat sb {};
    EXPECT_EQ(::lstat(remote(rel).c_str(), &sb), 0);
    return sb.st_mode & 07777;
  };
  for (auto* h : {&old, hub.get()}) {
    SCOPED_TRACE(h == &old ? "without lsetstat" : "with lsetstat");
    const auto& on = h == &old ? *e : entry;
    auto st = SetMode(bg, *h, on, remote("d"), 02750);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(modeOf("d"), 02750u);
    ASSERT_TRUE(SetMode(bg, *h, on, remote("d/"), 0700));
    EXPECT_EQ(modeOf("d"), 0700u);
    st = SetMode(bg, *h, on, remote("f"), 0600);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(modeOf("f"), 0600u);
    st = SetMode(bg, *h, on, remote("l"), 0777);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "是符号链接: " + remote("l") + "（不修改它指向的文件的权限）");
    EXPECT_EQ(modeOf("victim"), 0644u);
    ASSERT_TRUE(SetMode(bg, *h, on, remote("f"), 0644));
  }
  auto st = SetMode(bg, old, *e, remote("p"), 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "不是普通文件或文件夹: " + remote("p") + "（这台主机的 SFTP 服务不能只修改它本身的权限）");
  EXPECT_EQ(modeOf("p"), 0644u);
}

// A login for SFTP only (the server runs its SFTP service whatever the
// command): the holder finds no shell at its first answer, not after its
// time-out, and every action goes on by path on the one session.
TEST_F(SFTPPeer, ALoginForSFTPOnlyHoldsNothingAndActsByPath) {
  const std::string port = env("VARNOK_TEST_SSH_PORT_SFTP_ONLY");
  if (port.empty()) GTEST_SKIP() << "VARNOK_TEST_SSH_PORT_SFTP_ONLY not set (scripts/test-peers)";
  cred.Port = std::atoi(port.c_str());
  auto only = open();
  ASSERT_NE(only, nullptr);
  // A time-out far past the test's own: an answer by time-out would not be ErrNoShell.
  auto held = Holder::Start(bg, *only, 10min);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(ErrNoShell)) << held.error().Message();
  {
    // Over a distant link the command's refusal and its end come at once,
    // before its first input is written: the same answer.
    base::testing::StallingRelay far(cred.Port);
    far.DelayDownstream(20ms);
    auto c = cred;
    c.Port = far.port;
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      auto conn = sshx::Dial(bg, c, 10s, hostKeys);
      ASSERT_TRUE(conn) << conn.error().Message();
      auto s = NewSFTP(bg, std::move(*conn), 10s, {});
      ASSERT_TRUE(s) << s.error().Message();
      auto again = Holder::Start(bg, **s, 10min);
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Is(ErrNoShell)) << again.error().Message();
    }
  }
  auto listed = only->List(bg, dir);
  ASSERT_TRUE(listed) << listed.error().Message();

  HubOptions o;
  o.reapEvery = 1h;
  o.dialTimeout = 10min;
  Hub hub([this](const base::Context& ctx, const sshx::Credential& c,
                 base::Clock::duration t) { return DefaultDial(ctx, c, t, hostKeys); },
          o);
  auto e = hub.Acquire(bg, ServerKeyPrefix(3), cred);
  ASSERT_TRUE(e) << e.error().Message();
  auto h = hub.Hold(bg, *e, {dir});
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, nullptr);

  mk("dst.bin", "old", 0600);
  auto u = hub.StartUpload(bg, *e, remote("dst.bin"), 3);
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_TRUE(hub.UploadChunk(bg, *u, 0, "new"));
  auto st = hub.CommitUpload(bg, *u);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readLocal(remote("dst.bin")), "new");
  EXPECT_FALSE(fs::exists((*u)->temp));

  st = AtomicWrite(bg, hub, *e, remote("dst.bin"), remote(".dst.bin.tmp-1"), "saved");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readLocal(remote("dst.bin")), "saved");
  st = SetMode(bg, hub, *e, remote("dst.bin"), 0640);
  ASSERT_TRUE(st) << st.error().Message();
  struct stat sb {};
  ASSERT_EQ(::stat(remote("dst.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  auto names = only->List(bg, dir);
  ASSERT_TRUE(names) << names.error().Message();
  ASSERT_EQ(names->size(), 1u);  // no temporary file left beside it
  EXPECT_EQ(hub.SessionCount(), 1u);
}

// A hold of several folders that fails part-way (here by its time-out: one
// walk goes through a thousand folders, the other answers at once) leaves
// none of them held, also those whose jobs answered; and what a hold
// holds, once released, is asked about no more.
TEST_F(SFTPPeer, AHoldThatFailsPartWayHoldsNothing) {
  auto holder = Holder::Start(bg, *sf, 30s);
  ASSERT_TRUE(holder) << holder.error().Message();
  const std::string quick = mk("quick").string();
  // "/./" makes the walk go one name at a time.
  std::string deep = remote("./deep");
  fs::create_directory(remote("deep"));
  for (int i = 0; i < 1000; ++i) {
    deep += "/d";
    ASSERT_TRUE(fs::create_directory(fs::path(deep).lexically_normal()));
  }
  auto held = (*holder)->Hold(bg, {quick, deep}, 1s);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(base::ErrDeadlineExceeded)) << held.error().Message();
  // The job that walked to quick and answered ends too.
  EXPECT_TRUE(base::testing::Eventually([&] { return testprocs::StandingIn(quick).empty(); }))
      << "still held by " << testprocs::StandingIn(quick).size() << " process(es)";

  auto again = (*holder)->Hold(bg, {quick}, 30s);
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Release();
  auto look = (*again)->Look(bg, 0, "x");
  ASSERT_FALSE(look);
  EXPECT_TRUE(look.error().Is(ErrHolderEnded)) << look.error().Message();
  EXPECT_TRUE(base::testing::Eventually([&] { return testprocs::StandingIn(quick).empty(); }));
}

// Closed from several threads at once (a commit that ends with its holder
// while the end of its session closes it too), a holder ends once, and a
// request that races the close is answered or fails as ended, never hangs.
TEST_F(SFTPPeer, AHolderClosedFromSeveralThreadsAtOnceEndsOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto holder = Holder::Start(bg, *sf, 30s);
    ASSERT_TRUE(holder) << holder.error().Message();
    std::atomic<bool> go{false};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
          while (!go) std::this_thread::yield();
          (*holder)->Close();
        });
      }
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        auto held = (*holder)->Hold(bg, {dir}, 30s);
        if (!held) {
          EXPECT_TRUE(held.error().Is(ErrHolderEnded)) << held.error().Message();
        }
      });
      go = true;
    }
    EXPECT_TRUE((*holder)->Ended());
  }
  auto listed = sf->List(bg, dir);
  EXPECT_TRUE(listed) << listed.error().Message();
}

// A holder that ended between two requests (the host killed it) is
// started again by the next action: an upload started before commits, a
// save goes through, and neither is taken for something moved away.
TEST_F(HubPeer, AHolderKilledBetweenRequestsIsStartedAgain) {
  auto killHolder = [&] {
    std::string pid;
    {
      std::scoped_lock lock(entry->holderMu);
      ASSERT_NE(entry->holder, nullptr);
      pid = entry->holder->Pid();
    }
    ASSERT_EQ(::kill(std::atoi(pid.c_str()), SIGKILL), 0) << pid;
    EXPECT_TRUE(base::testing::Eventually([&] {
      std::scoped_lock lock(entry->holderMu);
      return entry->holder->Ended();
    }));
  };
  mk("up.bin", "old", 0640);
  auto u = hub->StartUpload(bg, entry, remote("up.bin"), 3);
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_TRUE(hub->UploadChunk(bg, *u, 0, "new"));
  killHolder();
  auto st = hub->CommitUpload(bg, *u);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readLocal(remote("up.bin")), "new");
  killHolder();
  st = AtomicWrite(bg, *hub, entry, remote("up.bin"), StagedPath(remote("up.bin"), "0123456789abcdef"), "saved");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readLocal(remote("up.bin")), "saved");
  struct stat sb {};
  ASSERT_EQ(::stat(remote("up.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  auto names = sf->List(bg, dir);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(names->size(), 1u);  // no temporary file left beside it
}

// The session's holder killed the moment a save's work folder appears in
// the folder, or a little later: whether the holder had answered or not,
// everything the console made there is noted with its proof, and removed,
// at once or by the next session's clean-up. Nothing stays on the host
// unnoted, and the journal ends empty.
TEST_F(HubPeer, AHolderKilledAsASavesTemporaryAppearsLeavesNothingUnnoted) {
  struct journal final : TempFileJournal {
    std::mutex mu;
    std::map<std::string, std::string> noted;  // guarded by mu: path -> proof
    void Made(std::string_view, std::string_view path, std::string_view proof) override {
      std::scoped_lock lock(mu);
      noted[std::string(path)] = proof;
    }
    void Gone(std::string_view, std::string_view path) override {
      std::scoped_lock lock(mu);
      noted.erase(std::string(path));
    }
  } notes;
  HubOptions o;
  o.reapEvery = 1h;
  o.journal = &notes;
  Hub h([this](const base::Context& ctx, const sshx::Credential& c,
               base::Clock::duration t) { return DefaultDial(ctx, c, t, hostKeys); },
        o);
  auto leftBeside = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".k.txt.tmp-")) out.push_back(e.path().string());
    }
    return out;
  };
  for (auto delay : {0ms, 20ms, 60ms}) {
    SCOPED_TRACE(delay.count());
    mk("k.txt", "old", 0644);
    auto e = h.Acquire(bg, ServerKeyPrefix(1), cred);
    ASSERT_TRUE(e) << e.error().Message();
    ASSERT_TRUE(h.Hold(bg, *e, {dir}));  // the holder runs
    std::string pid;
    {
      std::scoped_lock lock((*e)->holderMu);
      pid = (*e)->holder->Pid();
    }
    const int fd = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
    std::jthread killer([&] {
      alignas(inotify_event) char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return;
        const ssize_t n = read(fd, buf, sizeof buf);
        for (ssize_t i = 0; i < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
          if (ev->len > 0 && std::string_view(ev->name).starts_with(".k.txt.tmp-")) {
            std::this_thread::sleep_for(delay);  // the moment of the kill, not a wait for a state
            ::kill(std::atoi(pid.c_str()), SIGKILL);
            return;
          }
          i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    });
    auto st = AtomicWrite(bg, h, *e, remote("k.txt"), StagedPath(remote("k.txt"), "0123456789abcdef"), "saved");
    killer.join();
    ::close(fd);
    const std::string now = readLocal(remote("k.txt"));
    EXPECT_TRUE(st ? now == "saved" : now == "old") << (st ? "" : st.error().Message()) << " " << now;
    {
      std::scoped_lock lock(notes.mu);
      for (const auto& path : leftBeside()) {
        ASSERT_TRUE(notes.noted.contains(path)) << path;
        EXPECT_TRUE(notes.noted[path].starts_with("work:")) << notes.noted[path];
      }
    }
    // The next session removes what this one could not.
    h.Kill(*e);
    ASSERT_TRUE(h.Acquire(bg, ServerKeyPrefix(1), cred));
    h.WaitForCleanup();
    EXPECT_EQ(leftBeside(), std::vector<std::string>{});
    std::scoped_lock lock(notes.mu);
    EXPECT_TRUE(notes.noted.empty()) << notes.noted.begin()->first;
  }
}

// The sshd processes of the one connection whose sftp-server holds path
// open: the session's sshd (the sftp-server's parent) and its monitor.
std::vector<pid_t> sshdHolding(const std::string& path) {
  auto servers = testprocs::HoldersOf(path);
  if (servers.empty()) return {};
  pid_t session = testprocs::ParentOf(servers.front());
  return {session, testprocs::ParentOf(session)};
}

// A server that stops answering without a reset (its sshd frozen) ends the
// session, by the keepalive or by a request's passed deadline: the waiting
// request fails, the upload on it ends, and the next request dials anew,
// whose session removes the temporary file that the dead one left.
TEST_F(HubPeer, FrozenServerEndsItsSessionAndTheNextDialCleansUp) {
  struct Case {
    std::string name;
    DialOptions keepalive;
    base::Clock::duration chunkDeadline;
    const base::Error* failure;  // what the chunk fails with
  };
  const Case cases[] = {
      // The deadline only bounds a test whose keepalive does not work.
      {"keepalive", {.keepaliveInterval = 500ms, .keepaliveTimeout = 2s}, 60s, &ErrClosed},
      {"deadline", {.keepaliveInterval = 1h, .keepaliveTimeout = 5s}, 2s, &base::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubOptions o;
    o.reapEvery = 1h;
    o.cleanupTimeout = 2s;  // the clean-up on the frozen session gives up sooner
    Hub h(
        [&](const base::Context& ctx, const sshx::Credential& cr, base::Clock::duration t) {
          return DefaultDial(ctx, cr, t, hostKeys, c.keepalive);
        },
        o);
    auto e = h.Acquire(bg, ServerKeyPrefix(7), cred);
    ASSERT_TRUE(e) << e.error().Message();
    auto u = h.StartUpload(bg, *e, remote("frozen-" + c.name), 10);
    ASSERT_TRUE(u) << u.error().Message();
    auto pids = sshdHolding((*u)->temp + "/data");
    ASSERT_EQ(pids.size(), 2u);
    ASSERT_GT(pids[0], 1);
    ASSERT_GT(pids[1], 1);
    for (pid_t p : pids) ASSERT_EQ(kill(p, SIGSTOP), 0);
    auto [ctx, done] = bg.WithTimeout(c.chunkDeadline);
    auto st = h.UploadChunk(ctx, *u, 0, "abc");
    done();
    for (pid_t p : pids) kill(p, SIGCONT);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.failure)) << st.error().Message();
    EXPECT_EQ(h.SessionCount(), 0u);
    EXPECT_EQ(h.UploadCount(), 0u);
    EXPECT_TRUE(fs::exists((*u)->temp));
    EXPECT_EQ(h.LeftoverCount(), 1u);

    auto next = h.Acquire(bg, ServerKeyPrefix(7), cred);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_NE(*next, *e);
    h.WaitForCleanup();  // beside the request that dialled
    EXPECT_FALSE(fs::exists((*u)->temp));
    EXPECT_EQ(h.LeftoverCount(), 0u);
    auto listed = (*next)->sf->List(bg, dir);
    ASSERT_TRUE(listed) << listed.error().Message();
  }
}

// On a slow uplink the answer to a keepalive waits behind the upload
// queued before it, for far longer than a keepalive may take; the server's
// answers to the writes keep coming all the while, so the session stays.
TEST_F(HubPeer, AnUploadOnASlowUplinkOutlivesItsLateKeepalives) {
  base::testing::StallingRelay relay(cred.Port);
  relay.LimitUpstream(400 * 1024);
  auto slow = cred;
  slow.Port = relay.port;
  HubOptions o;
  o.reapEvery = 1h;
  Hub h(
      [&](const base::Context& ctx, const sshx::Credential& cr, base::Clock::duration t) {
        return DefaultDial(ctx, cr, t, hostKeys, {.keepaliveInterval = 300ms, .keepaliveTimeout = 2s});
      },
      o);
  auto e = h.Acquire(bg, ServerKeyPrefix(8), slow);
  ASSERT_TRUE(e) << e.error().Message();
  const std::string data = randomBytes(2 * 1024 * 1024, 11);
  auto u = h.StartUpload(bg, *e, remote("slow.bin"), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(u) << u.error().Message();
  auto st = h.UploadChunk(bg, *u, 0, data);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(h.CommitUpload(bg, *u));
  EXPECT_EQ(readLocal(remote("slow.bin")), data);
  EXPECT_EQ(h.SessionCount(), 1u);
}

TEST_F(HubPeer, ReaperClosesAnIdleSession) {
  auto before = entry;
  hub->Reap(base::Clock::now() + 16min);
  EXPECT_EQ(hub->SessionCount(), 0u);
  EXPECT_FALSE(before->sf->Stat(bg, dir));  // closed with its connection
  auto again = hub->Acquire(bg, ServerKeyPrefix(1), cred);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, before);
  EXPECT_TRUE((*again)->sf->Stat(bg, dir));
}

}  // namespace
}  // namespace varnok::sftp
