// The built helper program, started as launchd would, with HOME pointing at a
// temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "datadir.h"
#include "process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

std::vector<fs::path> CrashFiles(const fs::path& logs) {
  std::vector<fs::path> out;
  if (!fs::exists(logs)) return out;
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().filename().string().rfind("crash-", 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class HelperE2E : public ::testing::Test {
 protected:
  fs::path DataDir() const { return DataDirFor(home_.Path()); }
  fs::path Logs() const { return DataDir() / "logs"; }
  std::string Log() const { return Read(Logs() / "helper.log"); }

  std::unique_ptr<Process> Start(const std::string& program, std::vector<std::string> extra = {},
                                 std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    for (const auto& a : {"-disable-mdns", "-signaling-url="}) argv.push_back(a);
    argv.push_back("-plugin-port=" + std::to_string(FreePort()));
    argv.push_back("-mobile-port=" + std::to_string(FreePort()));
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"HOME", home_.Path()}}, out_.Path());
  }

  bool WaitStarted() {
    return Eventually([&] { return Log().find("session token written") != std::string::npos; }, 30s);
  }

  TempDir home_, out_;
};

TEST_F(HelperE2E, Flags_HelpExitsZeroAndBadFlagExitsTwo) {
  Process help({HELPER_BIN, "-h"}, {{"HOME", home_.Path()}}, out_.Path());
  auto st = help.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_NE(help.Stderr().find("  -plugin-port int\n    \tTCP port for plugin WebSocket server (default 9528)"),
            std::string::npos);

  Process bad({HELPER_BIN, "--bogus"}, {{"HOME", home_.Path()}}, out_.Path());
  st = bad.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 2);
  EXPECT_NE(bad.Stderr().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bad.Stderr().find("Usage of helper:"), std::string::npos);
}

