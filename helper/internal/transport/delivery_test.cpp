// Frame delivery and flow control, checked from the phone's side of a real
// socket: what arrives, of which kind, in which order.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "sync/testing/testimage.h"
#include "transport/lanserver.h"
#include "transport/testing/phoneclient.h"

namespace json = boost::json;

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using sync::testing::imageOf;
using sync::testing::makeRaw;
using sync::testing::noise;
using sync::testing::Raw;
using sync::testing::RGBA;
using testing::Phone;
using testing::ServerFixture;

constexpr int kKey = 1;
constexpr int kDelta = 2;

// A 384 x 256 artboard (3 x 2 tiles) of noise; `changedTile` >= 0 alters that tile.
Raw artboard(int salt = 0, int changedTile = -1, std::uint8_t alpha = 255) {
  return makeRaw(384, 256, [&](int x, int y) {
    int tile = x / 128 + 3 * (y / 128);
    int s = tile == changedTile ? salt + 1000 : salt;
    return RGBA{noise(x, y, s), noise(y, x, s), 90, alpha};
  });
}

class DeliveryTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    state->RegisterTool("figma");
    state->SetArtboards("figma", {{"A1", "One", 384, 256}, {"A2", "Two", 384, 256}}, "A1");
    StartServer();
  }

  // A handshaken phone that has taken in everything sent so far. The server
  // handles a session's messages in order and queues the handshake's frame
  // (the stored image, if any) before the pong, so everything before the
  // pong belongs to the handshake.
  std::unique_ptr<Phone> phone(bool alpha = true, const std::string& target = "/") {
    auto p = Handshaken(json::object{{"deviceName", "p"}, {"alpha", alpha}}, target);
    p->SendNoPayload("ping");
    while (auto m = p->Next()) {
      if (m->Binary) p->FrameAck();
      if (m->Type() == "pong") return p;
    }
    ADD_FAILURE() << "no pong after the handshake";
    return p;
  }

  void image(const std::string& artboard, const Raw& r, bool alpha = false, const std::string& tool = "figma") {
    state->UpdateImage(tool, imageOf(artboard, r, "png", alpha));
  }

  static std::string meta(const testing::Received& f, const char* key) {
    return json::serialize(f.FrameMeta().at(key));
  }
};

TEST_F(DeliveryTest, OneChangedTile_KeyframeThenDelta) {
  auto p = phone();
  image("A1", artboard(1));
  auto k = p->NextFrame();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->FrameKind(), kKey);
  EXPECT_EQ(json::serialize(k->FrameMeta()),
            R"({"artboardId":"A1","gridCols":3,"gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":384,"canvasHeight":256})");
  p->FrameAck();
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));

  image("A1", artboard(1, 4));
  auto d = p->NextFrame();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->FrameKind(), kDelta);
  EXPECT_EQ(meta(*d, "tileCount"), "1");
  // The index names tile (1, 1) at offset 0.
  const std::string& b = d->Data;
  std::size_t body = 4 + (static_cast<unsigned char>(b[2]) << 8 | static_cast<unsigned char>(b[3]));
  EXPECT_EQ(b.substr(body, 8), std::string("\x00\x01\x00\x01\x00\x00\x00\x00", 8));
}

TEST_F(DeliveryTest, NeverAcknowledged_OneFramePerTimeoutAndOnlyKeyframes) {
  auto p = phone();
  image("A1", artboard(1));
  ASSERT_EQ(p->NextFrame()->FrameKind(), kKey);
  // In flight: later images are refused and clear the baseline.
  image("A1", artboard(1, 0));
  image("A1", artboard(1, 1));
  EXPECT_TRUE(p->Silent());
  EXPECT_EQ(timers.FireAll(10s), 1);
  image("A1", artboard(1, 2));
  auto next = p->NextFrame();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->FrameKind(), kKey);  // a delta now would apply to the wrong picture
}

