// The helper program with extra tasks that misbehave once start-up is done:
// `crash_driver throw|segv|fail|unwind [helper flags]`: a task that throws, one
// that dies of SIGSEGV, ten tasks that each report a fatal error, or start-up
// itself throwing while a task keeps reporting errors. End-to-end
// tests use it to see what faults and failures leave behind; the shipped
// helper has no such switch.
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool segv = std::strcmp(argv[1], "segv") == 0;
  const bool fail = std::strcmp(argv[1], "fail") == 0;
  const bool unwind = std::strcmp(argv[1], "unwind") == 0;
  argv[1] = argv[0];
  return zv::helper::Main(argc - 1, argv + 1, [segv, fail, unwind](zv::helper::RunConfig& cfg) {
    cfg.afterStart = [segv, fail, unwind](zv::base::TaskGroup& tasks, const asio::any_io_executor& ex,
                                          const zv::base::Context&,
                                          const std::function<void(const zv::base::Error&)>& report) {
      if (unwind) {
        // The task reports through run's error channel on an I/O thread for
        // as long as those threads run, including while run unwinds.
        tasks.Spawn(ex, [](std::function<void(const zv::base::Error&)> report) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (;;) {
            report(zv::base::Error("component failed"));
            t.expires_after(std::chrono::microseconds(100));
            co_await t.async_wait(asio::use_awaitable);
          }
        }(report));
        throw std::runtime_error("injected fault in start-up");
      }
      if (fail) {
        // More failures than errCh holds: none of them may hold up the stop.
        for (int i = 0; i < 10; ++i) {
          tasks.Spawn(ex, [](int n, std::function<void(const zv::base::Error&)> report) -> asio::awaitable<void> {
            report(zv::base::Errorf("component {} failed", n));
            co_return;
          }(i, report));
        }
        return;
      }
      // The flag is a parameter, not a capture: a coroutine lambda's captures
      // die with the lambda object, before the coroutine body runs.
      tasks.Spawn(ex, [](bool segv) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        if (segv) std::raise(SIGSEGV);
        throw std::runtime_error("injected fault in a task");
      }(segv));
    };
  });
}
