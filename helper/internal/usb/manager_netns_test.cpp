// Reverse connects across a veth pair: the phone app serves on two addresses
// in a namespace of its own, and the manager dials from another one. Nothing
// here touches the machine's own interfaces.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/task.h"
#include "netutil/testing/netns.h"
#include "process.h"
#include "usb/testing/testpeer.h"
#include "usb/manager.h"

namespace zv::usb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::kPatience;
using testing::ReadJSONLines;
using testing::Str;
using testing::Sync;

// Walks one manager through three reverse connects. The first offers four addresses and must yield
// exactly one session, the second repeats the peer while that session is running and is refused,
// and the third goes to an address without a host. The claim on peer-9 must go once its session
// ends.
TEST(ManagerNetns, ConnectReverse_OneSessionOverTheAdvertisedAddresses) {
  if (auto why = netutil::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  netutil::testing::NetLab lab;
  lab.Add("mac");
  lab.Add("phone");
  // Both ends share one /24, so every 10.77.0.x address is reached directly over the pair. The
  // phone end holds two of them, which lets one server answer as two candidates. Both ends must be
  // up before the link carries anything.
  for (const char* cmd : {"ip -n {mac} link add en0 type veth peer name en1 netns {phone}",
                          "ip -n {mac} addr add 10.77.0.1/24 dev en0",
                          "ip -n {phone} addr add 10.77.0.2/24 dev en1",
                          "ip -n {phone} addr add 10.77.0.3/24 dev en1",
                          "ip -n {mac} link set en0 up",
                          "ip -n {phone} link set en1 up"}) {
    ASSERT_TRUE(lab.Sh(cmd)) << lab.Failure();
  }
  const std::string ready = lab.Dir() + "/phone.ready";
  const std::string events = lab.Dir() + "/phone.events";
  ASSERT_TRUE(lab.Spawn("phone",
                        {"/usr/bin/python3", USBPEER, "phone", ready, events, "--host", "0.0.0.0", "--port", "54330"},
                        lab.Dir() + "/phone.log"));
  // The phone is a separate process, so dialling waits for its ready file. On a timeout its log
  // becomes the failure text.
  ASSERT_TRUE(zv::testing::Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }, kPatience))
      << zv::testing::Read(lab.Dir() + "/phone.log");

  // The runtime's threads are made in the namespace, and dial from it.
  netutil::testing::EnterNetns in(lab.Name("mac"));
  ASSERT_TRUE(in.Ok());
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sessions;
  auto [sessionsCtx, endSessions] = base::Context::WithCancel(base::Context::Background());
  {
    // The runtime lives in an inner block so that it is destroyed before the mutex and the session
    // list that the sink refers to.
    base::IoRuntime rt{2};
    ConnSink sink = [&](std::shared_ptr<netio::WSConn> conn, std::string remote, std::string nonce) {
      {
        std::lock_guard l(mu);
        sessions.emplace_back(remote, nonce);
      }
      // The connection and context are passed as parameters because those are kept in the
      // coroutine frame. Captures would live in the lambda object, which is gone once this call
      // returns.
      return [](std::shared_ptr<netio::WSConn> conn, base::Context ctx) -> asio::awaitable<void> {
        co_await ctx.Done();
        conn->CloseNow();
      }(std::move(conn), sessionsCtx);
    };
    auto m = Manager::NewManager(logging::Logger(std::make_shared<logging::CaptureWriter>(), logging::Level::kDebug),
                                 sink, rt.Executor(), {.DialLimit = 2s});
    // The first two entries are loopback and this end of the pair; only the last two belong to the
    // phone.
    const std::vector<std::string> advertised{"127.0.0.1", "10.77.0.1", "10.77.0.2", "10.77.0.3"};
    auto r = Sync(rt.Executor(), m->ConnectReverse(base::Context::Background(), "peer-9", advertised, 54330,
                                                   "nonce-9", "figma", "Pixel", "android"));
    ASSERT_TRUE(r) << r.error().Text();
    {
      std::lock_guard l(mu);
      ASSERT_EQ(sessions.size(), 1u);
      // Both phone addresses are dialled at once, so either may win.
      EXPECT_TRUE(sessions[0].first == "wifi2r:10.77.0.2:54330" || sessions[0].first == "wifi2r:10.77.0.3:54330")
          << sessions[0].first;
      EXPECT_EQ(sessions[0].second, "nonce-9");
    }
    auto again = Sync(rt.Executor(), m->ConnectReverse(base::Context::Background(), "peer-9", advertised, 54330,
                                                       "nonce-9", "figma", "Pixel", "android"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "reverse connect to peer-9 already in progress");
    // Only the phone's own addresses were dialled, never this host's.
    for (const auto& e : ReadJSONLines(events)) EXPECT_NE(Str(e, "event"), "error");

    // An address nobody answers on fails within the limit and names the list.
    auto gone = Sync(rt.Executor(), m->ConnectReverse(base::Context::Background(), "peer-10", {"10.77.0.9"}, 54330,
                                                      "n", "figma", "Pixel", "android"));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Text().starts_with("reverse connect to Pixel ([10.77.0.9]:54330) failed: "))
        << gone.error().Text();
    EXPECT_FALSE(m->isActive("rev:peer-10"));

    // The sessions must end while the runtime still runs, because their coroutines resume on it
    // before the claim can be released.
    endSessions();
    EXPECT_TRUE(zv::testing::Eventually([&] { return !m->isActive("rev:peer-9"); }, kPatience));
    rt.Stop();
  }
}

}  // namespace
}  // namespace zv::usb
