/*
 * Runs queued jobs on a fixed set of threads and builds a parallel loop on top. Workers take jobs
 * from one mutex-guarded queue; parallelFor posts helpers there, and they and the caller draw
 * indexes from one shared counter. Since the caller works too, the loop finishes even if no helper
 * starts.
 */
#include "sync/computepool.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace zv::sync {

ComputePool::ComputePool(unsigned threads) {
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ComputePool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ComputePool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Tests the queue rather than stopping_, so queued jobs still run during shutdown.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

ComputePool& ComputePool::Shared() {
  static ComputePool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {

// Shared between a parallelFor call and the helpers it posted; a helper
// that starts after the call has returned finds `closed` and does nothing.
struct forState {
  std::atomic<std::size_t> next{0};
  std::size_t n = 0;
  const std::function<void(std::size_t)>* fn = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int active = 0;

  void work() {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) (*fn)(i);
  }
};

}  // namespace

void parallelFor(ComputePool& pool, std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || pool.Size() < 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto st = std::make_shared<forState>();
  st->n = n;
  // Points at the caller's function, so helpers may use it only while counted in active.
  st->fn = &fn;
  // The caller takes a share: 3 indexes on 8 workers need 2 helpers.
  std::size_t helpers = std::min<std::size_t>(pool.Size(), n - 1);
  for (std::size_t h = 0; h < helpers; ++h) {
    pool.Post([st] {
      {
        std::lock_guard lock(st->mu);
        if (st->closed) return;
        ++st->active;
      }
      st->work();
      {
        std::lock_guard lock(st->mu);
        --st->active;
      }
      st->cv.notify_all();
    });
  }
  st->work();
  std::unique_lock lock(st->mu);
  // Set under the mutex that guards active, so no helper can join after this.
  st->closed = true;
  st->cv.wait(lock, [&] { return st->active == 0; });
}

}  // namespace zv::sync
