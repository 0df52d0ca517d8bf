// The per-user login service through which the host's service manager starts
// the helper at login and restarts it after a crash or a failed exit: a
// LaunchAgent for launchd on macOS (autostart_darwin.cpp), a systemd user
// unit on Linux (autostart_linux.cpp). The helper keeps it in step with its
// AutoStart setting; the launcher uses the same operations to repair it. The
// service manager is reached only through its program on PATH (`launchctl`,
// `systemctl --user`), and its failures are never reported from here:
// callers that need to know (the launcher) run their own steps.
//
// Everything here blocks on files and child processes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::lifecycle {

inline constexpr std::string_view kAgentLabel = "cn.kestrune.helper";
inline constexpr int kAgentStartInterval = 300;

// The installed helper program in the data directory.
base::Result<std::string> InstallPath();

// ~/Library/LaunchAgents/cn.kestrune.helper.plist.
base::Result<std::string> launchAgentPath();

// "gui/<uid>" and "gui/<uid>/cn.kestrune.helper".
std::string launchdDomain();
std::string serviceTarget();

// The agent file for `program`: a fixed template, so that the same program
// always gives the same bytes (EnsureAutostart compares them to decide
// whether to rewrite the file).
std::string plistContents(std::string_view label, std::string_view program, int interval);

// Writes the agent (or unit) for `program` unless the file already holds
// exactly those bytes (0644, through a ".tmp" sibling), then loads (enables)
// it. Returns the mechanism, "launchd" or "systemd".
base::Result<std::string> EnsureAutostart(const std::string& program);

// Loads the agent into the user's launchd domain unless launchd knows it
// already; an agent that is loaded keeps its old definition.
void loadLaunchAgent(const std::string& agentPath);

// Whether launchd knows the service target.
bool launchAgentLoaded();

// Unloads (disables) and deletes the agent (unit). Fails only when the file
// exists and cannot be deleted.
base::Result<void> RemoveAutostart();

// `launchctl unload <agentPath>`, result ignored.
void unloadLaunchAgent(const std::string& agentPath);

// Whether the host's service manager started this process for the login
// service, by what the manager itself sets: launchd names the job in
// XPC_SERVICE_NAME; systemd runs the unit in a control group of its own
// name. The parent process says nothing here: under `systemd --user` it is
// not 1, and a helper the launcher started directly is adopted by PID 1 too.
bool StartedByLoginService();

// "launchd" or "systemd".
std::string_view LoginServiceManager();

// --- systemd (Linux) ---

inline constexpr std::string_view kUnitName = "zorvane-helper.service";

// $XDG_CONFIG_HOME/systemd/user/zorvane-helper.service, with ~/.config when
// XDG_CONFIG_HOME is unset or relative: the folder systemd reads user units from.
base::Result<std::string> systemdUnitPath();

// The unit for `program`: a fixed template, so that the same program always
// gives the same bytes. The path is quoted and escaped for systemd's
// command-line parser, so no character in it can add an argument, expand a
// variable or a specifier, or end the line. A path systemd refuses to execute
// (one holding a quote, a backslash or a control character) is run through
// /bin/sh, which receives it as its $0, never as script text.
std::string unitContents(std::string_view program);

// Writes the unit for `program` unless the file already holds exactly those
// bytes (0644, through a ".tmp" sibling). Returns whether it wrote.
base::Result<bool> writeSystemdUnit(const std::string& program);

// Whether `systemctl --user is-enabled` says the unit starts at login.
bool systemdUnitEnabled();

// The unit that a /proc/<pid>/cgroup text puts the process in (the last part
// of its systemd control group), or "" when there is none.
std::string unitOfCgroup(std::string_view cgroupText);

}  // namespace zv::lifecycle
