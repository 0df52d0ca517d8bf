/*
 * Checks the two move functions against real folders: a test plants files, calls the function and
 * compares the resulting trees and the returned report. Interrupted moves are not produced by
 * killing a process; the tables plant the old, staging and target folders as such a move would
 * leave them. Because plant and read share the Tree type, expected and actual contents compare as
 * plain maps. Each test or table case works in a TempFolder of its own, so none depends on what
 * another left behind.
 */
#include "lifecycle/datamove.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace zv::lifecycle {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

// Makes the parents of each file, but for an empty tree it makes nothing, not even `root`. A test
// that needs an empty folder has to create it itself.
void plant(const fs::path& root, const Tree& tree) {
  for (const auto& [rel, content] : tree) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << content;
  }
}

// Returns regular files alone, keyed by their path below `root`. A missing root and an empty one
// both give an empty Tree, so tests that care about the difference also ask fs::exists.
Tree read(const fs::path& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    out[fs::relative(e.path(), root).string()] = ss.str();
  }
  return out;
}

// Owns a fresh, uniquely named folder and deletes it with its contents at the end of the scope,
// which also covers an ASSERT that leaves the test early. The `base` argument chooses the file
// system, which the copy test relies on.
class TempFolder {
 public:
  explicit TempFolder(const char* base = "/tmp") {
    // mkdtemp overwrites the X characters in place, so it needs a writable string rather than a
    // literal.
    std::string tmpl = std::string(base) + "/zv-move-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Mixes plain files with nested folders. Moves work on top-level names, so these five paths are
// reported as five entries, with "history" standing for the whole folder below it.
const Tree kData = {
    {"auth.json", "{\"token\":1}"},
    {"settings.json", "{}"},
    {"logs/helper.log", "line\n"},
    {"history/2026-12-01/a.png", "png"},
    {"plugin-logs/figma.log", "plugin\n"},
};

// Each case is the state a crash can leave on disk (or a normal one); the
// move must end with every entry whole in the target.
TEST(MoveFolderContents, EndsWithEverythingInTheTarget_FromEveryState) {
  struct Case {
    std::string name;
    // False stands for a move that had emptied and lost its old folder, so the target has to come
    // from the staging folder alone.
    bool oldExists = true;
    Tree old, staging;
    Tree want;  // in the target afterwards
    // What this call reports, sorted, without the entries an earlier run had staged. A name whose
    // leftover source is merely deleted still counts, as "history" does in the case of the
    // half-removed source.
    std::vector<std::string> moved;
  };
  // Members a case does not name keep their defaults. The last case therefore expects an empty
  // `moved`: its one entry was staged already and just the final rename remains.
  const std::vector<Case> cases = {
      {.name = "fresh move", .old = kData, .want = kData,
       .moved = {"auth.json", "history", "logs", "plugin-logs", "settings.json"}},
      {.name = "cut short after two entries",
       .old = {{"logs/helper.log", "line\n"}, {"settings.json", "{}"}},
       .staging = {{"auth.json", "{\"token\":1}"}, {"history/2026-12-01/a.png", "png"}},
       .want = {{"auth.json", "{\"token\":1}"}, {"history/2026-12-01/a.png", "png"},
                {"logs/helper.log", "line\n"}, {"settings.json", "{}"}},
       .moved = {"logs", "settings.json"}},
      // A copy across file systems finished, its source was half removed:
      // the staging copy is the whole one and must survive.
      {.name = "cut short while removing a copied source",
       .old = {{"history/2026-12-02/b.png", "png2"}},
       .staging = {{"history/2026-12-01/a.png", "png"}, {"history/2026-12-02/b.png", "png2"}},
       .want = {{"history/2026-12-01/a.png", "png"}, {"history/2026-12-02/b.png", "png2"}},
       .moved = {"history"}},
      // A copy cut short: the partial copy goes, the source is moved again.
      {.name = "cut short while copying",
       .old = {{"auth.json", "{\"token\":1}"}},
       .staging = {{"auth.json.moving-part", "{\"to"}},
       .want = {{"auth.json", "{\"token\":1}"}},
       .moved = {"auth.json"}},
      {.name = "cut short before the last rename", .oldExists = false,
       .staging = {{"auth.json", "{\"token\":1}"}},
       .want = {{"auth.json", "{\"token\":1}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    // The old path contains a space, and in the fresh case the parents of the target do not exist
    // yet, so the move must create them.
    const fs::path old = tmp.Path() / "home/Library/Application Support/Zorvane";
    const fs::path to = tmp.Path() / "home/.local/share/zorvane";
    if (c.oldExists) {
      fs::create_directories(old);
      plant(old, c.old);
    }
    // The suffix is spelled out because its constant is local to datamove.cpp; the two must stay
    // equal, or the planted folder would not be found.
    if (!c.staging.empty()) plant(fs::path(to.string() + ".moving"), c.staging);

    auto r = MoveFolderContents(old, to);
    ASSERT_TRUE(r) << r.error().Text();
    // Holds for resumed moves too, since the rename that creates the target happens in this call.
    EXPECT_TRUE(r->created);
    EXPECT_TRUE(r->leftBehind.empty());
    EXPECT_EQ(r->moved, c.moved);
    EXPECT_EQ(read(to), c.want);
    // The old folder is removed with rmdir, which refuses a folder that still has entries, so its
    // absence also shows that nothing was left in it.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(to.string() + ".moving"));
    // plant made the staging folder with whatever mode the umask gives. In the resumed cases the
    // 0700 therefore depends on the chmod in MoveFolderContents, as its mkdir merely finds the
    // folder there.
    struct stat st {};
    ::stat(to.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Both folders lie in the same temporary folder, so the entries move by rename, which leaves the
// inode and its mode alone. The copy path is not exercised here.
TEST(MoveFolderContents, KeepsModes_OfTheInstalledProgram) {
  TempFolder tmp;
  const fs::path old = tmp.Path() / "old", to = tmp.Path() / "new";
  // The files are created with the umask's default mode, so the modes under test are set
  // explicitly afterwards.
  plant(old, {{"helper", "#!/bin/sh\n"}, {"helper.token", "ab"}});
  ::chmod((old / "helper").c_str(), 0755);
  ::chmod((old / "helper.token").c_str(), 0600);
  ASSERT_TRUE(MoveFolderContents(old, to));
  struct stat st {};
  ::stat((to / "helper").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::stat((to / "helper.token").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both folders: after an install put the new program in place, or when a
// second start finds an old folder again. What the target lacks moves in;
// what it has stays in the old folder, reported, never overwritten; the old
// copy of a superseded name (the program) goes.
TEST(MoveFolderContents, IntoAnExistingTarget_MovesOnlyWhatItLacks) {
  struct Case {
    std::string name;
    Tree old, target;
    // An unnamed wantOld is empty, which matches a removed old folder as well as an empty one;
    // oldRemoved tells them apart.
    Tree wantTarget, wantOld;
    std::vector<std::string> moved, left;
    // Has no default of its own, but a case that leaves it out gets false from aggregate
    // initialisation.
    bool oldRemoved;
  };
  // In the second case "history" is missing from the target and moves, while "settings.json"
  // exists on both sides and is not superseded. It stays, is listed in `left`, and so keeps the
  // old folder alive.
  const std::vector<Case> cases = {
      {.name = "installed program only",
       .old = {{"helper", "old program"}, {"auth.json", "a"}, {"logs/helper.log", "l"}},
       .target = {{"helper", "new program"}},
       .wantTarget = {{"helper", "new program"}, {"auth.json", "a"}, {"logs/helper.log", "l"}},
       .moved = {"auth.json", "logs"},
       .oldRemoved = true},
      {.name = "newer data in both",
       .old = {{"settings.json", "old"}, {"history/d/a.png", "png"}},
       .target = {{"settings.json", "new"}},
       .wantTarget = {{"settings.json", "new"}, {"history/d/a.png", "png"}},
       .wantOld = {{"settings.json", "old"}},
       .moved = {"history"},
       .left = {"settings.json"}},
      // A copy that was cut short in the target: removed, moved again.
      {.name = "partial copy in the target",
       .old = {{"auth.json", "a"}},
       .target = {{"helper", "p"}, {"auth.json.moving-part", "tr"}},
       .wantTarget = {{"helper", "p"}, {"auth.json", "a"}},
       .moved = {"auth.json"},
       .oldRemoved = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const fs::path old = tmp.Path() / "old", to = tmp.Path() / "new";
    plant(old, c.old);
    plant(to, c.target);
    // "helper" is superseded, so the first case deletes the old program and lists it neither as
    // moved nor as left behind.
    auto r = MoveFolderContents(old, to, {"helper"});
    ASSERT_TRUE(r) << r.error().Text();
    // The target was there before, so entries go straight into it and no final rename takes place.
    EXPECT_FALSE(r->created);
    EXPECT_EQ(r->moved, c.moved);
    EXPECT_EQ(r->leftBehind, c.left);
    // Compares the whole tree, so a partial copy that survived in the target would show up as an
    // extra key.
    EXPECT_EQ(read(to), c.wantTarget);
    EXPECT_EQ(read(old), c.wantOld);
    EXPECT_EQ(fs::exists(old), !c.oldRemoved);
  }
}

// A move cut short before its last rename, and then something made the
// target (`make install`, a plug-in writing its logs): the staged entries are
// the user's sign-in and settings and must reach the target.
TEST(MoveFolderContents, CutShortThenTargetMade_StagedEntriesReachTheTarget) {
  struct Case {
    std::string name;
    bool oldExists = true;
    Tree old, staging, target;
    // wantStaging is non-empty when the target already has a staged name: that entry stays where
    // it is instead of overwriting newer data.
    Tree wantTarget, wantStaging;
    // Joins two merges, first the staging folder and then the old one, and sorts the result. In
    // the first case "auth.json" and "settings.json" come from staging and "logs" from the old
    // folder, giving auth.json, logs, settings.json.
    std::vector<std::string> moved, left;
  };
  // In the third case the partial copy is deleted from staging, and the old "history" goes because
  // staging holds a whole one. Without that second step the old "history" would meet the one just
  // merged into the target and be reported as left behind.
  const std::vector<Case> cases = {
      {.name = "install made the target",
       .old = {{"helper", "old program"}, {"logs/helper.log", "l"}},
       .staging = {{"auth.json", "{\"token\":1}"}, {"settings.json", "{}"}},
       .target = {{"helper", "new program"}},
       .wantTarget = {{"helper", "new program"}, {"auth.json", "{\"token\":1}"}, {"settings.json", "{}"},
                      {"logs/helper.log", "l"}},
       .moved = {"auth.json", "logs", "settings.json"}},
      {.name = "old folder gone, a plug-in wrote its logs", .oldExists = false,
       .staging = {{"auth.json", "a"}, {"settings.json", "{}"}},
       .target = {{"plugin-logs/figma.log", "p"}},
       .wantTarget = {{"auth.json", "a"}, {"settings.json", "{}"}, {"plugin-logs/figma.log", "p"}},
       .moved = {"auth.json", "settings.json"}},
      // A copy across file systems that finished (its source half removed)
      // and one that was cut short (its partial copy staged).
      {.name = "copies cut short",
       .old = {{"history/d/b.png", "b"}, {"auth.json", "a"}},
       .staging = {{"history/d/a.png", "a"}, {"history/d/b.png", "b"}, {"auth.json.moving-part", "tr"}},
       .target = {{"helper", "p"}},
       .wantTarget = {{"helper", "p"}, {"auth.json", "a"}, {"history/d/a.png", "a"}, {"history/d/b.png", "b"}},
       .moved = {"auth.json", "history"}},
      {.name = "the target has newer settings", .oldExists = false,
       .staging = {{"settings.json", "old"}, {"auth.json", "a"}},
       .target = {{"settings.json", "new"}},
       .wantTarget = {{"settings.json", "new"}, {"auth.json", "a"}},
       .wantStaging = {{"settings.json", "old"}},
       .moved = {"auth.json"},
       .left = {"settings.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const fs::path old = tmp.Path() / "old", to = tmp.Path() / "new", staging = tmp.Path() / "new.moving";
    if (c.oldExists) {
      fs::create_directories(old);
      plant(old, c.old);
    }
    plant(staging, c.staging);
    plant(to, c.target);
    auto r = MoveFolderContents(old, to, {"helper"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->moved, c.moved);
    EXPECT_EQ(r->leftBehind, c.left);
    EXPECT_EQ(read(to), c.wantTarget);
    EXPECT_EQ(read(staging), c.wantStaging);
    // The staging folder disappears exactly when the merge emptied it.
    EXPECT_EQ(fs::exists(staging), !c.wantStaging.empty());
    // True for each case: the old folder was either never made, or emptied by the move and then
    // removed.
    EXPECT_FALSE(fs::exists(old));
  }
}

// With neither an old nor a staging folder the call returns success and an empty report before it
// creates anything.
TEST(MoveFolderContents, DoesNothing_WithoutAnOldFolder) {
  TempFolder tmp;
  auto r = MoveFolderContents(tmp.Path() / "old", tmp.Path() / "new");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->created);
  EXPECT_FALSE(fs::exists(tmp.Path() / "new"));
}

// The target's parent is a regular file, so no staging folder can be made below it. The failure
// comes before the first entry is touched, hence the source must still be whole.
TEST(MoveFolderContents, Fails_AndKeepsTheSource_WhenTheTargetCannotBeMade) {
  TempFolder tmp;
  const fs::path old = tmp.Path() / "old";
  plant(old, {{"auth.json", "x"}});
  plant(tmp.Path(), {{"file", "not a folder"}});
  EXPECT_FALSE(MoveFolderContents(old, tmp.Path() / "file/new"));
  EXPECT_EQ(read(old), (Tree{{"auth.json", "x"}}));
}

// The copy path, with two real file systems: /dev/shm (tmpfs) and /tmp.
TEST(MoveFolderContents, CopiesAcrossFileSystems) {
  // Differing device numbers are what make rename fail with EXDEV and send the entries through the
  // copy. On a machine with one file system the test would pass without reaching that code, so it
  // is skipped.
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat("/tmp", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs /dev/shm and /tmp on different file systems";
  }
  // The staging folder is created beside the target, so each entry crosses from one file system to
  // the other on its way into staging.
  TempFolder src("/dev/shm"), dst("/tmp");
  plant(src.Path() / "old", kData);
  auto r = MoveFolderContents(src.Path() / "old", dst.Path() / "new");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(read(dst.Path() / "new"), kData);
  // After a copy the originals are deleted one by one, and the emptied folder goes last.
  EXPECT_FALSE(fs::exists(src.Path() / "old"));
}

TEST(MoveFileIfAbsent, MovesOnlyIntoAnEmptyPlace) {
  TempFolder tmp;
  // The target's folder does not exist yet, so the first call has to make it.
  const fs::path from = tmp.Path() / "old/tolvern/user.json", to = tmp.Path() / "new/tolvern/user.json";
  plant(tmp.Path(), {{"old/tolvern/user.json", "old"}});
  auto r = MoveFileIfAbsent(from, to);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(fs::exists(from));
  // The source returns with different text, so an overwrite would be visible in the final
  // comparison.
  plant(tmp.Path(), {{"old/tolvern/user.json", "older"}});
  r = MoveFileIfAbsent(from, to);
  // A target that exists is no error: the call succeeds and its value says that nothing moved.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read(tmp.Path() / "new"), (Tree{{"tolvern/user.json", "old"}}));
  struct stat st {};
  ::stat((tmp.Path() / "new/tolvern").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zv::lifecycle
