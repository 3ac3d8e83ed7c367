#include "internal/sftp/hub.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sftp/paths.h"

namespace varnok::sftp {
namespace {

using namespace std::chrono_literals;

// A session that does nothing remote; it counts its closes and removals and
// can be told to fail its writes and removals as a broken connection would.
struct FakeStats {
  std::atomic<int> closes{0};
  std::atomic<int> removes{0};
  std::atomic<bool> brokenWrites{false};
  std::atomic<bool> brokenRemoves{false};
  // A removal then waits until its context ends (a host that does not answer).
  std::atomic<bool> silentRemoves{false};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> removed;  // guarded by mu: paths removed, in order
  bool holdRemoves = false;          // guarded by mu: removals wait while set
  int heldRemoves = 0;               // guarded by mu: removals waiting now
  // What Lstat finds, path -> is a folder (guarded by mu); Remove takes it away.
  std::map<std::string, bool> present;
  // Set before the hub runs, read by its steps:
  std::optional<base::Error> openFails;    // opening or making a temporary file fails so
  std::optional<base::Error> writerFails;  // a file's WriteAt fails so
  std::function<base::Status(const base::Context&)> onWrite;  // runs in each chunk write, after its source
  std::function<void(std::string_view from)> onReplace;       // runs in Replace
  std::string replaceLeaves;                                  // Replace's leftover
  // What a look at a path finds of the files the session made (guarded by
  // mu): each open file shares its record with its path until something
  // else is put there (another user's swap, in a test).
  std::map<std::string, std::shared_ptr<FileInfo>> files;
  std::vector<std::string> chmodsByPath;  // guarded by mu: Chmod's paths
  std::vector<std::string> replaced;      // guarded by mu: Replace's from paths
  std::function<void(std::string_view path)> beforeLstat;  // what another user does then
  std::set<std::string> breaksOn;  // guarded by mu: a look at these ends the session
};

// The session's refusal as it names it: for its own path.
base::Error refusal(uint32_t code, std::string_view path) { return Named(StatusError(code, ""), path); }

bool temporary(std::string_view path) {
  return path.find(".uploading-") != std::string_view::npos || path.find(".tmp-") != std::string_view::npos;
}

class fakeFile final : public RemoteFile {
 public:
  fakeFile(FakeStats& s, std::shared_ptr<FileInfo> i) : stats(s), info(std::move(i)) {}
  base::Status Close(const base::Context&) override { return base::Ok(); }
  base::Result<FileInfo> Stat(const base::Context&) override {
    std::scoped_lock lock(stats.mu);
    return *info;
  }
  base::Status Chmod(const base::Context&, uint32_t mode) override {
    std::scoped_lock lock(stats.mu);
    info->Mode = 0100000 | (mode & 07777);
    return base::Ok();
  }
  base::Status Truncate(const base::Context&, int64_t n) override {
    std::scoped_lock lock(stats.mu);
    info->Size = n;
    return base::Ok();
  }
  base::Status WriteAt(const base::Context&, std::string_view data, int64_t offset) override {
    if (stats.brokenWrites) return base::Fail(ErrClosed);
    if (stats.writerFails) return base::Fail(*stats.writerFails);
    std::scoped_lock lock(stats.mu);
    info->Size = std::max<int64_t>(info->Size, offset + static_cast<int64_t>(data.size()));
    return base::Ok();
  }
  base::Result<int64_t> WriteAllFrom(const base::Context& ctx, int64_t offset, const ByteSource& source) override {
    std::string data;
    char buf[7];  // small pieces: the hub must not depend on their size
    for (;;) {
      auto n = source(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    if (stats.onWrite) {
      if (auto st = stats.onWrite(ctx); !st) return base::Fail(st.error());
    }
    if (auto st = WriteAt(ctx, data, offset); !st) return base::Fail(st.error());
    return static_cast<int64_t>(data.size());
  }
  FakeStats& stats;
  const std::shared_ptr<FileInfo> info;  // guarded by stats.mu
};

class fakeSFTP final : public SFTP {
 public:
  explicit fakeSFTP(FakeStats& s) : stats(s) {}
  base::Status Chmod(const base::Context&, std::string_view path, uint32_t) override {
    std::scoped_lock lock(stats.mu);
    stats.chmodsByPath.emplace_back(path);
    return base::Ok();
  }
  void Close() override { ++stats.closes; }
  base::Result<std::vector<FileEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<FileEntry>{};
  }
  base::Status Mkdir(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Result<std::unique_ptr<RemoteFile>> OpenFile(const base::Context& ctx, std::string_view path, uint32_t flags,
                                                     std::optional<uint32_t> createMode) override {
    if (stats.openFails && temporary(path)) {
      // A host that does not answer: the open waits for the caller's end.
      if (stats.openFails->Is(base::ErrDeadlineExceeded)) {
        ctx.Wait();
        return base::Fail(*ctx.Err());
      }
      return base::Fail(*stats.openFails);
    }
    std::scoped_lock lock(stats.mu);
    auto& info = stats.files[std::string(path)];
    if (!info || (flags & kOpenCreate)) {
      info = std::make_shared<FileInfo>(FileInfo{.Mode = 0100000 | createMode.value_or(0644), .ModTime = 1});
    }
    return std::unique_ptr<RemoteFile>(new fakeFile(stats, info));
  }
  base::Result<std::unique_ptr<RemoteFile>> CreateFile(const base::Context& ctx, std::string_view path,
                                                       std::optional<uint32_t> mode) override {
    return OpenFile(ctx, path, kOpenWrite | kOpenCreate | kOpenExclusive, mode);
  }
  base::Result<OpenedReader> OpenReader(const base::Context&, std::string_view) override {
    return base::Fail("unused");
  }
  base::Status Remove(const base::Context& ctx, std::string_view path) override {
    if (stats.brokenRemoves) return base::Fail(ErrClosed);
    if (stats.silentRemoves) {
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    std::unique_lock lk(stats.mu);
    ++stats.heldRemoves;
    stats.changed.notify_all();
    stats.changed.wait(lk, [&] { return !stats.holdRemoves; });
    --stats.heldRemoves;
    ++stats.removes;
    stats.removed.emplace_back(path);
    stats.present.erase(std::string(path));
    stats.files.erase(std::string(path));
    return base::Ok();
  }
  base::Status RemoveFile(const base::Context& ctx, std::string_view path) override { return Remove(ctx, path); }
  base::Status Rename(const base::Context&, std::string_view, std::string_view) override { return base::Ok(); }
  base::Result<Placed> Replace(const base::Context&, std::string_view from, std::string_view to) override {
    if (stats.onReplace) stats.onReplace(from);
    std::scoped_lock lock(stats.mu);
    stats.replaced.emplace_back(from);
    if (auto it = stats.files.find(std::string(from)); it != stats.files.end()) {
      stats.files[std::string(to)] = it->second;
      stats.files.erase(std::string(from));
    }
    return Placed{.leftover = stats.replaceLeaves};
  }
  base::Result<Placed> Overwrite(const base::Context&, std::string_view, std::string_view, const RemoveFunc&) override {
    return Placed{};
  }
  base::Result<FileInfo> Stat(const base::Context&, std::string_view path) override {
    return base::Fail(refusal(2, path));
  }
  base::Result<FileInfo> Lstat(const base::Context&, std::string_view path) override {
    if (stats.beforeLstat) stats.beforeLstat(path);
    std::scoped_lock lock(stats.mu);
    if (stats.breaksOn.contains(std::string(path))) return base::Fail(ErrClosed);
    if (auto f = stats.files.find(std::string(path)); f != stats.files.end()) return *f->second;
    auto it = stats.present.find(std::string(path));
    if (it == stats.present.end()) return base::Fail(refusal(2, path));
    return FileInfo{.IsDir = it->second};
  }
  FakeStats& stats;
};

// The journal as a set of "key|path".
class fakeJournal final : public TempFileJournal {
 public:
  void Made(std::string_view key, std::string_view path, std::string_view) override {
    std::scoped_lock lock(mu);
    pending.insert(fmt::format("{}|{}", key, path));
  }
  void Gone(std::string_view key, std::string_view path) override {
    std::scoped_lock lock(mu);
    pending.erase(fmt::format("{}|{}", key, path));
  }
  std::set<std::string> Pending() {
    std::scoped_lock lock(mu);
    return pending;
  }

 private:
  std::mutex mu;
  std::set<std::string> pending;  // guarded by mu
};

sshx::Credential cred(std::string password = "pw") {
  return sshx::Credential{.Host = "10.0.0.1", .Port = 22, .Username = "root", .Password = std::move(password)};
}

const base::Context bg = base::Context::Background();

TEST(SessionKey, HashesTheWholeCredential) {
  // The digest covers every field, secrets included, in a fixed encoding.
  auto base = SessionKey("srv:1:", cred());
  EXPECT_EQ(base.size(), 6u + 64u);
  EXPECT_TRUE(base.starts_with("srv:1:"));
  EXPECT_NE(SessionKey("srv:1:", cred("other")), base);
  EXPECT_EQ(SessionKey("quick:tok", cred()).substr(9), base.substr(6));  // same credential, same digest
  auto withKey = cred();
  withKey.KeyPEM = "-----BEGIN KEY-----";
  EXPECT_NE(SessionKey("srv:1:", withKey), base);
  auto withProxy = cred();
  withProxy.Proxy = sshx::ProxyConfig{.Type = "socks", .Host = "p", .Port = 1080};
  EXPECT_NE(SessionKey("srv:1:", withProxy), base);
  // Pinned: {"Host":"10.0.0.1","Port":22,"Username":"root","Password":"pw","KeyPEM":null,"Proxy":null}
  EXPECT_EQ(base.substr(6), "43b7f598feb170779efd2d98b51965310003bbd4a15ac5ccb555e76ded2a0168");
}

class HubTest : public ::testing::Test {
 protected:
  HubOptions opts() {
    HubOptions o;
    o.reapEvery = 1h;  // the tests call Reap themselves
    o.journal = &journal;
    o.run = run;
    return o;
  }
  std::unique_ptr<Hub> newHub(std::function<void()> onDial = nullptr) {
    return std::make_unique<Hub>(
        [this, onDial](const base::Context&, const sshx::Credential&, base::Clock::duration)
            -> base::Result<std::unique_ptr<SFTP>> {
          ++dials;
          if (onDial) onDial();
          if (unreachable) return base::Fail("主机连接失败");
          return std::unique_ptr<SFTP>(new fakeSFTP(stats));
        },
        opts());
  }
  std::string noted(const std::shared_ptr<Upload>& u) { return u->entry->key + "|" + u->temp; }
  FakeStats stats;
  fakeJournal journal;
  CommandFunc run;  // the hub's commands on a host; none unless a test sets it
  std::atomic<int> dials{0};
  std::atomic<bool> unreachable{false};
};

TEST_F(HubTest, RacingDialsKeepOneSession) {
  std::latch bothDialling(2);
  std::atomic<int> racing{0};
  auto hub = newHub([&] {
    if (racing++ < 2) bothDialling.arrive_and_wait();
  });
  std::shared_ptr<Entry> a, b;
  std::thread t1([&] { a = *hub->Acquire(bg, "srv:1:", cred()); });
  std::thread t2([&] { b = *hub->Acquire(bg, "srv:1:", cred()); });
  t1.join();
  t2.join();
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hub->SessionCount(), 1u);
  EXPECT_EQ(stats.closes, 1);  // the loser, at once
  // A changed password is a new key, hence a new session.
  auto c = *hub->Acquire(bg, "srv:1:", cred("new"));
  EXPECT_NE(c, a);
  EXPECT_EQ(hub->SessionCount(), 2u);
}

TEST_F(HubTest, ClosePrefixAndGuestTouchOnlyTheirOwn) {
  auto hub = newHub();
  auto s1 = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto s10 = *hub->Acquire(bg, ServerKeyPrefix(10), cred());
  auto g = *hub->Acquire(bg, GuestKeyPrefix("tok"), cred());
  auto g2 = *hub->Acquire(bg, GuestKeyPrefix("tok2"), cred());
  auto up = *hub->StartUpload(bg, s1, "/tmp/x", 5);
  EXPECT_EQ(hub->UploadCount(), 1u);

  hub->ClosePrefix(ServerKeyPrefix(1));
  EXPECT_EQ(hub->SessionCount(), 3u);
  EXPECT_EQ(hub->UploadCount(), 0u);  // ended with its session
  EXPECT_GE(stats.removes, 1);        // its temporary file removed first
  hub->CloseGuest("tok");
  EXPECT_EQ(hub->SessionCount(), 2u);
  EXPECT_EQ(hub->GetUpload(up->id, s1->key), nullptr);
  EXPECT_EQ(*hub->Acquire(bg, GuestKeyPrefix("tok2"), cred()), g2);
  EXPECT_EQ(*hub->Acquire(bg, ServerKeyPrefix(10), cred()), s10);
}

TEST_F(HubTest, ReaperSparesSessionsThatCarryUploads) {
  auto hub = newHub();
  auto idle = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto busy = *hub->Acquire(bg, ServerKeyPrefix(2), cred());
  auto up = *hub->StartUpload(bg, busy, "/tmp/y", 3);
  auto now = base::Clock::now();

  hub->Reap(now + 14min);
  EXPECT_EQ(hub->SessionCount(), 2u);
  hub->Reap(now + 16min);
  EXPECT_EQ(hub->SessionCount(), 1u);  // the idle one went, the busy one stays
  EXPECT_EQ(hub->UploadCount(), 1u);
  ASSERT_TRUE(hub->UploadChunk(bg, up, 0, "abc"));
  hub->Reap(base::Clock::now() + 61min);  // the upload idles out, then its session
  EXPECT_EQ(hub->UploadCount(), 0u);
  EXPECT_EQ(hub->SessionCount(), 0u);
}

TEST(ByteRanges, MergesAndForgets) {
  struct Op {
    bool add;
    int64_t start, end;
  };
  struct Case {
    std::string name;
    std::vector<Op> ops;
    int64_t covered;
    bool exactly10;  // CoversExactly(10)
  };
  const Case cases[] = {
      {"nothing", {}, 0, false},
      {"in order", {{true, 0, 4}, {true, 4, 8}, {true, 8, 10}}, 10, true},
      {"out of order", {{true, 8, 10}, {true, 0, 4}, {true, 4, 8}}, 10, true},
      {"a chunk sent twice counts once", {{true, 0, 4}, {true, 0, 4}, {true, 4, 10}}, 10, true},
      {"a hole in the middle", {{true, 0, 4}, {true, 0, 4}, {true, 8, 10}}, 6, false},
      {"overlaps", {{true, 0, 6}, {true, 3, 10}}, 10, true},
      {"one inside another", {{true, 0, 10}, {true, 2, 3}}, 10, true},
      {"a broken write makes its range unknown", {{true, 0, 10}, {false, 4, 6}}, 8, false},
      {"...until it arrives whole", {{true, 0, 10}, {false, 4, 6}, {true, 4, 6}}, 10, true},
      {"forgetting across ranges", {{true, 0, 2}, {true, 4, 6}, {true, 8, 10}, {false, 1, 9}}, 2, false},
      {"forgetting nothing there", {{true, 0, 10}, {false, 20, 30}}, 10, true},
      {"empty ranges do nothing", {{true, 3, 3}, {false, 5, 5}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRanges r;
    for (const auto& op : c.ops) {
      if (op.add) {
        r.Add(op.start, op.end);
      } else {
        r.Remove(op.start, op.end);
      }
    }
    EXPECT_EQ(r.Covered(), c.covered);
    EXPECT_EQ(r.CoversExactly(10), c.exactly10);
  }
  EXPECT_TRUE(ByteRanges().CoversExactly(0));
}

// A range remembers the latest attempt that wrote it whole: a failure of an
// attempt begun before that one leaves it, a failure of a later one does not.
TEST(ByteRanges, ALateFailureSparesWhatALaterAttemptWroteWhole) {
  struct Op {
    bool add;
    int64_t start, end;
    uint64_t attempt;
  };
  struct Case {
    std::string name;
    std::vector<Op> ops;
    int64_t covered;
  };
  const Case cases[] = {
      {"superseded, failing late", {{true, 0, 10, 2}, {false, 0, 10, 1}}, 10},
      {"the later attempt fails", {{true, 0, 10, 1}, {false, 4, 6, 2}}, 8},
      {"the same attempt", {{true, 0, 10, 3}, {false, 4, 6, 3}}, 8},
      {"only where the later one wrote",
       {{true, 0, 4, 1}, {true, 4, 8, 3}, {true, 8, 10, 1}, {false, 2, 10, 2}},
       6},  // [0,2) of attempt 1 and [4,8) of attempt 3
      {"an earlier whole write does not lower the mark",
       {{true, 0, 10, 5}, {true, 0, 10, 1}, {false, 0, 10, 2}},
       10},
      {"merged spans of one attempt split where one fails",
       {{true, 0, 5, 1}, {true, 5, 10, 1}, {false, 3, 7, 2}},
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRanges r;
    for (const auto& op : c.ops) {
      if (op.add) {
        r.Add(op.start, op.end, op.attempt);
      } else {
        r.Remove(op.start, op.end, op.attempt);
      }
    }
    EXPECT_EQ(r.Covered(), c.covered);
    EXPECT_EQ(r.CoversExactly(10), c.covered == 10);
  }
}

// The browser gave up on a chunk's request and sent the chunk again; the
// second attempt arrives whole, the first fails after it. The first one's
// failure does not make the range unknown again: the commit goes through.
TEST_F(HubTest, ALateFailureOfASupersededChunkKeepsTheLaterOne) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto u = *hub->StartUpload(bg, s, "/d/f", 6);
  std::latch firstWriting(1);
  std::atomic<int> writes{0};
  stats.onWrite = [&](const base::Context& c) -> base::Status {
    if (writes++ > 0) return base::Ok();
    firstWriting.count_down();
    c.Wait();  // its bytes are out; its answer is late
    return base::Fail(*c.Err());
  };
  auto [first, giveUp] = bg.WithCancel();
  std::optional<base::Status> late;
  std::jthread sender([&] { late = hub->UploadChunk(first, u, 0, "abc"); });
  firstWriting.wait();
  ASSERT_TRUE(hub->UploadChunk(bg, u, 0, "abc"));
  ASSERT_TRUE(hub->UploadChunk(bg, u, 3, "def"));
  giveUp();
  sender.join();
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
  EXPECT_EQ(u->Received(), 6);
  auto st = hub->CommitUpload(bg, u);
  EXPECT_TRUE(st) << st.error().Message();
}

// An upload's temporary file stays in the record when the open that makes it
// got no answer (a lost connection, a host that did not answer in time):
// the host may have made it. A refused open made nothing, and its refusal
// names the file the user chose.
TEST_F(HubTest, AnOpenWithoutAnswerKeepsItsTemporaryFileNoted) {
  struct Case {
    std::string name;
    base::Error failure;
    bool kept;
    std::string text;
  };
  const Case cases[] = {
      {"lost connection", ErrClosed, true, ErrClosed.Message()},
      {"no answer in time", base::ErrDeadlineExceeded, true, base::ErrDeadlineExceeded.Message()},
      {"refused", refusal(3, "/d/.f.uploading-0123456789abcdef"), false, "权限不足: /d/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = newHub();
    auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
    stats.openFails = c.failure;
    auto [ctx, done] = bg.WithTimeout(100ms);
    auto u = hub->StartUpload(ctx, s, "/d/f", 3);
    done();
    stats.openFails.reset();
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), c.text);
    auto pending = journal.Pending();
    ASSERT_EQ(pending.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_TRUE(pending.begin()->starts_with(s->key + "|/d/.f.uploading-")) << *pending.begin();
      EXPECT_EQ(hub->LeftoverCount(), 1u);
      // The next session of the key removes it, and it leaves the record.
      (void)*hub->Acquire(bg, ServerKeyPrefix(1), cred());
      hub->WaitForCleanup();
      EXPECT_TRUE(journal.Pending().empty());
    }
    EXPECT_EQ(hub->UploadCount(), 0u);
  }
}

// The editor's save notes its temporary file before making it, as an upload
// does, and keeps it noted when it cannot be removed; an old item that the
// replace set aside and could not remove is noted too, and removed later.
TEST_F(HubTest, SavesNoteTheirTemporaryFiles) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  const std::string temp = "/d/.conf.tmp-0123456789abcdef";
  const std::string noted = s->key + "|" + temp;
  std::set<std::string> duringReplace;
  stats.onReplace = [&](std::string_view) { duringReplace = journal.Pending(); };
  stats.replaceLeaves = "/d/.conf.old-0123456789abcdef";
  ASSERT_TRUE(AtomicWrite(bg, *hub, s, "/d/conf", temp, "x"));
  EXPECT_EQ(duringReplace, std::set<std::string>{noted});
  EXPECT_EQ(journal.Pending(), std::set<std::string>{s->key + "|" + stats.replaceLeaves});
  EXPECT_EQ(hub->LeftoverCount(), 1u);
  stats.replaceLeaves.clear();
  stats.onReplace = nullptr;

  // The connection broke in the middle: the file may be there, its removal
  // failed as well; it stays noted, for the next session or start.
  stats.writerFails = ErrClosed;
  stats.brokenRemoves = true;
  auto st = AtomicWrite(bg, *hub, s, "/d/conf", temp, "x");
  stats.writerFails.reset();
  stats.brokenRemoves = false;
  ASSERT_FALSE(st);
  EXPECT_TRUE(journal.Pending().contains(noted));
  EXPECT_EQ(hub->LeftoverCount(), 2u);
  auto next = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  hub->WaitForCleanup();
  EXPECT_TRUE(journal.Pending().empty());
  EXPECT_EQ(hub->LeftoverCount(), 0u);

  // A creation that was refused made nothing: nothing stays noted (the file
  // is then written in place).
  stats.openFails = refusal(3, temp);
  ASSERT_TRUE(AtomicWrite(bg, *hub, next, "/d/conf", temp, "x"));
  stats.openFails.reset();
  EXPECT_TRUE(journal.Pending().empty());
}

// What a broken session left and what an earlier run left go by one rule:
// files and links by one request, and folders only of the names the
// console gives its own folders (an item set aside, a copy's work folder):
// a folder at a temporary file's name is someone else's and stays. The
// console's folders go with the host's rm on the login of the credential
// that made them; only where no command can run (the hub has none, or the
// login runs no shell) does the walk over SFTP remove them.
TEST_F(HubTest, LeftoversAndStaleFilesGoByOneRule) {
  const std::string aside = "/d/.tree.old-0123456789abcdef", work = "/d/.copy.part-0123456789abcdef",
                    file = "/d/.f.uploading-0123456789abcdef", foreign = "/d/.x.uploading-0123456789abcdef",
                    older = "/d/.y.uploading-0123456789abcdef";
  // Each with the proof of what it was made as; older was noted before
  // proofs were, and foreign is a folder someone put at a temporary name.
  const std::vector<Noted> all{
      {aside, ProofOfItem("1:1")}, {work, ProofOfWork("m")}, {file, ProofOfItem("1:2")}, {foreign, ProofOfItem("1:3")},
      {older, ""}};
  enum class Host { kNoCommands, kShell, kSFTPOnly };
  std::vector<std::string> commands;  // guarded by stats.mu: "password command"
  std::atomic<Host> host{Host::kShell};
  auto plant = [&] {
    std::scoped_lock lock(stats.mu);
    stats.removed.clear();
    commands.clear();
    stats.present = {{aside, true}, {work, true}, {file, false}, {foreign, true}, {older, false}};
  };
  auto expectRule = [&] {
    EXPECT_TRUE(journal.Pending().empty());
    std::scoped_lock lock(stats.mu);
    if (host == Host::kShell) {
      // The host checks each proof: what has none or fails it stays.
      EXPECT_EQ(commands.size(), all.size());
      EXPECT_TRUE(stats.removed.empty());
      EXPECT_EQ(stats.present, (std::map<std::string, bool>{{foreign, true}, {older, false}}));
      return;
    }
    // Without a shell, by path: files, and folders of the console's names.
    const std::vector<std::string> walked{aside, work, file, older};
    EXPECT_EQ(commands.size(), host == Host::kNoCommands ? 0u : all.size());
    EXPECT_EQ(stats.removed, walked);
    EXPECT_EQ(stats.present, (std::map<std::string, bool>{{foreign, true}}));
  };
  for (Host h : {Host::kNoCommands, Host::kShell, Host::kSFTPOnly}) {
    host = h;
    SCOPED_TRACE(static_cast<int>(h));
    run = nullptr;
    if (h != Host::kNoCommands) {
      run = [&](const base::Context&, const sshx::Credential& c, std::string_view command,
                base::Clock::duration) -> sshx::RunResult {
        std::scoped_lock lock(stats.mu);
        commands.push_back(c.Password + " " + std::string(command));
        if (host == Host::kSFTPOnly) return sshx::RunResult{.output = "", .status = base::Ok()};  // nothing ran
        const std::string tag = CommandTag(command);
        for (const auto& n : all) {
          if (command != RemoveOursCommand(tag, n.path, n.proof.empty() ? "none" : n.proof)) continue;
          if (n.path == foreign || n.proof.empty()) {
            return sshx::RunResult{.output = fmt::format("\n<varnok-{} notours>\n", tag), .status = base::Ok()};
          }
          stats.present.erase(n.path);
          return sshx::RunResult{.output = fmt::format("\n<varnok-{} removed>\n", tag), .status = base::Ok()};
        }
        return sshx::RunResult{.output = "", .status = base::Fail("unexpected command")};
      };
    }
    auto hub = newHub();

    // After a restart.
    plant();
    const std::string key = SessionKey(ServerKeyPrefix(5), cred());
    for (const auto& n : all) journal.Made(key, n.path, n.proof);
    hub->RemoveStale(ServerKeyPrefix(5), cred(), all);
    hub->WaitForCleanup();
    expectRule();

    // Through the next session after a broken one.
    plant();
    auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
    for (const auto& n : all) hub->RemoveLater(s, n.path, n.proof);
    hub->Kill(s);
    (void)*hub->Acquire(bg, ServerKeyPrefix(1), cred());
    hub->WaitForCleanup();
    EXPECT_EQ(hub->LeftoverCount(), 0u);
    expectRule();
  }
}

// After a restart, the files noted by an earlier run are removed: an old
// item set aside may be a folder, a folder named as a temporary file is
// someone else's and stays.
TEST_F(HubTest, StaleAsidesGoEvenAsFolders) {
  auto hub = newHub();
  const std::string key = SessionKey(ServerKeyPrefix(5), cred());
  const std::string aside = "/d/.tree.old-0123456789abcdef";
  const std::string foreign = "/d/.x.uploading-0123456789abcdef";
  {
    std::scoped_lock lock(stats.mu);
    stats.present = {{aside, true}, {foreign, true}};
  }
  journal.Made(key, aside, "");
  journal.Made(key, foreign, "");
  hub->RemoveStale(ServerKeyPrefix(5), cred(), {{aside, ""}, {foreign, ""}});
  hub->WaitForCleanup();
  EXPECT_TRUE(journal.Pending().empty());
  std::scoped_lock lock(stats.mu);
  EXPECT_EQ(stats.removed, std::vector<std::string>{aside});
  EXPECT_TRUE(stats.present.contains(foreign));
}

// A name on which the session breaks (the host's server ended on it) keeps
// the start-up clean-up from none of the others: they go through a new
// session, and that one stays noted for a later start.
TEST_F(HubTest, TheStartUpCleanUpGoesOnPastANameItCannotSettle) {
  auto hub = newHub();
  const std::string key = SessionKey(ServerKeyPrefix(5), cred());
  const std::vector<std::string> paths = {"/d/.a.uploading-1", "/d/.b.uploading-2", "/d/.c.uploading-3"};
  {
    std::scoped_lock lock(stats.mu);
    for (const auto& p : paths) stats.present[p] = false;
    stats.breaksOn = {paths[1]};
  }
  std::vector<Noted> noted;
  for (const auto& p : paths) {
    journal.Made(key, p, "");
    noted.push_back({p, ""});
  }
  hub->RemoveStale(ServerKeyPrefix(5), cred(), noted);
  hub->WaitForCleanup();
  EXPECT_EQ(journal.Pending(), std::set<std::string>{key + "|" + paths[1]});
  EXPECT_EQ(dials, 2);
  std::scoped_lock lock(stats.mu);
  EXPECT_EQ(stats.removed, (std::vector<std::string>{paths[0], paths[2]}));
}

TEST_F(HubTest, UploadsAreBoundToTheirKeyAndCommitNeedsEveryByte) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto u = *hub->StartUpload(bg, s, "/d/f.txt", 6);
  EXPECT_TRUE(u->temp.starts_with("/d/.f.txt.uploading-"));
  EXPECT_EQ(u->temp.size(), std::string("/d/.f.txt.uploading-").size() + 16);
  EXPECT_EQ(u->id.size(), 32u);
  EXPECT_EQ(hub->GetUpload(u->id, s->key), u);
  EXPECT_EQ(hub->GetUpload(u->id, SessionKey(ServerKeyPrefix(2), cred())), nullptr);
  EXPECT_EQ(hub->GetUpload(u->id, SessionKey(ServerKeyPrefix(1), cred("x"))), nullptr);

  // A repeat covers its range once: the commit succeeds.
  ASSERT_TRUE(hub->UploadChunk(bg, u, 0, "abc"));
  ASSERT_TRUE(hub->UploadChunk(bg, u, 0, "abc"));
  ASSERT_TRUE(hub->UploadChunk(bg, u, 3, "def"));
  EXPECT_TRUE(hub->CommitUpload(bg, u));
  EXPECT_EQ(hub->GetUpload(u->id, s->key), nullptr);

  // The first chunk twice and the last, the middle one missing: as many
  // bytes as the file has arrived, and still the commit refuses.
  auto holed = *hub->StartUpload(bg, s, "/d/g.txt", 9);
  for (int64_t offset : {0, 0, 6}) ASSERT_TRUE(hub->UploadChunk(bg, holed, offset, "xyz"));
  auto st = hub->CommitUpload(bg, holed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "上传不完整（已接收 6/9 字节）");
  EXPECT_EQ(hub->GetUpload(holed->id, s->key), nullptr);  // the upload ended
}

TEST_F(HubTest, BrokenWriteKillsTheSessionButACancelDoesNot) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto a = *hub->StartUpload(bg, s, "/d/a", 3);
  auto b = *hub->StartUpload(bg, s, "/d/b", 3);

