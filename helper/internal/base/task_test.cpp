/*
 * Checks that a group waits for coroutines and threads alike, and that an exception escaping a
 * spawned coroutine reaches the handler and then leaves the loop.
 */
#include "base/task.h"

#include <atomic>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/context.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zv::base {
namespace {

TEST(TaskGroup, Wait_ReturnsWhenEveryTaskEnded) {
  IoRuntime rt(2);
  TaskGroup group;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i) {
    // Context and counter are parameters, not captures: the coroutine frame keeps its parameters,
    // while the closure dies at the end of this statement.
    group.Spawn(rt.Executor(), [](Context c, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await c.Done();
      ++n;
    }(ctx, ended));
  }
  group.Go([&, c = ctx] {
    c.Wait();
    ++ended;
  });
  // Five coroutines and one thread block on the context, so this must time out.
  EXPECT_FALSE(group.WaitFor(50ms));
  EXPECT_EQ(group.Count(), 6);
  cancel();
  group.Wait();
  EXPECT_EQ(ended.load(), 6);
}

TEST(Spawn, EscapingException_ReachesFaultHandlerAndLeavesTheLoop) {
  asio::io_context io;
  std::string seen;
  SetFaultHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen = ex.what();
    }
  });
  Spawn(io.get_executor(), []() -> asio::awaitable<void> {
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("boom");
  }());
  // The fault is rethrown after the handler: nothing may swallow it.
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_EQ(seen, "boom");
  // The handler refers to the local `seen`, so it must go before the test returns.
  SetFaultHandler(nullptr);
}

}  // namespace
}  // namespace zv::base
