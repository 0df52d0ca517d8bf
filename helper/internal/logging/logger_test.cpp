/*
 * Checks log lines against exact JSON text, along with the time format and the string escaping
 * they rest on. The logger tests write to an in-memory CaptureWriter and read the lines back;
 * where the time in a line matters, a FakeClock and a ScopedTZ pin it. ScopedTZ changes the
 * environment of the whole process, so these tests must not run beside threads that read the time
 * zone.
 */
#include "logging/logger.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/timefmt.h"

using namespace std::chrono_literals;

namespace zv::logging {
namespace {

// Sets TZ for one test and restores it after.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied before setenv, because the pointer from getenv may not survive the change.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone at once.
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

base::TimePoint At(std::int64_t unix_ns) { return base::TimePoint(std::chrono::nanoseconds(unix_ns)); }

TEST(TimeFormat, RFC3339Nano_DropsTrailingZerosAndUsesLocalOffset) {
  // All cases fall in the same second. Half a second prints as .5, while a single nanosecond needs
  // all nine digits. The last case has a half-hour offset, and 02:23:56 less 3:30 falls on the
  // previous day.
  struct Case {
    const char* tz;
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {"UTC", 1764037436000000000, "2025-11-25T02:23:56Z"},
      {"UTC", 1764037436500000000, "2025-11-25T02:23:56.5Z"},
      {"UTC", 1764037436000000001, "2025-11-25T02:23:56.000000001Z"},
      {"UTC", 1764037436123456780, "2025-11-25T02:23:56.12345678Z"},
      {"Asia/Shanghai", 1764037436250000000, "2025-11-25T10:23:56.25+08:00"},
      {"America/St_Johns", 1764037436000000000, "2025-11-24T22:53:56-03:30"},
  };
  for (const auto& c : cases) {
    // Destroyed at the end of each pass, so the old zone is back before the next case sets its
    // own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(base::FormatRFC3339NanoLocal(At(c.ns)), c.want) << c.tz;
  }
  // With a local zone eight hours ahead, the UTC form must still print 02:23 and Z.
  ScopedTZ tz("Asia/Shanghai");
  EXPECT_EQ(base::FormatRFC3339NanoUTC(At(1764037436250000000)), "2025-11-25T02:23:56.25Z");
}

TEST(Logger, Line_KeyOrderFixedAttributesThenCallAttributes) {
  ScopedTZ tz("UTC");
  base::FakeClock clock(At(1764037436500000000));
  auto out = std::make_shared<CaptureWriter>();
  Logger root(out, Level::kInfo, &clock);
  // The component is attached last, so it must come after the two helper keys.
  Logger log = root.With({{"helperVersion", "4.0.26"}, {"helperBuild", "0eeb7d9-dirty 2026-11-25T02:33:56Z"}})
                   .WithComponent("usb");
  // Covers the value kinds in one line: 1500ms must come out as 1500000000 nanoseconds, and an
  // empty optional error as null, not as a missing key.
  log.Info("usb connect failed", {{"err", base::Error("no device")},
                                  {"took", 1500ms},
                                  {"port", 9527},
                                  {"ok", false},
                                  {"ratio", 0.25},
                                  {"ips", std::vector<std::string>{"192.168.1.2", "10.0.0.2"}},
                                  {"missing", std::optional<base::Error>{}}});
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_EQ(out->Lines()[0],
            R"({"time":"2025-11-25T02:23:56.5Z","level":"INFO","msg":"usb connect failed","helperVersion":"4.0.26",)"
            R"("helperBuild":"0eeb7d9-dirty 2026-11-25T02:33:56Z","component":"usb","err":"no device",)"
            R"("took":1500000000,"port":9527,"ok":false,"ratio":0.25,"ips":["192.168.1.2","10.0.0.2"],"missing":null})");
}

TEST(Logger, Level_FiltersBelowConfiguredLevel) {
  auto out = std::make_shared<CaptureWriter>();
  Logger info(out, Level::kInfo);
  info.Debug("hidden");
  info.Info("i");
  info.Warn("w");
  info.Error("e");
  Logger debug(out, Level::kDebug);
  debug.Debug("d");
  auto lines = out->Lines();
  // Three lines from the first logger and one from the second: kDebug (-4) is below kInfo (0), so
  // "hidden" is dropped. Both share one writer, which fixes the order checked below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("level":"INFO")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"WARN")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("level":"ERROR")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("level":"DEBUG")"), std::string::npos);
  // Nothing to assert: the call just has to return although the logger has no core.
  Logger().Error("a default logger discards everything");
}

TEST(Logger, JSONString_EscapesWhatJSONRequires) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"quote\" backslash\\", R"(quote\" backslash\\)"},
      {"line\nreturn\rtab\t", R"(line\nreturn\rtab\t)"},
      {std::string("nul\0bell\x07", 9), R"(nul\u0000bell\u0007)"},
      {"<html>&", "<html>&"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \\u2028"},
      {"bad \xff\xc3", R"(bad \ufffd\ufffd)"},
      {"overlong \xc0\xaf", R"(overlong \ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zv::logging
