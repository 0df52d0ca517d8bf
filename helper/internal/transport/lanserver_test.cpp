// The LAN server and the session protocol, seen from a phone on a real
// loopback socket.
#include "transport/lanserver.h"

#include <sys/socket.h>

#include <condition_variable>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "asiolib/testing/tcp_test_util.h"
#include "transport/testing/phoneclient.h"

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using testing::Phone;
using testing::ServerFixture;

// Sends a raw HTTP request and returns everything the server answered until
// it closed the connection or 2 s passed.
std::string rawHTTP(int port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  struct timeval tv{2, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A page answer is complete once its body is in.
    auto hdrEnd = out.find("\r\n\r\n");
    if (hdrEnd != std::string::npos && out.starts_with("HTTP/1.1 200")) {
      auto cl = out.find("Content-Length: ");
      if (cl != std::string::npos && out.size() >= hdrEnd + 4 + std::stoul(out.substr(cl + 16))) break;
    }
    if (out.starts_with("HTTP/1.1 101") && hdrEnd != std::string::npos) break;
  }
  return out;
}

class LANServerTest : public ServerFixture {};

TEST_F(LANServerTest, Port_ZeroUntilBoundThenSystemChosen) {
  logging::Logger log(logs, logging::Level::kDebug);
  auto unstarted = LANServer::New(state, 0, log, timing);
  EXPECT_EQ(unstarted->Port(), 0);
  StartServer();
  EXPECT_GT(port, 0);
  EXPECT_EQ(logs->WithMsg("lan server listening").size(), 1u);
  StopServer();
  EXPECT_EQ(server->Port(), 0);
}

TEST_F(LANServerTest, Start_PortTaken_ReturnsBindError) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const int busy = taken.local_endpoint().port();
  logging::Logger log(logs, logging::Level::kDebug);
  auto srv = LANServer::New(state, busy, log, timing);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto r = asio::co_spawn(rt->Executor(), srv->Start(ctx), asio::use_future).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with(fmt::format("bind lan server 0.0.0.0:{}: ", busy))) << r.error().Text();
  EXPECT_EQ(srv->Port(), 0);
}

