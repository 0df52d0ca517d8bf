// Where the programs under test keep their files for a given home folder.
// Every test that looks into a data directory asks here, so that the one
// place that knows the host's layout is this file.
#pragma once

#include <filesystem>

namespace zv::testing {

// The helper's data directory when HOME is `home`.
inline std::filesystem::path DataDirFor(const std::filesystem::path& home) {
  return home / "Library/Application Support/Zorvane";
}

// The user file shared with the maker's other tools when HOME is `home`.
inline std::filesystem::path SharedUserFileFor(const std::filesystem::path& home) {
  return home / "Library/Application Support/tolvern/user.json";
}

}  // namespace zv::testing
