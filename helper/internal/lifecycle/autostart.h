// The per-user LaunchAgent through which launchd starts the helper at login
// and restarts it after a crash or a failed exit. The helper keeps it in step
// with its AutoStart setting; the launcher uses the same operations to repair
// it. launchd is reached only through the `launchctl` program on PATH, and a
// failure of launchctl is never reported from here: callers that need to know
// (the launcher) run their own launchctl steps.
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

// Writes the agent for `program` unless the file already holds exactly those
// bytes (0644, through a ".tmp" sibling), then loads it. Returns the
// mechanism, "launchd".
base::Result<std::string> EnsureAutostart(const std::string& program);

// Loads the agent into the user's launchd domain unless launchd knows it
// already; an agent that is loaded keeps its old definition.
void loadLaunchAgent(const std::string& agentPath);

// Whether launchd knows the service target.
bool launchAgentLoaded();

// Unloads and deletes the agent. Fails only when the file exists and cannot
// be deleted.
base::Result<void> RemoveAutostart();

// `launchctl unload <agentPath>`, result ignored.
void unloadLaunchAgent(const std::string& agentPath);

}  // namespace zv::lifecycle
