// A private data directory for one test: HOME points at a fresh temporary
// folder while the test runs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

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
  }
  ~TempHome() {
    setenv("HOME", old_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  const std::string& Home() const { return home_; }
  std::string DataDir() const { return zv::testing::DataDirFor(home_).string(); }

 private:
  std::string home_, old_;
};

}  // namespace zv::lifecycle
