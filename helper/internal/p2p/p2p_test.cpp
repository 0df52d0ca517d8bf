// The peer-to-peer link seen from a phone's QUIC client on loopback, with
// the streams served by a real LAN server.
#include "p2p/p2p.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/task.h"
#include "p2p/quic.h"
#include "sync/testing/testimage.h"
#include "p2p/testing/testphone.h"
#include "process.h"
#include "transport/testing/phoneclient.h"

namespace asio = boost::asio;
namespace json = boost::json;
using udp = asio::ip::udp;

namespace zv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackSTUN;
using testing::PhoneConfig;
using testing::QUICPhone;

constexpr std::string_view kNonce = "n7k2q9x4m1c8";

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: helper\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The first complete WebSocket message after the HTTP answer in `in`, as
// text; empty while incomplete. Server frames are unmasked.
std::string firstMessage(const std::string& in) {
  auto hdr = in.find("\r\n\r\n");
  if (hdr == std::string::npos) return {};
  std::size_t p = hdr + 4;
  if (in.size() < p + 2) return {};
  std::uint64_t len = static_cast<unsigned char>(in[p + 1]) & 0x7f;
  p += 2;
  if (len == 126) {
    if (in.size() < p + 2) return {};
    len = (std::uint64_t(static_cast<unsigned char>(in[p])) << 8) | static_cast<unsigned char>(in[p + 1]);
    p += 2;
  } else if (len == 127) {
    if (in.size() < p + 8) return {};
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in[p + i]);
    p += 8;
  }
  if (in.size() < p + len) return {};
  return in.substr(p, len);
}

struct wsMessage {
  int opcode = 0;
  std::string data;
};

