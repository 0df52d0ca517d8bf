#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fakebin.h"
#include "lifecycle/autostart.h"
#include "lifecycle/command.h"
#include "lifecycle/testing/test_util.h"

namespace zv::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::FakeBin;
using testing::ScopedEnv;

// The unit written out by hand, not taken from the code under test.
std::string UnitFor(const std::string& execStart) {
  return "[Unit]\nDescription=Zorvane preview helper\n\n"
         "[Service]\nExecStart=" +
         execStart +
         "\nRestart=on-failure\nRestartSec=5\n\n"
         "[Install]\nWantedBy=default.target\n";
}

TEST(SystemdUnit, Contents_QuoteEveryCharacterSystemdWouldInterpret) {
  struct Case {
    std::string program, execStart;
  } cases[] = {
      {"/home/mei/.local/share/zorvane/helper", R"("/home/mei/.local/share/zorvane/helper")"},
      {"/home/mei li/zorvane/helper", R"("/home/mei li/zorvane/helper")"},
      // Specifiers are expanded in the executable's path, variables are not.
      {"/h/100%d/helper", R"("/h/100%%d/helper")"},
      {"/h/$HOME/helper", R"("/h/$HOME/helper")"},
      // systemd refuses to execute these paths itself; the shell gets them
      // as $0, with variables and specifiers escaped for the argument.
      {"/h/a\"b\\c/$x%/helper", R"(/bin/sh -c "exec \"$$0\"" "/h/a\"b\\c/$$x%%/helper")"},
      {"/h/x\nExecStartPre=/bin/rm/helper", R"(/bin/sh -c "exec \"$$0\"" "/h/x\nExecStartPre=/bin/rm/helper")"},
  };
  for (const auto& c : cases) EXPECT_EQ(unitContents(c.program), UnitFor(c.execStart)) << c.program;
}

