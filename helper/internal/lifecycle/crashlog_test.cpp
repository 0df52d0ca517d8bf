#include "lifecycle/crashlog.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/test_util.h"

namespace zv::lifecycle {
namespace {

std::vector<std::string> CrashFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(Join(dir, "logs"))) {
    if (e.path().filename().string().rfind("crash-", 0) == 0) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashLog, WriteCrashLog_ContentAndUniqueNamesWithinOneSecond) {
  TempHome home;
  const std::string dir = *EnsureDataDir();
  std::string output_path;
  int fd = CreateCrashFile(Join(dir, "logs"), &output_path);  // the run's crash-output file
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string a = WriteCrashLog(dir, "boom", "frame 0\nframe 1");
  const std::string b = WriteCrashLog(dir, "again", "frame");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, output_path);
  EXPECT_NE(a, b);
  EXPECT_EQ(CrashFiles(dir).size(), 3u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(output_path).filename().string(),
                               std::regex(R"(crash-\d{8}-\d{6}(-\d+)?\.log)")));

  const std::string text = *base::ReadFile(a);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(panic: boom\ntime: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z\n\nframe 0\nframe 1\n)")))
      << text;
  const std::string file = Join(dir, "a-file");
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", "file"));
  EXPECT_EQ(WriteCrashLog(file, "x", ""), "");  // "logs" cannot be made under a file
}

// Runs `body` in a child process and returns its wait status.
int InChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(CrashLog, RecoverCrash_LogsWritesOneCrashLogAndEndsAbnormally) {
  TempHome home;
  const std::string dir = *EnsureDataDir();
  const std::string log_path = Join(dir, "test.log");
  int status = InChild([&] {
    InstallFatalSignalHandlers(dir);
    auto out = std::make_shared<logging::CaptureWriter>();
    logging::Logger log(out, logging::Level::kInfo);
    try {
      throw std::runtime_error("index out of range");
    } catch (...) {
      try {
        RecoverCrash(dir, &log, std::current_exception());
      } catch (...) {
        for (const auto& l : out->Lines()) (void)base::WriteFileAtomic(log_path, l, "log");
        std::abort();  // what the runtime does with the rethrown fault
      }
    }
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto files = CrashFiles(dir);
  ASSERT_EQ(files.size(), 1u);  // the abort after it does not write a second one
  EXPECT_EQ(base::ReadFile(files[0])->rfind("panic: index out of range\ntime: ", 0), 0u);
  const std::string line = *base::ReadFile(log_path);
  EXPECT_NE(line.find(R"("msg":"panic; wrote crash log and exiting","panic":"index out of range","crashLog":")" +
                      files[0] + "\""),
            std::string::npos)
      << line;
}

TEST(CrashLog, FatalSignal_WritesCrashLogAndDiesOfTheSignal) {
  struct Case {
    int sig;
    const char* want;
  } cases[] = {{SIGSEGV, "panic: SIGSEGV"}, {SIGFPE, "panic: SIGFPE"}, {SIGBUS, "panic: SIGBUS"}};
  for (const auto& c : cases) {
    TempHome home;
    const std::string dir = *EnsureDataDir();
    int status = InChild([&] {
      InstallFatalSignalHandlers(dir);
      raise(c.sig);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.want;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    auto files = CrashFiles(dir);
    ASSERT_EQ(files.size(), 1u) << c.want;
    EXPECT_EQ(base::ReadFile(files[0])->rfind(c.want, 0), 0u) << *base::ReadFile(files[0]);
  }
}

}  // namespace
}  // namespace zv::lifecycle