// Every complete WebSocket message after the HTTP answer in `in` (server
// frames: unmasked, unfragmented).
std::vector<wsMessage> messages(const std::string& in) {
  std::vector<wsMessage> out;
  auto hdr = in.find("\r\n\r\n");
  if (hdr == std::string::npos) return out;
  std::size_t p = hdr + 4;
  for (;;) {
    if (in.size() < p + 2) return out;
    const int opcode = static_cast<unsigned char>(in[p]) & 0x0f;
    std::uint64_t len = static_cast<unsigned char>(in[p + 1]) & 0x7f;
    std::size_t q = p + 2;
    const int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (in.size() < q + ext) return out;
    if (ext) {
      len = 0;
      for (int i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(in[q + i]);
      q += ext;
    }
    if (in.size() < q + len) return out;
    out.push_back({opcode, in.substr(q, len)});
    p = q + len;
  }
}

// A phone's text message: masked, as clients must send them.
std::string maskedText(const std::string& text) {
  std::string f;
  f += static_cast<char>(0x81);
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

unsigned short freeUDPPort() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

int openFDs() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class P2PTest : public transport::testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    std::tie(ctx, ctxCancel) = base::Context::WithCancel(base::Context::Background());
    stun = std::make_unique<LoopbackSTUN>(rt->Context());
    timing.HeaderTimeout = 1s;
    StartServer();
    ASSERT_TRUE(Eventually([&] { return server->Port() != 0; }));
    p2p = makeServer();
  }

  void TearDown() override {
    if (ctxCancel) ctxCancel();
    if (p2p) {
      EXPECT_TRUE(Eventually([&] { return p2p->Active() == 0; })) << "an Accept's tasks outlived the test";
    }
    phones.clear();
    stun.reset();
    ServerFixture::TearDown();
  }

  std::unique_ptr<Server> makeServer() {
    auto s = std::make_unique<Server>();
    s->STUNHost = "127.0.0.1";
    s->STUNPort = stun->Port();
    s->Log = logging::Logger(logs, logging::Level::kDebug).WithComponent("p2p");
    s->ListenUDP = [this](const asio::any_io_executor& ex) -> base::Result<udp::socket> {
      ++socketsOpened;
      return udp::socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    };
    auto lan = server;
    s->Serve = [lan](std::shared_ptr<netio::StreamListener> l) { return lan->ServeExtra(std::move(l)); };
    s->timing.Probe.attemptWait = 2s;
    return s;
  }

  base::Result<AcceptResult> accept(Server& s, std::vector<std::string> candidates, std::string nonce = std::string(kNonce)) {
    return asio::co_spawn(rt->Executor(), s.Accept(ctx, "peer-1", "Test Phone", std::move(candidates), std::move(nonce)),
                          asio::use_future)
        .get();
  }

  // Accepts for a phone that will dial from `phonePort`.
  AcceptResult acceptFor(unsigned short phonePort) {
    auto r = accept(*p2p, {fmt::format("127.0.0.1:{}", phonePort)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r.value_or(AcceptResult{});
  }

  std::shared_ptr<QUICPhone> dial(const AcceptResult& r, PhoneConfig cfg) {
    auto colon = r.Addrs.at(0).rfind(':');
    udp::endpoint at(asio::ip::make_address_v4(r.Addrs[0].substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(r.Addrs[0].substr(colon + 1))));
    auto phone = QUICPhone::Dial(rt->Context(), at, std::move(cfg));
    EXPECT_NE(phone, nullptr);
    phones.push_back(phone);
    return phone;
  }

  PhoneConfig rightPhone(const AcceptResult& r, unsigned short port = 0) {
    PhoneConfig c;
    c.serverName = std::string(kNonce);
    c.pin = r.Fingerprint;
    c.local.port(port);
    return c;
  }

  // Opens a stream, upgrades it and returns session_init's JSON.
  json::value openSession(QUICPhone& phone, std::int64_t* streamOut = nullptr) {
    auto id = phone.OpenStream();
    EXPECT_GE(id, 0);
    if (streamOut) *streamOut = id;
    phone.Send(id, kUpgrade);
    auto got = phone.WaitData(id, [](const std::string& in) { return !firstMessage(in).empty(); });
    if (!got) return nullptr;
    EXPECT_TRUE(got->starts_with("HTTP/1.1 101")) << *got;
    return json::parse(firstMessage(*got));
  }

  std::size_t logged(std::string_view msg) { return logs->WithMsg(msg).size(); }

  base::Context ctx = base::Context::Background();
  base::CancelFunc ctxCancel;
  std::unique_ptr<LoopbackSTUN> stun;
  std::unique_ptr<Server> p2p;
  std::atomic<int> socketsOpened{0};
  std::vector<std::shared_ptr<QUICPhone>> phones;
};

TEST_F(P2PTest, Session_RunsOverAQUICStream) {
  const auto port = freeUDPPort();
  auto r = acceptFor(port);
  ASSERT_EQ(r.Addrs.size(), 1u);
  EXPECT_EQ(r.Fingerprint.size(), 64u);
  ASSERT_EQ(logged("p2p: listening"), 1u);
  const auto line = logs->WithMsg("p2p: listening")[0];
  EXPECT_NE(line.find(fmt::format("\"public\":\"{}\"", r.Addrs[0])), std::string::npos) << line;
  EXPECT_NE(line.find("\"p2p\":\"peer-1\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"device\":\"Test Phone\""), std::string::npos) << line;

  // The pin makes the handshake fail unless the certificate is the one
  // whose fingerprint Accept returned.
  auto phone = dial(r, rightPhone(r, port));
  ASSERT_TRUE(phone->WaitHandshake());
  auto init = openSession(*phone);
  ASSERT_TRUE(init.is_object()) << init;
  EXPECT_EQ(init.as_object().at("type"), "session_init");
  EXPECT_TRUE(Eventually([&] { return logged("p2p: connected") == 1; }));
  EXPECT_NE(logs->WithMsg("p2p: connected")[0].find(fmt::format("\"remote\":\"127.0.0.1:{}\"", port)), std::string::npos);

  // A second stream is a second session beside the first.
  auto second = openSession(*phone);
  ASSERT_TRUE(second.is_object());
  EXPECT_TRUE(Eventually([&] { return server->SessionCount() == 2; }));

  // The phone's close ends the link and its sessions.
  phone->Close();
  EXPECT_TRUE(Eventually([&] { return logged("p2p: connection closed") == 1; }));
  EXPECT_TRUE(Eventually([&] { return server->SessionCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return p2p->Active() == 0; }));
}

TEST_F(P2PTest, Session_DeliversAPlugInsFramesOverTheStream) {
  auto r = acceptFor(freeUDPPort());
  auto phone = dial(r, rightPhone(r));
  ASSERT_TRUE(phone->WaitHandshake());
  std::int64_t id = -1;
  ASSERT_TRUE(openSession(*phone, &id).is_object());
  phone->Send(id, maskedText(R"({"type":"session_ack","payload":{"deviceName":"quic"}})"));
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));

  // A plug-in's artboard and a 512 x 512 image of noise: a keyframe of a
  // few hundred KB, many packets and more than one flow-control window.
  state->RegisterTool("figma");
  state->SetArtboards("figma", {{"A1", "Home", 512, 512}}, "A1");
  auto raw = sync::testing::makeRaw(512, 512, [](int x, int y) {
    return sync::testing::RGBA{sync::testing::noise(x, y), sync::testing::noise(y, x), 7, 255};
  });
  state->UpdateImage("figma", sync::testing::imageOf("A1", raw));
  auto got = phone->WaitData(id, [](const std::string& in) {
    for (const auto& m : messages(in)) {
      if (m.opcode == 2) return true;
    }
    return false;
  });
  ASSERT_TRUE(got.has_value());
  for (const auto& m : messages(*got)) {
    if (m.opcode != 2) continue;
    ASSERT_GE(m.data.size(), 4u);
    EXPECT_EQ(m.data[1], 1) << "a keyframe";
    EXPECT_GT(m.data.size(), kStreamWindow / 4);
  }
}

