// One-shot timers that tests can fire by hand.
//
// The acknowledgement and upload timeouts run for 10 and 45 seconds; tests
// must not wait that long, nor race a shortened timer against the traffic
// they watch. Components take a TimerFactory: the default one runs Asio
// timers, ManualTimers lets a test decide when each timer fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace zv::transport {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running; false when it already ran or was
  // stopped. Safe from any thread.
  virtual bool Stop() = 0;
};

// Runs `fn` once after `d` on `ex` unless stopped first.
using TimerFactory = std::function<std::shared_ptr<Timer>(const boost::asio::any_io_executor& ex,
                                                          std::chrono::nanoseconds d, std::function<void()> fn)>;

TimerFactory AsioTimers();

// Timers that fire only when the test says so.
class ManualTimers {
 public:
  TimerFactory Factory();

  // Fires every pending timer of exactly this duration; returns how many.
  int FireAll(std::chrono::nanoseconds d);
  // Timers started and not yet fired or stopped, of this duration.
  int Pending(std::chrono::nanoseconds d) const;

 private:
  struct entry;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<entry>> entries_;
};

}  // namespace zv::transport