TEST_F(LANServerTest, PlainRequests_AnyPathAndMethod_GetThePage) {
  StartServer();
  for (const char* req : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          "GET /some/deep/path?tool=figma HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                          "POST /plugin HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
                          // Asks for an upgrade to something that is not a WebSocket.
                          "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"}) {
    SCOPED_TRACE(req);
    std::string res = rawHTTP(port, req);
    EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res.substr(0, 200);
    EXPECT_NE(res.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(res.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(res.find("<title>Zorvane — Preview</title>"), std::string::npos);
  }
}

// The page's own address and its QR code are the only paths that are not
// the page; both follow SetShareURL.
TEST_F(LANServerTest, ShareURL_ServedAsJSONAndQRCode) {
  StartServer();
  auto get = [&](const char* path) {
    return rawHTTP(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  std::string res = get("/share.json");
  EXPECT_NE(res.find("Content-Type: application/json\r\n"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with(R"({"url":""})")) << res;
  EXPECT_TRUE(get("/qr.svg").ends_with("\r\n\r\n"));  // no code without an address

  server->SetShareURL("http://192.168.1.20:8080/");
  res = get("/share.json?t=1");
  EXPECT_TRUE(res.ends_with(R"({"url":"http://192.168.1.20:8080/"})")) << res;
  res = get("/qr.svg");
  EXPECT_NE(res.find("Content-Type: image/svg+xml\r\n"), std::string::npos);
  EXPECT_NE(res.find("<svg "), std::string::npos);
  EXPECT_NE(get("/qr.svg/x").find("<title>Zorvane — Preview</title>"), std::string::npos);
}

TEST_F(LANServerTest, Upgrade_HeaderSpellings_Accepted) {
  StartServer();
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const char* hdrs : {"Connection: Upgrade\r\nUpgrade: websocket\r\n",
                           "Connection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\n"}) {
    SCOPED_TRACE(hdrs);
    std::string res = rawHTTP(port, std::string("GET /any HTTP/1.1\r\nHost: x\r\n") + hdrs + key + "\r\n");
    EXPECT_TRUE(res.starts_with("HTTP/1.1 101")) << res.substr(0, 200);
    // No subprotocol and no compression are ever negotiated.
    EXPECT_EQ(res.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(res.find("permessage-deflate"), std::string::npos);
  }
}

// A page on any site can open a WebSocket to the LAN port from the
// designer's browser; only native clients and the page this server served
// get a session.
TEST_F(LANServerTest, Upgrade_OnlyNativeClientsAndThePageItself) {
  StartServer();
  const std::string self = fmt::format("127.0.0.1:{}", port);
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {"phone app: no Origin", self, std::nullopt, true},
      {"the preview page itself", self, "http://" + self, true},
      {"the page by LAN address", fmt::format("192.168.1.20:{}", port), fmt::format("http://192.168.1.20:{}", port), true},
      {"the page by mDNS name", fmt::format("studio-mac.local:{}", port), fmt::format("http://Studio-Mac.local:{}", port),
       true},
      {"another site", self, "https://evil.example", false},
      {"another port on this machine", self, fmt::format("http://127.0.0.1:{}", port + 1), false},
      {"https origin of the same host", self, "https://" + self, false},
      {"a sandboxed frame", self, "null", false},
      {"a rebinding page keeps its own name", fmt::format("evil.example:{}", port),
       fmt::format("http://evil.example:{}", port), false},
      {"malformed origin", self, "http://" + self + "/path", false},
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = "GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key;
    if (c.origin) req += "Origin: " + *c.origin + "\r\n";
    std::string res = rawHTTP(port, req + "\r\n");
    if (c.accepted) {
      EXPECT_TRUE(res.starts_with("HTTP/1.1 101")) << res.substr(0, 200);
    } else {
      EXPECT_TRUE(res.starts_with("HTTP/1.1 403")) << res.substr(0, 200);
      EXPECT_EQ(res.find("session_init"), std::string::npos);
    }
  }
  auto refused = logs->WithMsg("refusing websocket from another site's page");
  ASSERT_EQ(refused.size(), 6u);
  EXPECT_NE(refused[0].find("evil.example"), std::string::npos) << refused[0];
}

// A device on the network cannot run the helper out of descriptors: open
// connections are capped per address and overall, and a phone that never
// finishes its handshake is dropped.
TEST_F(LANServerTest, Connections_CappedPerAddressAndOverall) {
  timing.MaxConnectionsPerAddress = 3;
  timing.MaxConnections = 5;
  StartServer();
  auto open = [&](const char* from) {
    auto s = std::make_unique<tcp::socket>(rt->Context());
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    return s;
  };
  // Refused connections are closed at once: a read sees the end.
  auto closedByServer = [](tcp::socket& s) {
    struct timeval tv{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    return ::recv(s.native_handle(), &b, 1, 0) == 0;
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(open("127.0.0.2"));
  auto fourth = open("127.0.0.2");
  EXPECT_TRUE(closedByServer(*fourth));
  for (int i = 0; i < 2; ++i) held.push_back(open("127.0.0.3"));
  auto overall = open("127.0.0.4");
  EXPECT_TRUE(closedByServer(*overall));
  EXPECT_FALSE(logs->WithMsg("lan connections refused: too many open").empty());

  // Slots come back when connections end (the server notices each close in
  // its own time; a refused request is closed without an answer).
  held.clear();
  ASSERT_TRUE(Eventually([&] {
    return rawHTTP(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200");
  }));
}

TEST_F(LANServerTest, Handshake_PhoneWithoutSessionAck_Dropped) {
  StartServer();
  auto silent = Dial();
  ASSERT_TRUE(silent->NextOfType("session_init"));
  auto acked = Handshaken(json::object{{"deviceName", "Pixel"}});
  // The acknowledged phone's timer stopped at its session_ack.
  ASSERT_TRUE(Eventually([&] { return timers.Pending(timing.HandshakeTimeout) == 1; }));
  timers.FireAll(timing.HandshakeTimeout);
  silent->WaitClosed();
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));
  EXPECT_EQ(logs->WithMsg("no session_ack in time; closing").size(), 1u);
  acked->SendNoPayload("ping");
  EXPECT_TRUE(acked->NextOfType("pong"));
}

TEST_F(LANServerTest, Handshake_HugeNamesAreCutBeforeTheyTravel) {
  // Shared with the callback, which the server may still call while the
  // fixture stops it after this body has returned.
  struct seen {
    std::mutex mu;
    std::vector<std::vector<MobileDevice>> reports;
  };
  auto lists = std::make_shared<seen>();
  auto& mu = lists->mu;
  auto& reports = lists->reports;
  StartServer([lists](LANServer& s) {
    s.OnDevicesChanged = [lists](std::vector<MobileDevice> d) {
      std::lock_guard lock(lists->mu);
      lists->reports.push_back(std::move(d));
    };
  });
  // "é" is two bytes: the cut must not split it.
  auto p = Handshaken(json::object{{"deviceName", std::string(1, 'x') + std::string(1 << 20, 'a')},
                                   {"deviceId", std::string(3, 'i') + [] {
                                      std::string e;
                                      for (int i = 0; i < 1000; ++i) e += "\xC3\xA9";
                                      return e;
                                    }()}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !reports.empty() && !reports.back().empty();
  }));
  std::lock_guard lock(mu);
  const auto& d = reports.back()[0];
  EXPECT_EQ(d.Name.size(), kMaxDeviceNameBytes);
  auto statuses = server->PhoneStatuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Name, d.Name);
  for (const auto& line : logs->WithMsg("device handshake complete")) EXPECT_LT(line.size(), 1024u);
}

TEST_F(LANServerTest, SessionInit_FirstMessage_DescribesTheWatchedTool) {
  state->RegisterTool("figma");
  state->SetArtboards("figma", {{"A1", "Home", 390, 844}}, "A1");
  state->RegisterTool("sketch");
  state->SetArtboards("sketch", {{"S1", "Login", 375, 812}, {"S2", "Feed", 375, 812}}, "S2");
  StartServer();

  struct Case {
    const char* target;
    const char* tool;
    std::size_t artboards;
    const char* active;
  } cases[] = {
      {"/", "figma", 1, "A1"},
      {"/?tool=%20Sketch%20", "sketch", 2, "S2"},  // pinned: trimmed, lower-cased
      {"/?tool=xd", "xd", 0, ""},                  // pinned to a tool that is not connected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto p = Dial(c.target);
    ASSERT_TRUE(p);
    auto first = p->Next();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->Type(), "session_init");
    const auto& pl = first->Payload().as_object();
    EXPECT_EQ(pl.at("protocolVersion").as_int64(), 4);
    EXPECT_EQ(pl.at("tool").as_string(), c.tool);
    EXPECT_EQ(pl.at("toolVersion").as_string(), "");
    EXPECT_EQ(json::serialize(pl.at("tools")), R"(["figma","sketch"])");
    EXPECT_EQ(pl.at("artboards").as_array().size(), c.artboards);
    EXPECT_EQ(pl.at("activeArtboard").as_string(), c.active);
    EXPECT_FALSE(pl.contains("connectNonce"));
  }
  EXPECT_EQ(logs->WithMsg("viewer pinned to tool").size(), 2u);
}

TEST_F(LANServerTest, SessionInit_NothingConnected_EmptyValuesAndArrays) {
  StartServer();
  auto p = Dial();
  auto first = p->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Data,
            R"({"type":"session_init","payload":{"protocolVersion":4,"tool":"","toolVersion":"","tools":[],"artboards":[],"activeArtboard":""}})");
}

TEST_F(LANServerTest, Messages_MalformedOrUnknown_IgnoredWithoutReply) {
  StartServer();
  auto p = Dial();
  ASSERT_TRUE(p->NextOfType("session_init"));
  for (const char* text : {"not json", "[1,2]", R"({"type":7})", R"({"payload":{}})", R"({"type":"pings"})",
                           R"({"type":"pi"})", R"({"type":"frame_ack_with_long_name"})", R"({"type":"unknown_type"})",
                           R"({"type":"select_tool","payload":"figma"})", R"({"type":"artboard_select"})",
                           R"({"type":"image_upload","payload":{"data":"aGk="}})"}) {
    p->SendText(text);
  }
  p->SendBinary(std::string("\x04\x01\x00\x00", 4));
  p->SendNoPayload("ping");
  auto r = p->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Data, R"({"type":"pong"})");
  EXPECT_TRUE(p->Silent());
}

TEST_F(LANServerTest, Message_OverReadLimit_ClosesOnlyThatSession) {
  StartServer();
  auto big = Dial();
  auto other = Dial();
  ASSERT_TRUE(big->NextOfType("session_init"));
  ASSERT_TRUE(other->NextOfType("session_init"));
  big->SendText(std::string(kReadLimit + 1, ' '));
  auto closed = big->WaitClosed(10s);
  EXPECT_TRUE(closed.Closed);
  EXPECT_EQ(closed.Code, 1009);
  other->SendNoPayload("ping");
  auto r = other->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Data, R"({"type":"pong"})");
}

