/*
 * Supplies one-shot timers in two forms behind the same TimerFactory type: one waits on an Asio
 * steady_timer, the other waits for a test to call FireAll. In both, a timer's atomic done flag
 * decides between firing and stopping: whoever sets it first wins, so the callback runs at most
 * once.
 */
#include "transport/timers.h"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

namespace zv::transport {

namespace {

class asioTimer : public Timer {
 public:
  bool Stop() override {
    // False can also mean that the callback is running at this moment, since the flag is set
    // before fn is called.
    if (done->exchange(true)) return false;
    // Cancelling on the timer's own executor keeps the timer object
    // single-threaded; the flag above already keeps the callback from running.
    asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
    return true;
  }

  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

TimerFactory AsioTimers() {
  return [](const asio::any_io_executor& ex, std::chrono::nanoseconds d, std::function<void()> fn) {
    auto t = std::make_shared<asioTimer>();
    t->timer = std::make_shared<asio::steady_timer>(ex, d);
    // The handler holds the steady_timer and the flag itself, so dropping the returned handle does
    // not cancel the timer.
    t->timer->async_wait([done = t->done, keep = t->timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec || done->exchange(true)) return;
      fn();
    });
    return std::shared_ptr<Timer>(t);
  };
}

struct ManualTimers::entry : Timer {
  std::chrono::nanoseconds d{};
  std::function<void()> fn;
  std::atomic<bool> done{false};
  bool Stop() override { return !done.exchange(true); }
};

TimerFactory ManualTimers::Factory() {
  // The executor is ignored: callbacks run on the thread that calls FireAll. The factory keeps a
  // pointer to this object, which must outlive it.
  return [this](const asio::any_io_executor&, std::chrono::nanoseconds d, std::function<void()> fn) {
    auto e = std::make_shared<entry>();
    e->d = d;
    e->fn = std::move(fn);
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    return std::shared_ptr<Timer>(e);
  };
}

int ManualTimers::FireAll(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<entry>> due;
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const std::shared_ptr<entry>& e) {
      // Stopped timers stay in the list until a FireAll of any duration sweeps them out here.
      if (e->done) return true;
      if (e->d != d) return false;
      due.push_back(e);
      return true;
    });
  }
  int n = 0;
  // Run without mu_, so a callback may start another timer; that one waits for the next FireAll,
  // even with the same duration.
  for (auto& e : due) {
    if (e->done.exchange(true)) continue;
    e->fn();
    ++n;
  }
  return n;
}

int ManualTimers::Pending(std::chrono::nanoseconds d) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& e : entries_) n += (!e->done && e->d == d) ? 1 : 0;
  return n;
}

}  // namespace zv::transport
