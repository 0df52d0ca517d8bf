// Case folding for protocol text (header values, schemes, host names), which
// is ASCII whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace zv::base {

inline std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zv::base
