#include "sync/computepool.h"

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace zv::sync {
namespace {

// Every index runs exactly once, also when parallelFor is itself called
// from every worker of a small pool at once: callers never wait for a
// worker that is busy with their own caller, so nothing deadlocks.
TEST(ParallelFor, RunsEveryIndexOnceEvenFromPoolJobs) {
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    ComputePool pool(threads);
    std::vector<std::promise<std::vector<int>>> done(threads * 2);
    for (auto& d : done) {
      pool.Post([&pool, &d] {
        std::vector<std::atomic<int>> hits(37);
        parallelFor(pool, hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
        std::vector<int> out;
        for (auto& h : hits) out.push_back(h.load());
        d.set_value(out);
      });
    }
    for (auto& d : done) EXPECT_EQ(d.get_future().get(), std::vector<int>(37, 1));
  }
}

}  // namespace
}  // namespace zv::sync
