#include "discovery/mdns.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/task.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zv::discovery {
namespace {

// A responder that records what it is asked to publish. It can fail the next
// registrations, hang shutdowns until released, and lose the latest
// registration as a dying daemon would. It counts shutdowns per handle: a
// real one frees its objects, so a second shutdown of a handle is a fault.
class fakeResponder : public Responder, public std::enable_shared_from_this<fakeResponder> {
 public:
  struct reg : Registration {
    std::shared_ptr<fakeResponder> owner;  // abandoned shutdowns may outlive the test
    size_t index = 0;
    void Shutdown() override { owner->shutdown(index); }
  };

  base::Result<std::shared_ptr<Registration>> RegisterProxy(const ProxyService& svc,
                                                            std::function<void()> onLost) override {
    std::lock_guard l(mu);
    if (failNext > 0) {
      --failNext;
      ++failures;
      return base::Fail(base::Error("daemon not running"));
    }
    published.push_back(svc);
    lostFn = std::move(onLost);
    auto r = std::make_shared<reg>();
    r->owner = shared_from_this();
    r->index = perHandle.size();
    perHandle.push_back(0);
    return r;
  }

  void shutdown(size_t index) {
    std::unique_lock l(mu);
    ++shutdowns;
    ++perHandle[index];
    cv.wait(l, [&] { return !hang; });
  }
  void release() {
    std::lock_guard l(mu);
    hang = false;
    cv.notify_all();
  }
  void loseLatest() {
    std::function<void()> fn;
    {
      std::lock_guard l(mu);
      fn = lostFn;
    }
    fn();
  }
  std::vector<ProxyService> Published() {
    std::lock_guard l(mu);
    return published;
  }
  int Shutdowns() {
    std::lock_guard l(mu);
    return shutdowns;
  }
  // The most shutdowns any one handle received.
  int MostShutdownsOfOneHandle() {
    std::lock_guard l(mu);
    return perHandle.empty() ? 0 : *std::max_element(perHandle.begin(), perHandle.end());
  }
  void Hang() {
    std::lock_guard l(mu);
    hang = true;
  }
  void FailNext(int n) {
    std::lock_guard l(mu);
    failNext = n;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProxyService> published;
  std::function<void()> lostFn;
  int failNext = 0;
  int failures = 0;
  int shutdowns = 0;
  std::vector<int> perHandle;  // shutdowns of each registration, in order
  bool hang = false;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class MDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sel_.Candidates = {"10.0.0.7", "192.168.1.5"};
    sel_.Primary = "192.168.1.5";
    sel_.Ordered = {"192.168.1.5", "10.0.0.7"};
    pub_ = newPublisher(state_, responder_);
  }
  std::shared_ptr<MDNSPublisher> newPublisher(std::shared_ptr<sync::State> state,
                                              std::shared_ptr<fakeResponder> responder) {
    return NewMDNS(std::move(state), log_,
                   MDNSOptions{
                       .Backend = std::move(responder),
                       .SelectIPs = [this] {
                         std::lock_guard l(selMu_);
                         return sel_;
                       },
                       .InterfaceReport = [] { return std::vector<std::string>{"en0 up", "route-src="}; },
                       .HostName = [] { return std::optional<std::string>("Studio-Mac.local"); },
                       .RetryBase = 1ms,
                       // Long enough that an ordinary shutdown on a loaded machine is
                       // never taken for a stuck one.
                       .ShutdownLimit = 1s,
                   });
  }
  void TearDown() override {
    responder_->release();
    if (runCancel_) runCancel_();
    if (run_.valid()) run_.wait();
    rt_.Stop();
  }

  void startRun(int port = 9527) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    runCancel_ = cancel;
    run_ = asio::co_spawn(rt_.Executor(), pub_->Run(ctx, port), asio::use_future);
  }
  void setOrdered(std::vector<std::string> ordered) {
    std::lock_guard l(selMu_);
    sel_.Ordered = std::move(ordered);
  }
  std::vector<std::string> logged(std::string_view msg) { return out_->WithMsg(msg); }