// The phone's window is 64 KB and it never returns credit. The helper may
// hold its bounded send buffer beyond that, no more: the keyframe's write
// cannot finish, the LAN server's write limit ends the session, and no
// buffer grew to take the whole frame.
TEST_F(P2PTest, FlowControl_APhoneThatStopsReadingStallsTheWriter) {
  StopServer();
  timing.WriteTimeout = 1s;
  StartServer();
  ASSERT_TRUE(Eventually([&] { return server->Port() != 0; }));
  p2p = makeServer();
  auto r = acceptFor(freeUDPPort());
  PhoneConfig cfg = rightPhone(r);
  cfg.maxStreamWindow = 64 << 10;
  cfg.holdCredit = true;
  auto phone = dial(r, cfg);
  ASSERT_TRUE(phone->WaitHandshake());
  std::int64_t id = -1;
  ASSERT_TRUE(openSession(*phone, &id).is_object());
  phone->Send(id, maskedText(R"({"type":"session_ack","payload":{"deviceName":"stalled"}})"));
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));

  // Noise in every channel: a keyframe well over the window and the send
  // buffer together.
  constexpr int kSide = 1400;
  state->RegisterTool("figma");
  state->SetArtboards("figma", {{"A1", "Home", kSide, kSide}}, "A1");
  auto raw = sync::testing::makeRaw(kSide, kSide, [](int x, int y) {
    return sync::testing::RGBA{sync::testing::noise(x, y), sync::testing::noise(y, x), sync::testing::noise(x, y, 3), 255};
  });
  auto image = sync::testing::imageOf("A1", raw);
  ASSERT_GT(image->Bytes.size(), (64u << 10) + kStreamSendBuffer);
  state->UpdateImage("figma", image);
  EXPECT_TRUE(Eventually([&] { return server->SessionCount() == 0; }));
  auto got = phone->WaitData(id, [](const std::string&) { return true; });
  ASSERT_TRUE(got.has_value());
  EXPECT_LE(got->size(), (64u << 10) + 4096) << "the phone's window was overrun";
}

// Each stream carries a full stream window of which the helper reads one
// byte, then the stream ends with the rest unread: the phone resets it, or
// the helper closes it. The unread bytes must give their connection credit
// back, or the connection's window (four stream windows) runs dry after a
// few such streams and the phone can send nothing on any stream.
TEST_F(P2PTest, FlowControl_UnreadBytesOfEndedStreamsGiveTheirCreditBack) {
  for (const bool phoneResets : {true, false}) {
    SCOPED_TRACE(phoneResets ? "phone resets" : "helper closes");
    // The helper's side: each stream is held after its first byte.
    auto held = std::make_shared<base::Queue<netio::AnyStream>>(64);
    p2p->Serve = [held](std::shared_ptr<netio::StreamListener> l) -> asio::awaitable<base::Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto s = co_await l->Accept();
        if (!s) co_return base::Result<void>{};
        asio::co_spawn(
            ex,
            [](netio::AnyStream stream, std::shared_ptr<base::Queue<netio::AnyStream>> held) -> asio::awaitable<void> {
              char first = 0;
              auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&first, 1), asio::as_tuple(asio::use_awaitable));
              if (ec || !held->TrySend(stream)) stream.Close();
            }(*s, held),
            asio::detached);
      }
    };
    auto r = acceptFor(freeUDPPort());
    auto phone = dial(r, rightPhone(r));
    ASSERT_TRUE(phone->WaitHandshake());
    const int rounds = static_cast<int>(kConnWindow / kStreamWindow) + 2;
    for (int i = 0; i < rounds; ++i) {
      SCOPED_TRACE(i);
      auto id = phone->OpenStream();
      ASSERT_GE(id, 0);
      phone->Send(id, std::string(kStreamWindow, 'x'));
      ASSERT_TRUE(phone->WaitAcked(id, kStreamWindow)) << "the connection's window ran dry";
      std::optional<netio::AnyStream> stream;
      ASSERT_TRUE(Eventually([&] { return (stream = held->TryReceive()).has_value(); }));
      if (phoneResets) phone->Reset(id);
      stream->Close();
      EXPECT_TRUE(phone->WaitStreamEnd(id));
    }
    phone->Close();
    ASSERT_TRUE(Eventually([&] { return p2p->Active() == 0; }));
  }
}

