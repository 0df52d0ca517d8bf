// systemd's part of starting the helper: the user unit's repair steps. Where
// no user systemd runs, each step fails with systemctl's own words and the
// launcher goes on to the direct start.
#include "lifecycle/autostart.h"
#include "lifecycle/start.h"
#include "lifecycle/start_platform.h"

namespace zv::lifecycle {

base::Result<void> runSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  return runServiceTool("systemctl", all);
}

ServiceStart repairLoginService(StartReport& r, const std::string& install) {
  const auto asOptional = [](const base::Result<void>& res) -> std::optional<base::Error> {
    if (res) return std::nullopt;
    return res.error();
  };
  const std::string unit(kUnitName);

  if (auto wrote = writeSystemdUnit(install); !wrote) r.step("write systemd unit", wrote.error());
  r.step("systemctl enable", asOptional(runSystemctl({"enable", unit})));
  // A running systemd reads a unit file that was just rewritten only after
  // a reload; without it, start would run the old definition.
  r.step("systemctl daemon-reload", asOptional(runSystemctl({"daemon-reload"})));
  const auto started = runSystemctl({"start", unit});
  r.step("systemctl start", asOptional(started));
  return {.Mechanism = "systemd", .Accepted = started.has_value()};
}

bool loginServiceRegistered() { return systemdUnitEnabled(); }

}  // namespace zv::lifecycle
