/*
 * Drives the start of the helper from port lookup to final report, using a temporary home, a fake
 * launchctl and a fake clock. WaitTest writes the number of a held port into "helper.port"; its
 * Sleep moves the clock and opens that port after a chosen pause, so waits take no real time.
 * StartTest adds the fake launchctl and the install path, then compares outcomes, step lines and
 * recorded calls. The last test runs a real program through spawnDetached and looks at the process
 * it becomes.
 */
#include "lifecycle/start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "fakebin.h"
#include "lifecycle/autostart.h"
#include "lifecycle/port.h"
#include "lifecycle/testing/test_util.h"

using namespace std::chrono_literals;

namespace zv::lifecycle {
namespace {

using testing::FakeBin;
using testing::ScopedEnv;

TEST(PluginBusPortNow, FallsBackTo9528UnlessTheFileHoldsAPort) {
  TempHome home;
  EXPECT_EQ(pluginBusPortNow(), 9528);  // no data directory at all
  const std::string dir = *EnsureDataDir();
  EXPECT_EQ(pluginBusPortNow(), 9528);  // no file
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"19528", 19528}, {"9529\n", 9529}, {"", 9528},   {"99999999999999999999999", 9528},
               {"-9529", 9528},  {"0", 9528},      {"abc", 9528}, {"65536", 9528}};
  // 65536 is one past the highest port and 0 is no port to connect to, so both give 9528, as does
  // a number too long for an int; a newline after the digits is accepted.
  for (const auto& c : cases) {
    WriteFile(Join(dir, "helper.port"), c.text);
    EXPECT_EQ(pluginBusPortNow(), c.want) << '"' << c.text << '"';
  }
}

TEST(FormatDuration, ReadsLikeAPerson) {
  struct Case {
    std::chrono::milliseconds d;
    const char* want;
  } cases[] = {{12s, "12s"}, {1500ms, "1.5s"}, {400ms, "400ms"}, {0ms, "0s"}, {90s, "1m30s"}, {3600s, "1h0m0s"},
               {1250ms, "1.25s"}};
  // Zero units below a larger one stay (3600 s is "1h0m0s"), while trailing zeros of a fraction go
  // (1500 ms is "1.5s").
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureDataDir());
    WriteFile(Join(home_.DataDir(), "helper.port"), std::to_string(port_.Port()));
    timing_.Clock = &clock_;
    timing_.Sleep = [this](std::chrono::milliseconds d) {
      ++sleeps_;
      clock_.Advance(d);
      // The port opens after the pause, so the next check is the first to find it; with listenAt_
      // at 0 the count never matches.
      if (sleeps_ == listenAt_) port_.Listen();
    };
  }

  TempHome home_;
  HeldPort port_;
  base::FakeClock clock_;
  StartTiming timing_;
  int sleeps_ = 0;
  int listenAt_ = 0;  // the sleep after which the "helper" answers; 0: never
};

TEST_F(WaitTest, HelperUpWithin_ChecksEveryPauseUntilPastTheLimit) {
  // Checks at 0, 0.25 s, ..., 12 s fail; the one at 12.25 s is the first
  // after the limit and ends the wait.
  EXPECT_FALSE(helperUpWithin(12s, timing_));
  // 48 pauses of 0.25 s reach exactly 12 s, which is not yet past the limit, so a 49th follows.
  EXPECT_EQ(sleeps_, 49);

  // The fake clock keeps its 12.25 s from the first wait, so this passes only if the limit counts
  // from the call.
  sleeps_ = 0;
  listenAt_ = 3;
  EXPECT_TRUE(helperUpWithin(12s, timing_));
  EXPECT_EQ(sleeps_, 3);

  sleeps_ = 0;
  EXPECT_TRUE(helperUpWithin(12s, timing_));
  EXPECT_EQ(sleeps_, 0);
}

class StartTest : public WaitTest {
 protected:
  void SetUp() override {
    // Comes first because it makes the data directory that install_ points into.
    WaitTest::SetUp();
    install_ = Join(home_.DataDir(), "helper");
    bin_.Program("launchctl", {});
  }
  std::string Agent() const { return home_.Home() + "/Library/LaunchAgents/cn.kestrune.helper.plist"; }

  // Must stay above path_, whose initialiser calls bin_.Path().
  FakeBin bin_;
  ScopedEnv path_{"PATH", bin_.Path()};
  std::string install_;
};

TEST_F(StartTest, AnsweringHelper_NothingIsDone) {
  port_.Listen();
  auto r = StartInstalledHelper(12s, timing_);
  EXPECT_EQ(r.Outcome, OutcomeAlreadyRunning);
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(bin_.Calls().empty());
}

