// The LaunchAgent: its file and the launchctl side. On macOS these are the
// system's commands; on the Linux build this file is compiled only into the
// test variant of the package (zv_lifecycle_launchd), with a fake launchctl.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/xmltext.h"
#include "lifecycle/autostart.h"
#include "lifecycle/command.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

bool StartedByLoginService() {
  const char* job = std::getenv("XPC_SERVICE_NAME");
  return job != nullptr && std::string_view(job) == kAgentLabel;
}

std::string_view LoginServiceManager() { return "launchd"; }

base::Result<std::string> launchAgentPath() {
  auto home = HomeDir();
  if (!home) return home;
  return Join(Join(Join(*home, "Library"), "LaunchAgents"), std::string(kAgentLabel) + ".plist");
}

std::string plistContents(std::string_view label, std::string_view program, int interval) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <dict>\n"
      "    <key>SuccessfulExit</key>\n"
      "    <false/>\n"
      "  </dict>\n"
      "  <key>StartInterval</key>\n"
      "  <integer>{}</integer>\n"
      "</dict>\n"
      "</plist>\n",
      // A path may hold any character; none of them may end the element
      // early, or launchd rejects the whole file.
      base::XMLText(label), base::XMLText(program), interval);
}

base::Result<std::string> EnsureAutostart(const std::string& program) {
  auto path = launchAgentPath();
  if (!path) return base::Fail(path.error());
  const std::string dir = path->substr(0, path->rfind('/'));
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error());

  const std::string content = plistContents(kAgentLabel, program, kAgentStartInterval);
  if (auto existing = base::ReadFile(*path); !existing || *existing != content) {
    if (auto r = base::WriteFileAtomic(*path, content, "launch agent", 0644); !r) return base::Fail(r.error());
  }
  loadLaunchAgent(*path);
  return std::string("launchd");
}

base::Result<void> RemoveAutostart() {
  auto path = launchAgentPath();
  if (!path) return base::Fail(path.error());
  unloadLaunchAgent(*path);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "remove {}", *path));
  }
  return {};
}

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
