#include "lifecycle/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"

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

base::Result<std::string> DataDir() {
  auto home = HomeDir();
  if (!home) return home;
  return Join(Join(Join(*home, "Library"), "Application Support"), "Zorvane");
}

base::Result<std::string> EnsureDataDir() {
  auto dir = DataDir();
  if (!dir) return dir;
  for (const std::string& d : {*dir, Join(*dir, "logs"), Join(*dir, "history")}) {
    if (auto r = base::MakeDirs(d, 0700); !r) return base::Fail(r.error());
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
