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

base::Result<std::string> DataDir() {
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
  return Join(Join(Join(home, "Library"), "Application Support"), "Zorvane");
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

}  // namespace zv::lifecycle
