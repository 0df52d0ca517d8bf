// The built helper with the sample plug-in: the plug-in finds the bus
// through the data directory's port and token files and streams frames.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "datadir.h"
#include "process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(PluginBusE2E, SamplePluginStreamsFramesToTheHelper) {
  TempDir home, out;
  const fs::path dataDir = DataDirFor(home.Path());
  const int port = FreePort();
  const int mobilePort = FreePort();
  Process helper({HELPER_BIN, "-disable-mdns", "-signaling-url=", "-plugin-port=" + std::to_string(port),
                  "-mobile-port=" + std::to_string(mobilePort)},
                 {{"HOME", home.Path()}}, out.Path());
  ASSERT_TRUE(Eventually([&] { return Read(dataDir / "helper.port") == std::to_string(port); }, 30s));

  for (const char* format : {"png", "rgba8"}) {
    Process plugin({SAMPLE_PLUGIN_BIN, "--tool", "figma", "--frames", "3", "--fps", "50", "--size", "64x48",
                    "--format", format, "--once"},
                   {{"HOME", home.Path()}}, out.Path());
    auto st = plugin.Wait(20s);
    ASSERT_TRUE(st) << format;
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << plugin.Stdout();
    EXPECT_NE(plugin.Stdout().find("<- ready"), std::string::npos) << plugin.Stdout();
  }
  // A plug-in may exit before the helper has read its last frame, and the
  // QR payload is built once the LAN port is known, mDNS or not.
  const auto logFile = dataDir / "logs" / "helper.log";
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Read(logFile);
    return Count(log, "\"msg\":\"pixmap received from plugin\"") >= 6 && Count(log, "\"msg\":\"qr payload ips\"") >= 1;
  }, 30s));
  const std::string log = Read(logFile);
  EXPECT_EQ(Count(log, "\"msg\":\"plugin handshake complete\""), 2u) << log;
  EXPECT_EQ(Count(log, "\"msg\":\"pixmap received from plugin\""), 6u) << log;
  EXPECT_EQ(Count(log, "\"level\":\"ERROR\""), 0u) << log;
  EXPECT_NE(log.find("\"msg\":\"qr payload ips\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"port\":" + std::to_string(mobilePort)), std::string::npos) << log;

  helper.Signal(SIGTERM);
  auto st = helper.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

}  // namespace
}  // namespace zv::testing
