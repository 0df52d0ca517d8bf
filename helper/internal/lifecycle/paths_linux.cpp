#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lifecycle/datamove.h"
#include "lifecycle/lock.h"
#include "lifecycle/paths.h"
#include "lifecycle/paths_platform.h"

namespace zv::lifecycle {

base::Result<std::string> DataRoot() {
  // The XDG base directory rules ignore a relative value.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x);
  auto home = HomeDir();
  if (!home) return home;
  return Join(Join(*home, ".local"), "share");
}

base::Result<std::string> DataDir() {
  auto root = DataRoot();
  if (!root) return root;
  return Join(*root, "zorvane");
}

namespace detail {

namespace {

// Holds the old folder's instance lock for the duration of the move, so a
// helper of an older build cannot start from it meanwhile. Fails when one
// runs from there now: its files must not be moved under it.
class oldLock {
 public:
  explicit oldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~oldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  oldLock(const oldLock&) = delete;
  oldLock& operator=(const oldLock&) = delete;
  bool HeldElsewhere() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

 private:
  int fd_;
};

}  // namespace

// Builds before Linux had its own layout kept everything under
// "$HOME/Library/Application Support", as on macOS.
base::Result<void> AdoptOldDataDir(const std::string& dir, std::vector<DataDirNote>& notes) {
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  auto root = DataRoot();
  if (!root) return base::Fail(root.error());
  const std::string oldRoot = Join(Join(*home, "Library"), "Application Support");
  const std::string old = Join(oldRoot, "Zorvane");
  if (old == dir) return {};

  oldLock lock(Join(old, "helper.lock"));
  if (lock.HeldElsewhere()) {
    // Another instance, as far as this start goes: the caller exits cleanly
    // (a failure would only have the service manager retry every few seconds
    // for as long as the old one runs).
    return base::Fail(base::Wrapf(ErrAnotherInstance(), "move data dir {} to {}: a helper (pid {}) is running from the old folder",
                                  old, dir, LockedPID(old).value_or(0)));
  }
  // An installer may have put the new program in place before this first
  // start: the old copy of the program is superseded, the data still moves.
  auto moved = MoveFolderContents(old, dir, {"helper"});
  if (!moved) return base::Fail(base::Wrapf(moved.error(), "move data dir {} to {}", old, dir));
  if (moved->created || !moved->moved.empty()) {
    notes.push_back({.msg = "moved the data directory", .from = old, .to = dir, .entries = moved->moved});
  }
  if (!moved->leftBehind.empty()) {
    notes.push_back({.warning = true,
                     .msg = "old data directory left in place",
                     .from = old,
                     .to = dir,
                     .entries = moved->leftBehind});
  }

  const std::string oldShared = Join(Join(oldRoot, "tolvern"), "user.json");
  const std::string shared = Join(Join(*root, "tolvern"), "user.json");
  auto sharedMoved = MoveFileIfAbsent(oldShared, shared);
  if (!sharedMoved) return base::Fail(base::Wrapf(sharedMoved.error(), "move shared user file {}", oldShared));
  if (*sharedMoved) {
    notes.push_back({.msg = "moved the shared user file", .from = oldShared, .to = shared, .entries = {"user.json"}});
  }
  return {};
}

}  // namespace detail
}  // namespace zv::lifecycle
