// External programs found on PATH: how the helper and the launcher reach
// launchd (`launchctl`), AppleScript dialogs (`osascript`) and `open`. On a
// system without them the run fails with "not found", which every caller
// treats like any other failure of that program.
//
// Runs block the calling thread until the program ends; call them from
// start-up code, the launcher's main thread or a blocking pool, never from an
// I/O thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace zv::lifecycle {

enum class Output {
  kInherit,   // the program writes to our own standard output and error
  kDiscard,   // both go to /dev/null
  kStdout,    // standard output is captured, standard error is ours
  kCombined,  // standard output and error are captured together, in order
};

struct CommandResult {
  // None when the program ran and exited with status 0. Otherwise
  // `exec: "name": executable file not found in $PATH`, the start error,
  // "exit status N" or "signal: <name>".
  base::Result<void> Status;
  std::string Output;  // what was captured
};

// Runs `name` (looked up on PATH unless it contains a slash) with `args`,
// standard input from /dev/null, and waits for it. The child starts with no
// blocked signals and the default action for SIGINT, SIGTERM and SIGPIPE,
// whatever the caller had set for itself, and with no descriptor of ours but
// its standard streams: a program that outlives us (the adb server) must not
// keep our listening ports or a plug-in's connection open.
//
// With a `limit`, the program runs in a process group of its own, and when
// it has not ended by then, the whole group is killed and the run fails with
// "NAME: no answer within Ns; killed". Captured output is then capped at
// 1 MiB.
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args, Output output,
                         std::chrono::nanoseconds limit = std::chrono::nanoseconds::zero());

// Starts `name` with `args` like RunCommand, its output discarded, and does
// not wait for it; it is reaped in the background so it never lingers as a
// zombie. Fails when it cannot be found or started.
base::Result<void> StartCommand(const std::string& name, const std::vector<std::string>& args);

// The executable file `name` on PATH, or the "not found" error. An empty PATH
// entry is skipped: it would otherwise name whatever folder we were started in.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace zv::lifecycle
