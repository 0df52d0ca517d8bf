// The built helper reaching phones it has to dial: through a usbmuxd tunnel
// when a plug-in switches USB on, and at an address a plug-in typed. Each
// phone gets an ordinary preview session that the plug-ins see in their
// device list with its transport, and that leaves the list when the phone
// goes away.
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "datadir.h"
#include "process.h"
#include "usb/testing/testpeer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

using usb::testing::FakeMux;
using usb::testing::FakePhone;
using usb::testing::Str;

std::size_t Find(const std::string& text, std::string_view what, std::size_t from = 0) { return text.find(what, from); }

// Runs one helper per test against fake peers. Both the helper and the plug-ins get the same
// temporary HOME; the plug-in's arguments carry no port, so the helper has to be up before
// StartPlugin.
class USBE2E : public ::testing::Test {
 protected:
  // The mux socket leads to the test's fake, and the adb path names a file that does not exist, so
  // phones attached to the machine running the test stay out of the result.
  void StartHelper(const std::string& muxSocket) {
    helper_ = std::make_unique<Process>(
        std::vector<std::string>{HELPER_BIN, "-disable-mdns", "-signaling-url=", "-plugin-port=" + std::to_string(pluginPort_),
                                 "-mobile-port=" + std::to_string(FreePort())},
        std::map<std::string, std::string>{{"HOME", home_.Path()},
                                           {"ZV_USBMUXD_SOCKET", muxSocket},
                                           {"ZV_ADB_PATH", home_.Path() + "/no-adb"}},
        out_.Path());
    // Comparing with the exact port, not just waiting for some content, also rules out a partly
    // written file.
    ASSERT_TRUE(Eventually([&] { return Read(DataDir() / "helper.port") == std::to_string(pluginPort_); }, 30s));
  }
  std::unique_ptr<Process> StartPlugin(std::vector<std::string> extra) {
    std::vector<std::string> argv{SAMPLE_PLUGIN_BIN, "--tool", "figma", "--fps", "4", "--size", "64x48", "--once"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"HOME", home_.Path()}}, out_.Path());
  }
  void StopHelper() {
    helper_->Signal(SIGTERM);
    auto st = helper_->Wait(30s);
    ASSERT_TRUE(st);
    // On failure the message ends with at most the last 3000 characters of output: for 5000
    // characters substr starts at 2000. The size test keeps the unsigned subtraction from wrapping
    // when the output is shorter.
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st << ": " << helper_->Stderr() << helper_->Stdout().substr(helper_->Stdout().size() > 3000 ? helper_->Stdout().size() - 3000 : 0);
  }
  fs::path DataDir() const { return DataDirFor(home_.Path()); }
  std::string Log() const { return Read(DataDir() / "logs" / "helper.log"); }

  // Members are destroyed in reverse order, so helper_, declared last, goes before the folders it
  // works in, even when a test returns early on a failed ASSERT.
  TempDir home_, out_, peers_;
  int pluginPort_ = FreePort();
  std::unique_ptr<Process> helper_;
};

TEST_F(USBE2E, USBEnabledByAPlugin_TunnelledPhoneGetsFramesAndLeavesTheListWhenItCloses) {
  // Made before the mux, whose configuration needs the port the phone listens on. It is held by
  // pointer so that the test can take the phone away midway.
  auto phone = std::make_unique<FakePhone>(peers_.Path());
  boost::json::object cfg;
  cfg["list"] = boost::json::parse(R"({"DeviceList":[{"DeviceID":7,"Properties":{"SerialNumber":"a1b2c3d4e5f6a7b8","ConnectionType":"USB"}}]})");
  cfg["connect"] = {{"number", 0}, {"target", "127.0.0.1:" + std::to_string(phone->Ports()[0])}};
  FakeMux mux(peers_.Path(), cfg);
  StartHelper(mux.Socket());

  auto plugin = StartPlugin({"--usb-enable"});
  // The session_init text shows that the session reached the phone through the tunnel; the binary
  // event after it stands for preview frames, which need the plug-in to be sending.
  ASSERT_TRUE(phone->WaitFor([](const auto& e) { return Str(e, "event") == "text" && Str(e, "type") == "session_init"; }))
      << Log();
  EXPECT_TRUE(phone->WaitFor([](const auto& e) { return Str(e, "event") == "binary"; })) << "frames flow to the phone";
  ASSERT_TRUE(Eventually([&] { return Find(plugin->Stdout(), R"("transport":"usb")") != std::string::npos; }, 30s))
      << plugin->Stdout();
  // The 7 in "usb:ios:7" is the DeviceID from the mux's list, not the serial number.
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"usb session established")", R"("remote":"usb:ios:7")"})) << Log();
  // The plug-in's switch also has to be saved, not just applied to the running helper.
  EXPECT_NE(Find(Read(DataDir() / "settings.json"), R"("usbEnabled": true)"), std::string::npos)
      << Read(DataDir() / "settings.json");

  // The phone goes away: the list empties and the claim is released.
  phone.reset();
  // The empty status counts only when it comes after the phone was listed. The plug-in may have
  // printed "<- status {}" before the phone connected, so the second search starts at the position
  // of the first match.
  ASSERT_TRUE(Eventually([&] {
    const std::string out = plugin->Stdout();
    const auto listed = out.find(R"("transport":"usb")");
    return listed != std::string::npos && out.find("<- status {}", listed) != std::string::npos;
  }, 30s)) << plugin->Stdout();
  plugin.reset();
  StopHelper();
}

