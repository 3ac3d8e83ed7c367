// The terminal hub with a fake shell and fake browser sockets.
#include "internal/server/terminals/hub.h"
#include "internal/base/testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using Clock = terminalHub::Clock;

constexpr std::string_view kClear = "\x1b[2J\x1b[H";

// The fake sockets' sender threads still running. A socket may end on its
// own sender thread (a send's completion dropped the last reference to it),
// which then cannot be joined and finishes on its own, possibly after its
// test; the program waits for every one before it ends, since a thread still
// at work while the program's libraries unload crashes it.
class senderThreads final : public ::testing::Environment {
 public:
  static void started() {
    std::scoped_lock lock(mu);
    ++running;
  }
  static void ended() {
    {
      std::scoped_lock lock(mu);
      --running;
    }
    cv.notify_all();
  }
  void TearDown() override {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [] { return running == 0; })) << running << " sender threads never ended";
  }

 private:
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int running = 0;
};
[[maybe_unused]] const auto* const kSenders = ::testing::AddGlobalTestEnvironment(new senderThreads);

// A shell whose output the test feeds and whose input it reads back.
class fakeTerminal final : public sshx::Terminal {
 public:
  void emit(std::string_view bytes) {
    {
      std::scoped_lock lock(mu);
      out.append(bytes);
    }
    cv.notify_all();
  }
  // The shell exits: Read reports the end once the output is read.
  void exit() {
    {
      std::scoped_lock lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  base::Status Close() override {
    closes++;
    if (closeCount) (*closeCount)++;
    exit();
    return base::Ok();
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !out.empty() || ended; });
    if (out.empty()) return std::unexpected(sshx::ErrEOF);
    size_t n = std::min(buf.size(), out.size());
    std::copy_n(out.data(), n, buf.data());
    out.erase(0, n);
    return n;
  }
  base::Status Resize(uint32_t rows, uint32_t cols) override {
    std::scoped_lock lock(mu);
    size = {rows, cols};
    return base::Ok();
  }
  base::Status Start(std::string_view, uint32_t, uint32_t) override { return base::Ok(); }
  base::Result<size_t> Write(std::string_view data) override {
    std::scoped_lock lock(mu);
    in.append(data);
    return data.size();
  }

  // True once the reader has taken every byte emitted so far.
  bool drained() {
    std::scoped_lock lock(mu);
    return out.empty();
  }
  std::string input() {
    std::scoped_lock lock(mu);
    return in;
  }
  std::pair<uint32_t, uint32_t> lastSize() {
    std::scoped_lock lock(mu);
    return size;
  }
  std::atomic<int> closes = 0;
  // Counts closes beyond the terminal's life, when the test wants that.
  std::shared_ptr<std::atomic<int>> closeCount;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::string out, in;
  std::pair<uint32_t, uint32_t> size{0, 0};
  bool ended = false;
};

// A browser socket that records what it is sent; `stall` holds its sends
// back like a browser that stopped reading. Sends are written and told on a
// thread of its own, as the real socket does on its I/O thread; that thread
// may drop the last reference to the socket, so it keeps what it uses alive.
class fakeSocket final : public httpd::WebSocket {
 public:
  fakeSocket() : st(std::make_shared<state>()) {
    senderThreads::started();
    sender = std::thread([s = st]() mutable {
      deliver(*s);
      s.reset();
      senderThreads::ended();
    });
  }
  ~fakeSocket() override {
    {
      std::scoped_lock lock(st->mu);
      st->stop = true;
    }
    st->cv.notify_all();
    if (sender.get_id() == std::this_thread::get_id()) {
      sender.detach();  // it only touches the state it holds
    } else {
      sender.join();
    }
  }