  // A cancel of one upload leaves the session and the other upload alone;
  // a chunk arriving after it is refused as gone, not as a broken session.
  hub->AbortUpload(a);
  EXPECT_TRUE(hub->UploadChunk(bg, a, 0, "abc").error().Is(ErrUploadGone));
  EXPECT_EQ(hub->SessionCount(), 1u);
  ASSERT_TRUE(hub->UploadChunk(bg, b, 0, "abc"));

  auto [ctx, cancel] = bg.WithCancel();
  cancel();
  EXPECT_TRUE(hub->UploadChunk(ctx, b, 0, "abc").error().Is(base::ErrCanceled));
  EXPECT_EQ(hub->SessionCount(), 1u);

  stats.brokenWrites = true;
  EXPECT_TRUE(hub->UploadChunk(bg, b, 0, "abc").error().Is(ErrClosed));
  EXPECT_EQ(hub->SessionCount(), 0u);
  EXPECT_EQ(hub->UploadCount(), 0u);
}

// A step that outlives its request's deadline closes the session (the next
// request dials anew); one whose request was cancelled does not.
TEST_F(HubTest, PassedDeadlineKillsTheSessionButACancelDoesNot) {
  auto hub = newHub();
  auto waitForEnd = [](const base::Context& c) -> base::Status {
    c.Wait();
    return base::Fail(*c.Err());
  };
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto [cancelled, cancel] = bg.WithCancel();
  std::jthread canceller([&] { cancel(); });
  EXPECT_TRUE(hub->Do(cancelled, s, waitForEnd).error().Is(base::ErrCanceled));
  EXPECT_EQ(hub->SessionCount(), 1u);

  auto [late, done] = bg.WithTimeout(1s);
  EXPECT_TRUE(hub->Do(late, s, waitForEnd).error().Is(base::ErrDeadlineExceeded));
  done();
  EXPECT_EQ(hub->SessionCount(), 0u);
  EXPECT_EQ(stats.closes, 1);
  EXPECT_NE(*hub->Acquire(bg, ServerKeyPrefix(1), cred()), s);
  EXPECT_EQ(dials, 2);
}

TEST_F(HubTest, ChunksEndWithinTheDeclaredSize) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto u = *hub->StartUpload(bg, s, "/d/f", 5);
  struct Case {
    int64_t offset;
    size_t size;
    bool ok;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {{0, 5, true},      {3, 2, true},         {3, 3, false},  {5, 0, true},
                        {6, 0, false},     {int64_t{1} << 40, 100, false},        {kMax, 1, false},
                        {kMax - 2, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    auto st = hub->UploadChunk(bg, u, c.offset, std::string(c.size, 'x'));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(ErrChunkPastEnd)) << st.error().Message();
    }
  }
  EXPECT_EQ(u->Received(), 5);  // the ranges of the accepted chunks
  EXPECT_EQ(hub->SessionCount(), 1u);
}

// A chunk read from a source that fails (the browser's request broke off)
// ends with the source's own error: the chunk does not count, and the session
// is not taken for broken.
TEST_F(HubTest, AFailingSourceFailsOnlyItsChunk) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto u = *hub->StartUpload(bg, s, "/d/f", 100);
  const base::Error cut = base::Error::Sentinel("http: connection closed");
  int calls = 0;
  auto st = hub->UploadChunk(bg, u, 0, [&](std::span<char> buf) -> base::Result<size_t> {
    if (++calls > 3) return base::Fail(cut);
    buf[0] = 'x';
    return size_t{1};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(cut)) << st.error().Message();
  EXPECT_EQ(u->Received(), 0);
  EXPECT_EQ(hub->SessionCount(), 1u);
  EXPECT_EQ(hub->UploadCount(), 1u);
  ASSERT_TRUE(hub->UploadChunk(bg, u, 0, std::string(100, 'y')));
  EXPECT_EQ(u->Received(), 100);
}

// An upload cut by a broken session leaves its temporary file on the host;
// the next session under the same key removes it, and a session of another
// key never touches it.
TEST_F(HubTest, TemporaryFilesOfBrokenSessionsGoWithTheNextSession) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto other = *hub->Acquire(bg, ServerKeyPrefix(2), cred());
  auto u = *hub->StartUpload(bg, s, "/d/big.iso", 10);
  {
    std::scoped_lock lock(stats.mu);
    stats.present[u->temp] = false;  // a file the next session finds
  }
  stats.brokenWrites = true;
  stats.brokenRemoves = true;
  EXPECT_FALSE(hub->UploadChunk(bg, u, 0, "abc"));
  EXPECT_EQ(hub->UploadCount(), 0u);
  EXPECT_EQ(hub->LeftoverCount(), 1u);
  stats.brokenWrites = false;
  stats.brokenRemoves = false;

