// Private preview seen from phones on a real loopback socket: what a held
// phone receives (nothing of the designs), how it gets in (pairing key, the
// designer's approval, the trust store), and how it is put out again.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "sync/testing/testimage.h"
#include "transport/lanserver.h"
#include "transport/testing/phoneclient.h"
#include "transport/truststore.h"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using sync::testing::imageOf;
using sync::testing::makeRaw;
using sync::testing::noise;
using sync::testing::RGBA;
using testing::Phone;
using testing::Received;
using testing::ServerFixture;

// The salt goes only into the red channel; the other channels stay at 40, 90 and 255. The size
// matches the 256 by 128 declared for A1 in the artboard lists.
sync::ImagePtr picture(int salt) {
  return imageOf("A1", makeRaw(256, 128, [&](int x, int y) { return RGBA{noise(x, y, salt), 40, 90, 255}; }), "png",
                 false);
}

// Everything a phone receives up to the answer to a ping. The server queues
// a session's frames and messages before it reads the phone's next message,
// so whatever was due before the ping arrives before the pong.
std::vector<Received> drain(Phone& p) {
  p.SendNoPayload("ping");
  std::vector<Received> got;
  while (auto m = p.Next()) {
    // The pong itself is left out of the result, so an empty list means that nothing at all was
    // due to the phone.
    if (m->Type() == "pong") return got;
    if (m->Binary) p.FrameAck();
    got.push_back(std::move(*m));
  }
  // A non-fatal failure, because this function returns a value; the caller still gets what arrived
  // before the connection gave out.
  ADD_FAILURE() << "no pong";
  return got;
}

bool hasFrame(const std::vector<Received>& got) {
  return std::any_of(got.begin(), got.end(), [](const Received& r) { return r.Binary; });
}

// The artboards of the artboard_list among `got`; -1 without one.
int listed(const std::vector<Received>& got) {
  // The first list found decides. A list with no artboards gives 0, which stays distinct from the
  // -1 for no list.
  for (const auto& r : got) {
    if (!r.Binary && r.Type() == "artboard_list") return static_cast<int>(r.Payload().at("artboards").as_array().size());
  }
  return -1;
}

std::string types(const std::vector<Received>& got) {
  std::string out;
  for (const auto& r : got) out += (r.Binary ? std::string("<frame>") : r.Type()) + " ";
  return out;
}

// Gives each test its own directory and trust store, and a state that already holds one artboard
// with an image, so there is something to withhold. Start then brings up the server in the wanted
// mode, and its callbacks copy the live and held phones into the fixture.
class PrivatePreviewTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/zv-private-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto t = TrustStore::Load(dir);
    ASSERT_TRUE(t.has_value());
    trust = *t;
    state->RegisterTool("figma");
    state->SetArtboards("figma", {{"A1", "Secret launch", 256, 128}}, "A1");
    state->UpdateImage("figma", picture(1));
  }
  void TearDown() override {
    ServerFixture::TearDown();
    // Comes after the base teardown because the server shares the store whose file lives in this
    // directory.
    fs::remove_all(dir);
  }

  // Turning the mode on also makes the first pairing key, so a test started with true can read
  // PairingKey() at once.
  void Start(bool privateOn) {
    StartServer([&](LANServer& s) {
      s.SetTrustStore(trust);
      s.SetPrivateMode(privateOn);
      s.OnDevicesChanged = [this](std::vector<MobileDevice> d) {
        std::lock_guard lock(mu);
        live = std::move(d);
      };
      s.OnPendingDevicesChanged = [this](std::vector<MobileDevice> d) {
        std::lock_guard lock(mu);
        pending = std::move(d);
      };
    });
  }

  // Dials and answers session_init; returns the phone and the init.
  std::pair<std::unique_ptr<Phone>, json::value> Join(json::object ack) {
    auto p = Dial();
    auto init = p->NextOfType("session_init");
    EXPECT_TRUE(init.has_value());
    p->Ack(ack);
    // Without a session_init the failure is recorded and a null value takes its place.
    return {std::move(p), init ? init->Payload() : json::value()};
  }

  std::string pendingID() {
    std::string id;
    // The device list is reported some time after the phone's ack, hence the polling. Exactly one
    // held phone is required, so the id cannot belong to another; on a timeout the id stays empty.
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      if (pending.size() != 1) return false;
      id = pending[0].ID;
      return true;
    }));
    return id;
  }

  std::string dir;
  std::shared_ptr<TrustStore> trust;
  std::mutex mu;
  // Each callback replaces its whole list, so these hold the latest report; read them under mu.
  std::vector<MobileDevice> live, pending;
};