  std::shared_ptr<sync::State> state_ = sync::State::New();
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  logging::Logger log_{out_, logging::Level::kDebug};
  std::shared_ptr<fakeResponder> responder_ = std::make_shared<fakeResponder>();
  std::mutex selMu_;
  netutil::IPv4Selection sel_;
  std::shared_ptr<MDNSPublisher> pub_;
  base::IoRuntime rt_{1};
  base::CancelFunc runCancel_;
  std::future<std::optional<base::Error>> run_;
};

TEST(BuildTXT, OrderAndOptionalKeys) {
  struct Case {
    std::string name;
    sync::StateSnapshot snap;
    std::string owner;
    std::vector<std::string> ips;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"NothingConnected", {}, "", {}, {"version=4", "tool=unknown", "artboard=-"}},
      {"NothingConnectedWithOwnerAndIPs", {}, "24e972a7", {"192.168.1.5", "10.0.0.7"},
       {"version=4", "tool=unknown", "artboard=-", "uid=24e972a7", "ip=192.168.1.5,10.0.0.7"}},
      {"ToolWithoutArtboard", {.Tool = "figma", .Tools = {"figma"}}, "", {"192.168.1.5"},
       {"version=4", "tool=figma", "artboard=-", "tools=figma", "ip=192.168.1.5"}},
      {"Everything", {.Tool = "sketch", .Tools = {"figma", "sketch"}, .ActiveArtboard = "ab-7"}, "b1c2f40f",
       {"192.168.1.5"},
       {"version=4", "tool=sketch", "artboard=ab-7", "tools=figma,sketch", "uid=b1c2f40f", "ip=192.168.1.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildTXT(c.snap, c.owner, c.ips), c.want) << c.name;
}

TEST(HostLabel, TrimsLocalThenLan) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"Studio-Mac.local", "Studio-Mac"}, {"box.lan", "box"},   {"x.lan.local", "x"},
      {"x.local.lan", "x.local"},         {"", "Zorvane"},      {std::nullopt, "Zorvane"},
      {".local", "Zorvane"},              {"mac", "mac"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostLabel(in), want) << in.value_or("<none>");
}

TEST_F(MDNSTest, Start_PublishesProxyOnceAndListens) {
  EXPECT_TRUE(std::regex_match(pub_->InstanceID(), std::regex("[0-9a-f]{6}")));
  ASSERT_TRUE(pub_->Start(9527));
  ASSERT_TRUE(pub_->Start(9527));  // already registered: nothing new
  auto pubs = responder_->Published();
  ASSERT_EQ(pubs.size(), 1u);
  const auto& p = pubs[0];
  EXPECT_EQ(p.Instance, "Zorvane-Studio-Mac-" + pub_->InstanceID());
  EXPECT_EQ(p.Host, "zorvane-" + pub_->InstanceID());
  EXPECT_EQ(p.Service, "_zorvane._tcp");
  EXPECT_EQ(p.Domain, "local.");
  EXPECT_EQ(p.Port, 9527);
  EXPECT_EQ(p.Addresses, (std::vector<std::string>{"192.168.1.5", "10.0.0.7"}));
  EXPECT_EQ(p.TXT, (std::vector<std::string>{"version=4", "tool=unknown", "artboard=-", "ip=192.168.1.5,10.0.0.7"}));
  EXPECT_EQ(logged("mdns ip selection").size(), 1u);
  ASSERT_EQ(logged("mdns published").size(), 1u);
  EXPECT_NE(logged("mdns published")[0].find("\"component\":\"mdns\""), std::string::npos);

  // Added as a State listener: a change now leads to a rebuild with it.
  state_->RegisterTool("figma");
  state_->SetArtboards("figma", {{.ID = "a1"}, {.ID = "a2"}}, "a1");
  pub_->refresh();
  pubs = responder_->Published();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[1].TXT, (std::vector<std::string>{"version=4", "tool=figma", "artboard=a1", "tools=figma",
                                                    "ip=192.168.1.5,10.0.0.7"}));
  EXPECT_EQ(responder_->Shutdowns(), 1);
  EXPECT_EQ(logged("mdns txt refreshed").size(), 1u);

  // A list update that keeps the active artboard leaves the record as it is.
  state_->SetArtboards("figma", {{.ID = "a1"}, {.ID = "a2"}, {.ID = "a3"}}, "a1");
  pub_->refresh();
  EXPECT_EQ(responder_->Published().size(), 2u);

  pub_->Stop();
  EXPECT_FALSE(pub_->Registered());
  EXPECT_EQ(responder_->Shutdowns(), 2);
  pub_->refresh();  // withdrawn: nothing to rebuild
  EXPECT_EQ(responder_->Published().size(), 2u);
}

