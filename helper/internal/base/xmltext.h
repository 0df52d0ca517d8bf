// Text placed inside an XML element (property lists we write by hand).
#pragma once

#include <string>
#include <string_view>

namespace zv::base {

// `s` with "&", "<" and ">" escaped, so that no character of it can end the
// element early or start markup.
std::string XMLText(std::string_view s);

}  // namespace zv::base
