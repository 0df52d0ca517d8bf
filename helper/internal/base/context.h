// The stop context: cancellation, deadlines and parent/child chains.
//
// A Context is a cheap handle to shared state. It ends once, either because
// its cancel function ran, its deadline passed or its parent ended; `Err()`
// then says why (`Canceled()` or `DeadlineExceeded()`) and never changes
// again. Every operation here may be called from any thread.
//
// Coroutines wait with `co_await ctx.Done()`, which honours asio cancellation,
// so it can be raced against an operation: `co_await (ctx.Done() || read())`.
// Threads that are not coroutines use `Wait`/`WaitFor`, or `OnDone`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace zv::base {

// The error of a context that was cancelled: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Callback = std::function<void()>;
  using CallbackId = std::uint64_t;

  // A context that never ends on its own.
  static Context Background();

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);

  // A child that also ends after `timeout`, timed on `ex`.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    const boost::asio::any_io_executor& ex,
                                                    std::chrono::steady_clock::duration timeout);

  bool IsDone() const;
  // Why the context ended; empty while it runs.
  std::optional<Error> Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends: at once, on this thread, when it has
  // ended already; otherwise on the thread that ends it. The returned id
  // removes a callback that is no longer wanted.
  CallbackId OnDone(Callback fn) const;
  void RemoveCallback(CallbackId id) const;

  // Completes when the context ends, or with operation_aborted when the
  // awaiting operation is cancelled (so it can lose an `||` race).
  boost::asio::awaitable<void> Done() const;

  // Blocks the calling thread until the context ends / at most `d`.
  void Wait() const;
  bool WaitFor(std::chrono::steady_clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zv::base
