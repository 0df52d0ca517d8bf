#include "lifecycle/crashlog.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/task.h"
#include "lifecycle/testing/test_util.h"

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

TEST(CrashLog, WriteCrashLog_FailedOrShortWriteIsAFailure) {
  // A file size limit makes the write fail outright (0 bytes) or stop short
  // of the whole log (20 bytes), as a full disk does.
  for (rlim_t limit : {rlim_t{0}, rlim_t{20}}) {
    TempHome home;
    const std::string dir = *EnsureDataDir();
    int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
      const rlimit rl{limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
      _exit(WriteCrashLog(dir, "boom", std::string(4096, 'f')).empty() ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status)) << limit;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "limit " << limit << ": a crash log that was not written reported a path";
  }
}

volatile bool g_never = false;

// Recurses until the calling thread's stack runs out. The frame's array, read
// after the call, keeps the compiler from making a loop of it.
int Overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_never) return 0;
  return Overflow(depth + 1) + frame[0];
}

TEST(CrashLog, StackOverflow_OnAnyThreadWritesCrashLog) {
  // The signal handler needs a stack of its own on the thread that overflowed.
  struct Case {
    const char* name;
    std::function<void()> overflow;  // runs in the child; never returns
  };
  const Case cases[] = {
      {"MainThread", [] { Overflow(0); }},
      {"IoRuntimeThread",
       [] {
         base::IoRuntime rt(1);
         boost::asio::post(rt.Context(), [] { Overflow(0); });
         for (;;) pause();
       }},
      {"BlockingPoolThread",
       [] {
         boost::asio::post(base::BlockingPool(), [] { Overflow(0); });
         for (;;) pause();
       }},
      {"TaskGroupThread",
       [] {
         base::TaskGroup tasks;
         tasks.Go([] { Overflow(0); });
         for (;;) pause();
       }},
  };
  for (const auto& c : cases) {
    TempHome home;
    const std::string dir = *EnsureDataDir();
    int status = InChild([&] {
      alarm(60);  // a hang ends the child with SIGALRM instead of the test run
      InstallFatalSignalHandlers(dir);
      c.overflow();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << c.name;
    auto files = CrashFiles(dir);
    EXPECT_EQ(files.size(), 1u) << c.name << ": no crash log";
    if (!files.empty()) {
      EXPECT_EQ(base::ReadFile(files[0])->rfind("panic: SIGSEGV", 0), 0u) << *base::ReadFile(files[0]);
    }
  }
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
