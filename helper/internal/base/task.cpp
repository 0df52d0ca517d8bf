#include "base/task.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "base/sigstack.h"

namespace asio = boost::asio;

namespace zv::base {

namespace {
std::mutex g_fault_mu;
FaultHandler g_fault_handler;
}  // namespace

void SetFaultHandler(FaultHandler handler) {
  std::lock_guard lock(g_fault_mu);
  g_fault_handler = std::move(handler);
}

void HandleFault(std::exception_ptr e) {
  FaultHandler h;
  {
    std::lock_guard lock(g_fault_mu);
    h = g_fault_handler;
  }
  if (h) h(e);
  std::rethrow_exception(e);
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) HandleFault(e);
  });
}

void TaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  Add();
  asio::co_spawn(ex, std::move(task), [this](std::exception_ptr e) {
    if (e) HandleFault(e);
    Done();
  });
}

void TaskGroup::Go(std::function<void()> fn) {
  Add();
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    EnsureSignalStack();
    try {
      fn();
    } catch (...) {
      HandleFault(std::current_exception());
    }
    Done();
  });
}

void TaskGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void TaskGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool TaskGroup::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ == 0; });
}

int TaskGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

TaskGroup::~TaskGroup() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

IoRuntime::IoRuntime(int threads) {
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, guard] {
      EnsureSignalStack();
      io_.run();
    });
  }
}

namespace {
std::atomic<int> poolHandOvers{0};
}  // namespace

detail::PoolHandOver::PoolHandOver() { poolHandOvers.fetch_add(1); }
detail::PoolHandOver::~PoolHandOver() { poolHandOvers.fetch_sub(1); }

IoRuntime::~IoRuntime() { Stop(); }

void IoRuntime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A hand-over lasts the few instructions of one post: waiting for it is
  // shorter than any sleep.
  while (poolHandOvers.load() != 0) std::this_thread::yield();
}

namespace {

constexpr int kBlockingThreads = 4;

// asio starts the pool's threads with no hook of ours, so each gets its
// signal stack from the pool's first jobs: one per thread, each holding its
// thread until all of them run, so no two land on the same thread and no
// other job runs before every thread has its stack.
void giveEachThreadASignalStack(asio::thread_pool& pool, int threads) {
  auto all = std::make_shared<std::latch>(threads);
  for (int i = 0; i < threads; ++i) {
    asio::post(pool, [all] {
      EnsureSignalStack();
      all->arrive_and_wait();
    });
  }
  all->wait();
}

}  // namespace

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(kBlockingThreads);
  static const bool ready = (giveEachThreadASignalStack(pool, kBlockingThreads), true);
  (void)ready;
  return pool;
}

asio::thread_pool& ComputePool() {
  static const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  static asio::thread_pool pool(threads);
  static const bool ready = (giveEachThreadASignalStack(pool, threads), true);
  (void)ready;
  return pool;
}

}  // namespace zv::base