  base::Result<httpd::WebSocketMessage> Read() override {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->closed; });
    return std::unexpected(httpd::ErrConnectionClosed);
  }
  base::Status Write(bool binary, std::string_view data) override {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->closed || !st->stalled; });
    if (st->closed) return std::unexpected(httpd::ErrConnectionClosed);
    st->record(binary, data);
    return base::Ok();
  }
  base::Status Send(bool binary, std::string data, SentFunc done) override {
    {
      std::scoped_lock lock(st->mu);
      if (st->closed) return std::unexpected(httpd::ErrConnectionClosed);
      st->pending.push_back({binary, std::move(data), std::move(done)});
    }
    st->cv.notify_all();
    return base::Ok();
  }
  void SetReadLimit(size_t) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  void SetMaxQueuedBytes(size_t) override {}
  void Close() override {
    {
      std::scoped_lock lock(st->mu);
      st->closed = true;
    }
    st->cv.notify_all();
  }
  bool Closed() const override {
    std::scoped_lock lock(st->mu);
    return st->closed;
  }

  void stall(bool on) {
    {
      std::scoped_lock lock(st->mu);
      st->stalled = on;
    }
    st->cv.notify_all();
  }
  std::string received() {
    std::scoped_lock lock(st->mu);
    return st->output;
  }
  std::vector<std::string> textFrames() {
    std::scoped_lock lock(st->mu);
    return st->texts;
  }
  // (By the size alone: a copy of all that came per poll makes a long
  // flood quadratic.)
  bool waitReceived(size_t n) {
    return base::testing::Eventually([&] {
      std::scoped_lock lock(st->mu);
      return st->output.size() >= n;
    });
  }

 private:
  struct message {
    bool binary;
    std::string data;
    SentFunc done;
  };
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::string output;
    std::vector<std::string> texts;
    std::deque<message> pending;
    bool stalled = false;
    bool closed = false;
    bool stop = false;

    void record(bool binary, std::string_view data) {
      if (binary) {
        output.append(data);
      } else {
        texts.emplace_back(data);
      }
    }
  };

  static void deliver(state& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      s.cv.wait(lock, [&] { return s.stop || (!s.pending.empty() && (s.closed || !s.stalled)); });
      if (s.stop) return;
      auto m = std::move(s.pending.front());
      s.pending.pop_front();
      bool ok = !s.closed;
      if (ok) s.record(m.binary, m.data);
      lock.unlock();
      m.done(ok ? base::Ok() : base::Status(std::unexpected(httpd::ErrConnectionClosed)));
      m = {};  // may end the socket
      lock.lock();
    }
  }

  std::shared_ptr<state> st;
  std::thread sender;
};

// A hub with the reaper out of the way, and helpers to open fake shells.
struct hubFixture {
  terminalHub hub{30min, 1h};
  std::vector<fakeTerminal*> opened;  // owned by the hub's terminals
  std::mutex openedMu;

  terminalOpener opener() {
    return [this](const base::Context&) -> base::Result<std::unique_ptr<sshx::Terminal>> {
      auto t = std::make_unique<fakeTerminal>();
      std::scoped_lock lock(openedMu);
      opened.push_back(t.get());
      return t;
    };
  }
  std::shared_ptr<persistentTerm> open(const std::string& key) {
    auto pt = hub.getOrCreate(key, opener());
    EXPECT_TRUE(pt.has_value());
    return pt ? *pt : nullptr;
  }
  fakeTerminal& last() {
    std::scoped_lock lock(openedMu);
    return *opened.back();
  }
};

