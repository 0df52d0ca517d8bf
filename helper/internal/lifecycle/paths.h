// The per-user data directory and what it holds:
//
//   helper          the installed program (InstallPath)
//   helper.lock     single-instance lock; the holder's PID as decimal text
//   helper.port     plug-in bus port, decimal, no newline
//   helper.token    session token, 64 lower-case hex digits, no newline
//   settings.json, auth.json, logs/, history/, plugin-logs/
//
// Folders are created 0700, files 0600, and every file is written whole.
//
// Where the directory lives is the host's choice (paths_darwin.cpp,
// paths_linux.cpp): macOS keeps it under ~/Library/Application Support,
// Linux under $XDG_DATA_HOME (default ~/.local/share).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zv::lifecycle {

// The user's home directory: $HOME, else the password database's entry.
base::Result<std::string> HomeDir();

// The folder that holds the per-application folders of the user's programs:
// "$HOME/Library/Application Support" on macOS; on Linux $XDG_DATA_HOME when
// it is an absolute path, else "$HOME/.local/share". The maker's shared
// "tolvern" folder sits here too.
base::Result<std::string> DataRoot();

// The data directory: DataRoot joined with "Zorvane" (macOS) or "zorvane"
// (Linux).
base::Result<std::string> DataDir();

// DataDir, created with its missing parents, then its "logs" and "history"
// folders, all 0700. Returns the data directory's path. On a host whose data
// directory once lived elsewhere, the first call of a process moves the old
// folder's contents over first (see datamove.h); a failed move is returned.
base::Result<std::string> EnsureDataDir();

// What the data-directory preparation of this process moved or left behind,
// for the caller to log once its log is open. Each call returns the lines
// gathered since the previous call.
struct DataDirNote {
  bool warning = false;
  std::string msg;
  std::string from, to;
  std::vector<std::string> entries;
};
std::vector<DataDirNote> TakeDataDirNotes();

// The installed helper program inside `data_dir`.
std::string InstallPath(const std::string& data_dir);

// The absolute path of the running program, symbolic links resolved.
base::Result<std::string> ExecutablePath();

// "<a>/<b>".
std::string Join(const std::string& a, const std::string& b);

}  // namespace zv::lifecycle