TEST_F(P2PTest, Handshake_RefusedUnlessALPNAndNonceMatch) {
  struct Case {
    std::string name;
    std::string serverName;
    std::string alpn;
    std::string reason;  // the server's CONNECTION_CLOSE reason, when it names one
  } cases[] = {
      {"wrong nonce", "wrong-nonce", "zv-p2p", "p2p: wrong nonce"},
      {"no server name", "", "zv-p2p", "p2p: wrong nonce"},
      {"nonce in other case", "N7K2Q9X4M1C8", "zv-p2p", "p2p: wrong nonce"},
      {"other protocol", std::string(kNonce), "h3", ""},
      {"no protocol offered", std::string(kNonce), "", ""},
  };
  p2p->timing.AcceptWindow = 60s;
  auto r = acceptFor(freeUDPPort());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneConfig cfg = rightPhone(r);
    cfg.serverName = c.serverName;
    cfg.alpn = c.alpn;
    auto phone = dial(r, cfg);
    EXPECT_FALSE(phone->WaitHandshake());
    ASSERT_TRUE(phone->WaitClosed().has_value());
    // TLS alerts travel as CRYPTO_ERROR 0x100 + alert: unrecognized_name
    // (112) for the name, no_application_protocol (120) for ALPN.
    EXPECT_EQ(phone->CloseCode(), c.reason.empty() ? 0x178u : 0x170u);
    if (!c.reason.empty()) {
      EXPECT_EQ(phone->CloseReason(), c.reason);
    }
  }
  EXPECT_TRUE(Eventually([&] { return logged("p2p: handshake failed") >= std::size(cases); }));
  EXPECT_NE(logs->WithMsg("p2p: handshake failed")[0].find("\"err\":\"p2p: wrong nonce\""), std::string::npos)
      << logs->WithMsg("p2p: handshake failed")[0];
  // The listener kept waiting: the right phone still gets in.
  auto phone = dial(r, rightPhone(r));
  EXPECT_TRUE(phone->WaitHandshake());
  EXPECT_TRUE(openSession(*phone).is_object());
}

// Debian's gtlsclient links the same libngtcp2, so it is no independent
// stack, but it is a client we did not write: it offers only ALPN "h3" and
// must be refused, while the listener goes on waiting for the phone.
TEST_F(P2PTest, Handshake_GtlsclientIsRefused) {
  if (access("/usr/bin/gtlsclient", X_OK) != 0) GTEST_SKIP() << "gtlsclient missing (package ngtcp2-client)";
  p2p->timing.AcceptWindow = 60s;
  auto r = acceptFor(freeUDPPort());
  const std::string port = r.Addrs[0].substr(r.Addrs[0].rfind(':') + 1);
  zv::testing::TempDir dir;
  zv::testing::Process client({"/usr/bin/gtlsclient", "--exit-on-all-streams-close", "--timeout=5s", "127.0.0.1", port,
                               "https://127.0.0.1/"},
                              {}, dir.Path());
  if (!client.Wait(20s)) {
    client.Signal(SIGKILL);
    client.Wait(5s);
  }
  EXPECT_EQ(client.Stdout().find("Negotiated ALPN"), std::string::npos) << client.Stdout();
  EXPECT_TRUE(Eventually([&] { return logged("p2p: handshake failed") >= 1; }));
  auto phone = dial(r, rightPhone(r));
  EXPECT_TRUE(phone->WaitHandshake());
}

