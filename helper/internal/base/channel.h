// Bounded queues and one-slot signals between tasks.
//
// Senders never block: `TrySend` refuses when the queue is full or closed, and
// the caller decides what a refusal means (drop, count, disconnect). That is
// what lets a State listener or a read loop hand work to a slower task
// without ever waiting on it. Receivers are coroutines (`Receive`) or plain
// threads polling with `TryReceive`.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/wait_queue.h"

namespace zv::base {

template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Enqueues without blocking; false when full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    waiters_.WakeAll();
    return true;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next item; empty once the queue is closed and drained, or when the
  // awaiting operation is cancelled (an item is then left in the queue).
  boost::asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      std::unique_lock lock(mu_);
      if (!items_.empty()) {
        T v = std::move(items_.front());
        items_.pop_front();
        co_return v;
      }
      if (closed_) co_return std::nullopt;
      if (!co_await waiters_.Wait(std::move(lock))) co_return std::nullopt;
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  // Refuses further sends; receivers drain what is left, then get empty.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    waiters_.WakeAll();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  WaitQueue waiters_;
};

// A one-slot signal: a pending signal absorbs further ones, and the receiver
// then reads whatever state the signal was about.
class Signal {
 public:
  Signal() : q_(1) {}
  void Notify() { q_.TrySend(std::monostate{}); }
  // Takes a pending signal without waiting.
  bool TryTake() { return q_.TryReceive().has_value(); }
  // True when a signal arrived, false when the wait was cancelled.
  boost::asio::awaitable<bool> Wait() { co_return (co_await q_.Receive()).has_value(); }

 private:
  Queue<std::monostate> q_;
};

}  // namespace zv::base
