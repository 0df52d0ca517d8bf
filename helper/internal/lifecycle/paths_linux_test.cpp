/*
 * Checks where Linux keeps the data directory and how its first preparation takes over a folder
 * left in the old macOS-style place. The adoption tests lay out files in a temporary home, call
 * EnsureDataDir and look at what is on disk in both places afterwards, most of them also at the
 * notes it gathered. Those notes belong to the process, not to a test, and reading them empties
 * them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lifecycle/lock.h"
#include "lifecycle/paths.h"
#include "lifecycle/testing/test_util.h"

namespace zv::lifecycle {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the caller goes on.
  std::ofstream(p) << content;
}

TEST(LinuxPaths, DataDir_FollowsXDGDataHome) {
  TempHome home;
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string want;
  };
  // DataDir looks only for a leading slash, so the empty and the relative value fall back to the
  // home directory just like an unset variable. Nothing is created for "/srv/data": DataDir merely
  // joins strings.
  const std::vector<Case> cases = {
      {nullptr, home.Home() + "/.local/share/zorvane"},
      {"", home.Home() + "/.local/share/zorvane"},
      {"relative/data", home.Home() + "/.local/share/zorvane"},  // ignored, as the XDG rules say
      {"/srv/data", "/srv/data/zorvane"},
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    auto dir = DataDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

class LinuxAdopt : public ::testing::Test {
 protected:
  // WithXDGDataHome_MovesThere leaves its notes unread; without this drain a later test in the
  // same process would count them as its own.
  void SetUp() override { TakeDataDirNotes(); }
  fs::path Old() const { return fs::path(home_.Home()) / "Library/Application Support/Zorvane"; }
  fs::path OldShared() const { return fs::path(home_.Home()) / "Library/Application Support/tolvern/user.json"; }
  fs::path New() const { return home_.DataDir(); }
  fs::path NewShared() const { return fs::path(home_.Home()) / ".local/share/tolvern/user.json"; }

  TempHome home_;
};

TEST_F(LinuxAdopt, FirstStart_MovesTheOldFolderAndTheSharedFile) {
  put(Old() / "auth.json", "auth");
  put(Old() / "plugin-logs/figma.log", "p");
  put(OldShared(), "shared");
  auto dir = EnsureDataDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, New().string());
  EXPECT_EQ(slurp(New() / "auth.json"), "auth");
  EXPECT_EQ(slurp(New() / "plugin-logs/figma.log"), "p");
  EXPECT_EQ(slurp(NewShared()), "shared");
  EXPECT_FALSE(fs::exists(Old()));
  EXPECT_FALSE(fs::exists(OldShared()));
  EXPECT_TRUE(fs::is_directory(New() / "logs"));

  auto notes = TakeDataDirNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].msg, "moved the data directory");
  // Entries name the top level only: the nested figma.log is reported through its folder,
  // "plugin-logs".
  EXPECT_EQ(notes[0].entries, (std::vector<std::string>{"auth.json", "plugin-logs"}));
  EXPECT_EQ(notes[1].msg, "moved the shared user file");
  // The helper prepares its directory twice per start: one report.
  ASSERT_TRUE(EnsureDataDir());
  EXPECT_TRUE(TakeDataDirNotes().empty());
}

TEST_F(LinuxAdopt, WithXDGDataHome_MovesThere) {
  const std::string xdg = home_.Home() + "/xdg";
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  put(Old() / "settings.json", "{}");
  put(OldShared(), "shared");
  auto dir = EnsureDataDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, xdg + "/zorvane");
  EXPECT_EQ(slurp(xdg + "/zorvane/settings.json"), "{}");
  // The shared file sits beside the data directory under DataRoot, so it follows XDG_DATA_HOME
  // too.
  EXPECT_EQ(slurp(xdg + "/tolvern/user.json"), "shared");
}

TEST_F(LinuxAdopt, BothFolders_KeepsWhatTheNewOneHasAndWarns) {
  put(Old() / "auth.json", "old");
  put(New() / "auth.json", "new");
  put(OldShared(), "old shared");
  put(NewShared(), "new shared");
  ASSERT_TRUE(EnsureDataDir());
  EXPECT_EQ(slurp(New() / "auth.json"), "new");
  EXPECT_EQ(slurp(Old() / "auth.json"), "old");
  EXPECT_EQ(slurp(NewShared()), "new shared");
  EXPECT_EQ(slurp(OldShared()), "old shared");
  auto notes = TakeDataDirNotes();
  // One note only: the new folder existed and nothing was moved into it, so there is no "moved the
  // data directory" line, and a shared file that stays where it is gets no note.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].warning);
  EXPECT_EQ(notes[0].from, Old().string());
  EXPECT_EQ(notes[0].entries, std::vector<std::string>{"auth.json"});
}

// `make install` puts the new program in place before the first start: the
// data still comes over, the old program is dropped.
TEST_F(LinuxAdopt, AfterAnInstall_MovesTheDataBesideTheNewProgram) {
  put(Old() / "helper", "old program");
  put(Old() / "auth.json", "auth");
  put(New() / "helper", "new program");
  ASSERT_TRUE(EnsureDataDir());
  EXPECT_EQ(slurp(New() / "helper"), "new program");
  EXPECT_EQ(slurp(New() / "auth.json"), "auth");
  // AdoptOldDataDir names "helper" as superseded when it calls MoveFolderContents, so the old
  // program neither keeps the old folder alive nor shows up among the entries.
  EXPECT_FALSE(fs::exists(Old()));
  auto notes = TakeDataDirNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_FALSE(notes[0].warning);
  EXPECT_EQ(notes[0].entries, std::vector<std::string>{"auth.json"});
}

// An older helper still running from the old folder holds its lock: moving
// its files under it would leave two helpers with two data directories.
TEST_F(LinuxAdopt, OldHelperRunning_FailsAndMovesNothing) {
  put(Old() / "helper.lock", "4242");
  put(Old() / "auth.json", "auth");
  int fd = ::open((Old() / "helper.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so this one conflicts with the lock
  // AdoptOldDataDir tries through its own open, even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto dir = EnsureDataDir();
  ::close(fd);
  ASSERT_FALSE(dir);
  // Taken like the lock held by another instance: the helper exits cleanly.
  EXPECT_TRUE(dir.error().Is(ErrAnotherInstance())) << dir.error().Text();
  // The pid is the text put into helper.lock above, not that of the process really holding the
  // lock.
  EXPECT_NE(dir.error().Text().find("a helper (pid 4242) is running from the old folder"), std::string::npos)
      << dir.error().Text();
  EXPECT_EQ(slurp(Old() / "auth.json"), "auth");
  // Adoption runs before the directory is created, so a refused start leaves no new folder behind.
  EXPECT_FALSE(fs::exists(New()));
  // Once it stopped, the next start moves.
  ASSERT_TRUE(EnsureDataDir());
  // A failed attempt must not count as this process's one move, or the file would stay in the old
  // folder.
  EXPECT_EQ(slurp(New() / "auth.json"), "auth");
}

}  // namespace
}  // namespace zv::lifecycle
