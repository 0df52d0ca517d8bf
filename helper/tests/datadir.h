// Where the programs under test keep their files for a given home folder.
// Every test that looks into a data directory asks here, so that the one
// place that knows the host's layout is this file.
#pragma once

#include <filesystem>

namespace zv::testing {

// The folder of per-application data when HOME is `home` and XDG_DATA_HOME
// is unset (Process and TempHome unset it).
inline std::filesystem::path DataRootFor(const std::filesystem::path& home) {
#ifdef __APPLE__
  return home / "Library/Application Support";
#else
  return home / ".local/share";
#endif
}

// The helper's data directory when HOME is `home`.
inline std::filesystem::path DataDirFor(const std::filesystem::path& home) {
#ifdef __APPLE__
  return DataRootFor(home) / "Zorvane";
#else
  return DataRootFor(home) / "zorvane";
#endif
}

// The user file shared with the maker's other tools when HOME is `home`.
inline std::filesystem::path SharedUserFileFor(const std::filesystem::path& home) {
  return DataRootFor(home) / "tolvern/user.json";
}

// Where builds before the Linux layout kept their data (macOS's place).
inline std::filesystem::path OldDataDirFor(const std::filesystem::path& home) {
  return home / "Library/Application Support/Zorvane";
}

}  // namespace zv::testing
