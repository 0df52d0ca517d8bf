// The service manager's part of StartInstalledHelper, one per host
// (start_darwin.cpp: launchd, start_linux.cpp: systemd).
#pragma once

#include <string>

#include "lifecycle/start.h"

namespace zv::lifecycle {

struct ServiceStart {
  std::string Mechanism;  // "launchd" or "systemd"
  bool Accepted = false;  // the service manager took the start request
};

// Re-registers the login service for `install` and asks the service manager
// to start it, one step line in `r` per command (failures included).
ServiceStart repairLoginService(StartReport& r, const std::string& install);

// Whether the service manager will start the helper at the next login.
bool loginServiceRegistered();

}  // namespace zv::lifecycle
