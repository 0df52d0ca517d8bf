/*
 * Turns a time point into text by splitting it into whole seconds and a nanosecond rest, then
 * appending the zone's offset.
 */
#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace zv::base {

namespace {

std::string Format(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s splits into 0 and
  // -500000000, which becomes -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding keeps the leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing: -12600 s gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t) { return Format(t, true); }
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t) { return Format(t, false); }

}  // namespace zv::base
