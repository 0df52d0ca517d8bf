// The per-user data directory and what it holds:
//
//   helper          the installed program (InstallPath)
//   helper.lock     single-instance lock; the holder's PID as decimal text
//   helper.port     plug-in bus port, decimal, no newline
//   helper.token    session token, 64 lower-case hex digits, no newline
//   settings.json, auth.json, logs/, history/, plugin-logs/
//
// Folders are created 0700, files 0600, and every file is written whole.
#pragma once

#include <string>

#include "base/error.h"

namespace zv::lifecycle {

// The user's home directory: $HOME, else the password database's entry.
base::Result<std::string> HomeDir();

// $HOME/Library/Application Support/Zorvane.
base::Result<std::string> DataDir();

// DataDir, created with its missing parents, then its "logs" and "history"
// folders, all 0700. Returns the data directory's path.
base::Result<std::string> EnsureDataDir();

// The installed helper program inside `data_dir`.
std::string InstallPath(const std::string& data_dir);

// The absolute path of the running program, symbolic links resolved.
base::Result<std::string> ExecutablePath();

// "<a>/<b>".
std::string Join(const std::string& a, const std::string& b);

}  // namespace zv::lifecycle
