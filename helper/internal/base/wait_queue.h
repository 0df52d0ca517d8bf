// Coroutine waiters for the channels: the asio half of Queue and Signal.
//
// The owner of a WaitQueue guards its own data with a mutex. To wait, a
// coroutine checks that data under the owner's lock and, if it must wait,
// hands the still-held lock to `Wait`, which registers the waiter before it
// lets the lock go. Any change made afterwards under the same lock is followed
// by `WakeAll`, so no wake-up is ever lost.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace zv::base {

class WaitQueue {
 public:
  WaitQueue();
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Registers the calling coroutine, releases `owner_lock` and suspends until
  // `WakeAll`. Returns false when the wait was cancelled instead.
  boost::asio::awaitable<bool> Wait(std::unique_lock<std::mutex> owner_lock);

  // Resumes every registered waiter; each re-checks the owner's data.
  void WakeAll();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::base
