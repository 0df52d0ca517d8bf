// The compute pool: one worker thread per core for the CPU-heavy image work
// (decoding, tile hashing, tile encoding), so that this work can use every
// core and never has to run on the I/O threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::sync {

class ComputePool {
 public:
  // `threads` workers (at least one).
  explicit ComputePool(unsigned threads);
  // Runs the jobs already queued, then joins the workers.
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Queues a job; any thread may call it. Jobs must not throw.
  void Post(std::function<void()> job);
  unsigned Size() const { return static_cast<unsigned>(workers_.size()); }

  // The process's pool, one worker per core, started on first use.
  static ComputePool& Shared();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Calls fn(i) for every i in [0, n), on the calling thread and on whichever
// of the pool's workers are free, and returns when all calls are done. It
// never waits for a worker that has not started, so a job running on the
// pool may call it too.
void parallelFor(ComputePool& pool, std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace zv::sync
