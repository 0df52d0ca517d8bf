// The helper program with one extra task that faults once start-up is done:
// `crash_driver throw|segv [helper flags]`. End-to-end tests use it to see
// what a fault leaves behind; the shipped helper has no such switch.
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
  argv[1] = argv[0];
  return zv::helper::Main(argc - 1, argv + 1, [segv](zv::helper::RunConfig& cfg) {
    cfg.afterStart = [segv](zv::base::TaskGroup& tasks, const asio::any_io_executor& ex, const zv::base::Context&) {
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