// The first three cases end before launchctl is called. A plain file without the execute bit gets
// further: the service commands run and the wait expires before execve refuses it.
TEST_F(StartTest, ProgramThatCannotRun_EndsBeforeOrAtTheDirectStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int outcome;
    std::string err;  // after the install path
    bool launchctlRan;
  } cases[] = {
      {"missing", [](const std::string&) {}, OutcomeHelperMissing, ": No such file or directory", false},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, OutcomeHelperMissing,
       ": Is a directory", false},
      {"dangling link", [](const std::string& p) { std::filesystem::create_symlink("/nonexistent/helper", p); },
       OutcomeHelperMissing, ": No such file or directory", false},
      {"not executable", [](const std::string& p) { WriteFile(p, "#!/bin/sh\n", 0644); }, OutcomeFailed,
       ": Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what the previous case made (a link itself, not its target); create_symlink would
    // throw on a path still in use.
    std::filesystem::remove_all(install_);
    bin_.ClearCalls();
    c.make(install_);
    auto r = StartInstalledHelper(12s, timing_);
    EXPECT_EQ(r.Outcome, c.outcome);
    ASSERT_TRUE(r.Err);
    if (c.outcome == OutcomeHelperMissing) {
      EXPECT_EQ(r.Err->Text(), install_ + c.err);
      EXPECT_TRUE(r.Steps.empty());
    } else {
      EXPECT_EQ(r.Err->Text(), "exec " + install_ + c.err);
      ASSERT_FALSE(r.Steps.empty());
      EXPECT_EQ(r.Steps.back(), "direct spawn: exec " + install_ + c.err);
    }
    EXPECT_EQ(!bin_.Calls().empty(), c.launchctlRan);
  }
}

// After a direct start, OutcomeStarted needs both an accepted kickstart and a print that finds the
// agent: a refused kickstart or a print answering 113 ends as OutcomeStartedUnsupervised.
TEST_F(StartTest, Outcome_FollowsWhoBroughtTheHelperUp) {
  // The first wait of 12 s ends after 49 pauses; pause 50 falls in the wait
  // after the direct start.
  const std::string notFound = R"(exec: "launchctl": executable file not found in $PATH)";
  struct Case {
    const char* name;
    // Answers by launchctl subcommand; one left out succeeds, as "enable" does in these rows.
    std::map<std::string, FakeBin::Answer> launchctl;
    bool noLaunchctl;
    bool agentBlocked;
    int listenAt;
    int outcome;
    const char* mechanism;
    std::vector<std::string> steps;
    std::string err;
  } cases[] = {
      {"launchd starts it", {{"print", {}}}, false, false, 1, OutcomeStarted, "launchd",
       {"launchctl enable: ok", "launchctl kickstart: ok"}, ""},
      {"direct start, launchd set up", {{"print", {}}}, false, false, 50, OutcomeStarted, "direct",
       {"launchctl enable: ok", "launchctl kickstart: ok", "direct spawn: ok"}, ""},
      {"kickstart refused",
       {{"print", {}}, {"kickstart", {.status = 113, .output = "Could not find service \"x\\y\" in domain\n"}}},
       false, false, 50, OutcomeStartedUnsupervised, "direct",
       {"launchctl enable: ok", "launchctl kickstart: exit status 113: Could not find service \"x\\y\" in domain",
        "direct spawn: ok"},
       ""},
      {"agent never loads",
       {{"print", {.status = 113}}, {"bootstrap", {.status = 5, .stderrOutput = "Bootstrap failed: 5: Input/output error"}}},
       false, false, 50, OutcomeStartedUnsupervised, "direct",
       {"launchctl enable: ok", "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error",
        "launchctl kickstart: ok", "direct spawn: ok"},
       ""},
      {"no launchctl at all", {}, true, false, 50, OutcomeStartedUnsupervised, "direct",
       {"launchctl enable: " + notFound, "launchctl bootstrap: " + notFound, "launchctl kickstart: " + notFound,
        "direct spawn: ok"},
       ""},
      {"LaunchAgents cannot be made", {{"print", {.status = 113}}}, false, true, 50, OutcomeStartedUnsupervised,
       "direct",
       {"launchctl enable: ok",
        "write LaunchAgent: mkdir " + home_.Home() + "/Library/LaunchAgents: Not a directory",
        "launchctl bootstrap: ok", "launchctl kickstart: ok", "direct spawn: ok"},
       ""},
      {"nothing answers", {{"print", {}}}, false, false, 0, OutcomeFailed, "",
       {"launchctl enable: ok", "launchctl kickstart: ok", "direct spawn: ok"}, "within 12s"},
  };
  // The program exits at once; the test's own port plays the helper that answers.
  WriteFile(install_, "#!/bin/sh\nexit 0\n", 0755);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Home() + "/Library/LaunchAgents");
    bin_.Program("launchctl", c.launchctl);
    std::optional<ScopedEnv> noPath;
    if (c.noLaunchctl) noPath.emplace("PATH", "/nonexistent");
    if (c.agentBlocked) WriteFile(home_.Home() + "/Library/LaunchAgents", "not a folder");
    // HeldPort has no way back from listening to refusing, so each case holds a new one and
    // rewrites the port file.
    HeldPort port;
    WriteFile(Join(home_.DataDir(), "helper.port"), std::to_string(port.Port()));
    sleeps_ = 0;
    listenAt_ = c.listenAt;
    // Replaces the Sleep from SetUp, which opens port_. It refers to this round's port, so it must
    // be set again in every round.
    timing_.Sleep = [&](std::chrono::milliseconds d) {
      ++sleeps_;
      clock_.Advance(d);
      if (sleeps_ == listenAt_) port.Listen();
    };

    auto r = StartInstalledHelper(12s, timing_);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.Mechanism, c.mechanism);
    EXPECT_EQ(r.Steps, c.steps);
    if (c.err.empty()) {
      EXPECT_FALSE(r.Err) << r.Err->Text();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->Text(), fmt::format("helper did not answer on 127.0.0.1:{} {}", port.Port(), c.err));
    }
    // The plist is written even when launchctl is missing or refuses; only the blocked folder
    // leaves none to compare.
    if (!c.agentBlocked) {
      EXPECT_EQ(base::ReadFile(Agent()).value_or(""), plistContents(kAgentLabel, install_, 300));
    }
    std::filesystem::remove_all(home_.Home() + "/Library/LaunchAgents");
  }
}