TEST_F(LANServerTest, Handshake_ListsDevicesAndEndsUpdateTheList) {
  std::mutex mu;
  std::vector<std::vector<MobileDevice>> reports;
  StartServer([&](LANServer& s) {
    s.OnDevicesChanged = [&](std::vector<MobileDevice> d) {
      std::lock_guard lock(mu);
      reports.push_back(std::move(d));
    };
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return reports.size();
  };
  auto last = [&] {
    std::lock_guard lock(mu);
    return reports.back();
  };

  auto silent = Dial();  // never sends session_ack
  ASSERT_TRUE(silent->NextOfType("session_init"));
  auto phone = Handshaken(json::object{{"deviceName", "Pixel"},
                                       {"deviceId", "dev-1"},
                                       {"screenWidth", 1080},
                                       {"screenHeight", 2400},
                                       {"pixelRatio", 2.75},
                                       {"viewMode", "fit_height"},
                                       {"alpha", true}});
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  auto d = last();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Name, "Pixel");
  EXPECT_EQ(d[0].Platform, "");
  EXPECT_EQ(d[0].Resolution, "1080x2400");
  EXPECT_EQ(d[0].Transport, "wifi");
  EXPECT_EQ(d[0].Status, "live");
  EXPECT_DOUBLE_EQ(d[0].PixelRatio, 2.75);

  // Pausing changes the status without a new report; a second ack with
  // wrongly typed fields still completes and resets what it carries.
  phone->SendNoPayload("pause_preview");
  phone->Ack(json::object{{"screenWidth", "wide"}, {"pixelRatio", "x"}, {"deviceId", 5}});
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  d = last();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Name, "");
  EXPECT_EQ(d[0].Resolution, "0x0");
  EXPECT_EQ(d[0].Status, "live");
  EXPECT_DOUBLE_EQ(d[0].PixelRatio, 0);

  silent->Close();
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  EXPECT_EQ(last().size(), 1u);  // the unhandshaken session's end still reports
  phone->Close();
  ASSERT_TRUE(Eventually([&] { return count() == 4; }));
  EXPECT_TRUE(last().empty());
  StopServer();  // while the callbacks' captures are still alive
}

