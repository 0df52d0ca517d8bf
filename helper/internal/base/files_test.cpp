#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace zv::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(FilesTest, WriteFileAtomic_ReplacesWholeFileWithPrivateMode) {
  const std::string path = dir_ + "/helper.port";
  ASSERT_TRUE(WriteFileAtomic(path, "9528", "port"));
  ASSERT_TRUE(WriteFileAtomic(path, "19528", "port"));
  EXPECT_EQ(*ReadFile(path), "19528");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(FilesTest, WriteFileAtomic_FailuresNameTheStageAndLeaveNoTmp) {
  // The folder is missing: the temporary file cannot be created.
  auto r = WriteFileAtomic(dir_ + "/missing/helper.port", "1", "port");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("write tmp port: ", 0), 0u) << r.error().Text();

  // The target is a non-empty folder: the rename fails and the old content stays.
  const std::string target = dir_ + "/settings.json";
  std::filesystem::create_directories(target + "/x");
  r = WriteFileAtomic(target, "{}", "settings");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("rename settings: ", 0), 0u) << r.error().Text();
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

// What a crash or someone else may have left at "<file>.tmp": the write must
// neither inherit its mode nor follow it anywhere.
TEST_F(FilesTest, WriteFileAtomic_StaleTmpNeitherLoosensTheModeNorRedirectsTheWrite) {
  const std::string path = dir_ + "/helper.token", tmp = path + ".tmp", victim = dir_ + "/victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    mode_t mode;
    mode_t umask;
  } cases[] = {
      {"world-readable leftover",
       [&] {
         std::ofstream(tmp) << "half a token";
         ::chmod(tmp.c_str(), 0644);
       },
       0600, 022},
      {"link to another file", [&] { std::filesystem::create_symlink(victim, tmp); }, 0600, 022},
      {"dangling link", [&] { std::filesystem::create_symlink(dir_ + "/nowhere", tmp); }, 0600, 022},
      // The mode asked for, not what a strict umask leaves of it.
      {"unit file under umask 077", [] {}, 0644, 077},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {path, tmp, victim, dir_ + "/nowhere"}) std::filesystem::remove(p);
    ASSERT_TRUE(WriteFileAtomic(victim, "keep", "victim"));
    c.plant();
    const mode_t old = ::umask(c.umask);
    auto r = WriteFileAtomic(path, "secret", "token", c.mode);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*ReadFile(path), "secret");
    EXPECT_EQ(Mode(path), c.mode);
    EXPECT_EQ(*ReadFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
    EXPECT_FALSE(std::filesystem::is_symlink(tmp) || std::filesystem::exists(tmp));
  }
}

TEST_F(FilesTest, MakeDirs_CreatesParentsAndRejectsFiles) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_EQ(Mode(deep), 0700u);
  ASSERT_TRUE(MakeDirs(deep, 0700));  // again: nothing to do
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x", "file"));
  EXPECT_FALSE(MakeDirs(dir_ + "/file/sub", 0700));
  EXPECT_FALSE(MakeDirs(dir_ + "/file", 0700));
}

}  // namespace
}  // namespace zv::base