TEST(SanitizeSessionID, Table) {
  struct Case {
    std::string in, want;
  };
  const std::string seventy(70, 'x');
  const Case cases[] = {
      {"", "default"},
      {"0f3c-aa.b_Z", "0f3c-aa.b_Z"},
      {"a/b c", "abc"},
      {"../../etc", "....etc"},
      {"终端", "default"},
      {"/ \t", "default"},
      {"a\xff\xfe" "b", "ab"},
      {"tab:é", "tab"},
      {seventy, std::string(64, 'x')},
      // A two-byte character cut at the 64-byte limit is dropped whole.
      {std::string(63, 'y') + "é", std::string(63, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeSessionID(c.in), c.want);
  }
}

TEST(TerminalHub, ReplayThenLiveWithoutLossOrRepeat) {
  hubFixture f;
  auto pt = f.open("srv:1:a");
  auto& term = f.last();
  // Output keeps arriving while a browser attaches: what it receives must be
  // exactly the whole output, whatever the moment of the attach.
  std::string all;
  for (int i = 0; i < 2000; i++) all += "line " + std::to_string(i) + "\r\n";
  std::latch started(1);
  std::jthread producer([&] {
    started.count_down();
    for (size_t pos = 0; pos < all.size(); pos += 97) term.emit(std::string_view(all).substr(pos, 97));
  });
  started.wait();
  auto sock = std::make_shared<fakeSocket>();
  auto client = f.hub.attach(pt, sock);
  ASSERT_NE(client, nullptr);
  producer.join();
  ASSERT_TRUE(sock->waitReceived(all.size()));
  EXPECT_EQ(sock->received(), all);
  f.hub.detach(*pt, client);
  EXPECT_TRUE(sock->Closed());
  EXPECT_EQ(f.hub.size(), 1u);  // the shell keeps running
}

TEST(TerminalHub, TruncatedReplayStartsOnAFreshScreenAtALineStart) {
  hubFixture f;
  auto pt = f.open("quick:tok:1");
  auto& term = f.last();
  // 1,200,000 bytes: lines of 99 bytes and a line end.
  std::string all;
  while (all.size() < 1200000) all += std::string(99, char('a' + all.size() / 100 % 26)) + "\n";
  all.resize(1200000);
  // A first browser sees all of it live, so once it has every byte the
  // reader has put everything into the replay buffer too.
  auto first = std::make_shared<fakeSocket>();
  auto c1 = f.hub.attach(pt, first);
  for (size_t pos = 0; pos < all.size(); pos += 4096) term.emit(std::string_view(all).substr(pos, 4096));
  ASSERT_TRUE(first->waitReceived(all.size()));
  EXPECT_TRUE(first->received() == all);
  f.hub.detach(*pt, c1);

  std::string tail = all.substr(all.size() - terminalHub::kReplayBytes);
  tail.erase(0, tail.find('\n') + 1);
  auto sock = std::make_shared<fakeSocket>();
  auto c2 = f.hub.attach(pt, sock);
  ASSERT_TRUE(sock->waitReceived(kClear.size() + tail.size()));
  EXPECT_EQ(sock->received().substr(0, kClear.size()), kClear);
  EXPECT_TRUE(sock->received().substr(kClear.size()) == tail);
  f.hub.detach(*pt, c2);
}

TEST(TerminalHub, TwoBrowsersShareOneShell) {
  hubFixture f;
  auto pt = f.open("srv:2:x");
  auto& term = f.last();
  auto a = std::make_shared<fakeSocket>(), b = std::make_shared<fakeSocket>();
  auto ca = f.hub.attach(pt, a), cb = f.hub.attach(pt, b);
  term.emit("prompt$ ");
  f.hub.write(*pt, "ls\r");
  f.hub.write(*pt, "\x03");
  ASSERT_TRUE(f.hub.resize(*pt, 40, 120).has_value());
  ASSERT_TRUE(a->waitReceived(8));
  ASSERT_TRUE(b->waitReceived(8));
  EXPECT_EQ(a->received(), "prompt$ ");
  EXPECT_EQ(b->received(), "prompt$ ");
  EXPECT_EQ(term.input(), "ls\r\x03");
  EXPECT_EQ(term.lastSize(), std::make_pair(40u, 120u));
  // The same key from getOrCreate is the same shell; another key is another.
  EXPECT_EQ(*f.hub.getOrCreate("srv:2:x", f.opener()), pt);
  EXPECT_NE(*f.hub.getOrCreate("srv:2:y", f.opener()), pt);
  f.hub.detach(*pt, ca);
  f.hub.detach(*pt, cb);
}

TEST(TerminalHub, SlowBrowserIsDroppedWithoutHoldingUpOthers) {
  hubFixture f;
  auto pt = f.open("srv:3:a");
  auto& term = f.last();
  auto fast = std::make_shared<fakeSocket>(), slow = std::make_shared<fakeSocket>();
  auto cf = f.hub.attach(pt, fast);
  auto cs = f.hub.attach(pt, slow);
  slow->stall(true);
  // Far more chunks than a queue holds: the shell's reader must never wait
  // for the stalled browser, and the other one gets every byte. Each chunk is
  // a whole frame, so none is joined onto another.
  std::string all;
  for (int i = 0; i < 2 * int(terminalHub::kClientChunks); i++) {
    std::string chunk = "chunk " + std::to_string(i) + "\n";
    chunk.resize(64 << 10, '.');
    all += chunk;
    term.emit(chunk);
    // Separate reads, so each is one chunk.
    ASSERT_TRUE(fast->waitReceived(all.size()));
  }
  EXPECT_EQ(fast->received(), all);
  ASSERT_TRUE(base::testing::Eventually([&] { return slow->Closed(); }));
  EXPECT_FALSE(fast->Closed());
  // Its handler's detach afterwards is harmless.
  f.hub.detach(*pt, cs);
  EXPECT_FALSE(fast->Closed());
  f.hub.detach(*pt, cf);
}

// A browser that keeps up with a flood, but whose socket pauses for a moment
// while the shell's output arrives in many small reads: the output waiting
// for it is joined into frames, so it is not counted as 256 chunks behind.
TEST(TerminalHub, BrowserThatPausesDuringAFloodOfSmallReadsIsKept) {
  hubFixture f;
  auto pt = f.open("srv:3:b");
  auto& term = f.last();
  auto paused = std::make_shared<fakeSocket>();
  auto c = f.hub.attach(pt, paused);
  paused->stall(true);
  std::string all;
  for (int i = 0; i < 4 * int(terminalHub::kClientChunks); i++) {
    std::string chunk = "line " + std::to_string(i) + "\n";
    all += chunk;
    term.emit(chunk);
    ASSERT_TRUE(base::testing::Eventually([&] { return term.drained(); }));  // one read each
  }
  paused->stall(false);
  ASSERT_TRUE(paused->waitReceived(all.size()));
  EXPECT_EQ(paused->received(), all);
  EXPECT_FALSE(paused->Closed());
  f.hub.detach(*pt, c);
}

TEST(TerminalHub, DroppedBrowserDoesNotRefreshTheIdleClock) {
  hubFixture f;
  auto pt = f.open("srv:4:a");
  auto& term = f.last();
  auto slow = std::make_shared<fakeSocket>(), other = std::make_shared<fakeSocket>();
  auto cs = f.hub.attach(pt, slow);
  auto co = f.hub.attach(pt, other);
  slow->stall(true);
  f.hub.detach(*pt, co);
  auto detachedAt = Clock::now();
  std::this_thread::sleep_for(50ms);
  for (size_t i = 0; i < 2 * terminalHub::kClientChunks && !slow->Closed(); i++) {
    term.emit(std::string(64 << 10, 'x'));
    ASSERT_TRUE(base::testing::Eventually([&] { return term.drained(); }));  // one read per frame
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return slow->Closed(); }));
  f.hub.reap(detachedAt + 30min - 1s);
  EXPECT_EQ(f.hub.size(), 1u);
  // Counted from the last detach, not from the drop 50 ms later.
  f.hub.reap(detachedAt + 30min + 10ms);
  EXPECT_EQ(f.hub.size(), 0u);
  EXPECT_EQ(term.closes.load(), 1);
  f.hub.detach(*pt, cs);
}