TEST_F(LANServerTest, SameDevice_SamePin_OlderSuperseded) {
  StartServer();
  struct Case {
    const char* name;
    const char* firstTarget;
    const char* secondTarget;
    const char* deviceId;
    bool superseded;
  } cases[] = {
      {"same id, both unpinned", "/", "/", "dev-1", true},
      {"same id, same pin", "/?tool=figma", "/?tool=FIGMA", "dev-2", true},
      {"same id, different pins", "/?tool=figma", "/?tool=sketch", "dev-3", false},
      {"same id, one pinned", "/", "/?tool=figma", "dev-4", false},
      {"empty ids", "/", "/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto older = Handshaken(json::object{{"deviceId", c.deviceId}}, c.firstTarget);
    ASSERT_TRUE(older);
    // A session handles its messages in order: the pong means its
    // session_ack is done, before the newer phone's can arrive.
    older->SendNoPayload("ping");
    ASSERT_TRUE(older->NextOfType("pong").has_value());
    auto newer = Handshaken(json::object{{"deviceId", c.deviceId}}, c.secondTarget);
    if (c.superseded) {
      auto msg = older->NextOfType("superseded");
      ASSERT_TRUE(msg.has_value());
      EXPECT_EQ(msg->Data, R"({"type":"superseded","payload":{}})");
      auto closed = older->WaitClosed();
      EXPECT_EQ(closed.Code, 4005);
      EXPECT_EQ(closed.Reason, "superseded by newer session");
    } else {
      older->SendNoPayload("ping");
      EXPECT_TRUE(older->NextOfType("pong").has_value());
      EXPECT_FALSE(older->WaitClosed(100ms).Closed);
    }
    newer->SendNoPayload("ping");
    EXPECT_TRUE(newer->NextOfType("pong").has_value());
  }
}

TEST_F(LANServerTest, Stop_ClosesEveryPhoneWith1001) {
  StartServer();
  auto a = Dial();
  auto b = Handshaken(json::object{{"deviceName", "b"}});
  ASSERT_TRUE(a->NextOfType("session_init"));
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 2; }));
  StopServer();
  for (auto* p : {a.get(), b.get()}) {
    auto closed = p->WaitClosed();
    EXPECT_EQ(closed.Code, 1001);
    EXPECT_EQ(closed.Reason, "helper shutting down");
  }
  ASSERT_TRUE(startResult.has_value());
  EXPECT_FALSE(startResult->has_value());  // the stop context's error
  EXPECT_EQ(server->SessionCount(), 0u);
}

