#include "lifecycle/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "base/files.h"
#include "lifecycle/paths_platform.h"

namespace zv::lifecycle {

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

base::Result<std::string> HomeDir() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) home = result->pw_dir;
  }
  if (home.empty()) return base::Fail(base::Error("$HOME is not defined"));
  return home;
}

namespace {

std::mutex notesMu;
std::vector<DataDirNote> notes;     // guarded by notesMu
std::set<std::string> adoptedDirs;  // guarded by notesMu

}  // namespace

std::vector<DataDirNote> TakeDataDirNotes() {
  std::lock_guard lock(notesMu);
  return std::exchange(notes, {});
}

base::Result<std::string> EnsureDataDir() {
  auto dir = DataDir();
  if (!dir) return dir;
  {
    // Once per directory and process: the helper prepares its directory
    // twice at start-up (for the log, then for the rest).
    std::lock_guard lock(notesMu);
    if (!adoptedDirs.contains(*dir)) {
      if (auto r = detail::AdoptOldDataDir(*dir, notes); !r) return base::Fail(r.error());
      adoptedDirs.insert(*dir);
    }
  }
  for (const std::string& d : {*dir, Join(*dir, "logs"), Join(*dir, "history")}) {
    if (auto r = base::MakeDirs(d, 0700); !r) return base::Fail(r.error());
    // An installer or a plug-in may have made it first, with its own mode.
    // Best effort: the files inside are 0600 either way, and a volume
    // without modes must not stop the helper.
    (void)::chmod(d.c_str(), 0700);
  }
  return dir;
}

std::string InstallPath(const std::string& data_dir) { return Join(data_dir, "helper"); }

base::Result<std::string> ExecutablePath() {
  // The kernel's link names the file that was executed, with every symbolic
  // link along the way already resolved. (macOS: _NSGetExecutablePath.)
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "readlink /proc/self/exe"));
  if (static_cast<size_t>(n) == buf.size()) return base::Fail(base::Error("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace zv::lifecycle
