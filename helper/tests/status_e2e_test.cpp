// The status page's data from a running helper: a plug-in sending images,
// a phone on the LAN and a phone on a (stand-in) USB cable, read back from
// "/status.json" as a script would, and checked for secrets.
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "datadir.h"
#include "process.h"
#include "usb/testing/testpeer.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace zv::testing {
namespace {

using usb::testing::FakeMux;
using usb::testing::FakePhone;
using usb::testing::Str;

// Reaches the helper through ZV_SIGNALING_SECRET and is searched for in the status output at the
// end, so it has to be a string that would not turn up there by chance.
constexpr char kSecret[] = "status-test-secret-24byt";

// A browser-like phone on the LAN: answers session_init and acknowledges
// every frame, on a thread of its own.
class LANPhone {
 public:
  explicit LANPhone(int port) : ws_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    // Started last, once the blocking connect and handshake are done: from here on the reader
    // thread alone reads and writes ws_. A throw before this point leaves no thread to join.
    reader_ = std::thread([this] { read(); });
  }
  ~LANPhone() {
    boost::system::error_code ec;
    // Shutting the socket down makes the blocked read() fail and its loop return; without it
    // join() could wait forever. The error code overload keeps the destructor from throwing if the
    // helper has already hung up.
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  int Frames() const { return frames_; }

 private:
  void read() {
    for (;;) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      if (ws_.got_binary()) {
        ++frames_;
        ws_.text(true);
        ws_.write(asio::buffer(std::string(R"({"type":"frame_ack"})")), ec);
        continue;
      }
      // Malformed JSON sets ec and ends the loop at the check below, just as a failed write does.
      // Well-formed messages of another type are ignored.
      auto msg = json::parse(beast::buffers_to_string(buf.data()), ec);
      if (!ec && msg.is_object() && msg.as_object().contains("type") && msg.at("type") == "session_init") {
        ws_.text(true);
        ws_.write(asio::buffer(std::string(
                      R"({"type":"session_ack","payload":{"deviceName":"Desk Phone","screenWidth":430,"screenHeight":932}})")),
                  ec);
      }
      if (ec) return;
    }
  }

  // Declared before ws_, which is built on it and must be destroyed first. Nothing calls run(),
  // because every operation here is synchronous.
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  std::thread reader_;
  // Atomic because the reader thread counts while the test thread polls Frames().
  std::atomic<int> frames_{0};
};

// One blocking HTTP/1.1 GET on a fresh connection. Network errors throw, but the HTTP status is
// not examined: the body comes back whatever the code.
std::string get(int port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res.body();
}

// Returns the first match, or null if no phone uses that transport. The pointer reaches into
// status, so it dangles once status is reassigned.
const json::object* phoneByTransport(const json::value& status, std::string_view transport) {
  for (const auto& p : status.at("phones").as_array()) {
    if (p.at("transport").as_string() == transport) return &p.as_object();
  }
  return nullptr;
}

