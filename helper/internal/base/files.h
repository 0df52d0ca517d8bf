// Whole-file writes for the data directory. Readers of a file written here see
// either its old or its new content, never a part: the bytes go to a sibling
// named "<file>.tmp", are flushed, and the sibling is renamed over the target.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::base {

// Writes `data` to `path` whole. `what` names the file in errors:
// "write tmp <what>: <cause>" or "rename <what>: <cause>". The ".tmp" file is
// removed again when anything fails.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view what,
                             mode_t mode = 0600);

// Creates `path` and its missing parents with `mode`.
Result<void> MakeDirs(const std::string& path, mode_t mode = 0700);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace zv::base
