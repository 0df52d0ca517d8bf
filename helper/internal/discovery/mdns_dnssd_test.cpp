// The DNS-SD backend against a recording double of the dns_sd calls: what it
// asks the responder for, in which order and with which bytes, how it treats
// every refusal and later failure, and how it lets go.
#include "discovery/mdns_dnssd.h"

#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/testing/fakednssd.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace zv::discovery {
namespace {

using testing::DNSSDScript;
using testing::FakeDNSSD;

// Long enough for a loaded machine; tests wait on events, this only bounds
// a failure.
constexpr auto kLimit = 20s;

ProxyService studioMac() {
  return {
      .Instance = "Zorvane-Studio-Mac-3fa01c",
      .Service = "_zorvane._tcp",
      .Domain = "local.",
      .Port = 9527,
      .Host = "zorvane-3fa01c",
      .Addresses = {"192.168.1.5", "10.0.0.7"},
      .TXT = {"version=4", "tool=sketch", "artboard=-", "ip=192.168.1.5,10.0.0.7"},
  };
}

// Counts onLost calls and lets a test wait for the first.
struct lostProbe {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> first = std::make_shared<std::promise<void>>();
  std::function<void()> fn() {
    return [c = count, p = first] {
      if (c->fetch_add(1) == 0) p->set_value();
    };
  }
  bool wait() { return first->get_future().wait_for(kLimit) == std::future_status::ready; }
};

class DNSSDTest : public ::testing::Test {
 protected:
  void start(DNSSDScript script = {}) { FakeDNSSD::Get().Reset(std::move(script)); }
  void TearDown() override {
    EXPECT_EQ(FakeDNSSD::Get().LiveRefs(), 0) << "a ref was never freed";
    EXPECT_THAT(FakeDNSSD::Get().Violations(), IsEmpty());
  }
  FakeDNSSD& fake = FakeDNSSD::Get();
};

TEST_F(DNSSDTest, RegisterProxy_AddressRecordsOnOneConnectionThenTheService) {
  start();
  lostProbe lost;
  auto reg = NewDNSSDResponder()->RegisterProxy(studioMac(), lost.fn());
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_THAT(fake.Ops(), ElementsAre("CreateConnection conn", "RegisterRecord conn", "RegisterRecord conn",
                                      "Register service"));

  const auto calls = fake.Calls();
  const std::string wantAddr[] = {std::string("\xc0\xa8\x01\x05", 4), std::string("\x0a\x00\x00\x07", 4)};
  for (int i = 0; i < 2; ++i) {
    const auto& rec = calls[1 + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.Name, "zorvane-3fa01c.local.");
    EXPECT_EQ(rec.Flags, kDNSServiceFlagsUnique);
    EXPECT_EQ(rec.Interface, 0u);
    EXPECT_EQ(rec.RRType, kDNSServiceType_A);
    EXPECT_EQ(rec.RRClass, kDNSServiceClass_IN);
    EXPECT_EQ(rec.Data, wantAddr[i]);
  }
  const auto& svc = calls[3];
  EXPECT_EQ(svc.Flags, kDNSServiceFlagsNoAutoRename);
  EXPECT_EQ(svc.Interface, 0u);
  EXPECT_EQ(svc.Name, "Zorvane-Studio-Mac-3fa01c");
  EXPECT_EQ(svc.Type, "_zorvane._tcp");
  EXPECT_EQ(svc.Domain, "local.");
  EXPECT_EQ(svc.Host, "zorvane-3fa01c.local.");
  EXPECT_EQ(svc.Port, 9527);
  EXPECT_EQ(svc.Data, std::string("\x09version=4\x0btool=sketch\x0a" "artboard=-\x17ip=192.168.1.5,10.0.0.7"));

  (*reg)->Shutdown();
  EXPECT_THAT(fake.Ops(), ElementsAre("CreateConnection conn", "RegisterRecord conn", "RegisterRecord conn",
                                      "Register service", "Deallocate service", "Deallocate conn"));
  (*reg)->Shutdown();
  EXPECT_EQ(fake.Calls().size(), 6u) << "a second shutdown touched the responder";
  EXPECT_EQ(lost.count->load(), 0);
}

TEST_F(DNSSDTest, RegisterProxy_NoAddressesNeedsNoConnection) {
  start();
  auto svc = studioMac();
  svc.Addresses.clear();
  svc.TXT.clear();
  svc.Domain = "local";  // the trailing dot is added
  auto reg = NewDNSSDResponder()->RegisterProxy(svc, {});
  ASSERT_TRUE(reg) << reg.error().Text();
  ASSERT_THAT(fake.Ops(), ElementsAre("Register service"));
  const auto call = fake.Calls()[0];
  EXPECT_EQ(call.Host, "zorvane-3fa01c.local.");
  EXPECT_EQ(call.Domain, "local.");
  EXPECT_TRUE(call.DataNull) << "an empty TXT list is left to the responder";
  reg->reset();  // dropping the last handle withdraws it
  EXPECT_THAT(fake.Ops(), ElementsAre("Register service", "Deallocate service"));
}

TEST(DNSSDTXT, LengthPrefixedInOrderAndBounded) {
  EXPECT_EQ(*dnssdTXT({}), "");
  EXPECT_EQ(*dnssdTXT({"b=2", "a=1", ""}), std::string("\x03" "b=2\x03" "a=1\x00", 9));
  EXPECT_EQ(dnssdTXT({std::string(255, 'x')})->size(), 256u);
  EXPECT_FALSE(dnssdTXT({std::string(256, 'x')}));
  EXPECT_FALSE(dnssdTXT(std::vector<std::string>(300, std::string(250, 'x'))));  // 75 KB in all
}

// The responder refuses a call outright, or the input could never be
// published: an error naming the step, nothing left registered, and no
// onLost (the caller gets the error instead).
TEST_F(DNSSDTest, RegisterProxy_RefusedOrBadInput) {
  struct tc {
    const char* name;
    DNSSDScript script;
    std::function<void(ProxyService&)> change;
    const char* wantErr;
    std::vector<std::string> wantOps;
  };
  const std::vector<tc> cases = {
      {"connection refused", {.CreateConnection = kDNSServiceErr_Unsupported}, nullptr,
       "dns-sd connection: unsupported", {"CreateConnection conn"}},
      {"second record refused", {.RegisterRecord = {{1, kDNSServiceErr_BadParam}}}, nullptr,
       "dns-sd address 10.0.0.7: bad parameter",
       {"CreateConnection conn", "RegisterRecord conn", "RegisterRecord conn", "Deallocate conn"}},
      {"service refused", {.Register = kDNSServiceErr_NameConflict}, nullptr, "name conflict",
       {"CreateConnection conn", "RegisterRecord conn", "RegisterRecord conn", "Register service",
        "Deallocate conn"}},
      {"IPv6 address", {}, [](ProxyService& s) { s.Addresses = {"192.168.1.5", "fe80::1"}; },
       "\"fe80::1\": not an IPv4 address", {}},
      {"address out of range", {}, [](ProxyService& s) { s.Addresses = {"300.1.1.1"}; }, "not an IPv4 address",
       {}},
      {"TXT string too long", {}, [](ProxyService& s) { s.TXT.push_back("uid=" + std::string(300, 'a')); },
       "longer than 255 bytes", {}},
      {"port out of range", {}, [](ProxyService& s) { s.Port = 70000; }, "port 70000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    auto svc = studioMac();
    if (c.change) c.change(svc);
    lostProbe lost;
    auto reg = NewDNSSDResponder()->RegisterProxy(svc, lost.fn());
    ASSERT_FALSE(reg);
    EXPECT_THAT(reg.error().Text(), HasSubstr(c.wantErr));
    EXPECT_THAT(fake.Ops(), ::testing::ElementsAreArray(c.wantOps));
    EXPECT_EQ(lost.count->load(), 0);
    EXPECT_EQ(fake.LiveRefs(), 0);
  }
}

// The responder accepts the calls but answers with a failure (or goes away)
// before everything is confirmed: RegisterProxy reports it and frees both refs.
TEST_F(DNSSDTest, RegisterProxy_FailureBeforeConfirmed) {
  struct tc {
    const char* name;
    DNSSDScript script;
    std::function<void()> then;  // after the calls, while RegisterProxy waits
    const char* wantErr;
  };
  const std::vector<tc> cases = {
      {"service name taken", {.ServiceAnswer = kDNSServiceErr_NameConflict}, nullptr,
       "dns-sd register: name conflict"},
      {"host name taken", {.RecordAnswer = {{0, kDNSServiceErr_NameConflict}}}, nullptr,
       "dns-sd address 192.168.1.5: name conflict"},
      {"responder quits", {.ServiceAnswer = std::nullopt, .AnswerRecords = false},
       [] { FakeDNSSD::Get().Drop("conn"); }, "dns-sd address connection: responder not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    lostProbe lost;
    std::thread later;
    if (c.then) {
      later = std::thread([&] {
        // The calls are made before RegisterProxy starts waiting.
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (fake.Calls().size() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        c.then();
      });
    }
    auto reg = NewDNSSDResponder()->RegisterProxy(studioMac(), lost.fn());
    if (later.joinable()) later.join();
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().Text(), c.wantErr);
    EXPECT_EQ(lost.count->load(), 0);
    EXPECT_EQ(fake.LiveRefs(), 0);
  }
}

// Published, then lost: a conflict found later or the responder going away
// reaches onLost once, whatever else follows.
TEST_F(DNSSDTest, Published_LaterFailureIsLostOnce) {
  struct tc {
    const char* name;
    std::function<void()> fail;
  };
  const std::vector<tc> cases = {
      {"service conflict", [] { FakeDNSSD::Get().AnswerService(kDNSServiceErr_NameConflict); }},
      {"host conflict", [] { FakeDNSSD::Get().AnswerRecord(1, kDNSServiceErr_NameConflict); }},
      {"responder gone (service)", [] { FakeDNSSD::Get().Drop("service"); }},
      {"responder gone (addresses)", [] { FakeDNSSD::Get().Drop("conn"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    lostProbe lost;
    auto reg = NewDNSSDResponder()->RegisterProxy(studioMac(), lost.fn());
    ASSERT_TRUE(reg) << reg.error().Text();
    c.fail();
    ASSERT_TRUE(lost.wait());
    // More failures on both connections: still one call.
    fake.AnswerService(kDNSServiceErr_NameConflict);
    fake.Drop("conn");
    (*reg)->Shutdown();
    EXPECT_EQ(lost.count->load(), 1);
    EXPECT_EQ(fake.LiveRefs(), 0);
  }
}

TEST_F(DNSSDTest, NoAnswerWithinLimit_PublishedAndALaterConflictIsLost) {
  start({.ServiceAnswer = std::nullopt, .AnswerRecords = false});
  lostProbe lost;
  auto reg = NewDNSSDResponder({.SettleLimit = 0ms})->RegisterProxy(studioMac(), lost.fn());
  ASSERT_TRUE(reg) << reg.error().Text();
  fake.AnswerRecord(0, kDNSServiceErr_NoError);
  fake.AnswerRecord(1, kDNSServiceErr_NameConflict);
  ASSERT_TRUE(lost.wait());
  (*reg)->Shutdown();
}

TEST_F(DNSSDTest, Shutdown_ConcurrentCallsFreeEachRefOnce) {
  start();
  auto reg = NewDNSSDResponder()->RegisterProxy(studioMac(), {});
  ASSERT_TRUE(reg) << reg.error().Text();
  // Answers keep arriving while it shuts down.
  for (int i = 0; i < 20; ++i) fake.AnswerService(kDNSServiceErr_NoError);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([r = *reg] { r->Shutdown(); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(fake.WaitDeallocated(2, kLimit));
  int freed = 0;
  for (const auto& op : fake.Ops()) freed += op.starts_with("Deallocate");
  EXPECT_EQ(freed, 2);
}

// A caller that shuts the registration down from onLost (on the event
// thread itself) must not deadlock on that thread.
TEST_F(DNSSDTest, Shutdown_FromTheLostCallback) {
  start();
  auto slot = std::make_shared<std::shared_ptr<Registration>>();
  auto done = std::make_shared<std::promise<void>>();
  auto reg = NewDNSSDResponder()->RegisterProxy(studioMac(), [slot, done] {
    (*slot)->Shutdown();
    done->set_value();
  });
  ASSERT_TRUE(reg) << reg.error().Text();
  *slot = *reg;
  fake.Drop("service");
  ASSERT_EQ(done->get_future().wait_for(kLimit), std::future_status::ready);
  ASSERT_TRUE(fake.WaitDeallocated(2, kLimit));
  slot->reset();
}

}  // namespace
}  // namespace zv::discovery
