#include "lifecycle/command.h"

#include <signal.h>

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