TEST_F(P2PTest, Accept_RefusesBadRequestsBeforeOpeningASocket) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string nonce;
    std::string err;
  } cases[] = {
      {"no candidates", {}, std::string(kNonce), "no usable phone candidate"},
      {"malformed", {"1.2.3.4", ":80", "1.2.3.4:", "1.2.3.4:0", "1.2.3.4:70000", "1.2.3.4:8x", "[::1]:80"},
       std::string(kNonce), "no usable phone candidate"},
      {"empty nonce", {"127.0.0.1:9"}, "", "p2p: nonce is not a usable tls server name"},
      {"underscore", {"127.0.0.1:9"}, "a_b", "p2p: nonce is not a usable tls server name"},
      {"space", {"127.0.0.1:9"}, "a b", "p2p: nonce is not a usable tls server name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = accept(*p2p, c.candidates, c.nonce);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(socketsOpened.load(), 0);
  EXPECT_EQ(stun->Requests(), 0);
}

// A request's candidate list is the phone's to fill: only the first few are
// used, and host names that never resolve cannot hold the request up.
TEST(ResolveCandidates, FirstFewOnlyAndNamesWithinTheLimit) {
  base::IoRuntime rt{2};
  // Hanging lookups wait on this; closed at the end, it lets them finish.
  auto never = std::make_shared<base::Queue<int>>(1);
  std::atomic<int> lookups{0};
  CandidateLookup lookup = [never, &lookups](std::string host,
                                             std::string port) -> asio::awaitable<std::optional<udp::endpoint>> {
    ++lookups;
    if (host == "slow.test") {
      (void)co_await never->Receive();
      co_return std::nullopt;
    }
    if (host != "fast.test") co_return std::nullopt;
    co_return udp::endpoint(asio::ip::make_address_v4("10.9.9.9"), static_cast<unsigned short>(std::stoi(port)));
  };
  auto resolve = [&](base::Context ctx, std::vector<std::string> candidates, std::chrono::nanoseconds limit) {
    auto fut = asio::co_spawn(rt.Executor(), resolveCandidates(ctx, std::move(candidates), limit, lookup),
                              asio::use_future);
    EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
    std::vector<std::string> out;
    for (const auto& ep : fut.get()) out.push_back(ep.address().to_string() + ":" + std::to_string(ep.port()));
    return out;
  };

  std::vector<std::string> many;
  for (int i = 1; i <= 3000; ++i) many.push_back(fmt::format("10.0.{}.{}:{}", i / 250, i % 250, 1000 + i));
  many.push_back("fast.test:1");
  auto first = resolve(base::Context::Background(), many, 1h);
  ASSERT_EQ(first.size(), kMaxPhoneCandidates);
  EXPECT_EQ(first.front(), "10.0.0.1:1001");
  EXPECT_EQ(lookups.load(), 0);

  // A name that never resolves is given up at the limit; the rest keep their order.
  EXPECT_EQ(resolve(base::Context::Background(), {"slow.test:5", "10.1.1.1:6", "fast.test:7", "gone.test:8"}, 50ms),
            (std::vector<std::string>{"10.1.1.1:6", "10.9.9.9:7"}));
  // And at the request's end, however long the limit.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    while (lookups.load() < 5) std::this_thread::yield();
    cancel();
  });
  EXPECT_EQ(resolve(ctx, {"slow.test:5", "10.1.1.1:6", "slow.test:9"}, 1h), (std::vector<std::string>{"10.1.1.1:6"}));
  stopper.join();
  never->Close();
}

TEST_F(P2PTest, Accept_NoSTUNAnswerClosesTheSocket) {
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  p2p->STUNPort = silent.local_endpoint().port();
  p2p->timing.STUNLimit = 300ms;
  p2p->timing.Probe.attemptWait = 100ms;
  int fd = -1;
  p2p->ListenUDP = [&](const asio::any_io_executor& ex) -> base::Result<udp::socket> {
    udp::socket s(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    fd = s.native_handle();
    return s;
  };
  auto r = accept(*p2p, {"127.0.0.1:9"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "stun: no mapping");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is still open";
}

TEST_F(P2PTest, Accept_GivesUpOnAPhoneThatNeverConnects) {
  p2p->timing.AcceptWindow = 300ms;
  auto r = acceptFor(freeUDPPort());
  ASSERT_TRUE(Eventually([&] { return logged("p2p: phone never connected") == 1; }));
  EXPECT_NE(logs->WithMsg("p2p: phone never connected")[0].find("\"err\":\"context deadline exceeded\""),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] { return p2p->Active() == 0; }));
  // Nothing listens any more: a late phone gets no handshake.
  PhoneConfig late = rightPhone(r);
  late.idleTimeout = 500ms;
  auto phone = dial(r, late);
  EXPECT_FALSE(phone->WaitHandshake(3s));
}

