#include "base/task.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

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
    threads_.emplace_back([this, guard] { io_.run(); });
  }
}

IoRuntime::~IoRuntime() { Stop(); }

void IoRuntime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(4);
  return pool;
}

asio::thread_pool& ComputePool() {
  static asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zv::base