TEST_F(HelperE2E, Sigterm_StopsCleanlyAndLeavesPrivateFilesOnly) {
  auto helper = Start(HELPER_BIN);
  // Usually still starting up here: the signal must wait for a clean stop.
  ASSERT_TRUE(WaitStarted()) << helper->Stdout();
  helper->Signal(SIGTERM);
  auto st = helper->Wait(30s);
  ASSERT_TRUE(st) << "no exit after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);

  const std::string log = Log();
  EXPECT_NE(log.find(R"("msg":"helper stopped","helperVersion":")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("fatal":false})"), std::string::npos) << log;
  EXPECT_EQ(helper->Stdout(), log);  // the file first, standard output second, same lines
  EXPECT_TRUE(CrashFiles(Logs()).empty());

  for (const auto& dir : {DataDir(), Logs(), DataDir() / "history"}) EXPECT_EQ(Mode(dir), 0700u) << dir;
  for (const char* f : {"helper.lock", "helper.token"}) EXPECT_EQ(Mode(DataDir() / f), 0600u) << f;
  EXPECT_EQ(Mode(Logs() / "helper.log"), 0600u);
  EXPECT_EQ(Read(DataDir() / "helper.lock"), std::to_string(helper->Pid()));
  EXPECT_EQ(Read(DataDir() / "helper.token").size(), 64u);
  for (const auto& e : fs::recursive_directory_iterator(DataDir())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST_F(HelperE2E, SecondInstance_ExitsZeroAndNamesTheHolder) {
  auto first = Start(HELPER_BIN);
  ASSERT_TRUE(WaitStarted());
  auto started = std::chrono::steady_clock::now();
  auto second = Start(HELPER_BIN);
  auto st = second->Wait(20s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_GE(took, 4500ms);  // it tried for the whole lock window
  EXPECT_NE(second->Stdout().find(R"("msg":"another helper instance is running; exiting cleanly",)"),
            std::string::npos);
  EXPECT_NE(second->Stdout().find(R"("holderPID":)" + std::to_string(first->Pid()) + "}"), std::string::npos)
      << second->Stdout();
  EXPECT_EQ(Read(DataDir() / "helper.lock"), std::to_string(first->Pid()));

  first->Signal(SIGTERM);
  st = first->Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

TEST_F(HelperE2E, DataDirUnusable_ExitsOneWithTheError) {
  const std::string file_home = home_.Path() + "/plain-file";
  std::ofstream(file_home) << "x";
  Process helper({HELPER_BIN, "-disable-mdns", "-signaling-url="}, {{"HOME", file_home}}, out_.Path());
  auto st = helper.Wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  EXPECT_NE(helper.Stdout().find(R"("level":"ERROR","msg":"helper exited with error",)"), std::string::npos)
      << helper.Stdout();
}

TEST_F(HelperE2E, FatalErrors_StopTheHelperWithStatusOne) {
  auto helper = Start(CRASH_DRIVER_BIN, {}, {"fail"});
  auto st = helper->Wait(30s);
  ASSERT_TRUE(st) << "ten failures at once must not hold up the stop";
  ASSERT_TRUE(WIFEXITED(*st)) << helper->Stdout() << helper->Stderr();
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  const std::string log = Log();
  EXPECT_NE(log.find(R"("level":"ERROR","msg":"subsystem failed",)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("fatal":true})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"helper exited with error",)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("err":"component )"), std::string::npos) << log;
  EXPECT_TRUE(CrashFiles(Logs()).empty());
}

TEST_F(HelperE2E, FaultingTask_LeavesCrashLogAndReportAndEndsAbnormally) {
  struct Case {
    const char* mode;
    int signal;
    const char* crashLogStart;
    const char* report;
  } cases[] = {
      {"throw", SIGABRT, "panic: injected fault in a task\ntime: ", "terminate called after throwing"},
      {"segv", SIGSEGV, "panic: SIGSEGV", "fatal error: SIGSEGV"},
      // A fault that unwinds start-up itself, while a task on the I/O
      // threads is still reporting errors, ends in the crash catcher too.
      {"unwind", SIGABRT, "panic: injected fault in start-up\ntime: ", "terminate called after throwing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(DataDir());
    auto helper = Start(CRASH_DRIVER_BIN, {}, {c.mode});
    auto st = helper->Wait(30s);
    ASSERT_TRUE(st);
    ASSERT_TRUE(WIFSIGNALED(*st)) << helper->Stdout();
    EXPECT_EQ(WTERMSIG(*st), c.signal);

    auto files = CrashFiles(Logs());
    ASSERT_EQ(files.size(), 2u) << "crash log and crash-output file";
    std::string crash_log, report;
    for (const auto& f : files) {
      std::string text = Read(f);
      if (text.rfind("panic: ", 0) == 0) {
        crash_log = text;
      } else {
        report = text;
      }
    }
    EXPECT_EQ(crash_log.rfind(c.crashLogStart, 0), 0u) << crash_log;
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    if (std::string(c.mode) == "throw") {
      EXPECT_NE(Log().find(R"("msg":"panic; wrote crash log and exiting","helperVersion")"), std::string::npos);
    }
  }
}

// An install of a build that kept its data where macOS does: the first start
// takes the whole folder over, the log included, and says what it moved.
TEST_F(HelperE2E, OldDataDirectory_IsTakenOverAtFirstStart) {
  const fs::path old = OldDataDirFor(home_.Path());
  if (old == DataDir()) GTEST_SKIP() << "this host's data directory is the old one";
  fs::create_directories(old / "logs");
  std::ofstream(old / "logs/helper.log") << "{\"msg\":\"from the old folder\"}\n";
  std::ofstream(old / "settings.json") << "{}";
  auto helper = Start(HELPER_BIN);
  ASSERT_TRUE(WaitStarted()) << helper->Stdout() << helper->Stderr();
  const std::string log = Log();
  EXPECT_NE(log.find("from the old folder"), std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"moved the data directory\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"entries\":\"logs,settings.json\""), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(Mode(DataDir()), 0700u);
  helper->Signal(SIGTERM);
  ASSERT_TRUE(helper->Wait(30s));
}

// The LAN port is taken and signaling is configured: start-up waits for the
// LAN port only until the bind fails, then the helper exits with status 1
// (and the service manager may try again later).
TEST_F(HelperE2E, LANPortTaken_WithSignaling_ExitsOne) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  // Signaling on a loopback port nobody serves; without a signing secret it
  // would not dial anyway.
  auto helper = Start(HELPER_BIN, {"-signaling-url=ws://127.0.0.1:1/ws", "-mobile-port=" + std::to_string(ntohs(addr.sin_port))});
  auto st = helper->Wait(60s);
  ::close(taken);
  ASSERT_TRUE(st) << "still waiting for the LAN port\n" << Log();
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 1);
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"helper exited with error")", "bind lan server"})) << Log();
}

// A divisor meant for the test build would turn the shipped helper's waits
// between signaling attempts into a busy loop. Counted from the first
// attempt: the real waits (30 s without a token, 1 s doubling after a
// failed connect) leave room for a few at most.
TEST_F(HelperE2E, ShippedHelper_IgnoresTheTestSignalingDivisor) {
  const std::string url = "-signaling-url=ws://127.0.0.1:" + std::to_string(FreePort()) + "/ws";
  std::vector<std::string> argv{HELPER_BIN, "-v", "-disable-mdns", url, "-plugin-port=" + std::to_string(FreePort()),
                                "-mobile-port=" + std::to_string(FreePort())};
  Process helper(argv, {{"HOME", home_.Path()}, {"ZV_TEST_SIGNALING_WAIT_DIVISOR", "1000000000"}}, out_.Path());
  auto attempts = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (const char* msg : {R"("msg":"signaling paused; no auth token")", R"("msg":"signaling session ended")"}) {
      for (size_t at = log.find(msg); at != std::string::npos; at = log.find(msg, at + 1)) ++n;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return attempts() > 0; }, 30s)) << helper.Stdout();
  helper.Signal(SIGTERM);
  ASSERT_TRUE(helper.Wait(30s));
  EXPECT_LE(attempts(), 3u) << Log().substr(0, 4000);
}

// An older build still running from the old folder holds its lock there.
// The new start exits like a second instance (status 0), so the unit's
// restart-on-failure does not start it again every few seconds.
TEST_F(HelperE2E, OldLayoutHelperRunning_ExitsLikeASecondInstance) {
  const fs::path old = OldDataDirFor(home_.Path());
  if (old == DataDir()) GTEST_SKIP() << "this host's data directory is the old one";
  fs::create_directories(old);
  std::ofstream(old / "helper.lock") << "4242";
  std::ofstream(old / "auth.json") << "{}";
  const int fd = ::open((old / "helper.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto helper = Start(HELPER_BIN);
  auto st = helper->Wait(30s);
  ::close(fd);
  ASSERT_TRUE(st) << "still running";
  ASSERT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0) << helper->Stdout();
  EXPECT_TRUE(HasLine(helper->Stdout(), {R"("msg":"another helper instance is running; exiting cleanly")",
                                         "a helper (pid 4242) is running from the old folder"}))
      << helper->Stdout();
  EXPECT_TRUE(fs::exists(old / "auth.json"));
}

}  // namespace
}  // namespace zv::testing
