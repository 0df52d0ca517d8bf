/*
 * Runs RotatingFile on real files in a temporary folder, and FanOut against a pipe in the place of
 * standard output. Small limits and known sizes fix which write must rotate, and reading back both
 * generations shows where the bytes went.
 */
#include "logging/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"

namespace zv::logging {
namespace {

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The logs folder does not exist yet, so Open has to make it unless a test does so first.
    path_ = dir_ + "/logs/helper.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Read(const std::string& p) { return base::ReadFile(p).value_or("<missing>"); }
  std::string dir_, path_;
};

TEST_F(RotatingFileTest, Write_RotatesWhenTheLineWouldPassTheLimit) {
  constexpr std::int64_t kLimit = 2097152;
  std::filesystem::create_directories(dir_ + "/logs");
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before Open measures it.
  std::ofstream(path_) << std::string(2097000, 'a');
  auto f = RotatingFile::Open(path_, kLimit);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Size(), 2097000);  // an existing file counts towards the limit

  std::string line(199, 'b');
  line += '\n';
  // 2097000 + 200 = 2097200 is 48 past the limit, so the whole line goes to a new file.
  ASSERT_TRUE((*f)->Write(line));
  EXPECT_EQ(std::filesystem::file_size(path_ + ".1"), 2097000u);
  EXPECT_EQ(Read(path_), line);
  EXPECT_EQ((*f)->Size(), 200);
}

TEST_F(RotatingFileTest, Write_AppendsAfterRestartAndKeepsTwoGenerations) {
  {
    auto f = RotatingFile::Open(path_, 10);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("first\n"));
  }
  auto f = RotatingFile::Open(path_, 10);
  // 6 + 2 = 8 bytes stay within the limit of 10, so nothing rotates.
  ASSERT_TRUE((*f)->Write("x\n"));
  EXPECT_EQ(Read(path_), "first\nx\n");

  // A write longer than the limit rotates first, then goes in whole.
  const std::string big(25, 'z');
  ASSERT_TRUE((*f)->Write(big));
  EXPECT_EQ(Read(path_ + ".1"), "first\nx\n");
  EXPECT_EQ(Read(path_), big);
  // 25 + 2 passes 10, so the big write becomes ".1" and the generation before it is gone.
  ASSERT_TRUE((*f)->Write("y\n"));
  EXPECT_EQ(Read(path_ + ".1"), big);
  EXPECT_EQ(Read(path_), "y\n");

  struct stat st {};
  stat(path_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat((dir_ + "/logs").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE((*f)->Close());
  EXPECT_FALSE((*f)->Close());
}

// A writer that always fails, standing in for a full disk.
class FailingWriter : public Writer {
 public:
  base::Result<std::size_t> Write(std::string_view) override { return base::Fail(base::Error::FromErrno(ENOSPC)); }
};

TEST_F(RotatingFileTest, FanOut_FileFirstAndNothingToStdoutWhenTheFileFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto file = RotatingFile::Open(path_, 0);
  ASSERT_TRUE(file);
  FanOut ok(*file, fds[1]);
  ASSERT_TRUE(ok.Write("line 1\n"));
  FanOut failing(std::make_shared<FailingWriter>(), fds[1]);
  EXPECT_FALSE(failing.Write("line 2\n"));
  FanOut stdout_only(nullptr, fds[1]);
  ASSERT_TRUE(stdout_only.Write("line 3\n"));
  // The loop below ends only when the pipe has no open write end; with this one open, read would
  // wait forever.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(got, "line 1\nline 3\n");
  EXPECT_EQ(Read(path_), "line 1\n");
}

}  // namespace
}  // namespace zv::logging
