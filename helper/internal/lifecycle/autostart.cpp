/*
 * Finds the installed program's path from DataDir, passing on its error.
 */
#include "lifecycle/autostart.h"

#include "lifecycle/paths.h"

namespace zv::lifecycle {

base::Result<std::string> InstallPath() {
  auto dir = DataDir();
  if (!dir) return dir;
  return InstallPath(*dir);
}

}  // namespace zv::lifecycle