TEST_F(DeliveryTest, UnchangedImage_NothingUnlessBaselineIsAnotherArtboard) {
  auto onA1 = phone();
  image("A1", artboard(1));
  ASSERT_EQ(onA1->NextFrame()->FrameKind(), kKey);
  onA1->FrameAck();
  // A second phone whose baseline becomes A2.
  auto onA2 = phone();
  state->SetActiveArtboard("figma", "A2");
  image("A2", artboard(2));
  ASSERT_EQ(onA1->NextFrame()->FrameKind(), kKey);
  onA1->FrameAck();
  ASSERT_EQ(onA2->NextFrame()->FrameKind(), kKey);
  onA2->FrameAck();
  // Back to A1 with the same image as before: nothing changed for the
  // encoder, but both phones now hold A2 and need a switch keyframe.
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));
  image("A1", artboard(1));
  for (auto* p : {onA1.get(), onA2.get()}) {
    auto f = p->NextFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->FrameKind(), kKey);
    EXPECT_EQ(meta(*f, "artboardId"), R"("A1")");
    p->FrameAck();
  }
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));
  image("A1", artboard(1));
  EXPECT_TRUE(onA1->Silent());
  EXPECT_FALSE(logs->WithMsg("frames to device").size() > 0);
}

TEST_F(DeliveryTest, PauseAndResume) {
  image("A1", artboard(1));
  auto p = phone();
  p->SendNoPayload("pause_preview");
  p->SendNoPayload("ping");
  ASSERT_TRUE(p->NextOfType("pong"));
  image("A1", artboard(1, 3));
  EXPECT_TRUE(p->Silent());
  p->SendNoPayload("resume_preview");
  auto f = p->NextFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->FrameKind(), kKey);
}

TEST_F(DeliveryTest, BoundViewerOfInactiveTool_KeyframesButNoBroadcasts) {
  state->RegisterTool("sketch");
  state->SetArtboards("sketch", {{"S1", "S", 384, 256}}, "S1");
  auto bound = phone(true, "/?tool=sketch");
  auto unbound = phone();
  image("S1", artboard(5), false, "sketch");
  image("S1", artboard(5, 1), false, "sketch");  // refused: the first is in flight
  auto f = bound->NextFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->FrameKind(), kKey);
  bound->FrameAck();
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));
  image("S1", artboard(5, 2), false, "sketch");
  f = bound->NextFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->FrameKind(), kKey);  // bound viewers never get deltas

  state->SetArtboards("figma", {{"A1", "One", 384, 256}}, "A1");
  state->SetActiveArtboard("figma", "A1");
  ASSERT_TRUE(unbound->NextOfType("artboard_list").has_value());
  ASSERT_TRUE(unbound->NextOfType("artboard_changed").has_value());
  EXPECT_TRUE(bound->Silent());
  EXPECT_TRUE(unbound->Silent());  // sketch images never reach unbound phones
}

TEST_F(DeliveryTest, PhoneWithoutAlpha_MattesForAllUnboundUntilItLeaves) {
  auto withAlpha = phone(true);
  auto noAlpha = phone(false);
  auto jpeg = [](const testing::Received& f) {
    std::size_t body = 4 + (static_cast<unsigned char>(f.Data[2]) << 8 | static_cast<unsigned char>(f.Data[3]));
    return f.Data.substr(body, 2) == "\xff\xd8";
  };
  image("A1", artboard(1, -1, 128), true);
  for (auto* p : {withAlpha.get(), noAlpha.get()}) {
    auto f = p->NextFrame();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(jpeg(*f));  // flattened onto white
    p->FrameAck();
  }
  noAlpha.reset();
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));
  image("A1", artboard(1, 2, 128), true);
  auto f = withAlpha->NextFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->FrameKind(), kKey);  // the encoder started over
  EXPECT_FALSE(jpeg(*f));
  EXPECT_EQ(logs->WithMsg("transparency handling changed for broadcast").size(), 2u);
}

TEST_F(DeliveryTest, FrameNack_ResetsSharedEncoderForEveryone) {
  auto a = phone();
  auto b = phone();
  image("A1", artboard(1));
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_EQ(p->NextFrame()->FrameKind(), kKey);
    p->FrameAck();
  }
  a->SendNoPayload("frame_nack");
  auto again = a->NextFrame();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->FrameKind(), kKey);
  a->FrameAck();
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));
  image("A1", artboard(1, 3));
  auto f = b->NextFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->FrameKind(), kKey);
}

