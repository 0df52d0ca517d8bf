#include "lifecycle/paths.h"
#include "lifecycle/paths_platform.h"

namespace zv::lifecycle {

base::Result<std::string> DataRoot() {
  auto home = HomeDir();
  if (!home) return home;
  return Join(Join(*home, "Library"), "Application Support");
}

base::Result<std::string> DataDir() {
  auto root = DataRoot();
  if (!root) return root;
  return Join(*root, "Zorvane");
}

namespace detail {

// The data directory has always been here on macOS.
base::Result<void> AdoptOldDataDir(const std::string&, std::vector<DataDirNote>&) { return {}; }

}  // namespace detail
}  // namespace zv::lifecycle
