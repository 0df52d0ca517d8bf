#include "lifecycle/paths.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lifecycle/testing/test_util.h"

namespace zv::lifecycle {
namespace {

mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Paths, EnsureDataDir_CreatesTheLayoutPrivately) {
  TempHome home;
  auto dir = EnsureDataDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, home.DataDir());
  for (const char* sub : {"", "/logs", "/history"}) {
    EXPECT_EQ(Mode(*dir + sub), 0700u) << sub;
  }
  EXPECT_EQ(Mode(std::filesystem::path(home.DataDir()).parent_path()), 0700u);
  EXPECT_EQ(InstallPath(*dir), *dir + "/helper");
}

// A folder made by something else first (an installer, `make install`, a
// plug-in writing its logs) under a common umask is 0755: it holds the token.
TEST(Paths, EnsureDataDir_TightensFoldersThatExistAlready) {
  TempHome home;
  for (const char* sub : {"", "/logs", "/history"}) {
    std::filesystem::create_directories(home.DataDir() + sub);
    ::chmod((home.DataDir() + sub).c_str(), 0755);
  }
  auto dir = EnsureDataDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  for (const char* sub : {"", "/logs", "/history"}) EXPECT_EQ(Mode(*dir + sub), 0700u) << sub;
}

TEST(Paths, EnsureDataDir_FailsWhenHomeIsAFile) {
  TempHome home;
  const std::string file = home.Home() + "/not-a-dir";
  std::ofstream(file) << "x";
  setenv("HOME", file.c_str(), 1);
  EXPECT_FALSE(EnsureDataDir());
}

}  // namespace
}  // namespace zv::lifecycle
