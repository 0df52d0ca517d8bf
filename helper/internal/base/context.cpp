/*
 * Ends a context exactly once and carries that end down to its children. Each context has one
 * mutex-guarded state, and the first call to End fixes the reason, wakes blocked threads and runs
 * the registered callbacks. A child registers such a callback on its parent; it holds the parent
 * strongly, while the callback holds the child only weakly, so the registration does not keep a
 * child alive. Timers and cancel functions also reach the state by weak pointer. Coroutine waits
 * are built on the same callbacks, with a small waiter object that settles the race with asio
 * cancellation.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zv::base {

// One static value, because Is compares node addresses: a fresh Error with the same text at each
// call would never match an earlier one.
const Error& Canceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::map<CallbackId, Callback> callbacks;
  // Starts at 1 so that 0 can mean that no callback is registered.
  CallbackId next_id = 1;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  std::shared_ptr<State> parent;
  CallbackId parent_reg = 0;
  std::shared_ptr<asio::steady_timer> timer;

  // A child dropped while its parent still runs takes its callback out of the parent, which would
  // otherwise gather one entry per dead child.
  ~State() {
    if (parent && parent_reg) parent->Remove(parent_reg);
  }

  void End(const Error& why) {
    std::map<CallbackId, Callback> fire;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      // Callbacks are taken out under the lock and run after it is released, since they may call
      // back into this context and the mutex is not recursive.
      fire.swap(callbacks);
      t = std::move(timer);
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
    if (parent && parent_reg) {
      parent->Remove(parent_reg);
      parent_reg = 0;
    }
    // The timer belongs to its executor's thread; stop it there.
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  CallbackId Add(Callback fn) {
    {
      std::unique_lock lock(mu);
      if (!err) {
        CallbackId id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    // Already ended, so run outside the lock; id 0 tells the caller there is nothing to remove.
    fn();
    return 0;
  }

  void Remove(CallbackId id) {
    if (id == 0) return;
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
  }
  child->parent = parent.state_;
  std::weak_ptr<State> weak = child;
  CallbackId reg = parent.state_->Add([weak, p = std::weak_ptr<State>(parent.state_)] {
    auto c = weak.lock();
    auto ps = p.lock();
    if (!c || !ps) return;
    std::optional<Error> why;
    {
      std::lock_guard lock(ps->mu);
      why = ps->err;
    }
    c->End(why ? *why : Canceled());
  });
  {
    std::lock_guard lock(child->mu);
    // The parent may have ended during or just after Add; the child's End is then past the point
    // of unregistering, so the id is not recorded.
    if (!child->err) child->parent_reg = reg;
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(Canceled());
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, const asio::any_io_executor& ex,
                                                    std::chrono::steady_clock::duration timeout) {
  auto [ctx, cancel] = WithCancel(parent);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  {
    std::lock_guard lock(ctx.state_->mu);
    // The earlier deadline wins: with 5 s left on the parent and a 10 s timeout, the child reports
    // the parent's.
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
    if (ctx.state_->err) return {ctx, cancel};
    ctx.state_->timer = timer;
  }
  std::weak_ptr<State> weak = ctx.state_;
  timer->async_wait([weak](const boost::system::error_code& ec) {
    // An error means the timer was cancelled or destroyed, not that time ran out.
    if (ec) return;
    if (auto s = weak.lock()) s->End(DeadlineExceeded());
  });
  return {ctx, cancel};
}

bool Context::IsDone() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::CallbackId Context::OnDone(Callback fn) const { return state_->Add(std::move(fn)); }

void Context::RemoveCallback(CallbackId id) const { state_->Remove(id); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

namespace {

// One pending `Done()` wait. Whichever comes first, the context ending or the
// waiter's cancellation, takes the handler and completes it exactly once.
struct DoneWaiter : std::enable_shared_from_this<DoneWaiter> {
  std::mutex mu;
  // std::optional because any_completion_handler's move assignment is broken
  // in this Boost (it recurses); only its move constructor is used.
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
  asio::any_io_executor ex;  // where the handler runs
  Context ctx;
  Context::CallbackId reg = 0;

  explicit DoneWaiter(Context c) : ctx(std::move(c)) {}

  void Complete(boost::system::error_code ec) {
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> taken;
    {
      std::lock_guard lock(mu);
      if (!handler) return;
      taken.emplace(std::move(*handler));
      handler.reset();
    }
    auto h = std::move(*taken);
    // Posted, so the handler never runs inside End or the cancellation signal, but on its own
    // executor.
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }
};

template <typename Token>
auto AsyncWaitDone(const Context& ctx, Token& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [ctx](auto handler) {
        auto w = std::make_shared<DoneWaiter>(ctx);
        // Slot and executor are read before the handler is moved away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        w->ex = asio::get_associated_executor(handler);
        w->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([w](asio::cancellation_type) {
            Context::CallbackId reg;
            {
              std::lock_guard lock(w->mu);
              reg = w->reg;
            }
            // Leaves no callback behind on a long-lived context; reg is 0 if the callback ran at
            // once, and removing 0 does nothing.
            w->ctx.RemoveCallback(reg);
            w->Complete(asio::error::operation_aborted);
          });
        }
        // May run at once when the context has already ended.
        auto reg = ctx.OnDone([w] { w->Complete({}); });
        // Locked only after OnDone, because a callback that runs at once takes this mutex in
        // Complete.
        std::lock_guard lock(w->mu);
        w->reg = reg;
      },
      token);
}

}  // namespace

asio::awaitable<void> Context::Done() const {
  // The error code comes back as a value, so operation_aborted does not throw here.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await AsyncWaitDone(*this, token);
  (void)ec;
}

}  // namespace zv::base