TEST(TerminalHub, ShellExitTellsEveryBrowserAndTheNextAttachOpensAnew) {
  hubFixture f;
  auto pt = f.open("srv:5:a");
  auto& term = f.last();
  auto a = std::make_shared<fakeSocket>(), b = std::make_shared<fakeSocket>();
  auto ca = f.hub.attach(pt, a), cb = f.hub.attach(pt, b);
  term.emit("logout\r\n");
  term.exit();
  for (auto* s : {a.get(), b.get()}) {
    ASSERT_TRUE(base::testing::Eventually([&] { return s->Closed(); }));
    EXPECT_EQ(s->received(), "logout\r\n");  // output first, then the end
    EXPECT_EQ(s->textFrames(), std::vector<std::string>{std::string(kTerminalEndedFrame)});
  }
  EXPECT_EQ(f.hub.size(), 0u);
  // An ended terminal accepts no browser.
  auto late = std::make_shared<fakeSocket>();
  EXPECT_EQ(f.hub.attach(pt, late), nullptr);
  EXPECT_TRUE(late->Closed());
  EXPECT_TRUE(late->textFrames().empty());
  auto again = f.open("srv:5:a");
  EXPECT_NE(again, pt);
  EXPECT_EQ(f.opened.size(), 2u);
  f.hub.detach(*pt, ca);
  f.hub.detach(*pt, cb);
}