TEST_F(LANServerTest, HandedInConnection_CarriesTransportAndNonce) {
  std::mutex mu;
  std::vector<MobileDevice> devices;
  StartServer([&](LANServer& s) {
    s.OnDevicesChanged = [&](std::vector<MobileDevice> d) {
      std::lock_guard lock(mu);
      devices = std::move(d);
    };
  });
  // A USB-style tunnel: a Unix socket pair, the phone end in the client role.
  asio::local::stream_protocol::socket helperEnd(asio::make_strand(rt->Context()));
  asio::local::stream_protocol::socket phoneEnd(asio::make_strand(rt->Context()));
  asio::local::connect_pair(helperEnd, phoneEnd);
  auto accepted = asio::co_spawn(rt->Executor(), netio::AcceptWebSocket(netio::MakeUnixStream(std::move(helperEnd), "usb:1"), 5s),
                                 asio::use_future);
  auto dialed = asio::co_spawn(rt->Executor(),
                               netio::DialWebSocket(netio::MakeUnixStream(std::move(phoneEnd), "phone"), "localhost", "/", 5s),
                               asio::use_future);
  auto helperConn = accepted.get();
  auto phoneConn = dialed.get();
  ASSERT_TRUE(helperConn && phoneConn);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto ended = asio::co_spawn(rt->Executor(),
                              server->HandleConnWithOptions(ctx, *helperConn, "usb:1", "usb", "nonce-42"),
                              asio::use_future);
  auto phone = Phone::Adopt(*phoneConn);
  auto init = phone->Next();
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->Payload().at("connectNonce").as_string(), "nonce-42");
  phone->Ack(json::object{{"deviceName", "iPad"}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return devices.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(devices[0].Transport, "usb");
  }
  // Cancelling the caller's context ends the session and drops the link.
  cancel();
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(phone->WaitClosed().Closed);
  StopServer();  // while the callbacks' captures are still alive
}

// A listener whose Accept fails once it is closed.
class fakeListener : public netio::StreamListener {
 public:
  asio::awaitable<base::Result<netio::AnyStream>> Accept() override {
    co_return base::Fail(base::Error("listener closed"));
  }
  void Close() override { closed = true; }
  std::string Addr() const override { return "fake"; }
  std::atomic<bool> closed{false};
};

TEST_F(LANServerTest, ServeExtra_BeforeStart_ClosesListener) {
  logging::Logger log(logs, logging::Level::kDebug);
  auto srv = LANServer::New(state, 0, log, timing);
  auto l = std::make_shared<fakeListener>();
  auto r = asio::co_spawn(rt->Executor(), srv->ServeExtra(l), asio::use_future).get();
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(l->closed);
}

TEST_F(LANServerTest, SelectTool_AnswersWaitingOrStreaming) {
  std::mutex mu;
  std::vector<std::string> captures;
  state->RegisterTool("figma");
  state->SetArtboards("figma", {{"F1", "One", 10, 10}}, "F1");
  StartServer([&](LANServer& s) {
    s.OnRequestCapture = [&](const std::string& id) {
      std::lock_guard lock(mu);
      captures.push_back(id);
    };
  });
  auto p = Dial("/?tool=xd");
  ASSERT_TRUE(p->NextOfType("session_init"));

  p->Send("select_tool", json::object{{"tool", "sketch"}});
  auto waiting = p->NextOfType("tool_status");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(json::serialize(waiting->Payload()), R"({"tool":"sketch","status":"waiting","tools":["figma"]})");

  p->Send("select_tool", json::object{{"tool", "figma"}});
  auto streaming = p->NextOfType("tool_status");
  ASSERT_TRUE(streaming.has_value());
  EXPECT_EQ(streaming->Payload().at("status").as_string(), "streaming");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return captures.size() == 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(captures[0], "F1");  // the globally selected tool's artboard, whatever the pin
  StopServer();  // while the callbacks' captures are still alive
}

