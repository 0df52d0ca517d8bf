#include "autostart.h"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "lifecycle/autostart.h"
#include "lifecycle/paths.h"

namespace zv::helper {

namespace {

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

std::string cleaned(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

void syncAutostart(const logging::Logger& log, const settings::Store& store, const ProcessFacts& facts) {
  // A helper the service manager started must not rewrite (or, with
  // AutoStart off, delete) the service it runs from.
  if (facts.StartedByService ? facts.StartedByService() : lifecycle::StartedByLoginService()) {
    log.Debug(fmt::format("autostart: managed by {}; skipping re-registration", lifecycle::LoginServiceManager()));
    return;
  }

  auto exe = facts.Executable ? facts.Executable() : lifecycle::ExecutablePath();
  if (!exe) {
    log.Warn("autostart: cannot resolve executable", {{"err", exe.error()}});
    return;
  }
  const std::string program = resolved(*exe);
  auto install = lifecycle::InstallPath();
  if (!install) return;
  const std::string installResolved = resolved(*install);

  // A copy run from a build folder or a disk image must not point the agent
  // at itself.
  if (cleaned(program) != cleaned(installResolved)) {
    log.Debug("autostart: skipping (not running from install path)", {{"exe", program}, {"install", installResolved}});
    return;
  }

  if (store.Snapshot().AutoStart) {
    if (auto mechanism = lifecycle::EnsureAutostart(program); !mechanism) {
      log.Warn("autostart: register failed", {{"err", mechanism.error()}});
    } else {
      log.Info("autostart: registered", {{"mechanism", *mechanism}});
    }
    return;
  }
  if (auto r = lifecycle::RemoveAutostart(); !r) log.Warn("autostart: unregister failed", {{"err", r.error()}});
}

}  // namespace zv::helper
