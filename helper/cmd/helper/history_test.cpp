/*
 * Checks the recorder that saves announced images to the history store and the cleanup coroutine
 * that purges old day folders, both on a real store in a temporary home with a fake clock. The
 * recorder tests run their io_context only inside drain(), so a test decides when queued saves
 * reach the disk and can look at the state before that. The cleanup tests run theirs on a second
 * thread and poll the file system until the expected change shows. Both fixtures capture the log
 * to check failures.
 */
#include "history.h"

#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/testing/test_util.h"

namespace zv::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::TimePoint unixTime(std::int64_t secs) { return base::TimePoint{} + std::chrono::seconds(secs); }

// The text is copied into the image's own buffer, so a literal or a temporary may be passed.
sync::ImagePtr image(std::string artboard, std::string_view bytes, std::string format = "png") {
  auto img = std::make_shared<sync::ImageData>();
  img->ArtboardID = std::move(artboard);
  img->Format = std::move(format);
  img->Bytes = base::SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return img;
}

// Waits up to a generous bound for a condition that a background task makes true.
bool eventually(const std::function<bool()>& cond) {
  // 5000 rounds of 2 ms wait at least 10 seconds; the check after the loop catches a change made
  // during the last sleep.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

class HistoryRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Home() + "/data";
    fs::create_directories(dir_);
    logging::Logger log(out_, logging::Level::kDebug);
    store_ = history::Store::New(dir_, log, &clock_);
    state_ = sync::State::New();
    // Saves are queued on io_, which no thread runs by itself; 4 is how many may be pending before
    // further images are dropped.
    rec_ = newHistoryRecorder(store_, state_, log, {io_.get_executor(), 4});
    state_->AddListener(rec_);
  }
  // Names of the saved files, without their day folder and time.
  std::vector<std::string> saved() const {
    std::vector<std::string> out;
    if (!fs::exists(store_->Root())) return out;
    for (const auto& e : fs::recursive_directory_iterator(store_->Root())) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().filename().string();
      // Cutting at the last underscore removes the time and the extension together and leaves,
      // say, "sketch_gone". A name without an underscore would make replace throw.
      out.push_back(name.replace(name.rfind('_'), std::string::npos, ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void drain() {
    // poll() leaves the context stopped when it runs out of work, and a stopped context runs
    // nothing, so a second drain needs the restart.
    io_.restart();
    io_.poll();
  }

  lifecycle::TempHome home_;
  std::string dir_;
  base::FakeClock clock_{unixTime(1740859205)};
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<history::Store> store_;
  std::shared_ptr<sync::State> state_;
  asio::io_context io_;
  std::shared_ptr<historyRecorder> rec_;
};

TEST_F(HistoryRecorder, SavesImagesOfTheActiveToolOffTheCallersThread) {
  state_->RegisterTool("sketch");
  state_->RegisterTool("figma");  // connected, not selected
  sync::Artboard a1;
  a1.ID = "a1";
  a1.Name = "Home Screen / Dark";
  state_->SetArtboards("sketch", {a1}, "a1");
  state_->UpdateImage("sketch", image("a1", "P1"));
  state_->UpdateImage("sketch", image("gone", "P2", "gif"));  // not in the list: named by its ID
  state_->UpdateImage("figma", image("f1", "F1"));
  EXPECT_TRUE(saved().empty());  // nothing written on the State caller's thread
  drain();
  // The space, slash and space in "Home Screen / Dark" each become a dash, hence three in a row.
  // F1 is absent because figma is not the active tool.
  EXPECT_EQ(saved(), (std::vector<std::string>{"sketch_gone", "sketch_home-screen---dark"}));
}

TEST_F(HistoryRecorder, FilesAnImageUnderTheToolThatSentIt) {
  state_->RegisterTool("sketch");
  // State announces xd's image to every listener, then (had xd been selected
  // when it stored the image) the selected-tool notification; meanwhile the
  // selection moved on to sketch.
  auto xd = image("x1", "X");
  // The same image pointer in both calls ties them together, so x1 is filed under xd although
  // sketch is active.
  rec_->OnToolImageChanged("xd", xd);
  rec_->OnImageChanged(xd);
  // A rebroadcast, or an image other than the one just announced, is filed
  // under the active tool.
  rec_->OnToolImageChanged("xd", image("x2", "other"));
  // This is not the x2 just announced, so it goes to sketch. x2 itself leaves no file: the tool
  // announcement alone saves nothing.
  rec_->OnImageChanged(image("s1", "S"));
  drain();
  EXPECT_EQ(saved(), (std::vector<std::string>{"sketch_s1", "xd_x1"}));
}

TEST_F(HistoryRecorder, IgnoresImagesWithoutAnActiveTool) {
  rec_->OnImageChanged(image("a1", "P"));
  rec_->OnImageChanged(nullptr);
  drain();
  EXPECT_TRUE(saved().empty());
}

TEST_F(HistoryRecorder, DropsImagesWhileSavesFallBehind) {
  state_->RegisterTool("sketch");
  // Nothing drains during the loop, so four of the seven images take the places and three are
  // dropped, with one log line for the whole run of drops.
  for (int i = 0; i < 7; ++i) state_->UpdateImage("sketch", image("a" + std::to_string(i), "P"));
  EXPECT_EQ(out_->WithMsg("history save dropped; saves are falling behind").size(), 1u);
  drain();
  EXPECT_EQ(saved().size(), 4u);
  // The drain freed the places, so this image is accepted again: 4 + 1 = 5 files.
  state_->UpdateImage("sketch", image("later", "P"));
  drain();
  EXPECT_EQ(saved().size(), 5u);
}

TEST_F(HistoryRecorder, LogsAFailedSave) {
  // A plain file where the store's root folder belongs makes creating folders below it fail.
  ASSERT_TRUE(base::WriteFileAtomic(store_->Root(), "not a folder", "test"));
  state_->RegisterTool("sketch");
  state_->UpdateImage("sketch", image("a1", "P"));
  drain();
  auto lines = out_->WithMsg("history save failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("tool":"sketch","artboard":"a1","err":"history mkdir: )"), std::string::npos) << lines[0];
}

class HistoryCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Home() + "/data";
    fs::create_directories(dir_);
    logging::Logger log(out_, logging::Level::kDebug);
    log_ = log;
    store_ = history::Store::New(dir_, log, &clock_);
    auto st = settings::Store::Load(dir_);  // defaults: 30 days
    ASSERT_TRUE(st);
    settings_ = *st;
  }
  void TearDown() override {
    // Cancel before joining: the cleanup coroutine loops until then and keeps io_.run() from
    // returning.
    stop_();
    if (runner_.joinable()) runner_.join();
  }
  void start() {
    // Spawned before the thread starts, or run() could find no work and return at once. An
    // exception is rethrown out of run() on that thread, which ends the process.
    asio::co_spawn(io_, runHistoryCleanup(ctx_, store_, settings_, log_, 5ms), [this](std::exception_ptr e) {
      ended_ = true;
      if (e) std::rethrow_exception(e);
    });
    runner_ = std::thread([this] { io_.run(); });
  }
  bool exists(const std::string& day) const { return fs::exists(store_->Root() + "/" + day); }
  // The inner folder makes the day folder non-empty, so a purge has to remove it with its
  // contents.
  void mkday(const std::string& day) { ASSERT_TRUE(base::MakeDirs(store_->Root() + "/" + day + "/inner")); }

  lifecycle::TempHome home_;
  std::string dir_;
  base::FakeClock clock_{unixTime(1743415200)};  // 2025-03-31T10:00:00Z
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  logging::Logger log_;
  std::shared_ptr<history::Store> store_;
  std::shared_ptr<settings::Store> settings_;
  asio::io_context io_;
  std::pair<base::Context, base::CancelFunc> ctxStop_ = base::Context::WithCancel(base::Context::Background());
  // Both references point into ctxStop_, which must stay declared above them.
  base::Context& ctx_ = ctxStop_.first;
  base::CancelFunc& stop_ = ctxStop_.second;
  std::thread runner_;
  std::atomic<bool> ended_{false};
};