  EXPECT_EQ(*hub->Acquire(bg, ServerKeyPrefix(2), cred()), other);  // another key: kept for later
  hub->WaitForCleanup();
  EXPECT_EQ(hub->LeftoverCount(), 1u);
  // The removal runs beside the request that dialled: Acquire returns while
  // it is still held.
  {
    std::scoped_lock lock(stats.mu);
    stats.holdRemoves = true;
  }
  auto fresh = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  EXPECT_NE(fresh, s);
  {
    std::unique_lock lk(stats.mu);
    stats.changed.wait(lk, [&] { return stats.heldRemoves == 1; });
    stats.holdRemoves = false;
  }
  stats.changed.notify_all();
  hub->WaitForCleanup();
  EXPECT_EQ(hub->LeftoverCount(), 0u);
  {
    std::scoped_lock lock(stats.mu);
    EXPECT_EQ(stats.removed, std::vector<std::string>{u->temp});
  }

  // A server deleted while its leftovers wait: nothing is kept for it.
  auto v = *hub->StartUpload(bg, fresh, "/d/other.iso", 10);
  stats.brokenRemoves = true;
  hub->ClosePrefix(ServerKeyPrefix(1));
  EXPECT_EQ(hub->UploadCount(), 0u);
  EXPECT_EQ(hub->LeftoverCount(), 0u);
  (void)v;
}

