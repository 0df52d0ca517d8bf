/*
 * Finds the adb program, runs it as a child process and turns its output into devices or errors.
 * Both public operations go through runAdb, which blocks until adb exits or the limit passes;
 * listing then parses the text, while forwarding needs just the success or failure.
 */
#include "usb/adb.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "lifecycle/command.h"

namespace zv::usb {

namespace {

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto a = s.find_first_not_of(kSpace);
  // Blank input must return here: the end search would also find nothing, and substr with that
  // start would throw.
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(kSpace);
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

std::string adbPath(const std::string& dataDir) {
  if (const char* env = std::getenv("ZV_ADB_PATH"); env != nullptr && *env != '\0') return env;
  if (!dataDir.empty()) {
    const std::string bundled = dataDir + "/platform-tools/adb";
    struct stat st {};
    if (::stat(bundled.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return bundled;
  }
  return "adb";
}

base::Result<std::string> runAdb(const std::string& adb, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds limit) {
  // Output and error streams are captured together because adb's own message is what makes a
  // failure understandable; it is appended below, cut to 200 bytes.
  auto r = lifecycle::RunCommand(adb, args, lifecycle::Output::kCombined, limit);
  if (r.Status) return std::move(r.Output);
  std::string why = r.Status.error().Text();
  if (auto said = trimmed(r.Output); !said.empty()) why += ": " + said.substr(0, 200);
  return base::Fail(base::Error(why));
}

std::vector<AndroidDevice> parseAdbDevices(std::string_view output) {
  std::vector<AndroidDevice> devices;
  std::istringstream lines(trimmed(output));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    // Exactly two fields are required. That drops the four-word heading, daemon messages and lines
    // with extra details, while the state check drops "offline" and "unauthorized". Splitting on
    // whitespace also removes a trailing carriage return.
    if (f.size() == 2 && f[1] == "device") devices.push_back({f[0]});
  }
  return devices;
}

base::Result<std::vector<AndroidDevice>> ListAndroidDevices(const std::string& adb, std::chrono::nanoseconds limit) {
  auto out = runAdb(adb, {"devices"}, limit);
  if (!out) return base::Fail(out.error());
  return parseAdbDevices(*out);
}

base::Result<void> AndroidForward(const std::string& adb, const std::string& serial, int localPort, int devicePort,
                                  std::chrono::nanoseconds limit) {
  auto out = runAdb(adb, {"-s", serial, "forward", fmt::format("tcp:{}", localPort), fmt::format("tcp:{}", devicePort)},
                        limit);
  if (!out) return base::Fail(out.error());
  return {};
}

}  // namespace zv::usb