TEST_F(P2PTest, Accept_ASecondConnectionIsRefused) {
  auto r = acceptFor(freeUDPPort());
  auto first = dial(r, rightPhone(r));
  ASSERT_TRUE(first->WaitHandshake());
  auto second = dial(r, rightPhone(r));
  EXPECT_FALSE(second->WaitHandshake());
  ASSERT_TRUE(second->WaitClosed().has_value());
  EXPECT_EQ(second->CloseCode(), 0x2u) << "CONNECTION_REFUSED";
  // The first one is untouched.
  EXPECT_TRUE(openSession(*first).is_object());
}

TEST_F(P2PTest, Certificate_SameFingerprintForEveryAccept) {
  auto a = acceptFor(freeUDPPort());
  auto b = acceptFor(freeUDPPort());
  EXPECT_EQ(a.Fingerprint, b.Fingerprint);
  auto other = makeServer();
  auto fp = other->certificate();
  ASSERT_TRUE(fp.has_value());
  EXPECT_NE(*fp, a.Fingerprint) << "each Server makes its own key";
  // Both listeners serve the same certificate.
  auto pa = dial(a, rightPhone(a));
  auto pb = dial(b, rightPhone(b));
  EXPECT_TRUE(pa->WaitHandshake());
  EXPECT_TRUE(pb->WaitHandshake());
}

