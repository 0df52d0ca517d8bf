// RFC 3339 time texts with up to nine fractional digits, trailing zeros
// dropped ("2026-11-25T02:33:56.5Z"), as log lines and crash logs carry them.
#pragma once

#include <chrono>
#include <string>

namespace zv::base {

// In the local time zone, with "Z" when its offset is zero.
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t);
// In UTC, ending in "Z".
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t);

}  // namespace zv::base