// Every temporary file is in the journal from before it exists until it is
// gone: removed, put in place, or removed by a later session or start.
TEST_F(HubTest, TheJournalHoldsWhatIsStillOnTheHost) {
  auto hub = newHub();
  auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto committed = *hub->StartUpload(bg, s, "/d/a", 0);
  auto cancelled = *hub->StartUpload(bg, s, "/d/b", 3);
  EXPECT_EQ(journal.Pending(), (std::set<std::string>{noted(committed), noted(cancelled)}));
  ASSERT_TRUE(hub->CommitUpload(bg, committed));
  hub->AbortUpload(cancelled);
  EXPECT_TRUE(journal.Pending().empty());

  // Cut by a broken session: noted until the next session removed it.
  auto cut = *hub->StartUpload(bg, s, "/d/c", 3);
  stats.brokenWrites = true;
  stats.brokenRemoves = true;
  EXPECT_FALSE(hub->UploadChunk(bg, cut, 0, "abc"));
  EXPECT_EQ(journal.Pending(), std::set<std::string>{noted(cut)});
  stats.brokenWrites = false;
  stats.brokenRemoves = false;
  (void)*hub->Acquire(bg, ServerKeyPrefix(1), cred());
  hub->WaitForCleanup();
  EXPECT_TRUE(journal.Pending().empty());

  // What an earlier run left: a host that does not answer keeps it noted,
  // one that answers has it removed.
  const std::string key = SessionKey(ServerKeyPrefix(5), cred());
  journal.Made(key, "/d/.old.uploading-1", "");
  unreachable = true;
  hub->RemoveStale(ServerKeyPrefix(5), cred(), {{"/d/.old.uploading-1", ""}});
  hub->WaitForCleanup();
  EXPECT_EQ(journal.Pending(), std::set<std::string>{key + "|/d/.old.uploading-1"});
  unreachable = false;
  hub->RemoveStale(ServerKeyPrefix(5), cred(), {{"/d/.old.uploading-1", ""}});
  hub->WaitForCleanup();
  EXPECT_TRUE(journal.Pending().empty());
}

