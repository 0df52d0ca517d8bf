// The status page: one self-contained HTML document built into the program
// from status.html. It draws what "/status.json" reports, polling it.
#pragma once

#include <string_view>

namespace zv::pluginbus {

std::string_view StatusPage();

}  // namespace zv::pluginbus
