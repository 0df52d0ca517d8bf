// launchd's part of starting the helper: the LaunchAgent's repair steps.
#include "lifecycle/autostart.h"
#include "lifecycle/start.h"
#include "lifecycle/start_platform.h"

namespace zv::lifecycle {

base::Result<void> runLaunchctl(const std::vector<std::string>& args) { return runServiceTool("launchctl", args); }

// No failure ends the sequence: each is recorded and the next step still runs, and the kickstart
// alone decides Accepted. Enabling comes first because launchd refuses to bootstrap a disabled
// service.
ServiceStart repairLoginService(StartReport& r, const std::string& install) {
  const auto asOptional = [](const base::Result<void>& res) -> std::optional<base::Error> {
    if (res) return std::nullopt;
    return res.error();
  };

  r.step("launchctl enable", asOptional(runLaunchctl({"enable", serviceTarget()})));

  if (auto agent = launchAgentPath()) {
    if (auto ensured = EnsureAutostart(install); !ensured) r.step("write LaunchAgent", ensured.error());
    // Bootstrapping an agent that is loaded already is an error in launchctl, which would put a
    // misleading failure into the report.
    if (!launchAgentLoaded()) {
      r.step("launchctl bootstrap", asOptional(runLaunchctl({"bootstrap", launchdDomain(), *agent})));
    }
  }

  // Without -k, a running instance is left alone rather than restarted.
  const auto kick = runLaunchctl({"kickstart", "-p", serviceTarget()});
  r.step("launchctl kickstart", asOptional(kick));
  return {.Mechanism = "launchd", .Accepted = kick.has_value()};
}

bool loginServiceRegistered() { return launchAgentLoaded(); }

}  // namespace zv::lifecycle
