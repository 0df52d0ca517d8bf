// Android phones on a cable, through Google's adb tool run as an external
// program. Every call blocks for up to its limit: run them on the blocking
// pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv::usb {

inline constexpr std::chrono::seconds kAdbLimit{10};

struct AndroidDevice {
  std::string Serial;
};

// ZV_ADB_PATH when set; else platform-tools/adb in `dataDir` when that is a
// file; else "adb", looked up on PATH when it runs.
std::string adbPath(const std::string& dataDir);

// `adb devices`: only devices in the "device" state (authorised and online).
base::Result<std::vector<AndroidDevice>> ListAndroidDevices(const std::string& adb,
                                                            std::chrono::nanoseconds limit = kAdbLimit);
// `adb -s SERIAL forward tcp:LOCAL tcp:DEVICE`.
base::Result<void> AndroidForward(const std::string& adb, const std::string& serial, int localPort, int devicePort,
                                  std::chrono::nanoseconds limit = kAdbLimit);

// The device lines of `adb devices` output.
std::vector<AndroidDevice> parseAdbDevices(std::string_view output);

// Runs adb with `args` within `limit`: what it printed, or why it failed
// (with the start of what it printed).
base::Result<std::string> runAdb(const std::string& adb, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds limit);

}  // namespace zv::usb
