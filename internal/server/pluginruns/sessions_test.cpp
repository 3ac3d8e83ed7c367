/*
 * Drives a table of remote sessions through fake connections, so no host is needed. The dial
 * callback hands the table a connection and keeps a shared flag for it; the tests take leases with
 * Get, end sessions in one way or another and read the flags to see which connections were closed.
 * A held lease marks its session as busy, so the scope of a lease variable is part of what is
 * tested. Most tests pass a made-up time to ReapIdle instead of waiting; only the last one relies
 * on the table's own reaper.
 */
#include "internal/server/pluginruns/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <memory>
#include <vector>

namespace varnok::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection that only records whether it was closed.
class fakeClient final : public pluginSessionClient {
 public:
  explicit fakeClient(std::shared_ptr<std::atomic<bool>> closed) : closed(std::move(closed)) {}
  base::Status Close() override {
    closed->store(true);
    return base::Ok();
  }
  base::Result<std::unique_ptr<sshx::InteractiveTerminal>> OpenInteractiveTerminal() override {
    return base::Fail("not here");
  }
  sshx::RunResult RunCommand(const base::Context&, std::string_view, base::Clock::duration) override { return {}; }
  base::Status RunStreamPTY(const base::Context&, std::string_view, base::Clock::duration,
                            const sshx::ChunkFunc&) override {
    return base::Ok();
  }

 private:
  // Shared with the test, which still reads the flag after the table has destroyed this client.
  std::shared_ptr<std::atomic<bool>> closed;
};

// A table whose dials hand out fake connections; dialled[i] tells whether
// the i-th connection has been closed.
struct fakeTable {
  // A reap period of one hour keeps the background reaper out of these tests, so sessions end only
  // through the calls the test makes.
  explicit fakeTable(pluginSessionLimits limits = {.idleTTL = 10min, .reapPeriod = 1h, .maxPerOwner = 16})
      : table(
            [this](const base::Context&, const sshx::Credential&, base::Clock::duration)
                -> base::Result<std::unique_ptr<pluginSessionClient>> {
              // Read at each dial, so a test can switch refusal on after some sessions are open.
              // The callback captures this, so a fakeTable must stay where it was built.
              if (refuse) return base::Fail("主机连接失败");
              // The index counts successful dials, not sessions kept: a connection that the table
              // then turns away has an entry too.
              dialled.push_back(std::make_shared<std::atomic<bool>>(false));
              return std::make_unique<fakeClient>(dialled.back());
            },
            limits) {}

  // On failure this records a test failure and returns "", so the calling test goes on with an id
  // that names no session.
  std::string open(const std::string& owner, const std::string& guest = "") {
    auto id = table.Create(base::Context::Background(), sshx::Credential{}, 1s, owner, guest);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or("");
  }
  bool closed(size_t i) const { return dialled.at(i)->load(); }

  bool refuse = false;
  std::vector<std::shared_ptr<std::atomic<bool>>> dialled;
  // Declared last so that it is destroyed first: its dial callback uses refuse and dialled, which
  // must still exist then.
  pluginSessionManager table;
};

TEST(PluginSessions, IdsOwnersAndClose) {
  fakeTable t;
  std::string id = t.open("s:admin");
  // Five characters of prefix, "plgs-", and 32 more.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("plgs-"));
  // This second session is dialled[1]; it stays open to the end and accounts for the size of 1
  // expected below.
  EXPECT_NE(t.open("s:admin"), id);

  struct Case {
    std::string id, owner;
    const base::Error* want;  // nullptr: served
  };
  const Case cases[] = {
      {id, "s:admin", nullptr},
      {id, "g:guest", &ErrPluginSessionForbidden},
      {id, "s:stale-admin-token", &ErrPluginSessionForbidden},
      {id, "", &ErrPluginSessionForbidden},
      {" " + id, "s:admin", &ErrPluginSessionNotFound},  // the id is taken exactly as sent
      {"plgs-unknown", "s:admin", &ErrPluginSessionNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " as " + c.owner);
    // A lease that is granted ends with its round of the loop, so the session is no longer busy
    // when Close is tried.
    auto lease = t.table.Get(c.id, c.owner);
    if (c.want == nullptr) {
      EXPECT_TRUE(lease.has_value());
    } else {
      ASSERT_FALSE(lease.has_value());
      EXPECT_TRUE(lease.error().Is(*c.want)) << lease.error().Message();
    }
  }

  // Another owner cannot close it; closing an unknown id is no error.
  auto refused = t.table.Close(id, "g:guest");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrPluginSessionForbidden));
  // A refused close must leave the connection as it was, not only return an error.
  EXPECT_FALSE(t.closed(0));
  EXPECT_TRUE(t.table.Close("plgs-unknown", "g:guest").has_value());
  EXPECT_TRUE(t.table.Close(id, "s:admin").has_value());
  EXPECT_TRUE(t.closed(0));
  EXPECT_FALSE(t.table.Get(id, "s:admin").has_value());
  EXPECT_EQ(t.table.Size(), 1u);

  // A failed dial leaves nothing behind.
  t.refuse = true;
  auto failed = t.table.Create(base::Context::Background(), sshx::Credential{}, 1s, "s:admin", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "主机连接失败");
  EXPECT_EQ(t.table.Size(), 1u);
}

