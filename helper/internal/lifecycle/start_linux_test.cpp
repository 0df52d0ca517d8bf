/*
 * Runs StartInstalledHelper against a fake systemctl on PATH and a fake clock, so that waits of 12
 * s pass at once. The installed program is a script that exits immediately and never answers; the
 * test itself opens the port after a chosen number of pauses, and that number decides whether
 * systemd or the direct start appears to have brought the helper up. Outcome, mechanism, step
 * lines and the order of the systemctl calls are then compared.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "fakebin.h"
#include "lifecycle/autostart.h"
#include "lifecycle/start.h"
#include "lifecycle/testing/test_util.h"

using namespace std::chrono_literals;

namespace zv::lifecycle {
namespace {

using testing::FakeBin;
using testing::ScopedEnv;

// A fake systemctl: each subcommand (the argument after --user) answers with
// the status and words given; the rest succeed silently.
std::string SystemctlScript(const std::map<std::string, std::pair<int, std::string>>& answers) {
  std::string body = "case \"$2\" in\n";
  for (const auto& [cmd, a] : answers) {
    // The words go to standard error, as systemctl's own complaints do, and come back in the step
    // text: status 1 with "x" for start is reported as "systemctl start: exit status 1: x".
    body += "  " + cmd + ") printf '%s' " + FakeBin::Quote(a.second) + " >&2; exit " + std::to_string(a.first) + " ;;\n";
  }
  return body + "esac\nexit 0\n";
}

class LinuxStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureDataDir());
    install_ = Join(home_.DataDir(), "helper");
    // It has to exist and be executable, or the start would end with OutcomeHelperMissing or a
    // failed direct spawn.
    WriteFile(install_, "#!/bin/sh\nexit 0\n", 0755);
    timing_.Clock = &clock_;
  }
  std::string Unit() const { return home_.Home() + "/.config/systemd/user/zorvane-helper.service"; }

  TempHome home_;
  FakeBin bin_;
  ScopedEnv path_{"PATH", bin_.Path()};
  base::FakeClock clock_;
  StartTiming timing_;
  std::string install_;
};

// With pauses of 250 ms the clock reads exactly 12 s after pause 48, which is not yet past the
// limit; the check after pause 49, at 12.25 s, is the last one. A port opened at pause 1 is
// therefore credited to systemd, one opened at pause 50 to the direct start.
TEST_F(LinuxStartTest, Outcome_FollowsWhoBroughtTheHelperUp) {
  // The first wait of 12 s ends after 49 pauses; pause 50 falls in the wait
  // after the direct start.
  const std::string notFound = R"(exec: "systemctl": executable file not found in $PATH)";
  const std::string noBus = "Failed to connect to bus: No medium found";
  struct Case {
    const char* name;
    std::map<std::string, std::pair<int, std::string>> systemctl;
    bool noSystemctl;
    bool unitBlocked;
    // The pause at which the port starts to answer; 0 means never, as the count is at least 1 when
    // compared.
    int listenAt;
    int outcome;
    const char* mechanism;
    std::vector<std::string> steps;
    std::string err;
  } cases[] = {
      {"systemd starts it", {}, false, false, 1, OutcomeStarted, "systemd",
       {"systemctl enable: ok", "systemctl daemon-reload: ok", "systemctl start: ok"}, ""},
      {"direct start, systemd set up", {}, false, false, 50, OutcomeStarted, "direct",
       {"systemctl enable: ok", "systemctl daemon-reload: ok", "systemctl start: ok", "direct spawn: ok"}, ""},
      {"start refused", {{"start", {1, "Job for zorvane-helper.service failed.\n"}}}, false, false, 50,
       OutcomeStartedUnsupervised, "direct",
       {"systemctl enable: ok", "systemctl daemon-reload: ok",
        "systemctl start: exit status 1: Job for zorvane-helper.service failed.", "direct spawn: ok"},
       ""},
      {"enabled nowhere", {{"is-enabled", {1, ""}}}, false, false, 50, OutcomeStartedUnsupervised, "direct",
       {"systemctl enable: ok", "systemctl daemon-reload: ok", "systemctl start: ok", "direct spawn: ok"}, ""},
      // A container: systemctl is there, the user's systemd is not.
      {"no user systemd",
       {{"enable", {1, noBus}}, {"daemon-reload", {1, noBus}}, {"start", {1, noBus}}, {"is-enabled", {1, noBus}}},
       false, false, 50, OutcomeStartedUnsupervised, "direct",
       {"systemctl enable: exit status 1: " + noBus, "systemctl daemon-reload: exit status 1: " + noBus,
        "systemctl start: exit status 1: " + noBus, "direct spawn: ok"},
       ""},
      {"no systemctl at all", {}, true, false, 50, OutcomeStartedUnsupervised, "direct",
       {"systemctl enable: " + notFound, "systemctl daemon-reload: " + notFound, "systemctl start: " + notFound,
        "direct spawn: ok"},
       ""},
      {"unit folder cannot be made", {}, false, true, 50, OutcomeStarted, "direct",
       {"write systemd unit: mkdir " + home_.Home() + "/.config/systemd: Not a directory", "systemctl enable: ok",
        "systemctl daemon-reload: ok", "systemctl start: ok", "direct spawn: ok"},
       ""},
      {"nothing answers", {}, false, false, 0, OutcomeFailed, "",
       {"systemctl enable: ok", "systemctl daemon-reload: ok", "systemctl start: ok", "direct spawn: ok"},
       "within 12s"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the unit written by the case before, so that the comparison below sees this case's
    // own file.
    std::filesystem::remove_all(home_.Home() + "/.config");
    bin_.Script("systemctl", SystemctlScript(c.systemctl));
    std::optional<ScopedEnv> noPath;
    if (c.noSystemctl) noPath.emplace("PATH", "/nonexistent");
    // A plain file where the folder should be makes creating the unit's parent folders fail.
    if (c.unitBlocked) WriteFile(home_.Home() + "/.config", "not a folder");
    HeldPort port;
    // Points the reachability check at this test's port instead of the default 9528, where a real
    // helper might answer.
    WriteFile(Join(home_.DataDir(), "helper.port"), std::to_string(port.Port()));
    int sleeps = 0;
    timing_.Sleep = [&](std::chrono::milliseconds d) {
      ++sleeps;
      // The fake clock moves only here; without it the deadline would never pass and the wait
      // would not end.
      clock_.Advance(d);
      if (sleeps == c.listenAt) port.Listen();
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
    // Holds even without any systemctl, since the unit file is written before the first call to
    // it.
    if (!c.unitBlocked) EXPECT_EQ(base::ReadFile(Unit()).value_or(""), unitContents(install_));
    std::filesystem::remove_all(home_.Home() + "/.config");
  }
}

TEST_F(LinuxStartTest, SystemctlCalls_ComeInTheRepairOrder) {
  // The start succeeds here, so the registration is really queried; its status 1 alone turns the
  // outcome into unsupervised.
  bin_.Script("systemctl", SystemctlScript({{"is-enabled", {1, ""}}}));
  HeldPort port;
  WriteFile(Join(home_.DataDir(), "helper.port"), std::to_string(port.Port()));
  int sleeps = 0;
  timing_.Sleep = [&](std::chrono::milliseconds d) {
    clock_.Advance(d);
    if (++sleeps == 50) port.Listen();
  };
  auto r = StartInstalledHelper(12s, timing_);
  EXPECT_EQ(r.Outcome, OutcomeStartedUnsupervised);
  // The list is compared whole, so it also shows that is-enabled is asked just once. The reload
  // must stay between enable and start, or systemd could start an outdated definition.
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{
                              "systemctl [--user] [enable] [zorvane-helper.service]",
                              "systemctl [--user] [daemon-reload]",
                              "systemctl [--user] [start] [zorvane-helper.service]",
                              // after the direct start: will systemd start it at login?
                              "systemctl [--user] [is-enabled] [--quiet] [zorvane-helper.service]",
                          }));
}

}  // namespace
}  // namespace zv::lifecycle
