// The browser preview page: one self-contained HTML document (style, script
// and icon inline), built into the program from preview.html and served
// unchanged to every plain HTTP request on the LAN port.
#pragma once

#include <string_view>

namespace zv::transport {

std::string_view PreviewPage();

}  // namespace zv::transport