TEST_F(DeliveryTest, ActiveArtboardChanged_UnknownIDSendsNothing_KnownSendsStoredImage) {
  image("A2", artboard(7));
  auto p = phone();
  server->OnActiveArtboardChanged("nope");
  EXPECT_TRUE(p->Silent());
  state->SetActiveArtboard("figma", "A2");
  // The writer takes text and frames in no fixed order, so the message and
  // the stored image may arrive either way round.
  std::optional<testing::Received> changed, f;
  for (int i = 0; i < 2; ++i) {
    auto m = p->Next();
    ASSERT_TRUE(m.has_value());
    (m->Binary ? f : changed) = std::move(m);
  }
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->Type(), "artboard_changed");
  EXPECT_EQ(changed->Payload().at("artboardId").as_string(), "A2");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(meta(*f, "artboardId"), R"("A2")");
}

// The delivery job held back, as on a compute pool busy with an earlier
// image: the listener call only leaves the image, and of the images that
// pile up only the newest reaches the phones.
class HeldDeliveryTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    StopServer();
    timing.Compute = [this](std::function<void()> job) {
      std::lock_guard lock(heldMu);
      held.push_back(std::move(job));
    };
    StartServer();
  }

  // Runs the jobs posted so far; returns how many there were.
  int RunHeld() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(heldMu);
      jobs.swap(held);
    }
    for (auto& j : jobs) j();
    return static_cast<int>(jobs.size());
  }

  std::mutex heldMu;
  std::deque<std::function<void()>> held;
};

TEST_F(HeldDeliveryTest, BusyPool_OnlyTheNewestWaitingImageIsDelivered) {
  auto p = phone();
  image("A1", artboard(1));
  image("A1", artboard(1, 0));
  image("A1", artboard(1, 1));
  EXPECT_TRUE(p->Silent());
  EXPECT_EQ(RunHeld(), 1);  // one job for the three images
  auto k = p->NextFrame();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->FrameKind(), kKey);
  p->FrameAck();
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));

  // The encoder's last image is the newest one: sending it again changes
  // nothing, and the next edit is a delta against it.
  image("A1", artboard(1, 1));
  EXPECT_EQ(RunHeld(), 1);
  EXPECT_TRUE(p->Silent());
  image("A1", artboard(1));
  EXPECT_EQ(RunHeld(), 1);
  auto d = p->NextFrame();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->FrameKind(), kDelta);
  EXPECT_EQ(meta(*d, "tileCount"), "1");
}

TEST_F(HeldDeliveryTest, StoppedWithAnImageWaiting_NothingIsDeliveredAfterwards) {
  auto p = phone();
  image("A1", artboard(1));
  StopServer();
  EXPECT_EQ(RunHeld(), 1);
  image("A1", artboard(2));  // a late listener call finds delivery closed
  EXPECT_EQ(RunHeld(), 0);
  while (auto m = p->Next()) EXPECT_FALSE(m->Binary) << "a frame after the server stopped";
}

// A keyframe one phone asks for (handshake, frame_nack, resume) is made by a
// job on the compute pool, not on the phone's session task: nothing comes
// until the job runs, and asks made while it waits share it.
TEST_F(HeldDeliveryTest, KeyframeOnRequest_MadeOnThePoolOncePerWait) {
  image("A1", artboard(1, -1, 128), true);
  EXPECT_EQ(RunHeld(), 1);  // no phone yet: nothing to send
  // A phone without transparency: its keyframe is the translucent image
  // matted onto white.
  auto p = Handshaken(json::object{{"deviceName", "p"}, {"alpha", false}});
  p->SendNoPayload("frame_nack");
  p->SendNoPayload("resume_preview");
  p->SendNoPayload("ping");
  while (auto m = p->Next()) {
    ASSERT_FALSE(m->Binary) << "a keyframe made on the session's task";
    if (m->Type() == "pong") break;
  }
  EXPECT_EQ(RunHeld(), 1);
  auto k = p->NextFrame();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->FrameKind(), kKey);
  std::size_t body = 4 + (static_cast<unsigned char>(k->Data[2]) << 8 | static_cast<unsigned char>(k->Data[3]));
  EXPECT_EQ(k->Data.substr(body, 2), "\xff\xd8");  // matted: a JPEG
  p->FrameAck();
  ASSERT_TRUE(Eventually([&] { return timers.Pending(10s) == 0; }));
  p->SendNoPayload("frame_nack");
  p->SendNoPayload("ping");
  ASSERT_TRUE(p->NextOfType("pong"));
  EXPECT_EQ(RunHeld(), 1);  // a later ask gets a job of its own
  ASSERT_TRUE(p->NextFrame().has_value());
}