TEST_F(USBE2E, TypedAddressAndDebugFlag_DialThePhone) {
  // The app's ports are fixed; 127.0.0.2 keeps them clear of anything on
  // 127.0.0.1 here.
  FakePhone phone(peers_.Path(), {54330}, "127.0.0.2");
  // No port means the address could not be bound, which says nothing about the helper, so the test
  // is skipped rather than failed.
  if (phone.Ports().empty()) GTEST_SKIP() << "127.0.0.2:54330 is taken here";
  FakeMux mux(peers_.Path(), boost::json::object{{"list", boost::json::parse(R"({"DeviceList":[]})")}});
  // Started by hand because StartHelper has no way to pass -usb-connect. The list is empty, so the
  // flag's attempt has to fail while the helper keeps running for the typed address below.
  helper_ = std::make_unique<Process>(
      std::vector<std::string>{HELPER_BIN, "-disable-mdns", "-signaling-url=", "-usb-connect",
                               "-plugin-port=" + std::to_string(pluginPort_), "-mobile-port=" + std::to_string(FreePort())},
      std::map<std::string, std::string>{{"HOME", home_.Path()},
                                         {"ZV_USBMUXD_SOCKET", mux.Socket()},
                                         {"ZV_ADB_PATH", home_.Path() + "/no-adb"}},
      out_.Path());
  ASSERT_TRUE(Eventually([&] { return Log().find("usb-connect failed") != std::string::npos; }, 30s)) << Log();
  // One snapshot serves both checks. It is taken after the failure line has appeared, and the
  // enumeration it reports on comes earlier in the log.
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, {R"("msg":"usb-connect: enumerating devices")", R"("devices":[])"})) << log;
  // The fake mux answers but lists nothing, hence "reachable"; the missing adb file gives
  // "unavailable". The match stops before adb's own reason, leaving that wording open.
  EXPECT_TRUE(HasLine(log, {R"("msg":"usb-connect failed")",
                            R"("err":"no_devices: no USB devices detected (usbmuxd=reachable; adb unavailable: )"}))
      << log;

  auto plugin = StartPlugin({"--add-device-ip", "127.0.0.2"});
  // The pattern has no closing brace, so the reply may carry further fields after "ok".
  ASSERT_TRUE(Eventually([&] { return plugin->Stdout().find(R"(<- add_device_ip_result {"ok":true)") != std::string::npos; }, 30s))
      << plugin->Stdout() << Log();
  EXPECT_TRUE(phone.WaitFor([](const auto& e) { return Str(e, "event") == "text" && Str(e, "type") == "session_init"; }));
  ASSERT_TRUE(Eventually([&] { return plugin->Stdout().find(R"("transport":"wifi2")") != std::string::npos; }, 30s))
      << plugin->Stdout();
  // The plug-in gave only the IP address; port 54330 in "remote" was supplied by the helper, which
  // is why the fake phone has to listen on exactly that one.
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"manual-ip session established")", R"("remote":"127.0.0.2:54330")",
                              R"("authenticated":false)"}))
      << Log();
  plugin.reset();
  StopHelper();
}

}  // namespace
}  // namespace zv::testing
