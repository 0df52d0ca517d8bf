/*
 * Pins down the launchd form of autostart: the agent file's exact text, how the helper recognises
 * that launchd started it, and what installing and removing do on disk and through `launchctl`.
 * The fixture tests work in a temporary home with a scripted `launchctl` on PATH that records its
 * calls. Each one puts files and exit statuses in place, calls EnsureAutostart or RemoveAutostart,
 * then compares the result, the file and the recorded calls. The variables they set, HOME-based
 * paths and the umask belong to the whole process, so these tests cannot share it with threads
 * that depend on them.
 */
#include "lifecycle/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "fakebin.h"
#include "lifecycle/testing/test_util.h"

namespace zv::lifecycle {
namespace {

using testing::FakeBin;
using testing::ScopedEnv;

TEST(Autostart, PlistContents_MatchesTheHandWrittenAgentFile) {
  auto fixture = base::ReadFile(LIFECYCLE_TESTDATA "/cn.kestrune.helper.plist");
  // Asserted before the dereference below: without the fixture there is nothing to compare.
  ASSERT_TRUE(fixture);
  EXPECT_EQ(plistContents(kAgentLabel, "/Users/mei/Library/Application Support/Zorvane/helper", 300), *fixture);

  // A path holding XML's reserved characters still gives a well-formed file.
  EXPECT_NE(plistContents(kAgentLabel, "/Users/a&b/<x>/helper", 300).find("<string>/Users/a&amp;b/&lt;x&gt;/helper</string>"),
            std::string::npos);
}

// launchd names the job it started; a helper the launcher started directly
// (adopted by launchd, parent 1) or from a terminal is not that job.
TEST(Autostart, StartedByLoginService_OnlyAsTheAgentsOwnJob) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {
      {"cn.kestrune.helper", true},
      {nullptr, false},
      {"0", false},
      {"application.cn.kestrune.launcher.12345.12346", false},
      {"cn.kestrune.helper.other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv job("XPC_SERVICE_NAME", c.value ? c.value : "");
    // An empty value and an absent variable are different inputs, so the null case removes what
    // the guard has just set.
    if (!c.value) ::unsetenv("XPC_SERVICE_NAME");
    EXPECT_EQ(StartedByLoginService(), c.want);
  }
  EXPECT_EQ(LoginServiceManager(), "launchd");
}

TEST(Autostart, Paths_FollowHome) {
  TempHome home;
  EXPECT_EQ(*InstallPath(), home.DataDir() + "/helper");
  EXPECT_EQ(*launchAgentPath(), home.Home() + "/Library/LaunchAgents/cn.kestrune.helper.plist");
  // The target carries the numeric user id: for uid 501 it is gui/501/cn.kestrune.helper.
  EXPECT_EQ(serviceTarget(), fmt::format("gui/{}/cn.kestrune.helper", getuid()));
}

class AgentTest : public ::testing::Test {
 protected:
  // The mode check below needs a known umask: a file seeded through ofstream gets 0666 & ~022 =
  // 0644, which the unchanged case must still show afterwards.
  void SetUp() override { ::umask(022); }
  std::string Agent() const { return home_.Home() + "/Library/LaunchAgents/cn.kestrune.helper.plist"; }
  std::string Domain() const { return fmt::format("gui/{}", getuid()); }
  std::string Target() const { return Domain() + "/cn.kestrune.helper"; }