TEST(TerminalHub, OpenerErrorIsReturnedAndNothingStored) {
  terminalHub hub(30min, 1h);
  auto failing = [](const base::Context&) -> base::Result<std::unique_ptr<sshx::Terminal>> {
    return base::Fail(sshx::ErrAuthFailed);
  };
  auto pt = hub.getOrCreate("srv:6:a", failing);
  ASSERT_FALSE(pt.has_value());
  EXPECT_TRUE(pt.error().Is(sshx::ErrAuthFailed));
  EXPECT_EQ(hub.size(), 0u);
}

TEST(TerminalHub, RacingOpensOfOneKeyKeepOneShell) {
  hubFixture f;
  std::latch bothOpening(2);
  auto opens = std::make_shared<std::atomic<int>>(0), closes = std::make_shared<std::atomic<int>>(0);
  auto slowOpener = [&](const base::Context&) -> base::Result<std::unique_ptr<sshx::Terminal>> {
    bothOpening.arrive_and_wait();
    auto t = std::make_unique<fakeTerminal>();
    t->closeCount = closes;
    (*opens)++;
    return t;
  };
  std::shared_ptr<persistentTerm> r1, r2;
  {
    std::jthread t1([&] { r1 = *f.hub.getOrCreate("srv:7:a", slowOpener); });
    std::jthread t2([&] { r2 = *f.hub.getOrCreate("srv:7:a", slowOpener); });
  }
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(f.hub.size(), 1u);
  EXPECT_EQ(opens->load(), 2);
  EXPECT_EQ(closes->load(), 1);  // the second shell's connection went at once
}

// A close that names a key while its shell is still opening is not lost:
// the opening is cancelled, a shell that opens all the same is ended at once,
// and nothing is kept; the next open of the key starts afresh.
TEST(TerminalHub, CloseWhileOpeningEndsWhatOpens) {
  struct Case {
    const char* name;
    bool opensAnyway;  // the opener does not give up when cancelled
    bool byPrefix;     // the server was deleted rather than the tab closed
  };
  const Case cases[] = {
      {"the opener gives up", false, false},
      {"the shell opens all the same", true, false},
      {"the server is deleted", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hubFixture f;
    auto closes = std::make_shared<std::atomic<int>>(0);
    std::latch opening(1);
    auto opener = [&](const base::Context& closed) -> base::Result<std::unique_ptr<sshx::Terminal>> {
      opening.count_down();
      bool cancelled = closed.WaitFor(10s);
      if (cancelled && !c.opensAnyway) return base::Fail(base::ErrCanceled);
      auto t = std::make_unique<fakeTerminal>();
      t->closeCount = closes;
      return t;
    };
    base::Result<std::shared_ptr<persistentTerm>> got;
    {
      std::jthread asker([&] { got = f.hub.getOrCreate("srv:11:tab", opener); });
      opening.wait();
      // Closes of other keys leave it alone.
      f.hub.close("srv:11:other");
      f.hub.closePrefix("srv:110:");
      EXPECT_EQ(f.hub.opening(), 1u);
      if (c.byPrefix) {
        f.hub.closePrefix("srv:11:");
      } else {
        f.hub.close("srv:11:tab");
      }
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrTerminalClosedWhileOpening)) << got.error().Message();
    EXPECT_EQ(f.hub.size(), 0u);
    EXPECT_EQ(f.hub.opening(), 0u);
    EXPECT_EQ(closes->load(), c.opensAnyway ? 1 : 0);
    EXPECT_NE(f.open("srv:11:tab"), nullptr);
    EXPECT_EQ(f.hub.size(), 1u);
  }
}

