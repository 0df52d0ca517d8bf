// The process's limit on open descriptors.
#pragma once

#include "logging/logger.h"

namespace zv::helper {

// Raises the soft limit on open descriptors towards the hard limit (at most
// 10240, what macOS allows a process). launchd starts agents with a soft
// limit of 256, which a few hundred idle connections from the network would
// exhaust, and with it the plug-in bus's ability to accept.
void RaiseOpenFileLimit(const logging::Logger& log);

}  // namespace zv::helper
