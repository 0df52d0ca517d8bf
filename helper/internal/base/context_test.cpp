/*
 * Checks the ending rules of contexts: how an end spreads, which reason is kept, and when
 * callbacks and waits run. Timer cases drive an io_context on the test's own thread, so a timer
 * fires only inside run_for. Cases with threads join them before reading results.
 */
#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace zv::base {
namespace {

// A cancel travels down only: the child takes its grandchild along, while its parent and sibling
// run on until the parent itself is cancelled.
TEST(Context, Cancel_EndsChildrenButNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));

  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_TRUE(sibling.Err()->Is(Canceled()));
}

TEST(Context, Cancel_SecondCallKeepsFirstReason) {
  asio::io_context io;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), io.get_executor(), 1ms);
  // The 1 ms timer fires here; run_for returns early once no work is left, so 200 ms is only an
  // upper bound.
  io.run_for(200ms);
  ASSERT_TRUE(ctx.IsDone());
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, WithTimeout_ChildOfEndedParentIsDoneAtOnce) {
  asio::io_context io;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithTimeout(parent, io.get_executor(), 1h);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  // The deadline is stored before the check for an ended context, so it is set although the
  // one-hour timer never starts waiting.
  ASSERT_TRUE(child.Deadline());
}

TEST(Context, OnDone_RunsOnceAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int before = 0, removed = 0;
  ctx.OnDone([&] { ++before; });
  auto id = ctx.OnDone([&] { ++removed; });
  ctx.RemoveCallback(id);
  cancel();
  // A second cancel finds the reason set and returns before any callback, so `before` stays 1.
  cancel();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(removed, 0);
  int after = 0;
  ctx.OnDone([&] { ++after; });
  EXPECT_EQ(after, 1);
}

TEST(Context, Done_CompletesWhenCancelledFromAnotherThread) {
  asio::io_context io;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool woke = false;
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> {
    co_await c.Done();
    woke = true;
  }, asio::detached);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Returns as soon as the coroutine ends; the 2 s limit turns a lost wake-up into a failure
  // instead of a hang.
  io.run_for(2s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Context, Done_LosesRaceWithoutLeavingCallbacks) {
  // A loop that races Done against a short timer on a long-lived context
  // must neither hang nor leave a callback per round behind.
  asio::io_context io;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int rounds = 0;
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 200; ++i) {
      timer.expires_after(0ms);
      auto r = co_await (c.Done() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 1 means the timer won; `||` then cancels the Done wait, which takes its callback off
      // the context.
      if (r.index() == 1) ++rounds;
    }
  }, asio::detached);
  io.run_for(5s);
  EXPECT_EQ(rounds, 200);
  // Every waiter unregistered itself: cancelling now calls nothing stale.
  std::atomic<int> fired{0};
  ctx.OnDone([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, Concurrent_CancelAndRegisterFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, p = parent, i] {
        auto [child, cancel_child] = Context::WithCancel(p);
        child.OnDone([&] { ++fired; });
        if (i == 0) cancel_child();
        child.Wait();
      });
    }
    threads.emplace_back([cancel = cancel] { cancel(); });
    // Wait can return before the child's callbacks have run, as End wakes waiters first. Joining
    // all threads, the cancelling one included, makes sure that the four increments are over
    // before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(fired.load(), 4);
  }
}

}  // namespace
}  // namespace zv::base
