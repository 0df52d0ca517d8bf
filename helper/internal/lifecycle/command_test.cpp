#include "lifecycle/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "fakebin.h"
#include "lifecycle/start.h"

namespace zv::lifecycle {
namespace {

using testing::FakeBin;
using testing::ScopedEnv;

TEST(Command, RunCommand_ReportsStatusAndCapturesWhatWasAskedFor) {
  FakeBin bin;
  ScopedEnv path("PATH", bin.Path());
  bin.Script("tool", "printf out1; printf err1 >&2; printf out2; exit \"${1:-0}\"\n");

  auto combined = RunCommand("tool", {"0"}, Output::kCombined);
  EXPECT_TRUE(combined.Status);
  EXPECT_EQ(combined.Output, "out1err1out2");

  auto out = RunCommand("tool", {"7"}, Output::kStdout);
  ASSERT_FALSE(out.Status);
  EXPECT_EQ(out.Status.error().Text(), "exit status 7");
  EXPECT_EQ(out.Output, "out1out2");

  EXPECT_EQ(RunCommand("tool", {}, Output::kDiscard).Output, "");

  bin.Script("killer", "kill -TERM $$\n");
  auto killed = RunCommand("killer", {}, Output::kDiscard);
  ASSERT_FALSE(killed.Status);
  EXPECT_EQ(killed.Status.error().Text(), "signal: terminated");

  auto missing = RunCommand("no-such-tool", {}, Output::kCombined);
  ASSERT_FALSE(missing.Status);
  EXPECT_EQ(missing.Status.error().Text(), R"(exec: "no-such-tool": executable file not found in $PATH)");
}

TEST(Command, RunCommand_ChildDoesNotInheritBlockedStopSignals) {
  // The helper runs launchctl while SIGTERM is still blocked for start-up.
  FakeBin bin;
  ScopedEnv path("PATH", bin.Path());
  bin.Script("mask", "exec grep -E '^SigBlk:' /proc/self/status\n");
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto r = RunCommand("mask", {}, Output::kStdout);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.Status);
  EXPECT_NE(r.Output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.Output;
}

TEST(Command, RunCommand_LimitKillsTheProgramAndWhatItStarted) {
  FakeBin bin;
  ScopedEnv path("PATH", bin.Path());
  const std::string pidFile = bin.Path() + "/child.pid";
  // One that keeps its output open, one that closes it and runs on; both
  // start a child that must end with them.
  for (std::string body : {"sleep 60 & echo $! > " + pidFile + "; echo started; wait\n",
                           "exec >/dev/null 2>&1; sleep 60 & echo $! > " + pidFile + "; wait\n"}) {
    bin.Script("hang", body);
    const auto started = std::chrono::steady_clock::now();
    ::unlink(pidFile.c_str());
    auto r = RunCommand("hang", {}, Output::kCombined, std::chrono::seconds(2));
    ASSERT_FALSE(r.Status) << body;
    EXPECT_EQ(r.Status.error().Text(), "hang: no answer within 2s; killed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the limit was not kept";
    // Gone, or a zombie waiting for whoever adopted it. (On a machine so
    // busy that the shell never got as far as starting it, there is no
    // child to check.)
    std::ifstream in(pidFile);
    std::string pid;
    in >> pid;
    if (pid.empty()) continue;
    auto ended = [&] {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      return line.empty() || (close != std::string::npos && line.substr(close + 2, 1) == "Z");
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended() && std::chrono::steady_clock::now() < until) ::usleep(10'000);
    EXPECT_TRUE(ended()) << "the program's child outlived the limit";
  }

  // Within the limit a run is as without one.
  bin.Script("quick", "printf ok; exit 3\n");
  auto quick = RunCommand("quick", {}, Output::kCombined, std::chrono::seconds(30));
  ASSERT_FALSE(quick.Status);
  EXPECT_EQ(quick.Status.error().Text(), "exit status 3");
  EXPECT_EQ(quick.Output, "ok");
}

// Descriptors of ours that are not close-on-exec, as Asio leaves its
// sockets, at numbers a shell does not use for itself.
class PlantedDescriptors {
 public:
  PlantedDescriptors() {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open("/dev/null", O_RDONLY);
    for (int fd : {pipeFds[0], pipeFds[1], sock, file}) {
      const int at = kFirst + static_cast<int>(fds_.size());
      EXPECT_EQ(::dup2(fd, at), at);
      ::close(fd);
      fds_.push_back(at);
    }
  }
  ~PlantedDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  // A shell line printing which of them the shell running it holds.
  std::string Probe() const {
    std::string list;
    for (int fd : fds_) list += " " + std::to_string(fd);
    return "for fd in" + list + "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; echo end";
  }

 private:
  static constexpr int kFirst = 100;
  std::vector<int> fds_;
};

// The adb server that `adb devices` leaves running, a browser the opener
// becomes, a helper started directly: each outlives the run that started it
// and must not keep our listeners or connections open.
TEST(Command, EveryWayOfStartingAProgram_PassesNoDescriptorOfOurs) {
  FakeBin bin;
  ScopedEnv path("PATH", bin.Path());
  PlantedDescriptors planted;
  const std::string out = bin.Dir() + "/probe.out";
  bin.Script("probe", "{ " + planted.Probe() + "; } > " + out + ".part; mv " + out + ".part " + out + "\n");
  auto written = [&] {
    for (int i = 0; i < 3000 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  struct Case {
    const char* name;
    std::function<bool()> start;
  } cases[] = {
      {"RunCommand", [] { return RunCommand("probe", {}, Output::kDiscard).Status.has_value(); }},
      {"RunCommand, limited",
       [] { return RunCommand("probe", {}, Output::kCombined, std::chrono::seconds(60)).Status.has_value(); }},
      {"StartCommand", [] { return StartCommand("probe", {}).has_value(); }},
      {"spawnDetached", [&] { return spawnDetached(bin.Dir() + "/probe").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(out.c_str());
    ASSERT_TRUE(c.start());
    EXPECT_EQ(written(), "end\n");
  }
}

TEST(Command, LookPath_SkipsEmptyEntries) {
  FakeBin bin;
  bin.Script("tool", "exit 0\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(bin.Dir().c_str()), 0);
  for (const char* p : {"", ":", "/nonexistent:", ":/nonexistent", "/nonexistent::/nonexistent"}) {
    ScopedEnv path("PATH", p);
    EXPECT_FALSE(LookPath("tool")) << "PATH=" << p;
  }
  {
    ScopedEnv path("PATH", "/nonexistent::" + bin.Dir());
    EXPECT_EQ(LookPath("tool").value_or(""), bin.Dir() + "/tool");
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(Command, RunLaunchctl_AddsWhatLaunchctlSaid) {
  FakeBin bin;
  ScopedEnv path("PATH", bin.Path());
  bin.Program("launchctl", {
                               {"bootstrap", {.status = 5, .stderrOutput = "Bootstrap failed: 5: Input/output error\n"}},
                               {"kickstart", {.status = 113, .output = "  \n"}},
                               {"enable", {.status = 0, .output = "said something\n"}},
                           });
  auto boot = runLaunchctl({"bootstrap", "gui/0", "/x.plist"});
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().Text(), "exit status 5: Bootstrap failed: 5: Input/output error");
  auto kick = runLaunchctl({"kickstart", "-p", "gui/0/x"});
  ASSERT_FALSE(kick);
  EXPECT_EQ(kick.error().Text(), "exit status 113");
  EXPECT_TRUE(runLaunchctl({"enable", "gui/0/x"}));

  ScopedEnv none("PATH", "/nonexistent");
  auto missing = runLaunchctl({"enable", "gui/0/x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(exec: "launchctl": executable file not found in $PATH)");
}

}  // namespace
}  // namespace zv::lifecycle