TEST_F(MDNSTest, NoUsableAddress_PublishesWithoutIPAndWarns) {
  setOrdered({});
  pub_->SetOwnerFn([] { return std::string("24e972a7"); });
  ASSERT_TRUE(pub_->Start(9527));
  auto p = responder_->Published().at(0);
  EXPECT_TRUE(p.Addresses.empty());
  EXPECT_EQ(p.TXT, (std::vector<std::string>{"version=4", "tool=unknown", "artboard=-", "uid=24e972a7"}));
  auto warn = logged("mdns: no usable LAN IPv4 found; advertising may not be reachable");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"interfaces\":\"en0 up | route-src=\""), std::string::npos) << warn[0];

  // The address appears later: RefreshIPs brings it into the record and the
  // registration.
  setOrdered({"192.168.1.5"});
  pub_->RefreshIPs();
  pub_->refresh();
  p = responder_->Published().at(1);
  EXPECT_EQ(p.Addresses, std::vector<std::string>{"192.168.1.5"});
  EXPECT_EQ(p.TXT.back(), "ip=192.168.1.5");
}

TEST_F(MDNSTest, Run_RetriesWithDoublingWaitsCappedAt128) {
  responder_->FailNext(10);
  startRun();
  ASSERT_TRUE(eventually([&] { return pub_->Registered(); }));
  auto lines = logged("mdns register failed; will retry");
  ASSERT_EQ(lines.size(), 10u);
  const long want[] = {1, 2, 4, 8, 16, 32, 64, 128, 128, 128};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(fmt::format("\"backoff\":{}", want[i] * 1000000)), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("mdns register proxy: daemon not running"), std::string::npos) << lines[i];
  }

  runCancel_();
  EXPECT_TRUE(run_.get()->Is(base::Canceled()));
  EXPECT_FALSE(pub_->Registered());
  EXPECT_EQ(responder_->Shutdowns(), 1);  // the end of Run withdraws the service
}

TEST_F(MDNSTest, QuickChanges_CoalesceIntoAtMostTwoRebuilds) {
  startRun();
  ASSERT_TRUE(eventually([&] { return pub_->Registered(); }));
  state_->RegisterTool("figma");
  std::vector<sync::Artboard> list;
  for (int i = 0; i < 10; ++i) list.push_back({.ID = fmt::format("a{}", i)});
  ASSERT_TRUE(eventually([&] { return pub_->CurrentTXT().size() == 5; }));  // the tool is in
  const size_t before = responder_->Published().size();

  // Hold the refresh loop inside its first rebuild while ten changes arrive.
  responder_->Hang();
  state_->SetArtboards("figma", list, "a0");
  ASSERT_TRUE(eventually([&] { return responder_->Shutdowns() > 0; }));
  for (int i = 1; i < 10; ++i) state_->SetActiveArtboard("figma", list[i].ID);
  responder_->release();

  ASSERT_TRUE(eventually([&] { return pub_->CurrentTXT().at(2) == "artboard=a9"; }));
  std::this_thread::sleep_for(50ms);  // room for any extra rebuild to show
  EXPECT_LE(responder_->Published().size() - before, 2u);
}

