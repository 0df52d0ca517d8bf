/*
 * Checks the history store against real files, with a fake clock and a pinned time zone so that
 * file names and day folders come out exact. The free functions run through tables of inputs; the
 * store tests share a fixture that builds a new store, and so empty duplicate maps, per test.
 * Within a test the calls build on each other: an earlier save decides what a later one may write,
 * and clock steps between them tell the duplicate rule from the rate rule. Outcomes are read from
 * return values, the folder listing and captured log lines.
 */
#include "history/store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/testing/test_util.h"

namespace zv::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Relies on the epoch of TimePoint being the Unix epoch, since the expected file names hold the
// same seconds.
base::TimePoint unixTime(std::int64_t secs) { return base::TimePoint{} + std::chrono::seconds(secs); }

// 2025-03-01T20:00:05Z: already 2 March in Tokyo.
constexpr std::int64_t kSaveTime = 1740859205;

// Pins the local time zone for one test: the day folder follows it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ is not the same as an empty one, so the optional keeps the two apart.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The store keeps a raw pointer to the clock, so clock_ must stay declared before store_ to be
// destroyed after it.
class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Home() + "/data";
    fs::create_directories(dir_);
    out_ = std::make_shared<logging::CaptureWriter>();
    store_ = Store::New(dir_, logging::Logger(out_, logging::Level::kDebug), &clock_);
  }
  std::string root() const { return dir_ + "/history"; }
  // Paths relative to the history folder, sorted because directory iteration has no fixed order. A
  // missing folder gives an empty list, as SetUp creates only its parent.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(root())) return out;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  lifecycle::TempHome home_;
  // POSIX counts offsets westward, so "JST-9" is nine hours ahead of UTC: 20:00:05Z becomes
  // 05:00:05 on 2 March.
  ScopedTZ tz_{"JST-9"};
  std::string dir_;
  base::FakeClock clock_{unixTime(kSaveTime)};
  std::shared_ptr<logging::CaptureWriter> out_;
  std::shared_ptr<Store> store_;
};