  TempHome home_;
  FakeBin bin_;
  // Initialised from bin_, so it must be declared after it; destruction in reverse order ends the
  // PATH override first.
  ScopedEnv path_{"PATH", bin_.Path()};
};

TEST_F(AgentTest, EnsureAutostart_WritesWhatDiffersAndLoadsWhatIsNotLoaded) {
  const std::string program = "/opt/zv/helper";
  const std::string want = plistContents(kAgentLabel, program, 300);
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file
    // Exit status of the scripted `print`: 0 means loaded, so no `bootstrap` may follow, even when
    // the file was rewritten.
    int printStatus;
    int bootstrapStatus;
    std::vector<std::string> calls;  // after "launchctl "
  } cases[] = {
      {"fresh, launchd loads it", nullptr, 113, 0, {"[print] [{t}]", "[bootstrap] [{d}] [{a}]"}},
      {"unchanged and loaded: nothing written", "same", 0, 0, {"[print] [{t}]"}},
      {"other program: rewritten", "<plist>old</plist>\n", 0, 0, {"[print] [{t}]"}},
      {"bootstrap refused: load -w", nullptr, 113, 5, {"[print] [{t}]", "[bootstrap] [{d}] [{a}]", "[load] [-w] [{a}]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home and one call log, so both are emptied before each.
    std::filesystem::remove_all(home_.Home() + "/Library");
    bin_.ClearCalls();
    bin_.Program("launchctl", {{"print", {.status = c.printStatus}}, {"bootstrap", {.status = c.bootstrapStatus}}});
    ino_t before = 0;
    if (c.existing) {
      ASSERT_TRUE(base::MakeDirs(home_.Home() + "/Library/LaunchAgents", 0755));
      std::ofstream(Agent()) << (std::string(c.existing) == "same" ? want : c.existing);
      struct stat st {};
      ::stat(Agent().c_str(), &st);
      // Replacing a file by rename gives it a new inode, which equal contents alone would not
      // reveal.
      before = st.st_ino;
    }

    auto r = EnsureAutostart(program);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "launchd");
    EXPECT_EQ(base::ReadFile(Agent()).value_or(""), want);
    struct stat st {};
    ::stat(Agent().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    if (c.existing && std::string(c.existing) == "same") {
      EXPECT_EQ(st.st_ino, before) << "rewritten";
    }
    EXPECT_FALSE(std::filesystem::exists(Agent() + ".tmp"));

    std::vector<std::string> want_calls;
    for (const auto& call : c.calls) {
      std::string line = "launchctl " + call;
      for (auto [k, v] : {std::pair<std::string, std::string>{"{t}", Target()}, {"{d}", Domain()}, {"{a}", Agent()}}) {
        // Ends because no replacement contains its own placeholder. With uid 501, "[print] [{t}]"
        // becomes "launchctl [print] [gui/501/cn.kestrune.helper]".
        for (size_t p; (p = line.find(k)) != std::string::npos;) line.replace(p, k.size(), v);
      }
      want_calls.push_back(line);
    }
    EXPECT_EQ(bin_.Calls(), want_calls);
  }
}

TEST_F(AgentTest, EnsureAutostart_WithoutLaunchctlStillWritesTheAgent) {
  // The temporary home holds no `launchctl`, so the lookup itself fails; that must neither fail
  // the call nor count as loaded.
  ScopedEnv empty_path("PATH", home_.Home());
  auto r = EnsureAutostart("/opt/zv/helper");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "launchd");
  EXPECT_TRUE(std::filesystem::exists(Agent()));
  EXPECT_FALSE(launchAgentLoaded());
}

TEST_F(AgentTest, EnsureAutostart_FolderThatCannotBeMadeIsAnError) {
  bin_.Program("launchctl", {});
  ASSERT_TRUE(base::MakeDirs(home_.Home() + "/Library", 0755));
  std::ofstream(home_.Home() + "/Library/LaunchAgents") << "a file in the folder's place";
  auto r = EnsureAutostart("/opt/zv/helper");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("LaunchAgents"), std::string::npos) << r.error().Text();
  // The file comes first: when it cannot be written, launchctl is not asked anything.
  EXPECT_TRUE(bin_.Calls().empty());
}

TEST_F(AgentTest, RemoveAutostart_UnloadsAndDeletes) {
  // A failing `unload` must not stop the removal, since the agent may simply not be loaded.
  bin_.Program("launchctl", {{"unload", {.status = 3, .output = "not loaded"}}});
  const std::string unload = "launchctl [unload] [" + Agent() + "]";

  // No file: nothing to delete, still not an error.
  EXPECT_TRUE(RemoveAutostart());
  EXPECT_EQ(bin_.Calls(), std::vector<std::string>{unload});

  bin_.ClearCalls();
  ASSERT_TRUE(base::MakeDirs(home_.Home() + "/Library/LaunchAgents", 0755));
  std::ofstream(Agent()) << "x";
  EXPECT_TRUE(RemoveAutostart());
  EXPECT_FALSE(std::filesystem::exists(Agent()));
  EXPECT_EQ(bin_.Calls(), std::vector<std::string>{unload});

  // Something that cannot be deleted as a file.
  std::filesystem::create_directories(Agent() + "/inside");
  auto r = RemoveAutostart();
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's wording open.
  EXPECT_EQ(r.error().Text().rfind("remove " + Agent() + ": ", 0), 0u) << r.error().Text();
}

// Only exit status 0 counts as loaded; what `print` writes plays no part.
TEST_F(AgentTest, LaunchAgentLoaded_IsTheStatusOfPrint) {
  for (int status : {0, 1, 113}) {
    bin_.Program("launchctl", {{"print", {.status = status, .output = "lots of state"}}});
    EXPECT_EQ(launchAgentLoaded(), status == 0) << status;
  }
}

}  // namespace
}  // namespace zv::lifecycle
