// The launchctl side of the agent. On macOS these are the system's commands;
// elsewhere `launchctl` is whatever PATH offers (usually nothing, and then
// every step here quietly does nothing).
#include <unistd.h>

#include <fmt/format.h>

#include "lifecycle/autostart.h"
#include "lifecycle/command.h"

namespace zv::lifecycle {

std::string launchdDomain() { return fmt::format("gui/{}", ::getuid()); }

std::string serviceTarget() { return fmt::format("{}/{}", launchdDomain(), kAgentLabel); }

bool launchAgentLoaded() {
  return RunCommand("launchctl", {"print", serviceTarget()}, Output::kDiscard).Status.has_value();
}

void loadLaunchAgent(const std::string& agentPath) {
  if (launchAgentLoaded()) return;
  // "bootstrap" is the current verb; "load -w" is what older systems know.
  if (RunCommand("launchctl", {"bootstrap", launchdDomain(), agentPath}, Output::kDiscard).Status) return;
  (void)RunCommand("launchctl", {"load", "-w", agentPath}, Output::kDiscard);
}

void unloadLaunchAgent(const std::string& agentPath) {
  (void)RunCommand("launchctl", {"unload", agentPath}, Output::kDiscard);
}

}  // namespace zv::lifecycle