// A tab's close may reach the hub before its socket's request does (the
// socket was still on its way, or being reconnected): the close is held, and
// the opening that follows is refused without dialling. It is honoured once
// and only for a while, and the number held is bounded.
TEST(TerminalHub, CloseBeforeTheOpeningHolds) {
  hubFixture f;
  int opens = 0;
  auto counting = [&](const base::Context&) -> base::Result<std::unique_ptr<sshx::Terminal>> {
    ++opens;
    return std::make_unique<fakeTerminal>();
  };
  auto refused = [&](const std::string& key) {
    auto got = f.hub.getOrCreate(key, counting);
    return !got && got.error().Is(ErrTerminalClosedWhileOpening);
  };

  // The socket comes after the close: no shell is dialled, and none kept.
  f.hub.close("srv:12:tab");
  EXPECT_TRUE(refused("srv:12:tab"));
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(f.hub.size(), 0u);
  // Once: the same tab's reconnect opens a shell; other tabs never noticed.
  EXPECT_FALSE(refused("srv:12:tab"));
  EXPECT_FALSE(refused("srv:12:other"));
  EXPECT_FALSE(refused("quick:12:tab"));
  EXPECT_EQ(opens, 3);

  // A close that ends a live shell holds too: a reconnect of that tab may
  // still be on its way.
  f.hub.close("srv:12:tab");
  EXPECT_EQ(f.hub.size(), 2u);
  EXPECT_TRUE(refused("srv:12:tab"));
  EXPECT_EQ(opens, 3);

  // A close nobody follows is forgotten after a while.
  f.hub.close("srv:12:soon");
  f.hub.close("srv:12:late");
  const auto closedAt = Clock::now();
  f.hub.reap(closedAt + terminalHub::kClosedKeyTTL - 1s);
  EXPECT_TRUE(refused("srv:12:soon"));
  f.hub.reap(closedAt + terminalHub::kClosedKeyTTL + 1s);
  EXPECT_FALSE(refused("srv:12:late"));

  // Bounded: past the limit the oldest close is forgotten first.
  for (size_t i = 0; i <= terminalHub::kMaxClosedKeys; ++i) f.hub.close("srv:13:" + std::to_string(i));
  EXPECT_FALSE(refused("srv:13:0"));
  EXPECT_TRUE(refused("srv:13:1"));
  EXPECT_TRUE(refused("srv:13:" + std::to_string(terminalHub::kMaxClosedKeys)));
}

// The bound is per owner: a guest that closes tab after tab (its own keys
// cost it nothing) forgets only its own held closes, never the
// administrator's or another guest's, on any server.
TEST(TerminalHub, HeldClosesAreBoundedPerOwner) {
  hubFixture f;
  auto refused = [&](const std::string& key) {
    auto got = f.hub.getOrCreate(key, [](const base::Context&) -> base::Result<std::unique_ptr<sshx::Terminal>> {
      return std::make_unique<fakeTerminal>();
    });
    return !got && got.error().Is(ErrTerminalClosedWhileOpening);
  };

  f.hub.close("srv:14:admin");
  f.hub.close("srv:15:admin");
  f.hub.close("quick:calm:tab");
  for (size_t i = 0; i <= 2 * terminalHub::kMaxClosedKeys; ++i) f.hub.close("quick:noisy:" + std::to_string(i));

  EXPECT_TRUE(refused("srv:14:admin"));
  EXPECT_TRUE(refused("srv:15:admin"));
  EXPECT_TRUE(refused("quick:calm:tab"));
  // The noisy guest keeps its newest closes, as many as the bound.
  EXPECT_FALSE(refused("quick:noisy:" + std::to_string(terminalHub::kMaxClosedKeys)));
  EXPECT_TRUE(refused("quick:noisy:" + std::to_string(terminalHub::kMaxClosedKeys + 1)));
  EXPECT_TRUE(refused("quick:noisy:" + std::to_string(2 * terminalHub::kMaxClosedKeys)));

  // The administrator's own closes, across servers, share one bound.
  for (size_t i = 0; i < terminalHub::kMaxClosedKeys; ++i) f.hub.close("srv:" + std::to_string(i) + ":t");
  f.hub.close("srv:16:last");
  EXPECT_FALSE(refused("srv:0:t"));
  EXPECT_TRUE(refused("srv:1:t"));
  EXPECT_TRUE(refused("srv:16:last"));
}