// Delivery on the real compute pool, with images from several plug-in
// threads at once and the server stopped while they still come: the phone
// gets frames, and nothing outlives the stop (ASan and TSan builds watch).
TEST_F(DeliveryTest, ComputePool_ConcurrentImagesAndAStopWhileDelivering) {
  StopServer();
  timing.Compute = nullptr;
  StartServer();
  auto p = phone();
  struct Senders {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    void Join() {
      stop = true;
      for (auto& t : threads) t.join();
      threads.clear();
    }
    ~Senders() { Join(); }
  } senders;
  for (int t = 0; t < 3; ++t) {
    senders.threads.emplace_back([this, &senders, t] {
      for (int i = 0; !senders.stop.load(); ++i) image("A1", artboard(t, i % 6));
    });
  }
  for (int frames = 0; frames < 3; ++frames) {
    ASSERT_TRUE(p->NextFrame().has_value());
    p->FrameAck();
  }
  StopServer();
  senders.Join();
}

TEST_F(DeliveryTest, ToolChanges_BroadcastToolStatusButNeverNothingSelected) {
  auto p = phone();
  state->RegisterTool("sketch");
  auto first = p->NextOfType("tool_status");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::serialize(first->Payload()), R"({"tool":"figma","status":"streaming","tools":["figma","sketch"]})");
  state->SelectTool("xd");  // nothing selected now: phones are not told
  state->SelectTool("sketch");
  auto second = p->NextOfType("tool_status");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Payload().at("tool").as_string(), "sketch");
}

// The status page's view of a phone: frames counted as written and as
// acknowledged, the round trip timed on the server's clock, and whether the
// next frame must be a keyframe.
class PhoneStatusTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    timing.Clock = &clock;
    state->RegisterTool("figma");
    state->SetArtboards("figma", {{"A1", "One", 384, 256}}, "A1");
    StartServer();
  }

  PhoneStatus only() {
    auto all = server->PhoneStatuses();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? PhoneStatus{} : all.front();
  }

  base::FakeClock clock;
};

TEST_F(PhoneStatusTest, FramesAcksAndRoundTrip) {
  auto p = Handshaken(json::object{{"deviceName", "Pixel"}, {"screenWidth", 390}, {"screenHeight", 844}});
  ASSERT_TRUE(Eventually([&] { return only().Handshaked; }));
  PhoneStatus st = only();
  EXPECT_EQ(st.Name, "Pixel");
  EXPECT_EQ(st.Transport, "wifi");
  EXPECT_EQ(st.Resolution, "390x844");
  EXPECT_TRUE(st.Remote.starts_with("127.0.0.1:")) << st.Remote;
  EXPECT_TRUE(st.WaitingForKeyframe);
  EXPECT_FALSE(st.LastRoundTrip.has_value());

  state->UpdateImage("figma", imageOf("A1", artboard(1), "png", false));
  ASSERT_EQ(p->NextFrame()->FrameKind(), kKey);
  ASSERT_TRUE(Eventually([&] { return only().FramesSent == 1; }));
  clock.Advance(42ms);
  p->FrameAck();
  ASSERT_TRUE(Eventually([&] { return only().FramesAcked == 1; }));
  st = only();
  EXPECT_EQ(st.LastRoundTrip, std::chrono::nanoseconds(42ms));
  EXPECT_FALSE(st.WaitingForKeyframe);

  // A refused frame is not an acknowledgement and times nothing.
  state->UpdateImage("figma", imageOf("A1", artboard(1, 2), "png", false));
  ASSERT_EQ(p->NextFrame()->FrameKind(), kDelta);
  ASSERT_TRUE(Eventually([&] { return only().FramesSent == 2; }));
  clock.Advance(500ms);
  p->SendNoPayload("frame_nack");
  ASSERT_EQ(p->NextFrame()->FrameKind(), kKey);  // the nack's resend
  st = only();
  EXPECT_EQ(st.FramesAcked, 1);
  EXPECT_EQ(st.LastRoundTrip, std::chrono::nanoseconds(42ms));
}

}  // namespace
}  // namespace zv::transport