TEST_F(HubTest, StopUploadsRemovesEveryTemporaryFileAndStartsNoMore) {
  auto hub = newHub();
  auto s1 = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
  auto s2 = *hub->Acquire(bg, ServerKeyPrefix(2), cred());
  auto a = *hub->StartUpload(bg, s1, "/d/a", 3);
  auto b = *hub->StartUpload(bg, s2, "/d/b", 3);
  hub->StopUploads();
  EXPECT_EQ(hub->UploadCount(), 0u);
  EXPECT_TRUE(journal.Pending().empty());
  {
    std::scoped_lock lock(stats.mu);
    EXPECT_EQ(std::set<std::string>(stats.removed.begin(), stats.removed.end()),
              (std::set<std::string>{a->temp, b->temp}));
  }
  auto late = hub->StartUpload(bg, s1, "/d/late", 3);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrUploadGone));
  EXPECT_EQ(hub->UploadCount(), 0u);
  EXPECT_TRUE(journal.Pending().empty());  // the file it had opened went too
  EXPECT_EQ(hub->SessionCount(), 2u);
}

// A cancel whose removal gets no answer in time gives up on the file, not on
// the session: the server's other transfers go on using it, and the file is
// left for the next session and the journal.
TEST_F(HubTest, AnAbortThatRunsOutOfTimeLeavesTheSession) {
  HubOptions o = opts();
  o.cleanupTimeout = 50ms;
  Hub hub(
      [this](const base::Context&, const sshx::Credential&, base::Clock::duration)
          -> base::Result<std::unique_ptr<SFTP>> { return std::unique_ptr<SFTP>(new fakeSFTP(stats)); },
      o);
  auto s = *hub.Acquire(bg, ServerKeyPrefix(1), cred());
  auto u = *hub.StartUpload(bg, s, "/d/slow", 3);
  stats.silentRemoves = true;
  hub.AbortUpload(u);
  EXPECT_EQ(hub.SessionCount(), 1u);
  EXPECT_EQ(stats.closes, 0);
  EXPECT_EQ(hub.UploadCount(), 0u);
  EXPECT_EQ(hub.LeftoverCount(), 1u);
  EXPECT_EQ(journal.Pending(), std::set<std::string>{noted(u)});
  EXPECT_EQ(*hub.Acquire(bg, ServerKeyPrefix(1), cred()), s);
}

