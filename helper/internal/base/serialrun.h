// Publishing the latest state of something from any thread, in order.
//
// A publisher that builds a list under a lock and hands it on after letting
// the lock go can be overtaken: two threads build, the newer list is handed
// on first, and the older one lands last and stays. SerialRun runs the whole
// step (build and hand on) one at a time without holding any lock while it
// runs, and folds requests that arrive meanwhile into one more run, made by
// the thread already running. So runs never overlap and the last run starts
// after the last request: what is handed on last is the newest.
#pragma once

#include <mutex>

namespace zv::base {

class SerialRun {
 public:
  // Runs `step` now, or makes the run in progress on another thread run it
  // once more and returns at once. `step` must not call Run on the same
  // object (that request is folded, not run).
  template <typename F>
  void Run(F&& step) {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
      if (running_) return;
      running_ = true;
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!pending_) {
          running_ = false;
          return;
        }
        pending_ = false;
      }
      try {
        step();
      } catch (...) {
        std::lock_guard lock(mu_);
        running_ = false;
        throw;
      }
    }
  }

 private:
  std::mutex mu_;
  bool running_ = false;
  bool pending_ = false;
};

}  // namespace zv::base
