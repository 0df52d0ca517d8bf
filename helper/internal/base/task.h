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
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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

// Work that blocks (child processes, directory walks) runs here, never on the
// I/O threads.
//
// Every thread started here (the runtime's, the blocking pool's, TaskGroup::Go's)
// has its own alternate signal stack (base/sigstack.h), so a stack overflow
// on it still reaches the fatal-signal handler.
boost::asio::thread_pool& BlockingPool();

}  // namespace zv::base
