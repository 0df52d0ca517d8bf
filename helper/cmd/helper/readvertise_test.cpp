/*
 * Drives the re-advertising task on a single thread against scripted inputs and recorded outputs.
 * A test sets the port, addresses or user, lets the loop run, then checks what was handed on and
 * how often. Since nothing runs between those steps, the fields need no locking. The mDNS owner
 * function is tested separately against a real credential store in a temporary directory.
 */
#include "readvertise.h"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "discovery/owner.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zv::helper {
namespace {

// The task over scripted components, driven on this thread.
class Readvertise : public ::testing::Test {
 protected:
  // The one-hour default keeps the interval timer from firing during a test, so each recheck comes
  // from signal().
  void start(std::chrono::nanoseconds interval = 1h) {
    // The input functions read the fixture's fields at call time, so a test can change them while
    // the task is running.
    ReadvertiseConfig cfg{
        .Port = [this] { return port_; },
        .LocalIPs = [this] { return ips_; },
        .CurrentUser = [this] { return user_; },
        .SetQRPayload = [this](std::string p) { payloads_.push_back(std::move(p)); },
        .RefreshIPs = [this] { ++mdnsRefreshes_; },
        .PublishIPs = [this] { ++signalingPublishes_; },
        .SetShareURL = [this](std::string u) { shareURLs_.push_back(std::move(u)); },
        .QRRefresh = qrRefresh_,
        .Interval = interval,
    };
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    done_ = asio::co_spawn(io_, runAddressReadvertising(ctx, log_, cfg), asio::use_future);
  }
  // Runs whatever is ready to run, and what that makes ready, until the
  // task waits again.
  void settle() {
    // An io_context that ran out of work stays stopped until restarted, and poll would then do
    // nothing.
    io_.restart();
    io_.poll();
  }
  // Runs the loop, timers included, until `pred` holds; false if it never
  // does within a limit that only a fault reaches.
  bool runUntil(const std::function<bool()>& pred) {
    io_.restart();
    // The deadline turns a hang into a failed check; each step waits at most 10 ms before the
    // predicate is tested again.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
    return pred();
  }
  // Returns after the pass it triggers has finished, so its effects can be checked at once.
  void signal() {
    qrRefresh_->Notify();
    settle();
  }
  // The task calls back into this fixture, so it has to end before the fields are destroyed. A
  // test that never called start() has no valid future and skips the wait.
  void TearDown() override {
    if (cancel_) cancel_();
    if (done_.valid()) {
      EXPECT_TRUE(runUntil([&] { return done_.wait_for(0s) == std::future_status::ready; }));
    }
  }