TEST_F(StartTest, LaunchctlCalls_ComeInTheRepairOrder) {
  // With print at 113 the agent never counts as loaded, so bootstrap comes twice, each time after
  // its own print.
  bin_.Program("launchctl", {{"print", {.status = 113}}});
  WriteFile(install_, "#!/bin/sh\nexit 0\n", 0755);
  // Pause 50 lets the first wait run out, so the direct start and the final print are reached.
  listenAt_ = 50;
  auto r = StartInstalledHelper(12s, timing_);
  EXPECT_EQ(r.Outcome, OutcomeStartedUnsupervised);
  const std::string t = serviceTarget(), d = launchdDomain();
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{
                              "launchctl [enable] [" + t + "]",
                              // EnsureAutostart loading the agent it wrote
                              "launchctl [print] [" + t + "]",
                              "launchctl [bootstrap] [" + d + "] [" + Agent() + "]",
                              // the launcher's own bootstrap step
                              "launchctl [print] [" + t + "]",
                              "launchctl [bootstrap] [" + d + "] [" + Agent() + "]",
                              "launchctl [kickstart] [-p] [" + t + "]",
                              // after the direct start: is launchd supervising it now?
                              "launchctl [print] [" + t + "]",
                          }));
}

TEST(SpawnDetached, ProgramRunsInItsOwnSessionOnDevNullAndIsNotOurChild) {
  testing::FakeBin dir;
  const std::string out = dir.Dir() + "/report";
  const std::string program = dir.Dir() + "/prog";
  // The descriptors are read before the braces redirect output, and the final mv makes the report
  // appear whole, so the polling loop never meets half of it. Field 6 of the /proc stat line is
  // the session id.
  WriteFile(program,
            "#!/bin/sh\nfds=$(for fd in 0 1 2; do echo \"fd$fd=$(readlink /proc/$$/fd/$fd)\"; done)\n"
            "{ echo \"pid=$$\"; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; echo \"$fds\"; } > " +
                out + ".tmp && mv " + out + ".tmp " + out + "\n",
            0755);
  ASSERT_TRUE(spawnDetached(program));
  // Nothing of ours to reap, now or later: the program was handed to init.
  errno = 0;
  // WNOHANG would give 0 for a child still running, so -1 with ECHILD shows that there is no child
  // at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::string report;
  for (int i = 0; i < 1000 && report.empty(); ++i) {
    report = base::ReadFile(out).value_or("");
    if (report.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(report.empty()) << "the program never ran";
  // For "pid=42" at position 0 with its newline at 6, the value starts at 4 and has 6 - 0 - 3 - 1
  // = 2 characters.
  const auto field = [&](const std::string& key) {
    auto p = report.find(key + "=");
    return report.substr(p + key.size() + 1, report.find('\n', p) - p - key.size() - 1);
  };
  // A process that called setsid leads its own session, so both numbers are equal.
  EXPECT_EQ(field("sid"), field("pid"));
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(field(fd), "/dev/null") << fd;

  // Here exec fails two forks down, and its errno still reaches the caller through the pipe.
  auto missing = spawnDetached(dir.Dir() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec " + dir.Dir() + "/none: No such file or directory");
}

}  // namespace
}  // namespace zv::lifecycle
