/*
 * Checks the adb wrapper in three ways: the parser on fixed text, the process handling on small
 * shell scripts standing in for adb, and a listing with the real Debian program where installed.
 * The scripts live in temporary directories and record or provoke what the test needs.
 */
#include "usb/adb.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process.h"
#include "usb/testing/testpeer.h"

namespace zv::usb {
namespace {

using namespace std::chrono_literals;

// Two of the lines qualify. ZX1G22 is online but carries extra fields, so it is left out; HT7A1B
// has stray spaces and a carriage return and still counts.
TEST(Adb, ParseDevices_OnlyOnlineAuthorisedDevices) {
  const std::string out =
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\n"
      "List of devices attached\n"
      "R58M123ABC\tdevice\n"
      "emulator-5554\toffline\n"
      "0123456789ABCDEF\tunauthorized\n"
      "ZX1G22\tdevice usb:1-1 product:x model:y\n"
      "\n"
      "   \n"
      "lonely\n"
      "HT7A1B\t device \r\n";
  auto devices = parseAdbDevices(out);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Serial, "R58M123ABC");
  EXPECT_EQ(devices[1].Serial, "HT7A1B");
  EXPECT_TRUE(parseAdbDevices("").empty());
  EXPECT_TRUE(parseAdbDevices("List of devices attached\n").empty());
}

TEST(Adb, Path_EnvironmentThenDataDirectoryThenSearchPath) {
  zv::testing::TempDir dir;
  ::unsetenv("ZV_ADB_PATH");
  EXPECT_EQ(adbPath(dir.Path()), "adb");
  std::filesystem::create_directories(dir.Path() + "/platform-tools/adb");
  EXPECT_EQ(adbPath(dir.Path()), "adb") << "a directory is not the program";
  std::filesystem::remove(dir.Path() + "/platform-tools/adb");
  // An empty file without execute permission is enough, since adbPath checks only that the path
  // exists and is not a directory.
  std::ofstream(dir.Path() + "/platform-tools/adb") << "";
  EXPECT_EQ(adbPath(dir.Path()), dir.Path() + "/platform-tools/adb");
  ::setenv("ZV_ADB_PATH", "/opt/adb", 1);
  EXPECT_EQ(adbPath(dir.Path()), "/opt/adb");
  ::setenv("ZV_ADB_PATH", "", 1);
  // An empty variable counts as unset, so the bundled file is chosen again.
  EXPECT_EQ(adbPath(dir.Path()), dir.Path() + "/platform-tools/adb");
  ::unsetenv("ZV_ADB_PATH");
}

TEST(Adb, FakeAdb_ListsAndForwardsWithTheArgumentsGiven) {
  zv::testing::TempDir dir;
  const std::string adb = dir.Path() + "/adb";
  // The script logs its arguments, lists one authorised and one unauthorised device, and fails for
  // any serial but SER1.
  testing::WriteScript(adb, "echo \"$@\" >> " + dir.Path() + "/calls\n"
                            "case \"$1\" in devices) printf 'List of devices attached\\nSER1\\tdevice\\nSER2\\tunauthorized\\n';;\n"
                            "-s) [ \"$2\" = SER1 ] || { echo \"error: device '$2' not found\"; exit 1; };;\n"
                            "esac\n");
  auto list = ListAndroidDevices(adb);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Serial, "SER1");
  EXPECT_TRUE(AndroidForward(adb, "SER1", 19527, 9527));
  auto bad = AndroidForward(adb, "GONE", 19527, 9527);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("exit status 1: error: device 'GONE' not found"), std::string::npos)
      << bad.error().Text();
  // Compares the whole log, which also shows that the failed forward was not tried again.
  EXPECT_EQ(zv::testing::Read(dir.Path() + "/calls"),
            "devices\n-s SER1 forward tcp:19527 tcp:9527\n-s GONE forward tcp:19527 tcp:9527\n");
}

TEST(Adb, MissingOrHangingProgramIsAnErrorInBoundedTime) {
  zv::testing::TempDir dir;
  auto missing = ListAndroidDevices(dir.Path() + "/no-such-adb", 10s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no-such-adb"), std::string::npos);
  // Also one that closes its output and goes on running.
  for (const char* body : {"sleep 60\n", "exec >/dev/null 2>&1; sleep 60\n"}) {
    const std::string hang = dir.Path() + "/hang";
    testing::WriteScript(hang, body);
    const auto started = std::chrono::steady_clock::now();
    auto r = ListAndroidDevices(hang, 200ms);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().Text().find("killed"), std::string::npos) << r.error().Text();
    // The bound lies far above the 200 ms limit to allow for a slow machine, yet below the
    // script's 60 seconds, so passing means the program was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the limit was not kept";
  }
}

TEST(Adb, DebianAdb_NoDeviceAttachedListsNothing) {
  if (::access("/usr/bin/adb", X_OK) != 0) GTEST_SKIP() << "Debian's adb is not installed";
  zv::testing::TempDir home;
  // adb starts a server on 127.0.0.1:5037 and keeps its keys under HOME.
  const char* oldHome = ::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the pointer getenv returned.
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.Path().c_str(), 1);
  auto list = ListAndroidDevices("/usr/bin/adb", 60s);
  (void)runAdb("/usr/bin/adb", {"kill-server"}, 30s);
  ::setenv("HOME", saved.c_str(), 1);
  // Asserted only after the server is stopped and HOME restored, so a failure cannot leave either
  // behind.
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace zv::usb