  asio::io_context io_;
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  logging::Logger log_{out_, logging::Level::kInfo};
  // Zero stands for a port not yet bound, which holds the task in waitForPort.
  int port_ = 0;
  std::vector<std::string> ips_ = {"192.168.1.5", "10.0.0.7"};
  std::optional<auth::User> user_;
  std::vector<std::string> payloads_;
  int mdnsRefreshes_ = 0;
  int signalingPublishes_ = 0;
  std::vector<std::string> shareURLs_;
  std::shared_ptr<base::Signal> qrRefresh_ = std::make_shared<base::Signal>();
  base::CancelFunc cancel_;
  std::future<void> done_;
};

TEST_F(Readvertise, FirstPayloadWaitsForThePort) {
  start();
  settle();
  EXPECT_TRUE(payloads_.empty());
  port_ = 9527;
  // The port is polled on a 10 ms timer, so settle() alone would not see it; the loop has to run
  // through real time.
  ASSERT_TRUE(runUntil([&] { return !payloads_.empty(); }));
  ASSERT_EQ(payloads_.size(), 1u);
  EXPECT_EQ(payloads_[0], "zorvane://connect?h=192.168.1.5,10.0.0.7&p=9527&v=4");
  EXPECT_EQ(out_->WithMsg("qr payload ips").size(), 1u);
  // The first publication is the baseline and does not count as an address change.
  EXPECT_EQ(mdnsRefreshes_, 0);
}

TEST_F(Readvertise, StopBeforePort_EndsWithoutPayload) {
  start();
  settle();
  cancel_();
  // No timer has to expire here: the cancelled context itself wakes the wait, and the port is
  // still 0.
  settle();
  EXPECT_EQ(done_.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(payloads_.empty());
}

TEST_F(Readvertise, Changes_HandedOnOnlyWhenTheyDiffer) {
  port_ = 9527;
  start();
  settle();
  ASSERT_EQ(payloads_.size(), 1u);

  signal();  // nothing changed
  EXPECT_EQ(payloads_.size(), 1u);
  EXPECT_EQ(mdnsRefreshes_, 0);

  // A sign-in changes the payload but not the addresses.
  user_ = auth::User{.ID = "u1", .Email = "ann+qa@x.io"};
  signal();
  ASSERT_EQ(payloads_.size(), 2u);
  // A signed-in user adds uid and email, percent-encoded: "+" becomes %2B and "@" becomes %40.
  EXPECT_EQ(payloads_[1], "zorvane://connect?h=192.168.1.5,10.0.0.7&p=9527&v=4&uid=u1&email=ann%2Bqa%40x.io");
  EXPECT_EQ(mdnsRefreshes_, 0);

  // Only the order changes: still a change of the advertised list.
  ips_ = {"10.0.0.7", "192.168.1.5"};
  signal();
  // The payload lists hosts in order, so the swap changes it as well as the address list.
  ASSERT_EQ(payloads_.size(), 3u);
  EXPECT_EQ(mdnsRefreshes_, 1);
  EXPECT_EQ(signalingPublishes_, 1);
  auto changed = out_->WithMsg("usable LAN IPv4 set changed; re-advertising");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].find(R"("from":["192.168.1.5","10.0.0.7"],"to":["10.0.0.7","192.168.1.5"])"),
            std::string::npos)
      << changed[0];

  // All addresses gone: the plug-ins get the empty payload.
  ips_.clear();
  signal();
  ASSERT_EQ(payloads_.size(), 4u);
  // Without addresses the payload is empty even though the port and the user are still set.
  EXPECT_EQ(payloads_[3], "");
  EXPECT_EQ(mdnsRefreshes_, 2);

  // The preview page's own address follows the first advertised address.
  EXPECT_EQ(shareURLs_, (std::vector<std::string>{"http://192.168.1.5:9527/", "http://10.0.0.7:9527/", ""}));
}

TEST_F(Readvertise, Interval_RechecksWithoutASignal) {
  port_ = 9527;
  start(5ms);
  settle();
  ips_ = {"192.168.1.9"};
  // The 5 ms timer is the only trigger, as this test never notifies the signal.
  ASSERT_TRUE(runUntil([&] { return mdnsRefreshes_ > 0; }));
  // Stays at one however many passes follow, since later ones find the same list.
  EXPECT_EQ(mdnsRefreshes_, 1);
  // Already the new payload, because a pass hands it on before it refreshes mDNS.
  EXPECT_EQ(payloads_.back(), "zorvane://connect?h=192.168.1.9&p=9527&v=4");
}

TEST(MDNSOwnerFn, FingerprintOfSignedInUser) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zv8-owner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = auth::Store::Load(dir.string());
  ASSERT_TRUE(store);
  // Created once, before the sign-in, to show that the same function follows the store through
  // sign-in and sign-out.
  auto owner = mdnsOwnerFn(*store);
  EXPECT_EQ(owner(), "");
  ASSERT_TRUE((*store)->SetCredentials({.User = {.ID = "abc", .Email = "a@b.c"}, .Token = "t"}));
  EXPECT_EQ(owner(), "24e972a7");
  ASSERT_TRUE((*store)->Clear());
  EXPECT_EQ(owner(), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::helper
