// A private data directory for one test: HOME points at a fresh temporary
// folder while the test runs, and the XDG folder variables are unset.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "datadir.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/zv-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    if (const char* old = getenv("HOME")) old_ = old;
    setenv("HOME", home_.c_str(), 1);
    // The data folders follow HOME only while the XDG variables are unset.
    for (const char* name : kXDG) {
      if (const char* old = getenv(name)) oldXDG_.emplace_back(name, old);
      unsetenv(name);
    }
  }
  ~TempHome() {
    setenv("HOME", old_.c_str(), 1);
    for (const char* name : kXDG) unsetenv(name);
    for (const auto& [name, value] : oldXDG_) setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  const std::string& Home() const { return home_; }
  std::string DataDir() const { return zv::testing::DataDirFor(home_).string(); }

 private:
  static constexpr const char* kXDG[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  std::string home_, old_;
  std::vector<std::pair<std::string, std::string>> oldXDG_;
};

}  // namespace zv::lifecycle
