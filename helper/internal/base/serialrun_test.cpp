#include "base/serialrun.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zv::base {
namespace {

using namespace std::chrono_literals;

// The fault it prevents: a publisher reads version 1, a second one reads
// version 2 and delivers it, then the first delivers version 1 last.
TEST(SerialRun, ARequestDuringARunIsRunAfterItWithTheNewestState) {
  SerialRun run;
  std::mutex mu;
  std::condition_variable cv;
  int version = 1;
  bool inStep = false, release = false;
  std::vector<int> delivered;
  auto publish = [&] {
    int v;
    {
      std::unique_lock l(mu);
      v = version;
      inStep = true;
      cv.notify_all();
      // The first delivery is slow.
      cv.wait_for(l, 20s, [&] { return release || !delivered.empty(); });
    }
    std::lock_guard l(mu);
    delivered.push_back(v);
  };
  auto first = std::async(std::launch::async, [&] { run.Run(publish); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return inStep; }));
    version = 2;
  }
  // Returns at once: the running thread takes the request over.
  auto second = std::async(std::launch::async, [&] { run.Run(publish); });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(delivered.empty());
    release = true;
    cv.notify_all();
  }
  first.get();
  EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
}

TEST(SerialRun, ManyThreadsNeverOverlapAndTheLastRunSeesTheLastChange) {
  SerialRun run;
  std::atomic<int> inside{0}, overlaps{0}, latest{0};
  std::mutex mu;
  int seen = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        latest = t * 1000 + i + 1;
        run.Run([&] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::lock_guard l(mu);
          seen = latest.load();
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  std::lock_guard l(mu);
  EXPECT_EQ(seen, latest.load());
}

}  // namespace
}  // namespace zv::base