// systemd's own reading of the unit, for install paths holding what its
// parser treats specially: the command must be there and executable.
TEST(SystemdUnit, Contents_PassSystemdVerify) {
  if (!LookPath("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze (Debian package systemd)";
  TempHome home;
  const std::string runtime = home.Home() + "/runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  for (const std::string folder :
       {"plain", "with space", "cost $5", "${HOME}", "100%d", "it's", "say \"hi\"", "back\\slash", "semi;colon",
        "tab\there", "all $x %i \"q\" 'a' \\ ;"}) {
    SCOPED_TRACE(folder);
    const std::string dir = home.Home() + "/" + folder;
    fs::create_directories(dir);
    const std::string program = dir + "/helper";
    WriteFile(program, "#!/bin/sh\n", 0755);
    const std::string unit = home.Home() + "/zorvane-helper.service";
    WriteFile(unit, unitContents(program));
    auto r = RunCommand("systemd-analyze", {"verify", "--user", unit}, Output::kCombined);
    EXPECT_TRUE(r.Status) << r.Output << "\n" << unitContents(program);
    EXPECT_EQ(r.Output, "") << unitContents(program);
  }
}

// The control group systemd runs a unit in is named after it; the parent
// process is not 1 under `systemd --user`.
TEST(SystemdUnit, UnitOfCgroup_IsWhereSystemdRunsTheProcess) {
  struct Case {
    const char* name;
    std::string text, unit;
  } cases[] = {
      {"unified hierarchy, started by the unit",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/zorvane-helper.service\n", "zorvane-helper.service"},
      {"hybrid host: the named hierarchy wins",
       "12:pids:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/zorvane-helper.service\n"
       "0::/user.slice/user-1000.slice/user@1000.service\n",
       "zorvane-helper.service"},
      {"from a terminal", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-x-1234.scope\n",
       "app-gnome-x-1234.scope"},
      {"no systemd", "0::/\n", ""},
      {"nothing readable", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unitOfCgroup(c.text), c.unit) << c.name;
  EXPECT_EQ(LoginServiceManager(), "systemd");
}

TEST(SystemdUnit, Path_FollowsXDGConfigHome) {
  TempHome home;
  EXPECT_EQ(*systemdUnitPath(), home.Home() + "/.config/systemd/user/zorvane-helper.service");
  ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
  EXPECT_EQ(*systemdUnitPath(), home.Home() + "/.config/systemd/user/zorvane-helper.service");
  ScopedEnv absolute("XDG_CONFIG_HOME", "/srv/cfg");
  EXPECT_EQ(*systemdUnitPath(), "/srv/cfg/systemd/user/zorvane-helper.service");
}

class UnitTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  std::string Unit() const { return home_.Home() + "/.config/systemd/user/zorvane-helper.service"; }

  TempHome home_;
  FakeBin bin_;
  ScopedEnv path_{"PATH", bin_.Path()};
};

// Unchanged bytes are not rewritten (nor reloaded); an enabled unit is not
// enabled again.
TEST_F(UnitTest, EnsureAutostart_WritesWhatDiffersAndEnablesWhatIsNotEnabled) {
  const std::string program = "/opt/zv/helper";
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file
    int isEnabledStatus;
    std::vector<std::string> calls;
  } cases[] = {
      {"fresh", nullptr, 1,
       {"systemctl [--user] [daemon-reload]", "systemctl [--user] [is-enabled] [--quiet] [zorvane-helper.service]",
        "systemctl [--user] [enable] [zorvane-helper.service]"}},
      {"same bytes, enabled", "same", 0, {"systemctl [--user] [is-enabled] [--quiet] [zorvane-helper.service]"}},
      {"other program, enabled", "[Service]\nExecStart=/old/helper\n", 0,
       {"systemctl [--user] [daemon-reload]", "systemctl [--user] [is-enabled] [--quiet] [zorvane-helper.service]"}},
      {"same bytes, disabled", "same", 1,
       {"systemctl [--user] [is-enabled] [--quiet] [zorvane-helper.service]",
        "systemctl [--user] [enable] [zorvane-helper.service]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Home() + "/.config");
    bin_.ClearCalls();
    bin_.Script("systemctl", "[ \"$2\" = is-enabled ] && exit " + std::to_string(c.isEnabledStatus) + "\nexit 0\n");
    struct stat before {};
    if (c.existing) {
      fs::create_directories(fs::path(Unit()).parent_path());
      std::ofstream(Unit()) << (std::string(c.existing) == "same" ? unitContents(program) : c.existing);
      ::chmod(Unit().c_str(), 0600);  // a rewrite would make it 0644
      ::stat(Unit().c_str(), &before);
    }
    auto r = EnsureAutostart(program);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "systemd");
    EXPECT_EQ(*base::ReadFile(Unit()), unitContents(program));
    struct stat after {};
    ::stat(Unit().c_str(), &after);
    const bool rewritten = !c.existing || std::string(c.existing) != "same";
    EXPECT_EQ(after.st_mode & 0777, rewritten ? 0644u : 0600u);
    if (!rewritten) EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(bin_.Calls(), c.calls);
  }
}

// Without a user systemd (containers) every systemctl call fails; the unit
// is written all the same, for the next session that has one.
TEST_F(UnitTest, EnsureAutostart_WithoutUserSystemdStillWritesTheUnit) {
  bin_.Program("systemctl", {{"*", {.status = 1, .stderrOutput = "Failed to connect to bus: No medium found\n"}}});
  auto r = EnsureAutostart("/opt/zv/helper");
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::ReadFile(Unit()), unitContents("/opt/zv/helper"));
}

TEST_F(UnitTest, EnsureAutostart_FolderThatCannotBeMadeIsAnError) {
  std::ofstream(home_.Home() + "/.config") << "a file";
  auto r = EnsureAutostart("/opt/zv/helper");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(".config/systemd: Not a directory"), std::string::npos) << r.error().Text();
}

TEST_F(UnitTest, RemoveAutostart_DisablesDeletesAndReloads) {
  ASSERT_TRUE(writeSystemdUnit("/opt/zv/helper"));
  bin_.Program("systemctl", {});
  ASSERT_TRUE(RemoveAutostart());
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{"systemctl [--user] [disable] [zorvane-helper.service]",
                                                    "systemctl [--user] [daemon-reload]"}));
  // Nothing to delete is fine.
  EXPECT_TRUE(RemoveAutostart());
  // A unit that cannot be deleted is an error.
  fs::create_directories(Unit() + "/inside");
  EXPECT_FALSE(RemoveAutostart());
}

}  // namespace
}  // namespace zv::lifecycle
