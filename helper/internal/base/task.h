// Tasks: coroutines started on an executor, counted in groups, with every
// escaping exception handed to the process's fault handler.
//
// An exception that leaves a task is a fault, never an error report: the
// helper installs a handler that writes a crash log and ends the process
// (lifecycle's RecoverCrash). Without one, the fault terminates the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv::base {

using FaultHandler = std::function<void(std::exception_ptr)>;

// Installs the handler that receives exceptions escaping any task. It must not
// return normally (it ends the process), or the fault is rethrown after it.
void SetFaultHandler(FaultHandler handler);

// Hands `e` to the installed handler, then rethrows it.
[[noreturn]] void HandleFault(std::exception_ptr e);

// Starts `task` on `ex`; an exception escaping it goes to HandleFault.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// Counts running tasks so that one owner can wait for all of them to end.
class TaskGroup {
 public:
  // Starts `task` counted in this group.
  void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  // Runs `fn` on a thread of its own, counted in this group.
  void Go(std::function<void()> fn);

  void Add(int n = 1);
  void Done();
  // Blocks until the count is zero.
  void Wait();
  bool WaitFor(std::chrono::steady_clock::duration d);
  int Count() const;

  ~TaskGroup();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::vector<std::thread> threads_;
};

// The I/O runtime: one io_context run by a small pool of threads. A fault
// escaping a handler leaves `run` on its thread and terminates the process.
class IoRuntime {
 public:
  explicit IoRuntime(int threads = 2);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& Context() { return io_; }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }
  // Stops the loop and joins its threads; pending handlers are dropped.
  void Stop();

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Work that blocks (child processes, directory walks, file writes) runs here,
// never on the I/O threads.
//
// Every thread started here (the runtime's, the pools', TaskGroup::Go's) has
// its own alternate signal stack (base/sigstack.h), so a stack overflow on it
// still reaches the fatal-signal handler.
boost::asio::thread_pool& BlockingPool();

// CPU-heavy work (decoding, hashing, encoding) runs here, one thread per core,
// so that a large step of one peer never holds up the I/O threads.
boost::asio::thread_pool& ComputePool();

namespace detail {
// A pool thread handing a result to a runtime is inside that runtime's
// scheduler until the post returns, even after the resumed coroutine has
// finished. IoRuntime::Stop waits until no such hand-over is under way, so a
// runtime is never destroyed under a pool thread that is still waking it.
class PoolHandOver {
 public:
  PoolHandOver();
  ~PoolHandOver();
  PoolHandOver(const PoolHandOver&) = delete;
  PoolHandOver& operator=(const PoolHandOver&) = delete;
};
}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// with fn's result (which must not be void). An exception escaping `fn` is a
// fault (HandleFault). Until `fn` returns, the coroutine's runtime counts it
// as outstanding work and must outlive it.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunOn(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  // The initiation is a named object: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto init = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
      std::optional<R> r;
      try {
        r.emplace(fn());
      } catch (...) {
        HandleFault(std::current_exception());
      }
      // The guard goes along with the result: released here, after the
      // post, it could reach a runtime that the resumed coroutine already
      // let end.
      auto ex = work.get_executor();
      detail::PoolHandOver handOver;
      boost::asio::post(ex, [handler = std::move(handler), r = std::move(*r), work = std::move(work)]() mutable {
        std::move(handler)(std::move(r));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      std::move(init), boost::asio::use_awaitable);
}

}  // namespace zv::base
