#include "base/wait_queue.h"

#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zv::base {

namespace {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
  std::mutex mu;
  // std::optional because any_completion_handler's move assignment is broken
  // in this Boost (it recurses); only its move constructor is used.
  std::optional<Handler> handler;
  asio::any_io_executor ex;  // where the handler runs
  // Until armed, a completion is only noted: the initiation is still running
  // (it has yet to release the owner's lock), and resuming the waiter on
  // another thread would destroy the initiation and that lock under it.
  bool armed = false;
  std::optional<boost::system::error_code> early;

  void Complete(boost::system::error_code ec) {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mu);
      if (!handler) return;
      if (!armed) {
        if (!early) early = ec;
        return;
      }
      taken.emplace(std::move(*handler));
      handler.reset();
    }
    post(std::move(*taken), ec);
  }

  // The initiation's last step: from here on a completion resumes the waiter.
  void Arm() {
    std::optional<Handler> taken;
    boost::system::error_code ec;
    {
      std::lock_guard lock(mu);
      armed = true;
      if (!early || !handler) return;
      ec = *early;
      taken.emplace(std::move(*handler));
      handler.reset();
    }
    post(std::move(*taken), ec);
  }

 private:
  void post(Handler h, boost::system::error_code ec) {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
};

}  // namespace

struct WaitQueue::Impl {
  std::mutex mu;
  std::vector<std::shared_ptr<Waiter>> waiters;

  void Remove(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu);
    std::erase(waiters, w);
  }
};

WaitQueue::WaitQueue() : impl_(std::make_shared<Impl>()) {}
WaitQueue::~WaitQueue() = default;

asio::awaitable<bool> WaitQueue::Wait(std::unique_lock<std::mutex> owner_lock) {
  auto impl = impl_;
  // The lock stays in this frame, which cannot resume before the
  // initiation has released it and armed the waiter.
  std::unique_lock<std::mutex> held = std::move(owner_lock);
  auto initiate = [impl, lock = &held](auto handler) mutable {
    auto w = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->ex = asio::get_associated_executor(handler);
    w->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      std::weak_ptr<Impl> weak = impl;
      slot.assign([w, weak](asio::cancellation_type) {
        if (auto i = weak.lock()) i->Remove(w);
        w->Complete(asio::error::operation_aborted);
      });
    }
    {
      std::lock_guard guard(impl->mu);
      impl->waiters.push_back(w);
    }
    lock->unlock();
    w->Arm();  // nothing of this frame or initiation may be touched after this
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiate),
                                                                                             token);
  co_return !ec;
}

void WaitQueue::WakeAll() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(impl_->mu);
    wake.swap(impl_->waiters);
  }
  for (auto& w : wake) w->Complete({});
}

}  // namespace zv::base
