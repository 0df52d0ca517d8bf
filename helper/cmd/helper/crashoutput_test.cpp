/*
 * Follows the crash-output file through redirection, deletion when empty, survival when written
 * to, and clean-up when redirection fails. Each test works in its own temporary folder and
 * redirects a descriptor opened on /dev/null.
 */
#include "crashoutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/paths.h"

namespace zv::helper {
namespace {

class CrashOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-crashout-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Stand-in for standard error, so the test's own stays where it is.
    fake_stderr_ = ::open("/dev/null", O_WRONLY);
  }
  void TearDown() override {
    ::close(fake_stderr_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  int fake_stderr_ = -1;
};

TEST_F(CrashOutputTest, Install_RedirectsAndRemoveIfEmptyDeletesOnlyEmptyFiles) {
  auto out = installCrashOutput(dir_, logging::Logger(), fake_stderr_);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::filesystem::path(out->path).parent_path(), std::filesystem::path(dir_ + "/logs"));
  auto kept = *out;
  removeIfEmpty(*out);
  EXPECT_FALSE(std::filesystem::exists(kept.path));

  // Installing again points the same descriptor at the second file, so the report written below
  // lands there.
  auto second = installCrashOutput(dir_, logging::Logger(), fake_stderr_);
  ASSERT_TRUE(second);
  const char report[] = "terminate called after throwing\n";
  // sizeof counts the terminating zero byte, which must not reach the file.
  ASSERT_EQ(::write(fake_stderr_, report, sizeof report - 1), static_cast<ssize_t>(sizeof report - 1));
  removeIfEmpty(*second);
  EXPECT_EQ(*base::ReadFile(second->path), report);
}

TEST_F(CrashOutputTest, Install_AttachFailureIsLoggedAndLeavesNoFile) {
  auto capture = std::make_shared<logging::CaptureWriter>();
  logging::Logger log(capture, logging::Level::kInfo);
  auto out = installCrashOutput(dir_, log, -1);  // dup2 onto an invalid descriptor fails
  EXPECT_FALSE(out);
  EXPECT_EQ(capture->WithMsg("set crash output failed").size(), 1u);
  // The folder itself stays, because it is made before the redirection is tried; only the file is
  // deleted.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/logs"));
}

}  // namespace
}  // namespace zv::helper