// The mode goes on the file written, never through its name; and a
// temporary name that another user of the folder gave to something else
// before the rename (a link, a file of their own, or nothing) is neither put
// in place nor touched nor removed: the upload and the save fail with
// ErrTempReplaced.
TEST_F(HubTest, ATemporaryNameSwappedBeforeItsRenameIsLeftAlone) {
  struct Case {
    std::string name;
    std::optional<FileInfo> putThere;  // nullopt: moved away, nothing there
    bool swapped;
  };
  const Case cases[] = {
      {"untouched", std::nullopt, false},
      {"a link", FileInfo{.Mode = 0120777, .IsLink = true}, true},
      {"a file of the folder's owner", FileInfo{.Size = 3, .Mode = 0100600, .ModTime = 1, .Uid = 1004}, true},
      {"moved away", std::nullopt, true},
  };
  for (bool upload : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", upload ? "upload" : "save", c.name));
      {
        std::scoped_lock lock(stats.mu);
        stats.files.clear();
        stats.chmodsByPath.clear();
        stats.replaced.clear();
        stats.removed.clear();
      }
      auto hub = newHub();
      auto s = *hub->Acquire(bg, ServerKeyPrefix(1), cred());
      std::string temp = "/d/.conf.tmp-0123456789abcdef";
      std::shared_ptr<Upload> u;
      if (upload) {
        u = *hub->StartUpload(bg, s, "/d/conf", 3);
        temp = u->temp;
        EXPECT_EQ(stats.files.at(temp)->Mode, 0100600u);  // nobody else reads it meanwhile
        ASSERT_TRUE(hub->UploadChunk(bg, u, 0, "abc"));
      }
      stats.beforeLstat = [&](std::string_view path) {
        if (!c.swapped || path != temp) return;
        std::scoped_lock lock(stats.mu);
        if (c.putThere) {
          stats.files[temp] = std::make_shared<FileInfo>(*c.putThere);
        } else {
          stats.files.erase(temp);
        }
      };
      auto st = upload ? hub->CommitUpload(bg, u) : AtomicWrite(bg, *hub, s, "/d/conf", temp, "abc");
      stats.beforeLstat = nullptr;
      std::scoped_lock lock(stats.mu);
      EXPECT_TRUE(stats.chmodsByPath.empty());
      EXPECT_TRUE(journal.Pending().empty());
      EXPECT_EQ(hub->UploadCount(), 0u);
      if (!c.swapped) {
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(stats.replaced, std::vector<std::string>{temp});
        EXPECT_EQ(stats.files.at("/d/conf")->Mode, 0100644u);  // a new file's mode, set on the handle
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrTempReplaced)) << st.error().Message();
      EXPECT_NE(st.error().Message().find(temp), std::string::npos) << st.error().Message();
      EXPECT_TRUE(stats.replaced.empty());
      EXPECT_TRUE(stats.removed.empty());
      EXPECT_EQ(stats.files.contains(temp), c.putThere.has_value());
      if (c.putThere) {
        EXPECT_EQ(stats.files.at(temp)->Mode, c.putThere->Mode);
      }
    }
  }
}

}  // namespace
}  // namespace varnok::sftp
