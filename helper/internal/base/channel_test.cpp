/*
 * Exercises the bounded queue and the one-slot signal, first with plain calls and then with a
 * coroutine receiver. The test thread runs the coroutines through run_for, whose limits keep a
 * lost wake-up from hanging the test; where a second thread sends, the wake-up crosses threads.
 */
#include "base/channel.h"

#include <thread>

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

TEST(Queue, TrySend_RefusesWhenFullOrClosed) {
  // With room for two, 3 is refused and lost; taking 1 frees the slot that 4 uses. Closing keeps 2
  // and 4 available, and after them the queue reports empty.
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_TRUE(q.TrySend(4));
  q.Close();
  EXPECT_FALSE(q.TrySend(5));
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.TryReceive(), 4);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(Queue, Receive_GetsItemsInOrderFromAnotherThread) {
  asio::io_context io;
  // The small capacity lets the producer run into a full queue, where it yields and retries the
  // same number, so no item may be skipped.
  Queue<int> q(4);
  std::vector<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await q.Receive()) got.push_back(*v);
  }, asio::detached);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      while (!q.TrySend(i)) std::this_thread::yield();
    }
    // Lets the receiving loop end: once drained, a closed queue returns an empty optional.
    q.Close();
  });
  io.run_for(10s);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

TEST(Queue, Receive_CancelledByRaceLeavesLaterItemQueued) {
  asio::io_context io;
  Queue<int> q(1);
  bool timer_won = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Nothing is sent, so the timer finishes first and the || operator cancels the pending
    // Receive.
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (q.Receive() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    timer_won = r.index() == 1;
  }, asio::detached);
  io.run_for(2s);
  EXPECT_TRUE(timer_won);
  // The cancelled receiver must not take this item, so it is still there for TryReceive.
  EXPECT_TRUE(q.TrySend(7));
  EXPECT_EQ(q.TryReceive(), 7);
}

TEST(Signal, Notify_PendingSignalAbsorbsFurtherOnes) {
  Signal s;
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());

  asio::io_context io;
  int woke = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Not `woke < 2 && co_await ...`: g++ 12 evaluates a co_await on the
    // right of && even when the left side is false.
    while (woke < 2) {
      if (!co_await s.Wait()) break;
      ++woke;
    }
  }, asio::detached);
  std::thread t([&] {
    s.Notify();
    // Gives the receiver time to take the first signal; sent back to back, the two could merge and
    // leave the count at 1.
    std::this_thread::sleep_for(20ms);
    s.Notify();
  });
  io.run_for(2s);
  t.join();
  EXPECT_EQ(woke, 2);
}

}  // namespace
}  // namespace zv::base