TEST(PluginSessions, IdleSessionsEndButBusyOnesStay) {
  fakeTable t;
  std::string idle = t.open("s:admin");
  std::string busy = t.open("s:admin");
  std::string used = t.open("g:guest");
  auto lease = t.table.Get(busy, "s:admin");
  ASSERT_TRUE(lease.has_value());

  // Nine minutes is below the idle limit of ten, so even the session nobody has touched stays.
  EXPECT_EQ(t.table.ReapIdle(Clock::now() + 9min), 0u);
  // A run that has ended counts as use.
  std::this_thread::sleep_for(2ms);
  // Taken after the sleep, so all three sessions were opened at least 2 ms earlier. Seen from
  // beforeUse + 10min, the first has been idle for more than ten minutes, while the third, used
  // after this point, has not.
  auto beforeUse = Clock::now();
  {
    auto run = t.table.Get(used, "g:guest");
    ASSERT_TRUE(run.has_value());
  }
  EXPECT_EQ(t.table.ReapIdle(beforeUse + 10min), 1u);
  EXPECT_TRUE(t.closed(0));
  EXPECT_FALSE(t.closed(1));  // a run is going on: never idle, however long it takes
  EXPECT_FALSE(t.closed(2));
  EXPECT_FALSE(t.table.Get(idle, "s:admin").has_value());

  lease = t.table.Get(used, "g:guest");  // the busy one's run ends; the other one's starts
  // The old lease was dropped by the assignment above, before this reading. The session it held
  // has thus been idle for at least the full ten minutes at releasedAt + 10min.
  auto releasedAt = Clock::now();
  EXPECT_EQ(t.table.ReapIdle(releasedAt + 10min), 1u);
  EXPECT_TRUE(t.closed(1));
  EXPECT_FALSE(t.closed(2));
}

TEST(PluginSessions, OwnerCapClosesTheLeastRecentlyUsedIdleSession) {
  fakeTable t({.idleTTL = 10min, .reapPeriod = 1h, .maxPerOwner = 3});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) ids.push_back(t.open("s:admin"));
  std::string other = t.open("g:guest");  // another owner's sessions do not count

  // Session 0 is the oldest but busy, session 1 was used after session 2.
  auto busy = t.table.Get(ids[0], "s:admin");
  ASSERT_TRUE(busy.has_value());
  { auto use = t.table.Get(ids[1], "s:admin"); }

  // One more than the cap of 3, so one session must go. Session 0 is leased and session 1 was just
  // used, which leaves session 2, last touched when it was opened.
  std::string fourth = t.open("s:admin");
  EXPECT_TRUE(t.closed(2));
  EXPECT_FALSE(t.closed(0));
  EXPECT_FALSE(t.closed(1));
  EXPECT_FALSE(t.table.Get(ids[2], "s:admin").has_value());
  // Sessions 0 and 1, the fourth, and the guest's.
  EXPECT_EQ(t.table.Size(), 4u);

  // With every session busy the new one is refused and its connection closed.
  auto b1 = t.table.Get(ids[1], "s:admin");
  auto b3 = t.table.Get(fourth, "s:admin");
  auto refused = t.table.Create(base::Context::Background(), sshx::Credential{}, 1s, "s:admin", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrPluginSessionLimit));
  // The dial comes before the refusal, so the refused connection has the last flag, here index 5.
  EXPECT_TRUE(t.closed(t.dialled.size() - 1));
  EXPECT_EQ(t.table.Size(), 4u);
  // Index 3 is the guest's idle session; it is not given up to make room for another owner.
  EXPECT_FALSE(t.closed(3));
}