TEST(TerminalHub, CloseAndClosePrefix) {
  hubFixture f;
  std::map<std::string, std::shared_ptr<persistentTerm>> pts;
  std::map<std::string, std::shared_ptr<fakeSocket>> socks;
  for (const char* key : {"srv:7:a", "srv:7:b", "srv:70:a", "srv:17:a", "quick:7:a"}) {
    pts[key] = f.open(key);
    socks[key] = std::make_shared<fakeSocket>();
    ASSERT_NE(f.hub.attach(pts[key], socks[key]), nullptr);
  }
  auto second = std::make_shared<fakeSocket>();
  ASSERT_NE(f.hub.attach(pts["srv:70:a"], second), nullptr);

  f.hub.closePrefix("srv:7:");
  for (const char* key : {"srv:7:a", "srv:7:b"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(base::testing::Eventually([&] { return socks[key]->Closed(); }));
    EXPECT_EQ(socks[key]->textFrames().size(), 1u);
  }
  EXPECT_EQ(f.hub.size(), 3u);

  f.hub.close("srv:70:a");
  for (auto* s : {socks["srv:70:a"].get(), second.get()}) {
    ASSERT_TRUE(base::testing::Eventually([&] { return s->Closed(); }));
    EXPECT_EQ(s->textFrames(), std::vector<std::string>{std::string(kTerminalEndedFrame)});
  }
  f.hub.close("srv:70:a");  // nothing left: nothing happens
  f.hub.close("srv:99:zz");
  EXPECT_EQ(f.hub.size(), 2u);
  EXPECT_FALSE(socks["srv:17:a"]->Closed());
  EXPECT_FALSE(socks["quick:7:a"]->Closed());
}

TEST(TerminalHub, IdleTerminalsEndAfterTheIdleTime) {
  hubFixture f;
  auto watched = f.open("srv:8:a");
  auto sock = std::make_shared<fakeSocket>();
  auto c = f.hub.attach(watched, sock);
  auto unwatched = f.open("srv:8:b");
  auto openedAt = Clock::now();
  // A terminal with a browser never idles out.
  f.hub.reap(openedAt + 24h);
  EXPECT_EQ(f.hub.size(), 1u);
  EXPECT_FALSE(sock->Closed());

  f.hub.detach(*watched, c);
  auto leftAt = Clock::now();
  f.hub.reap(leftAt + 30min - 1s);
  EXPECT_EQ(f.hub.size(), 1u);
  f.hub.reap(leftAt + 30min + 1s);
  EXPECT_EQ(f.hub.size(), 0u);
}

TEST(TerminalHub, ReaperThreadEndsIdleTerminalsAndThreadsAreJoined) {
  terminalHub hub(50ms, 10ms);
  auto pt = hub.getOrCreate("srv:9:a", [](const base::Context&) {
    return base::Result<std::unique_ptr<sshx::Terminal>>(std::make_unique<fakeTerminal>());
  });
  ASSERT_TRUE(pt.has_value());
  auto sock = std::make_shared<fakeSocket>();
  auto c = hub.attach(*pt, sock);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(hub.size(), 1u);  // attached: kept
  hub.detach(**pt, c);
  EXPECT_TRUE(base::testing::Eventually([&] { return hub.size() == 0; }));
  // The threads that ended it have ended and been joined.
  EXPECT_TRUE(base::testing::Eventually([&] { return hub.threads() == 0; }));
}

TEST(TerminalHub, DestructionEndsEverything) {
  auto sock = std::make_shared<fakeSocket>();
  {
    terminalHub hub(30min, 1h);
    auto pt = hub.getOrCreate("srv:10:a", [](const base::Context&) {
    return base::Result<std::unique_ptr<sshx::Terminal>>(std::make_unique<fakeTerminal>());
  });
    ASSERT_NE(hub.attach(*pt, sock), nullptr);
  }
  EXPECT_TRUE(sock->Closed());
}

}  // namespace
}  // namespace varnok::server
