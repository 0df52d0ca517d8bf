// Bringing the installed helper up from outside: what the launcher does when
// the design-tool panels cannot reach the helper. Repairs the login service
// (the LaunchAgent on macOS, the systemd user unit on Linux), asks the
// service manager to start the helper, falls back to starting it directly, and
// reports every step, so that the user's dialog can say what went wrong.
//
// Everything here blocks; it is meant for the launcher's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zv::lifecycle {

inline constexpr int OutcomeFailed = 0;
inline constexpr int OutcomeAlreadyRunning = 1;
inline constexpr int OutcomeStarted = 2;              // supervised by launchd (systemd)
inline constexpr int OutcomeStartedUnsupervised = 3;  // runs, but will not be started at login
inline constexpr int OutcomeHelperMissing = 4;

struct StartReport {
  int Outcome = OutcomeFailed;
  std::string Mechanism;           // "launchd", "systemd", "direct", or empty
  std::vector<std::string> Steps;  // "<label>: ok" or "<label>: <error>", in order
  std::optional<base::Error> Err;

  void step(std::string_view label, const std::optional<base::Error>& err);
  // The step lines joined by newlines.
  std::string Trace() const;
};

// The launcher's waits. The defaults are the program's; tests shorten them or
// drive them with a fake clock whose Sleep advances it.
struct StartTiming {
  std::chrono::milliseconds Probe{400};  // the first "already running?" connect
  std::chrono::milliseconds Check{300};  // each connect while waiting for the helper
  std::chrono::milliseconds Pause{250};  // between failed checks
  const base::Clock* Clock = &base::SystemClock();
  std::function<void(std::chrono::milliseconds)> Sleep;  // empty: the thread sleeps
};

StartReport StartInstalledHelper(std::chrono::milliseconds limit, const StartTiming& timing = {});

// A TCP connect to 127.0.0.1 on pluginBusPortNow within `timeout`; the
// connection is closed at once.
bool helperReachable(std::chrono::milliseconds timeout);

// True as soon as a check succeeds; false at the first failed check made
// after `limit` has passed.
bool helperUpWithin(std::chrono::milliseconds limit, const StartTiming& timing = {});

// Runs launchctl with `args` and waits. The error carries launchctl's own
// output when it said anything: "exit status 5: Bootstrap failed: ...".
// (macOS)
base::Result<void> runLaunchctl(const std::vector<std::string>& args);

// The same for `systemctl --user` with `args`. (Linux)
base::Result<void> runSystemctl(const std::vector<std::string>& args);

// Runs `program` with `args` and waits; the error as for runLaunchctl.
base::Result<void> runServiceTool(const std::string& program, const std::vector<std::string>& args);

// Starts `program` without arguments in a session of its own, its standard
// streams on /dev/null, and does not wait for it. The program is not our
// child once this returns (it is handed to init), so it can never linger as a
// zombie of the caller and keeps running after the caller exits. Fails when
// /dev/null cannot be opened or the program cannot be executed.
base::Result<void> spawnDetached(const std::string& program);

// A duration as people read it: "12s", "1.5s", "400ms", "1m30s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace zv::lifecycle