TEST(History, Sanitize_MakesSafeFileNameParts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Outer whitespace is trimmed before characters are replaced, so the tab and newline leave no
  // "-". Runs are not merged: " / " gives three dashes and "../../" six. The last case cuts 70
  // characters to 64.
  const Case cases[] = {
      {"Home Screen / Dark", "home-screen---dark"},
      {"\t Foo_Bar-9 \n", "foo_bar-9"},
      {"", "x"},
      {"   ", "x"},
      {"\xE3\x80\x80", "x"},                     // ideographic space only
      {"\xC3\x9C" "ber", "-ber"},                // one "-" per character, not per byte
      {"\xE6\x97\xA5\xE6\x9C\xAC", "--"},
      {"a\xFF" "b", "a-b"},
      {"../../etc/passwd", "------etc-passwd"},
      {std::string_view("0123456789012345678901234567890123456789012345678901234567890123456789"),
       "0123456789012345678901234567890123456789012345678901234567890123"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
}

TEST(History, ExtensionFor_KnownFormatsElseBin) {
  // Case is ignored but spaces are not trimmed, so "png " falls through to "bin".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"png", "png"}, {"PNG", "png"}, {"jpg", "jpg"},   {"JPEG", "jpg"},
      {"webp", "webp"}, {"gif", "bin"}, {"", "bin"}, {"png ", "bin"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extensionFor(in), want) << in;
}

TEST(History, Fnv1a64_KnownVectors) {
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(fnv1a64("a"), 12638187200555641996ULL);
  EXPECT_EQ(fnv1a64("foobar"), 9625390261332436968ULL);
}

TEST_F(HistoryStore, Save_WritesTheBytesUnderTheLocalDayWithASafeName) {
  // The explicit length carries the data past the embedded NUL, where construction from a plain C
  // string would stop after 8 bytes.
  const std::string bytes("\x89PNG\r\n\x1a\n\0binary", 14);
  auto r = store_->Save("sketch", "a1", "Home Screen / Dark", "PNG", bytes);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  const std::string rel = "2025-03-02/sketch_home-screen---dark_1740859205.png";
  EXPECT_EQ(files(), std::vector<std::string>{rel});
  EXPECT_EQ(base::ReadFile(root() + "/" + rel).value_or(""), bytes);
  struct stat sb {};
  ASSERT_EQ(::stat((root() + "/" + rel).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() + "/2025-03-02").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST_F(HistoryStore, Save_NamesFromTheIDWhenTheNameIsEmpty) {
  ASSERT_TRUE(store_->Save("figma", "1:23", "", "gif", "g"));
  // Three spaces are not an empty name, so the ID is not used and sanitize turns the blank into
  // "x".
  ASSERT_TRUE(store_->Save("figma", "1:24", "   ", "jpeg", "j"));
  EXPECT_EQ(files(), (std::vector<std::string>{"2025-03-02/figma_1-23_1740859205.bin",
                                               "2025-03-02/figma_x_1740859205.jpg"}));
}

TEST_F(HistoryStore, Save_SkipsDuplicatesAndImagesThatComeTooFast) {
  struct Step {
    std::string_view name;
    base::Duration advance;
    std::string_view tool, artboard, bytes;
    bool saved;
  };
  // The steps share one store, so their order matters. Sketch a1 saves A at 0 s and is refused B
  // at 3 s; B passes at 9 s only because the refusal stored neither its hash nor its time. For a2,
  // saved at 9 s, C is refused at 16 s and passes at 17 s, so the 8 s limit is inclusive.
  const Step steps[] = {
      {"first image", 0s, "sketch", "a1", "A", true},
      {"same bytes again", 0s, "sketch", "a1", "A", false},
      {"changed 3 s later: too fast, not remembered", 3s, "sketch", "a1", "B", false},
      {"same change 9 s after the first save", 6s, "sketch", "a1", "B", true},
      {"another tool, same artboard ID", 0s, "figma", "a1", "B", true},
      {"another artboard of the tool", 0s, "sketch", "a2", "B", true},
      {"7 s after that artboard's save", 7s, "sketch", "a2", "C", false},
      {"exactly 8 s after it", 1s, "sketch", "a2", "C", true},
      {"same bytes much later: still a duplicate", 60s, "sketch", "a1", "B", false},
      {"back to earlier bytes is a change", 0s, "sketch", "a2", "B", true},
      {"no tool", 60s, "", "a1", "Z", false},
      {"no artboard", 0s, "sketch", "", "Z", false},
      {"no bytes", 0s, "sketch", "a1", "", false},
  };
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    auto r = store_->Save(s.tool, s.artboard, "", "png", s.bytes);
    ASSERT_TRUE(r) << s.name << ": " << r.error().Text();
    EXPECT_EQ(*r, s.saved) << s.name;
  }
}

// The 8 s rule measures elapsed time: a wall clock set back does not hold
// saves back until it catches up, and one set forward does not let a change
// through 3 s after the last save. Names and day folders follow the wall.
TEST_F(HistoryStore, Save_RateRuleIgnoresWallClockSteps) {
  struct Case {
    std::string name;
    base::Duration step;
    std::string wantDay;
  };
  const Case cases[] = {
      {"SetForward", 48h, "2025-03-04"},
      {"SetBack", -48h, "2025-02-28"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new artboard per case keeps the previous case's hash and save time out of this one.
    const std::string artboard = "a" + std::to_string(++n);
    ASSERT_TRUE(*store_->Save("sketch", artboard, "", "png", "A")) << c.name;
    // The test needs Set to leave the monotonic time alone and Advance to move it; otherwise the
    // 48 h step itself would decide the rate rule.
    clock_.Set(clock_.Now() + c.step);
    clock_.Advance(3s);
    EXPECT_FALSE(*store_->Save("sketch", artboard, "", "png", "B")) << c.name << ": 3 s after the last save";
    clock_.Advance(5s);
    EXPECT_TRUE(*store_->Save("sketch", artboard, "", "png", "B")) << c.name << ": 8 s after the last save";
    const auto all = files();
    // The first save lies under 2025-03-02, so only the one made after the clock step can match.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [&](const std::string& f) { return f.starts_with(c.wantDay + "/sketch_" + artboard + "_"); }))
        << c.name;
    clock_.Set(unixTime(kSaveTime));
  }
}

TEST_F(HistoryStore, Save_AFailedWriteStillCountsAsTheLastSave) {
  // A plain file in the folder's place makes creating the day folder fail.
  ASSERT_TRUE(base::WriteFileAtomic(root(), "not a folder", "test"));
  auto r = store_->Save("sketch", "a1", "Main", "png", "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("history mkdir: ", 0), 0u) << r.error().Text();

  fs::remove(root());
  // Ten seconds clear the rate rule, so only the remembered hash can refuse the second call.
  clock_.Advance(10s);
  auto again = store_->Save("sketch", "a1", "Main", "png", "A");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(files().empty());
}

TEST_F(HistoryStore, Cleanup_RemovesOnlyDayFoldersPastTheRetention) {
  clock_.Set(unixTime(1743415200));  // 2025-03-31T10:00:00Z
  const char* removed[] = {"2025-02-28", "2024-12-31", "1970-01-01"};
  // With 30 days kept on 31 March, 1 March is exactly 30 days old and stays, while 28 February is
  // 31 and goes. 2025-02-30 has the right shape but is no real date.
  const char* kept[] = {"2025-03-01", "2025-03-31", "2025-04-02", "notes", "2025-02-30", "2025-2-01", "20250201"};
  for (const char* d : removed) ASSERT_TRUE(base::MakeDirs(root() + "/" + d + "/sub"));
  for (const char* d : kept) ASSERT_TRUE(base::MakeDirs(root() + "/" + d));
  // Old dates alone must not be enough: a plain file and a symlink carry them too, and the link's
  // target has to survive.
  ASSERT_TRUE(base::WriteFileAtomic(root() + "/2020-01-01", "a plain file", "test"));
  ASSERT_TRUE(base::MakeDirs(dir_ + "/elsewhere"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/elsewhere/keep", "k", "test"));
  fs::create_directory_symlink(dir_ + "/elsewhere", root() + "/2020-01-02");

  // Runs while the old folders still exist, so a zero count means something. INT64_MAX checks that
  // the date arithmetic does not overflow into a removal.
  for (std::int64_t none : {std::int64_t{0}, std::int64_t{-5}, INT64_MAX}) {
    auto [n, err] = store_->Cleanup(none);
    EXPECT_EQ(n, 0) << none;
    EXPECT_FALSE(err) << none;
  }
  auto [n, err] = store_->Cleanup(30);
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(err);
  for (const char* d : removed) EXPECT_FALSE(fs::exists(root() + "/" + d)) << d;
  for (const char* d : kept) EXPECT_TRUE(fs::is_directory(root() + "/" + d)) << d;
  EXPECT_TRUE(fs::is_regular_file(root() + "/2020-01-01"));
  EXPECT_TRUE(fs::is_symlink(root() + "/2020-01-02"));
  EXPECT_TRUE(fs::exists(dir_ + "/elsewhere/keep"));

  // One line after four calls: those that removed nothing did not log this message.
  auto lines = out_->WithMsg("purged old history");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("component":"history","dirs":3,"retentionDays":30)"), std::string::npos) << lines[0];
}

TEST_F(HistoryStore, Cleanup_WithoutAHistoryFolderIsNothing) {
  auto [n, err] = store_->Cleanup(30);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  // The logger is set to debug level, so this rules out debug lines as well.
  EXPECT_TRUE(out_->Lines().empty());
}

}  // namespace
}  // namespace zv::history