TEST_F(MDNSTest, StuckShutdown_AbandonedAndReplaced) {
  ASSERT_TRUE(pub_->Start(9527));
  responder_->Hang();
  pub_->SetOwnerFn([] { return std::string("b1c2f40f"); });
  pub_->RefreshOwner();
  const auto t0 = std::chrono::steady_clock::now();
  pub_->refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // a stuck shutdown would hold it for good
  EXPECT_EQ(logged("mdns responder shutdown stuck (multicast recv blocked?) — abandoning old responder").size(), 1u);
  ASSERT_EQ(responder_->Published().size(), 2u);
  EXPECT_EQ(responder_->Published()[1].TXT.at(3), "uid=b1c2f40f");

  pub_->Stop();  // stuck too: Stop still returns and withdraws
  EXPECT_FALSE(pub_->Registered());
  EXPECT_EQ(logged("mdns responder shutdown stuck (multicast recv blocked?) — abandoning old responder").size(), 2u);
}

TEST_F(MDNSTest, LostRegistration_RegisteredAgainWithBackoff) {
  startRun();
  ASSERT_TRUE(eventually([&] { return pub_->Registered(); }));

  // The daemon dies: the registration is gone, and the first two attempts to
  // register again fail.
  responder_->FailNext(2);
  responder_->loseLatest();
  ASSERT_TRUE(eventually([&] { return responder_->Published().size() == 2; }));
  EXPECT_EQ(logged("mdns registration lost; will register again").size(), 1u);
  auto retries = logged("mdns register failed; will retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_NE(retries[0].find("\"backoff\":1000000"), std::string::npos) << retries[0];

  // A refresh that cannot register any more hands over to the same retries.
  responder_->FailNext(1);
  state_->RegisterTool("xd");
  ASSERT_TRUE(eventually([&] { return responder_->Published().size() == 3; }));
  EXPECT_EQ(logged("mdns refresh failed").size(), 1u);
  EXPECT_EQ(responder_->Published()[2].TXT.at(1), "tool=xd");
  EXPECT_TRUE(pub_->Registered());
  // The refresh shut the old handle down; dropping the lost registration
  // afterwards must not shut it down again.
  EXPECT_EQ(responder_->MostShutdownsOfOneHandle(), 1);
}

// A refresh shuts the old handle down before it registers again. When that
// registration fails, no later step may shut the dead handle down again: a
// real responder would free the same objects twice.
TEST_F(MDNSTest, FailedRefresh_OldHandleIsNeverShutDownAgain) {
  struct Case {
    std::string name;
    std::function<void(sync::State&, MDNSPublisher&)> next;
    size_t published;  // registrations made in the end
  };
  const Case cases[] = {
      {"Stop", [](sync::State&, MDNSPublisher& p) { p.Stop(); }, 1},
      {"NextRefresh",
       [](sync::State& st, MDNSPublisher& p) {
         st.RegisterTool("xd");
         p.refresh();
       },
       2},
      {"NextRefreshThenStop",
       [](sync::State& st, MDNSPublisher& p) {
         st.RegisterTool("xd");
         p.refresh();
         p.Stop();
       },
       2},
  };
  for (const auto& c : cases) {
    auto state = sync::State::New();
    auto responder = std::make_shared<fakeResponder>();
    auto pub = newPublisher(state, responder);
    ASSERT_TRUE(pub->Start(9527)) << c.name;
    responder->FailNext(1);
    state->RegisterTool("figma");
    pub->refresh();
    ASSERT_EQ(responder->failures, 1) << c.name;
    c.next(*state, *pub);
    EXPECT_EQ(responder->Published().size(), c.published) << c.name;
    EXPECT_EQ(responder->MostShutdownsOfOneHandle(), 1) << c.name;
  }
}

}  // namespace
}  // namespace zv::discovery