TEST_F(LANServerTest, ArtboardSelect_SetsActiveAndTellsPlugins) {
  std::mutex mu;
  std::vector<std::string> selected;
  state->RegisterTool("figma");
  state->SetArtboards("figma", {{"F1", "One", 10, 10}, {"F2", "Two", 10, 10}}, "F1");
  StartServer([&](LANServer& s) {
    s.OnSelectArtboard = [&](const std::string& id) {
      std::lock_guard lock(mu);
      selected.push_back(id);
    };
  });
  auto p = Dial();
  ASSERT_TRUE(p->NextOfType("session_init"));
  p->Send("artboard_select", json::object{{"artboardId", "F2"}});
  auto changed = p->NextOfType("artboard_changed");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(json::serialize(changed->Payload()), R"({"artboardId":"F2","name":"Two","width":10,"height":10})");
  EXPECT_EQ(state->Snapshot().ActiveArtboard, "F2");
  std::lock_guard lock(mu);
  EXPECT_EQ(selected, std::vector<std::string>{"F2"});
  StopServer();  // while the callbacks' captures are still alive
}

TEST_F(LANServerTest, PhoneThatStopsReading_QueueOverflowsThenWriterDropsIt) {
  timing.WriteTimeout = 2s;
  StartServer();
  // A phone that completes the upgrade and then never reads again.
  asio::io_context io;
  tcp::socket stuck(io);
  stuck.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  int small = 4096;
  setsockopt(stuck.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  asio::write(stuck, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  // The live phone is pinned to a tool that is not the active one, so the
  // broadcasts below are not for it: its session only ever writes a pong,
  // and a loaded machine cannot make that miss the short write limit.
  auto live = Handshaken(json::object{{"deviceName", "live"}}, "/?tool=figma");
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 2; }));

  // Broadcasts from a listener thread never wait for the stuck phone: its
  // queue takes 64 messages, the rest are dropped with a warning. 200 of
  // 200 KB are more than the queue and every socket buffer on the way hold.
  std::vector<sync::Artboard> big(100, sync::Artboard{std::string(2000, 'x'), "n", 1, 1});
  for (int i = 0; i < 200; ++i) server->OnArtboardListChanged(big, "x");
  EXPECT_FALSE(logs->WithMsg("control message dropped; writer backed up").empty());

  // The writer gives up on the stuck phone; the other phone goes on.
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 1; }));
  EXPECT_FALSE(logs->WithMsg("send control message failed").empty());
  live->SendNoPayload("ping");
  EXPECT_TRUE(live->NextOfType("pong").has_value());
}

TEST_F(LANServerTest, DeviceList_ChangeDuringAReport_LastReportIsCurrent) {
  // The callback stores the list as the start-up wiring does. The first
  // report is held until a second phone has completed its handshake.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool firstHeld = false, release = false, firstDone = false;
  std::vector<MobileDevice> stored;
  std::atomic<int> captures{0};
  StartServer([&](LANServer& s) {
    s.OnDevicesChanged = [&](std::vector<MobileDevice> d) {
      std::unique_lock lock(mu);
      const bool first = calls++ == 0;
      if (first) {
        firstHeld = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return release; });
      }
      stored = std::move(d);
      firstDone = firstDone || first;
      cv.notify_all();
    };
    s.OnRequestCapture = [&](const std::string&) { ++captures; };
  });
  auto a = Handshaken(json::object{{"deviceName", "A"}, {"deviceId", "dev-a"}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return firstHeld; }));
  }
  // B's handshake asks for a capture after reporting the devices; A's has
  // not got that far, since its report is held.
  auto b = Handshaken(json::object{{"deviceName", "B"}, {"deviceId", "dev-b"}});
  ASSERT_TRUE(Eventually([&] { return captures.load() == 1; }));
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return firstDone && stored.size() == 2; }))
        << "the list stored last has " << stored.size() << " device(s)";
  }
  StopServer();  // while the callbacks' captures are still alive
}

TEST_F(LANServerTest, AcceptedConnections_KeepAliveAndNoDelay) {
  StartServer();
  auto p = Dial();
  ASSERT_TRUE(p->NextOfType("session_init"));
  asiolib::testing::ExpectAcceptedHasHelperOptions(port);
}

}  // namespace
}  // namespace zv::transport
