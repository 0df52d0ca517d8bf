// What each host adds to the data directory's preparation
// (paths_darwin.cpp, paths_linux.cpp).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle::detail {

// Called by EnsureDataDir before it creates `dir`, once per directory and
// process: takes over data that an older build kept elsewhere, appending
// what it did to `notes`.
base::Result<void> AdoptOldDataDir(const std::string& dir, std::vector<DataDirNote>& notes);

}  // namespace zv::lifecycle::detail