TEST(PluginSessions, GuestEndClosesItsSessionsAndThoseOpenedWithItsCredential) {
  fakeTable t;
  t.open("g:tok1", "tok1");
  t.open("s:admin", "tok1");  // the administrator's quick session on tok1's host
  t.open("s:admin", "");
  t.open("g:tok2", "tok2");
  // Matches the guest token given at Create, not the owner, so the administrator's session on tok1
  // ends as well.
  t.table.CloseGuest("tok1");
  EXPECT_TRUE(t.closed(0));
  EXPECT_TRUE(t.closed(1));
  EXPECT_FALSE(t.closed(2));
  EXPECT_FALSE(t.closed(3));
  EXPECT_EQ(t.table.Size(), 2u);
  t.table.CloseGuest("");  // a stored server's sessions have no guest token
  // Had "" been matched like a token, the session opened with no guest would have ended and left a
  // size of 1.
  EXPECT_EQ(t.table.Size(), 2u);
}

TEST(PluginSessions, OwnerEndClosesOnlyItsSessions) {
  fakeTable t;
  t.open("s:old", "");
  t.open("s:old", "tok1");  // a quick session opened before the logout
  t.open("g:tok1", "tok1");
  t.table.CloseOwner("s:old");
  EXPECT_TRUE(t.closed(0));
  EXPECT_TRUE(t.closed(1));
  // Shares the token tok1 with a session that was closed, but has another owner.
  EXPECT_FALSE(t.closed(2));
  EXPECT_EQ(t.table.Size(), 1u);
  t.table.CloseOwner("");
  EXPECT_EQ(t.table.Size(), 1u);
}

TEST(PluginSessions, ReaperAndDestructorEndEverything) {
  auto closedByReaper = std::make_shared<std::atomic<bool>>(false);
  auto closedAtExit = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the block, like the two flags above, because the adopted thread refers to
  // them until the table is gone.
  std::atomic<bool> taskRan = false;
  {
    pluginSessionManager table(
        [&, n = 0](const base::Context&, const sshx::Credential&,
                   base::Clock::duration) mutable -> base::Result<std::unique_ptr<pluginSessionClient>> {
          // The first dial gets the flag for the reaper, the second the flag for the destructor.
          return std::make_unique<fakeClient>(n++ == 0 ? closedByReaper : closedAtExit);
        },
        {.idleTTL = 1ms, .reapPeriod = 5ms, .maxPerOwner = 16});
    ASSERT_TRUE(table.Create(base::Context::Background(), {}, 1s, "s:a", "").has_value());
    auto id = table.Create(base::Context::Background(), {}, 1s, "s:b", "");
    ASSERT_TRUE(id.has_value());
    auto lease = table.Get(*id, "s:b");
    ASSERT_TRUE(lease.has_value());
    // Waits for the real reaper, at most 2000 times 5 ms, about ten seconds, and stops once only
    // the leased session is left.
    for (int i = 0; i < 2000 && table.Size() > 1; i++) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(closedByReaper->load());
    EXPECT_FALSE(closedAtExit->load());
    // An adopted task runs until its session's connection closes.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread ends only after the second connection closes. A table that waited for its tasks
    // before closing its connections could hang here.
    table.Adopt(std::jthread([&, done] {
                  while (!closedAtExit->load()) std::this_thread::sleep_for(1ms);
                  taskRan = true;
                  done->store(true);
                }),
                done);
    lease = table.Get(*id, "s:b");  // released first, then held again
  }
  EXPECT_TRUE(closedAtExit->load());
  // Leaving the block must also have waited for the adopted thread, or this could still be false.
  EXPECT_TRUE(taskRan.load());
}

}  // namespace
}  // namespace varnok::server
