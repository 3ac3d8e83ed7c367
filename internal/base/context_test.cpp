/*
 * Tests how cancellation and deadlines travel along a chain of contexts, and when OnCancel
 * callbacks run.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  // Its own deadline is an hour away, so only the cancellation passed down from child can finish
  // it.
  auto [grandchild, cancelGrandchild] = child.WithTimeout(1h);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  cancelParent();
  // Deriving from a cancelled parent gives a child that is already cancelled.
  auto [late, cancelLate] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineIsEarliestAlongChain) {
  auto [a, ca] = Context::Background().WithTimeout(50ms);
  auto [b, cb] = a.WithTimeout(1h);
  EXPECT_LE(*b.Deadline(), *a.Deadline());
  auto start = Clock::now();
  EXPECT_TRUE(b.WaitFor(5s));
  // The inherited deadline ends the wait after about 50 ms; 2 s leaves room for a slow machine.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(b.Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, OnCancelRunsOnceAndWaitWakes) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> calls = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  std::jthread t([&] { ctx.Wait(); });
  // Lets the thread reach Wait() first; if it is late, it finds the flag set and returns at once.
  std::this_thread::sleep_for(10ms);
  cancel();
  cancel();
  t.join();
  EXPECT_EQ(calls, 1);
  // Registering after cancellation runs at once.
  auto reg2 = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A moved registration stays registered; the moved-from one owns nothing.
  auto [ctx3, cancel3] = Context::Background().WithCancel();
  // Takes over the registration through two moves; r and moved are then destroyed with id 0 and
  // unregister nothing.
  Context::Registration kept;
  {
    auto r = ctx3.OnCancel([&] { ++calls; });
    Context::Registration moved(std::move(r));
    kept = std::move(moved);
  }
  cancel3();
  EXPECT_EQ(calls, 3);
  // A dropped registration never runs.
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  { auto r = ctx2.OnCancel([&] { ++calls; }); }
  cancel2();
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace varnok::base