// Clients that send their first flight and nothing more hold their
// handshakes until those time out; the phone's own handshake runs beside
// them, also when there are more of them than the transport runs at once.
TEST_F(P2PTest, Handshake_StalledClientsDoNotKeepThePhoneOut) {
  for (const std::size_t stalled : {std::size_t{1}, kMaxHandshakes + 2}) {
    SCOPED_TRACE(stalled);
    const auto port = freeUDPPort();
    auto r = acceptFor(port);
    auto colon = r.Addrs[0].rfind(':');
    udp::endpoint at(asio::ip::make_address_v4(r.Addrs[0].substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(r.Addrs[0].substr(colon + 1))));
    // A real client's first Initial, caught on a socket of the test's own
    // and replayed from sockets that never answer.
    asio::io_context io;
    std::vector<udp::socket> silent;
    for (std::size_t i = 0; i < stalled; ++i) {
      udp::socket trap(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      timeval tv{10, 0};
      setsockopt(trap.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto caught = QUICPhone::Dial(rt->Context(), trap.local_endpoint(), rightPhone(r));
      ASSERT_NE(caught, nullptr);
      std::string initial(1500, '\0');
      initial.resize(trap.receive(asio::buffer(initial)));
      caught->Vanish();
      silent.emplace_back(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      silent.back().send_to(asio::buffer(initial), at);
    }
    auto phone = dial(r, rightPhone(r, port));
    ASSERT_TRUE(phone->WaitHandshake()) << phone->WaitClosed(0ms).value_or("");
    EXPECT_TRUE(openSession(*phone).is_object());
    EXPECT_TRUE(Eventually([&] {
      for (const auto& line : logs->WithMsg("p2p: connected")) {
        if (line.find(fmt::format("\"remote\":\"127.0.0.1:{}\"", port)) != std::string::npos) return true;
      }
      return false;
    }));
    phone->Close();
    EXPECT_TRUE(Eventually([&] { return p2p->Active() == 0; }));
  }
}

// A client opening with a version we do not speak learns the one we do;
// a datagram too small to be an Initial gets no answer, so that answers are
// never larger than what provoked them.
TEST_F(P2PTest, Handshake_OtherVersionGetsVersionNegotiation) {
  auto r = acceptFor(freeUDPPort());
  auto colon = r.Addrs[0].rfind(':');
  udp::endpoint at(asio::ip::make_address_v4(r.Addrs[0].substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(r.Addrs[0].substr(colon + 1))));
  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  timeval tv{10, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto initial = [](char tag, std::size_t size) {
    std::string p;
    p += static_cast<char>(0xc0);
    p += std::string("\x1a\x2a\x3a\x4a", 4);  // a version reserved for exercising negotiation
    p += static_cast<char>(8);
    p += std::string(8, tag);  // destination connection ID
    p += static_cast<char>(8);
    p += std::string(8, static_cast<char>(tag + 1));  // source connection ID
    p.resize(size, '\0');
    return p;
  };
  client.send_to(asio::buffer(initial('a', 1199)), at);
  client.send_to(asio::buffer(initial('x', 1200)), at);
  std::string got(1500, '\0');
  udp::endpoint from;
  got.resize(client.receive_from(asio::buffer(got), from));
  ASSERT_GE(got.size(), 27u);
  EXPECT_TRUE(static_cast<unsigned char>(got[0]) & 0x80) << "a long header";
  EXPECT_EQ(got.substr(1, 4), std::string(4, '\0')) << "version 0: Version Negotiation";
  EXPECT_EQ(got.substr(5, 9), std::string(1, '\x08') + std::string(8, 'y')) << "to the client's source ID";
  EXPECT_EQ(got.substr(14, 9), std::string(1, '\x08') + std::string(8, 'x')) << "from its destination ID";
  const std::string versions = got.substr(23);
  ASSERT_EQ(versions.size() % 4, 0u);
  bool v1 = false;
  for (std::size_t i = 0; i < versions.size(); i += 4) v1 = v1 || versions.substr(i, 4) == std::string("\0\0\0\x01", 4);
  EXPECT_TRUE(v1) << "QUIC version 1 offered";
  // The listener still takes the phone.
  auto phone = dial(r, rightPhone(r));
  EXPECT_TRUE(phone->WaitHandshake());
}

// The phone's NAT gives it a new port mid-connection. Once the new path is
// validated the helper must address it there: the log names it, and the
// helper's close reaches the phone instead of its abandoned port.
TEST_F(P2PTest, Migration_TheHelperFollowsThePhoneToItsNewAddress) {
  auto r = acceptFor(freeUDPPort());
  auto phone = dial(r, rightPhone(r));
  ASSERT_TRUE(phone->WaitHandshake());
  ASSERT_TRUE(openSession(*phone).is_object());
  const auto oldPort = phone->LocalEndpoint().port();
  ASSERT_TRUE(phone->Rebind());
  const auto newPort = phone->LocalEndpoint().port();
  ASSERT_NE(newPort, oldPort);
  EXPECT_TRUE(openSession(*phone).is_object()) << "no session over the new path";
  ASSERT_TRUE(Eventually([&] { return logged("p2p: phone moved") == 1; }));
  const auto line = logs->WithMsg("p2p: phone moved")[0];
  EXPECT_NE(line.find(fmt::format("\"from\":\"127.0.0.1:{}\"", oldPort)), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format("\"to\":\"127.0.0.1:{}\"", newPort)), std::string::npos) << line;
  // The helper stops: its close must reach the phone where it is now.
  ctxCancel();
  auto closed = phone->WaitClosed(10s);
  ASSERT_TRUE(closed.has_value()) << "the close went elsewhere";
  EXPECT_TRUE(closed->starts_with("closed by server")) << *closed;
}

// A helper runs for months; its certificate is valid for 30 days. Each
// request must get a certificate valid for a while yet, and a phone pinning
// the fingerprint it was given must reach a listener serving that very
// certificate.
TEST_F(P2PTest, Certificate_RenewedBeforeItExpires) {
  using days = std::chrono::duration<int, std::ratio<86400>>;
  struct Case {
    std::string name;
    std::chrono::system_clock::duration later;
    bool renewed;
  } cases[] = {
      {"a day later", days(1), false},
      {"four weeks later", days(28), false},
      {"a day before it expires", days(29), true},
      {"after it expired", days(45), true},
      {"clock set back before its start", -std::chrono::hours(2), true},
  };
  const auto start = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = start;
    auto s = makeServer();
    s->WallClock = [&clock] { return clock; };
    auto before = s->certificate();
    ASSERT_TRUE(before.has_value());
    const auto renewals = logged("p2p: certificate renewed");
    clock = start + c.later;
    auto after = s->certificate();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after != *before, c.renewed);
    if (!c.renewed) continue;
    EXPECT_EQ(logged("p2p: certificate renewed"), renewals + 1);
    auto r = accept(*s, {"127.0.0.1:9"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Fingerprint, *after);
    auto phone = dial(*r, rightPhone(*r));
    EXPECT_TRUE(phone->WaitHandshake()) << "the listener serves another certificate than the one named";
    phone->Close();
    ctxCancel();
    EXPECT_TRUE(Eventually([&] { return s->Active() == 0; }));
    std::tie(ctx, ctxCancel) = base::Context::WithCancel(base::Context::Background());
  }
}

TEST_F(P2PTest, Idle_ConnectionAndSessionsEndWhenThePhoneVanishes) {
  p2p->timing.IdleTimeout = 500ms;
  auto r = acceptFor(freeUDPPort());
  auto phone = dial(r, rightPhone(r));
  ASSERT_TRUE(phone->WaitHandshake());
  ASSERT_TRUE(openSession(*phone).is_object());
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));
  phone->Vanish();
  ASSERT_TRUE(Eventually([&] { return logged("p2p: connection closed") == 1; }));
  EXPECT_NE(logs->WithMsg("p2p: connection closed")[0].find("\"err\":\"idle timeout\""), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return server->SessionCount() == 0; }));
}