TEST(StatusE2E, PluginAndTwoPhones_ReportedWithoutSecrets) {
  TempDir home, out, peers;
  const int pluginPort = FreePort(), mobilePort = FreePort();
  const fs::path dataDir = DataDirFor(home.Path());

  FakePhone usbPhone(peers.Path());
  json::object cfg;
  cfg["list"] = json::parse(R"({"DeviceList":[{"DeviceID":7,"Properties":{"SerialNumber":"a1b2c3d4e5f6a7b8","ConnectionType":"USB"}}]})");
  // The mux needs the fake phone's port, and the helper needs the mux's socket path, hence the
  // order phone, mux, helper. Destruction runs the other way, so the helper goes before the peers
  // it talks to.
  cfg["connect"] = {{"number", 0}, {"target", "127.0.0.1:" + std::to_string(usbPhone.Ports()[0])}};
  FakeMux mux(peers.Path(), cfg);

  Process helper({HELPER_BIN, "-disable-mdns", "-signaling-url=", "-plugin-port=" + std::to_string(pluginPort),
                  "-mobile-port=" + std::to_string(mobilePort)},
                 {{"HOME", home.Path()},
                  {"ZV_USBMUXD_SOCKET", mux.Socket()},
                  {"ZV_ADB_PATH", home.Path() + "/no-adb"},
                  {"ZV_SIGNALING_SECRET", kSecret}},
                 out.Path());
  // The plug-in gets no port on its command line, just the same HOME, so it is started only after
  // the helper has written its port there.
  ASSERT_TRUE(Eventually([&] { return Read(dataDir / "helper.port") == std::to_string(pluginPort); }, 30s));
  Process plugin({SAMPLE_PLUGIN_BIN, "--tool", "figma", "--fps", "8", "--size", "64x48", "--once", "--usb-enable"},
                 {{"HOME", home.Path()}}, out.Path());
  ASSERT_TRUE(usbPhone.WaitFor([](const auto& e) { return Str(e, "event") == "binary"; })) << "the USB phone gets frames";
  LANPhone lanPhone(mobilePort);
  ASSERT_TRUE(Eventually([&] { return lanPhone.Frames() > 0; }, 30s));

  // Both phones have sent and acknowledged frames, and each has a sampled
  // second or two of history.
  json::value status;
  // Each poll replaces status, and all conditions must hold in the same snapshot. The last one
  // fetched is printed on failure and, on success, is what the checks below examine without
  // fetching again.
  ASSERT_TRUE(Eventually([&] {
    status = json::parse(get(pluginPort, "/status.json"));
    const auto* lan = phoneByTransport(status, "wifi");
    const auto* usb = phoneByTransport(status, "usb");
    return lan && usb && lan->at("framesAcked").as_int64() > 0 && usb->at("framesAcked").as_int64() > 0 &&
           lan->at("history").at("fps").as_array().size() >= 2 && status.at("tools").as_array().size() == 1 &&
           status.at("tools").at(0).at("imagesPerSec").to_number<double>() > 0;
  }, 30s)) << json::serialize(status);

  const auto& tool = status.at("tools").at(0);
  EXPECT_EQ(tool.at("tool"), "figma");
  EXPECT_EQ(tool.at("active"), true);
  EXPECT_FALSE(tool.at("pluginVersion").as_string().empty());
  EXPECT_EQ(tool.at("lastImage").at("width"), 64);
  EXPECT_FALSE(tool.at("lastImage").at("format").as_string().empty());
  EXPECT_TRUE(tool.at("activeArtboard").is_object());

  // Not null here: the poll succeeded only with both phones present, and status has not changed
  // since.
  const auto& lan = *phoneByTransport(status, "wifi");
  EXPECT_EQ(lan.at("name"), "Desk Phone");
  // Built from the session_ack: screenWidth 430 and screenHeight 932 give "430x932".
  EXPECT_EQ(lan.at("resolution"), "430x932");
  EXPECT_TRUE(lan.at("remote").as_string().starts_with("127.0.0.1:"));
  EXPECT_TRUE(lan.at("lastRoundTripMs").is_number());
  const auto& usb = *phoneByTransport(status, "usb");
  EXPECT_EQ(usb.at("name"), "Test Phone");
  // The 7 is the DeviceID in the fake mux's device list.
  EXPECT_EQ(usb.at("remote"), "usb:ios:7");

  EXPECT_EQ(status.at("network").at("lanPort"), mobilePort);
  EXPECT_FALSE(status.at("helper").at("version").as_string().empty());
  EXPECT_EQ(status.at("helper").at("dataDir").as_string(), dataDir.string());
  EXPECT_EQ(status.at("mdns").at("enabled"), false);
  EXPECT_EQ(status.at("signaling").at("configured"), false);
  EXPECT_EQ(status.at("usb").at("enabled"), true);
  EXPECT_EQ(status.at("usb").at("usbmuxd"), "reachable");
  ASSERT_EQ(status.at("usb").at("devices").as_array().size(), 1u);

  // Nothing that authenticates anybody: the plug-in token, the signing
  // secret, nonces.
  const std::string token = Read(dataDir / "helper.token");
  // An empty string is found at position 0 of any text, so the search below means something only
  // with a real token.
  ASSERT_FALSE(token.empty());
  // Searches key names as well as values, in both pages. A new status field with lowercase "token"
  // or "nonce" anywhere in its name would fail the test even if its value were harmless.
  const std::string text = json::serialize(status) + get(pluginPort, "/status");
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find("nonce"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);

  // The LAN phone is still in scope, so its destructor has not yet closed the connection when the
  // helper is told to stop. Exit code 0 is required; death by the signal itself would fail
  // WIFEXITED.
  helper.Signal(SIGTERM);
  auto st = helper.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << helper.Stderr();
}

}  // namespace
}  // namespace zv::testing
