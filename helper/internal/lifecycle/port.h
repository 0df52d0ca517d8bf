// "helper.port": how plug-ins and the launcher find the plug-in bus.
#pragma once

#include <string>

#include "base/error.h"

namespace zv::lifecycle {

// Writes the decimal port, no newline. Errors: "write tmp port: %w",
// "rename port: %w".
base::Result<void> WritePortFile(const std::string& data_dir, int port);

// The recorded port, or 0 when the file is missing or holds no number from 1
// to 65535 (surrounding white space is ignored).
int ReadPortFile(const std::string& data_dir);

// The port to find the plug-in bus on now: the recorded one, else the
// default 9528 (also when there is no data directory).
int pluginBusPortNow();

}  // namespace zv::lifecycle