TEST_F(P2PTest, BadInput_GarbageDatagramsAreIgnored) {
  const auto port = freeUDPPort();
  auto r = acceptFor(port);
  auto colon = r.Addrs[0].rfind(':');
  udp::endpoint at(asio::ip::make_address_v4(r.Addrs[0].substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(r.Addrs[0].substr(colon + 1))));
  asio::io_context io;
  udp::socket junk(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::string> datagrams = {
      "", "zv-punch", std::string(1, '\xc0'), std::string(1200, '\xff'), std::string(1200, '\0'),
      // A long header claiming version 1 and an Initial, cut short.
      std::string("\xc3\x00\x00\x00\x01\x08", 6), std::string("\xc3\x00\x00\x00\x01\x08", 6) + std::string(1194, 'a'),
      std::string(1400, 'q')};
  for (const auto& d : datagrams) junk.send_to(asio::buffer(d), at);
  // A real phone still gets in and runs a session.
  auto phone = dial(r, rightPhone(r, port));
  ASSERT_TRUE(phone->WaitHandshake());
  // Garbage from another address during the connection does not end it.
  for (const auto& d : datagrams) junk.send_to(asio::buffer(d), at);
  EXPECT_TRUE(openSession(*phone).is_object());
}

TEST_F(P2PTest, BadInput_StreamsAreBoundedByTheTransportParameters) {
  auto r = acceptFor(freeUDPPort());
  auto phone = dial(r, rightPhone(r));
  ASSERT_TRUE(phone->WaitHandshake());
  EXPECT_EQ(phone->StreamsLeft(), kMaxStreamsBidi);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    auto id = phone->OpenStream();
    if (id < 0) break;
    ids.push_back(id);
    // A header that never ends.
    phone->Send(id, "GET / HTTP/1.1\r\nX-Endless: ");
  }
  EXPECT_EQ(ids.size(), kMaxStreamsBidi);
  // The LAN server's header limit ends them; their credit comes back.
  for (auto id : ids) EXPECT_TRUE(phone->WaitStreamEnd(id)) << id;
  EXPECT_TRUE(Eventually([&] { return phone->StreamsLeft() > 0; }));
  auto again = phone->OpenStream();
  ASSERT_GE(again, 0);
  phone->Send(again, kUpgrade);
  EXPECT_TRUE(phone->WaitData(again, [](const std::string& in) { return !firstMessage(in).empty(); }).has_value());
}

// Without Serve nobody accepts the phone's streams; they must still be
// released with the connection (the sanitizer build reports a leak).
TEST_F(P2PTest, Accept_StreamsNobodyAcceptsAreReleased) {
  p2p->Serve = nullptr;
  auto r = acceptFor(freeUDPPort());
  auto phone = dial(r, rightPhone(r));
  ASSERT_TRUE(phone->WaitHandshake());
  for (int i = 0; i < 3; ++i) phone->Send(phone->OpenStream(), kUpgrade);
  phone->Close();
  EXPECT_TRUE(Eventually([&] { return logged("p2p: connection closed") == 1; }));
  EXPECT_TRUE(Eventually([&] { return p2p->Active() == 0; }));
}

// Half the Accepts never see a phone, half are connected and dropped; every
// one must give back its socket and tasks (the sanitizer build checks the
// memory).
TEST_F(P2PTest, Accept_FiftyInARowLeaveNothingBehind) {
  p2p->timing.AcceptWindow = 200ms;
  p2p->timing.IdleTimeout = 300ms;
  const int fdsBefore = openFDs();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto r = acceptFor(freeUDPPort());
    if (i % 2 == 0) continue;
    auto phone = dial(r, rightPhone(r));
    ASSERT_TRUE(phone->WaitHandshake());
    if (i % 4 == 1) {
      phone->Close();
    } else {
      phone->Vanish();
    }
  }
  phones.clear();
  EXPECT_TRUE(Eventually([&] { return p2p->Active() == 0; }));
  EXPECT_EQ(logged("p2p: phone never connected"), 25u);
  EXPECT_EQ(logged("p2p: connection closed"), 25u);
  EXPECT_TRUE(Eventually([&] { return openFDs() <= fdsBefore; })) << openFDs() << " > " << fdsBefore;
}

}  // namespace
}  // namespace zv::p2p