TEST_F(PrivatePreviewTest, UntrustedPhone_GetsNothingUntilApproved_ThenCatchesUp) {
  Start(true);
  auto [p, init] = Join({{"deviceName", "Stranger"}, {"deviceId", "ph-1"}});
  // The session_init goes out before the phone has named itself, so the list must be withheld
  // already here, not just after the ack.
  EXPECT_EQ(json::serialize(init.at("artboards")), "[]");
  EXPECT_EQ(init.at("activeArtboard"), "");
  EXPECT_EQ(init.at("approval"), "pending");

  const std::string id = pendingID();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(live.empty()) << "a held phone is no viewer";
    EXPECT_EQ(pending[0].Status, "pending");
    EXPECT_EQ(pending[0].Name, "Stranger");
  }
  // New images, list changes and its own requests: nothing comes back, and
  // it steers nothing.
  state->UpdateImage("figma", picture(2));
  state->SetArtboards("figma", {{"A1", "Secret launch", 256, 128}, {"A2", "Pricing", 256, 128}}, "A1");
  p->Send("artboard_select", json::object{{"artboardId", "A2"}});
  p->Send("select_tool", json::object{{"tool", "figma"}});
  p->SendNoPayload("refresh_capture");
  // The ping travels behind the three requests on the same connection, so once the pong is back
  // the server has read them. A1 still being active then shows that the selection of A2 was
  // dropped, not merely late.
  auto got = drain(*p);
  EXPECT_TRUE(got.empty()) << types(got);
  EXPECT_EQ(state->Snapshot().ActiveArtboard, "A1");

  // An unknown session is an error and approves nobody.
  EXPECT_FALSE(server->Approve("no-such-session").has_value());
  ASSERT_TRUE(server->Approve(id).has_value());
  auto caught = drain(*p);
  // Two artboards, because A2 was added while the phone was held: release sends the list as it
  // stands now, then the current keyframe.
  EXPECT_EQ(listed(caught), 2) << types(caught);
  EXPECT_TRUE(hasFrame(caught)) << types(caught);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return live.size() == 1 && pending.empty();
  }));
  // Approve adds the phone to the store before it returns, so no polling is needed. Via tells this
  // route apart from "key".
  ASSERT_TRUE(trust->IsTrusted("ph-1"));
  EXPECT_EQ(trust->List()[0].Via, "designer");

  // Remembered: its next session is let in at the handshake.
  p->Close();
  // No pairing key this time: the session starts out held, and admitOnAck lets it in because the
  // store knows ph-1.
  auto [again, init2] = Join({{"deviceName", "Stranger"}, {"deviceId", "ph-1"}});
  auto got2 = drain(*again);
  EXPECT_TRUE(hasFrame(got2)) << types(got2);
}

