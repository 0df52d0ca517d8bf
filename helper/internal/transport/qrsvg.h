// QR codes drawn as SVG, for the preview page's "open on your phone" code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::transport {

// `text` as a QR code (error correction M, 8-bit mode) in an SVG document:
// black unit squares on white, a quiet zone of 4 modules, scalable.
base::Result<std::string> QRCodeSVG(std::string_view text);

}  // namespace zv::transport
