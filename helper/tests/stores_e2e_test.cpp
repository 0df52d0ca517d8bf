// The helper's start-up with the settings, credential and history stores:
// the built program with HOME pointing at a temporary folder.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "datadir.h"
#include "process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

// Parent folders come first because an ofstream creates none. The stream is a temporary, so the
// file is closed, and its content flushed, before the next statement starts a helper.
void Write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

class StoresE2E : public ::testing::Test {
 protected:
  fs::path DataDir() const { return DataDirFor(home_.Path()); }
  fs::path SharedUser() const { return SharedUserFileFor(home_.Path()); }
  std::string Log() const { return Read(DataDir() / "logs" / "helper.log"); }
  // The helper writes its log while the test runs, so the file is read again on each try for up to
  // 30 s. The text is matched as raw JSON, which is why callers pass escaped quotes.
  bool Logged(std::string_view text) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, 30s);
  }

  // Each call picks new ports but keeps the same HOME, so a test prepares the store files first
  // and the helper finds them when it starts.
  std::unique_ptr<Process> Start() {
    std::vector<std::string> argv{HELPER_BIN, "-disable-mdns", "-signaling-url="};
    argv.push_back("-plugin-port=" + std::to_string(FreePort()));
    argv.push_back("-mobile-port=" + std::to_string(FreePort()));
    return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"HOME", home_.Path()}}, out_.Path());
  }

  // Returns void because a failing ASSERT leaves only the function it stands in. Tests call this
  // last, so nothing runs on a helper that failed to stop.
  void StopCleanly(Process& p) {
    // The port file is written once the bus is bound, which is after the
    // helper has taken over SIGTERM; earlier, the signal would simply kill it.
    ASSERT_TRUE(Eventually([&] { return !Read(DataDir() / "helper.port").empty(); }, 30s)) << Log();
    p.Signal(SIGTERM);
    auto st = p.Wait(30s);
    ASSERT_TRUE(st);
    // A death by signal also yields a status, and the exit code means something only after a
    // normal exit, so both are checked.
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 0);
  }

  TempDir home_, out_;
};

TEST_F(StoresE2E, DamagedFilesAndAFailedImportNeverStopTheHelper) {
  Write(DataDir() / "settings.json", "{\"quality\": ");
  Write(DataDir() / "auth.json", "[");
  // A folder in the file's place makes the read fail whatever rights the test runs with;
  // permission bits would not stop root.
  fs::create_directories(SharedUser());  // reading it fails
  // The old day holds a subfolder, so the purge has to delete recursively; "notes" is no date and
  // has to survive.
  fs::create_directories(DataDir() / "history" / "2001-01-01" / "x");
  fs::create_directories(DataDir() / "history" / "notes");

  auto p = Start();
  // The file checks below read once, without polling, so both messages have to appear first.
  ASSERT_TRUE(Logged("\"msg\":\"import shared user.json failed\""));
  ASSERT_TRUE(Logged("\"msg\":\"purged old history\""));
  EXPECT_EQ(Read(DataDir() / "settings.json.bak"), "{\"quality\": ");
  EXPECT_EQ(Read(DataDir() / "auth.json.bak"), "[");
  EXPECT_FALSE(fs::exists(DataDir() / "auth.json"));
  // rfind from position 0 is a prefix test: it gives 0 on a match at the start and npos otherwise.
  // Settings after "quality" may change without breaking it.
  EXPECT_EQ(Read(DataDir() / "settings.json").rfind("{\n  \"schemaVersion\": 1,\n  \"quality\": \"high\",\n", 0), 0u);
  EXPECT_FALSE(fs::exists(DataDir() / "history" / "2001-01-01"));
  EXPECT_TRUE(fs::exists(DataDir() / "history" / "notes"));
  StopCleanly(*p);
}

TEST_F(StoresE2E, AdoptsTheSharedSignInWhenSignedOut) {
  Write(SharedUser(), R"({"errno":0,"uid":12345,"email":"a@b.c","name":"Ann","access_token":"tok"})");
  auto p = Start();
  ASSERT_TRUE(Logged("\"msg\":\"adopted login from shared user.json\""));
  const std::string auth = Read(DataDir() / "auth.json");
  // The shared file has uid as the number 12345; the store keeps it as a string.
  EXPECT_NE(auth.find("\"id\": \"12345\""), std::string::npos) << auth;
  EXPECT_NE(auth.find("\"token\": \"tok\""), std::string::npos) << auth;
  // The closing quote is part of the search, so a key such as "token" would not match, while the
  // value "tok" would.
  EXPECT_EQ(Log().find("tok\""), std::string::npos);  // the token never reaches the log
  StopCleanly(*p);
}

TEST_F(StoresE2E, UnreadableStoreFileStopsStartUpWithStatusOne) {
  struct Case {
    const char* file;
    const char* err;
  };
  for (const Case& c : {Case{"auth.json", "read auth: "}, Case{"settings.json", "read settings: "}}) {
    // Clears the previous round's blocking folder and its log, so the messages found below belong
    // to this round's helper.
    fs::remove_all(DataDir());
    fs::create_directories(DataDir() / c.file);  // a folder cannot be read as a file
    auto p = Start();
    // No signal is sent: the helper has to give up by itself.
    auto st = p->Wait(30s);
    ASSERT_TRUE(st) << c.file;
    EXPECT_EQ(WEXITSTATUS(*st), 1) << c.file;
    EXPECT_TRUE(Logged(std::string("\"msg\":\"helper exited with error\",")));
    EXPECT_NE(Log().find(c.err), std::string::npos) << Log();
  }
}

}  // namespace
}  // namespace zv::testing