TEST_F(PrivatePreviewTest, PairingKey_AdmitsOnlyWhenCurrent) {
  Start(true);
  const std::string first = server->PairingKey();
  ASSERT_EQ(first.size(), 22u);
  // Rotation does nothing while private mode is off, so the test must start with it on.
  server->RotatePairingKey();
  const std::string current = server->PairingKey();
  ASSERT_NE(current, first);
  struct Case {
    const char* name;
    std::string key;
    bool admitted;
  } cases[] = {
      {"current key", current, true},
      {"key before the rotation", first, false},
      {"no key", "", false},
      {"current key cut short", current.substr(0, 21), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh id, dev-0 to dev-3. The first case puts its phone in the trust
    // store, and a reused id would then be admitted whatever key it sent.
    const std::string dev = "dev-" + std::to_string(n++);
    json::object ack{{"deviceName", "Phone"}, {"deviceId", dev}};
    if (!c.key.empty()) ack["pairingKey"] = c.key;
    auto [p, init] = Join(ack);
    auto got = drain(*p);
    EXPECT_EQ(hasFrame(got), c.admitted) << types(got);
    EXPECT_EQ(trust->IsTrusted(dev), c.admitted);
    if (c.admitted) {
      EXPECT_EQ(trust->List().back().KeyID, pairingKeyID(current));
    }
  }
  // The key never reaches the file, only its fingerprint.
  ASSERT_TRUE(Eventually([&] {
    // The save after a key approval runs on the blocking pool, so the file may lag behind the
    // admission. Waiting for dev-0, the one admitted phone, matters: in a file not yet written,
    // the key's absence would prove nothing.
    auto text = base::ReadFile(trust->Path());
    return text && text->find("dev-0") != std::string::npos;
  }));
  EXPECT_EQ(base::ReadFile(trust->Path())->find(current), std::string::npos);
}

TEST_F(PrivatePreviewTest, RevokeAndRefuse_EndSessionsAtOnce) {
  Start(true);
  auto [approved, i1] = Join({{"deviceName", "Mine"}, {"deviceId", "mine"}, {"pairingKey", server->PairingKey()}});
  ASSERT_TRUE(hasFrame(drain(*approved)));
  auto r = server->Revoke("mine");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  auto closed = approved->WaitClosed();
  EXPECT_EQ(closed.Code, kCloseRevoked);
  EXPECT_FALSE(trust->IsTrusted("mine"));
  // Read without polling, since Revoke removes the entry within the call and would have returned a
  // failed save as an error. The search is case-sensitive, so it looks for the id and not the name
  // "Mine".
  EXPECT_EQ(base::ReadFile(trust->Path())->find("mine"), std::string::npos);
  // An id that neither the store nor a session knows is a success holding false, not an error.
  EXPECT_FALSE(*server->Revoke("never-seen"));

  auto [stranger, i2] = Join({{"deviceName", "Stranger"}, {"deviceId", "other"}});
  ASSERT_TRUE(server->Refuse(pendingID()).has_value());
  EXPECT_EQ(stranger->WaitClosed().Code, kCloseRefused);
  // Refuse only closes the session and writes nothing to the store.
  EXPECT_FALSE(trust->IsTrusted("other"));
}

TEST_F(PrivatePreviewTest, SwitchingOn_HoldsWatchingStrangers_SwitchingOff_LetsThemIn) {
  Start(false);
  auto [p, init] = Join({{"deviceName", "Stranger"}, {"deviceId", "x"}});
  EXPECT_FALSE(init.as_object().contains("approval"));
  EXPECT_EQ(init.at("artboards").as_array().size(), 1u);
  ASSERT_TRUE(hasFrame(drain(*p)));
  EXPECT_EQ(server->PairingKey(), "");

  // The phone has handshaked but x is not in the store, so its open session turns to pending on
  // the spot. The earlier drain took what was already due, which is why the next one must come
  // back empty.
  server->SetPrivateMode(true);
  EXPECT_EQ(server->PairingKey().size(), 22u);
  state->UpdateImage("figma", picture(3));
  state->SetArtboards("figma", {{"A1", "Secret launch", 256, 128}, {"A3", "Roadmap", 256, 128}}, "A1");
  auto held = drain(*p);
  EXPECT_TRUE(held.empty()) << types(held);

  server->SetPrivateMode(false);
  auto caught = drain(*p);
  // A1 and A3: the change made while the phone was held reaches it through release.
  EXPECT_EQ(listed(caught), 2) << types(caught);
  EXPECT_TRUE(hasFrame(caught)) << types(caught);
}

TEST_F(PrivatePreviewTest, HandedInConnection_IsNeverHeld) {
  Start(true);
  // A connected socket pair stands in for the cable. It is handed straight to
  // HandleConnWithOptions instead of being dialed through the LAN port.
  asio::local::stream_protocol::socket helperEnd(asio::make_strand(rt->Context()));
  asio::local::stream_protocol::socket phoneEnd(asio::make_strand(rt->Context()));
  asio::local::connect_pair(helperEnd, phoneEnd);
  // Both ends are started before either result is awaited, because the WebSocket handshake needs
  // the two sides running together.
  auto accepted = asio::co_spawn(rt->Executor(), netio::AcceptWebSocket(netio::MakeUnixStream(std::move(helperEnd), "usb:1"), 5s),
                                 asio::use_future);
  auto dialed = asio::co_spawn(
      rt->Executor(), netio::DialWebSocket(netio::MakeUnixStream(std::move(phoneEnd), "phone"), "localhost", "/", 5s),
      asio::use_future);
  auto helperConn = accepted.get();
  auto phoneConn = dialed.get();
  ASSERT_TRUE(helperConn && phoneConn);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ended = asio::co_spawn(rt->Executor(), server->HandleConnWithOptions(ctx, *helperConn, "usb:1", "usb", ""),
                              asio::use_future);
  auto phone = Phone::Adopt(*phoneConn);
  auto init = phone->NextOfType("session_init");
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->Payload().at("artboards").as_array().size(), 1u);
  // Neither a device id nor a pairing key is sent, yet a frame must follow although private mode
  // is on.
  phone->Ack(json::object{{"deviceName", "Cable"}});
  EXPECT_TRUE(phone->NextFrame().has_value());
  cancel();
  // Dropping the future would not wait for the session, so its end is awaited here.
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

TEST(TrustStore, SurvivesRestart_PrivateFile_UnreadableFileSetAside) {
  char tmpl[] = "/tmp/zv-trust-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // The scope drops the first store, so the second load has to get its phones from the file, as
    // after a restart.
    auto t = TrustStore::Load(dir);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE((*t)->List().empty());
    ASSERT_TRUE((*t)->Add({"a", "Anna's iPhone", "key", "0123456789abcdef", ""}).has_value());
    ASSERT_TRUE((*t)->Add({"b", "Pixel", "designer", "", ""}).has_value());
    ASSERT_TRUE((*t)->Remove("b").has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/trusted-phones.json").c_str(), &st), 0);
  // The mask strips the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto t = TrustStore::Load(dir);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ((*t)->List().size(), 1u);
    EXPECT_EQ((*t)->List()[0].Name, "Anna's iPhone");
    EXPECT_TRUE((*t)->IsTrusted("a"));
    // A phone may send no device id, and admitOnAck passes that empty id to IsTrusted, so it must
    // never match.
    EXPECT_FALSE((*t)->IsTrusted(""));
  }
  // In turn: an empty file, an id that is not a string, an array where an object belongs, and an
  // entry without an id.
  for (const char* bad : {"", "{\"phones\":[{\"deviceId\":7}]}", "[]", "{\"phones\":[{\"name\":\"no id\"}]}"}) {
    SCOPED_TRACE(bad);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // Load reads it.
    std::ofstream(dir + "/trusted-phones.json") << bad;
    auto t = TrustStore::Load(dir);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE((*t)->List().empty());
    EXPECT_TRUE(fs::exists(dir + "/trusted-phones.json.bak"));
    // From the second round on a .bak is already there, so it is the missing original that shows
    // this round's file was moved away.
    EXPECT_FALSE(fs::exists(dir + "/trusted-phones.json"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::transport
