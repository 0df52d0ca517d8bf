// The per-run crash-output file: standard error is pointed at a fresh file in
// "logs", so that anything the process writes there, including the report of
// a fault that ends it, survives the process. A run that ends normally and
// wrote nothing to standard error leaves no file behind.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "logging/logger.h"

namespace zv::helper {

struct CrashOutput {
  int fd = -1;
  std::string path;
};

// Creates the file and makes it the process's standard error; logs warn "set
// crash output failed" and returns nothing when that cannot be done.
std::optional<CrashOutput> installCrashOutput(const std::string& data_dir, const logging::Logger& log,
                                              int stderr_fd = 2);

// Duplicates the file's descriptor onto standard error.
base::Result<void> setCrashOutput(const CrashOutput& out, int stderr_fd = 2);

// Closes the file and deletes it when it is empty.
void removeIfEmpty(CrashOutput& out);

}  // namespace zv::helper
