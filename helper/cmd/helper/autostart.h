// Keeps the LaunchAgent in step with the AutoStart setting, once at start-up.
// Only the copy of the helper installed in the data directory ever touches
// the agent, and only when it was not started by the service manager itself.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "logging/logger.h"
#include "settings/store.h"

namespace zv::helper {

// What syncAutostart learns from the process; tests replace it.
struct ProcessFacts {
  std::function<bool()> StartedByService;                 // empty: lifecycle::StartedByLoginService
  std::function<base::Result<std::string>()> Executable;  // empty: lifecycle::ExecutablePath
};

// Registers the agent (AutoStart true) or removes it (false). Logs what
// happened; never fails start-up. Blocks on files and launchctl.
void syncAutostart(const logging::Logger& log, const settings::Store& store, const ProcessFacts& facts = {});

}  // namespace zv::helper
