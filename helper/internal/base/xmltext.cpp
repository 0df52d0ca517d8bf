/*
 * Escapes in a single pass over the input, so the ampersands it inserts are never escaped again.
 */
#include "base/xmltext.h"

namespace zv::base {

std::string XMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zv::base