TEST_F(HistoryCleanup, PurgesAtOnceThenEveryIntervalWithTheCurrentRetention) {
  // On 2025-03-31 with 30 days kept, 2025-02-01 is 58 days old and goes; 2025-03-20 is 11 days old
  // and stays.
  mkday("2025-02-01");
  mkday("2025-03-20");
  mkday("notes");
  start();
  ASSERT_TRUE(eventually([&] { return !exists("2025-02-01"); }));
  EXPECT_TRUE(exists("2025-03-20"));

  clock_.Advance(24h * 20);  // 2025-04-20: 2025-03-20 is now past 30 days
  ASSERT_TRUE(eventually([&] { return !exists("2025-03-20"); }));

  mkday("2025-04-18");
  // Changed while the cleanup runs: 2025-04-18 is two days old and goes only if a later purge
  // reads the new setting. The folder "notes" is not named by a date and stays.
  settings_->Update([](settings::Settings& s) { s.HistoryRetentionDays = 1; });
  ASSERT_TRUE(eventually([&] { return !exists("2025-04-18"); }));
  EXPECT_TRUE(exists("notes"));

  stop_();
  runner_.join();
  EXPECT_TRUE(ended_);
}

TEST_F(HistoryCleanup, LogsAFailedPurgeAndGoesOn) {
  ASSERT_TRUE(base::WriteFileAtomic(store_->Root(), "not a folder", "test"));
  start();
  // The second line proves that the loop went on after the first failure.
  ASSERT_TRUE(eventually([&] { return out_->WithMsg("history cleanup failed").size() >= 2; }));
  EXPECT_NE(out_->WithMsg("history cleanup failed")[0].find(R"("err":"history readdir: )"), std::string::npos);
}

}  // namespace
}  // namespace zv::helper
