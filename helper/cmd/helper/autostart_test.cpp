#include "autostart.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fakebin.h"
#include "lifecycle/autostart.h"
#include "lifecycle/paths.h"
#include "lifecycle/testing/test_util.h"

namespace zv::helper {
namespace {

namespace fs = std::filesystem;
using testing::FakeBin;
using testing::ScopedEnv;

// The host's login service, as this test sees it: the file under HOME, its
// expected content, the service manager's program and the calls a removal
// makes.
#ifdef __APPLE__
constexpr const char* kServiceFolder = "/Library/LaunchAgents";
std::string ServiceFile(const std::string& home) { return home + "/Library/LaunchAgents/cn.kestrune.helper.plist"; }
std::string ServiceContent(const std::string& program) {
  return lifecycle::plistContents(lifecycle::kAgentLabel, program, 300);
}
// The unload call is expected whether or not the plist existed, so the flag is ignored here; the
// systemd variant needs it.
std::vector<std::string> RemoveCalls(const std::string& file, bool) { return {"launchctl [unload] [" + file + "]"}; }
// The tail of the error when a plain file stands where the folder should be: the last path
// component, then the system's text for ENOTDIR.
constexpr const char* kBlockedFolder = "LaunchAgents: Not a directory";
constexpr const char* kManaged = "autostart: managed by launchd; skipping re-registration";
#else
constexpr const char* kServiceFolder = "/.config/systemd/user";
std::string ServiceFile(const std::string& home) { return home + "/.config/systemd/user/zorvane-helper.service"; }
std::string ServiceContent(const std::string& program) { return lifecycle::unitContents(program); }
// Disabling is expected in both cases, a reload only when there was a unit file to delete: existed
// = false gives one call, true gives two.
std::vector<std::string> RemoveCalls(const std::string&, bool existed) {
  std::vector<std::string> calls{"systemctl [--user] [disable] [zorvane-helper.service]"};
  if (existed) calls.push_back("systemctl [--user] [daemon-reload]");
  return calls;
}
constexpr const char* kBlockedFolder = "user: Not a directory";
constexpr const char* kManaged = "autostart: managed by systemd; skipping re-registration";
#endif

class SyncAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir_ = *lifecycle::EnsureDataDir();
    install_ = lifecycle::Join(dataDir_, "helper");
    std::ofstream(install_) << "#!/bin/sh\n";
    ::chmod(install_.c_str(), 0755);
    bin_.Program("launchctl", {{"print", {.status = 113}}});
    // Registration is still expected to log "registered" with this status, so a failing systemctl
    // alone must not count as a failed registration.
    bin_.Program("systemctl", {{"*", {.status = 1}}});
  }
  std::string Agent() const { return ServiceFile(home_.Home()); }
  // Sets AutoStart explicitly each time, because the data directory is shared by all cases of a
  // test and may hold the value of the one before.
  std::shared_ptr<settings::Store> Settings(bool autoStart) {
    auto store = *settings::Store::Load(dataDir_);
    store->Update([autoStart](settings::Settings& s) { s.AutoStart = autoStart; });
    return store;
  }

  // Declaration order matters: path_ takes its value from bin_, and log_ is built on out_, so each
  // must come after the member it uses.
  lifecycle::TempHome home_;
  FakeBin bin_;
  ScopedEnv path_{"PATH", bin_.Path()};
  std::string dataDir_, install_;
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  logging::Logger log_{out_, logging::Level::kDebug};
};

TEST_F(SyncAutostartTest, OnlyTheInstalledCopyNotStartedByTheServiceManagerTouchesTheAgent) {
  const std::string linkToInstall = home_.Home() + "/link-to-helper";
  fs::create_symlink(install_, linkToInstall);
  const std::string elsewhere = home_.Home() + "/build/helper";
  fs::create_directories(home_.Home() + "/build");
  std::ofstream(elsewhere) << "x";

  struct Case {
    const char* name;
    bool byService;
    std::string exe;  // empty: cannot be found
    bool autoStart;
    bool agentBefore;
    // Null, together with level, means that the case must log nothing at all.
    const char* msg;
    const char* level;
    bool agentAfter;
    bool serviceToolRan;
  } cases[] = {
      {"started by the service manager", true, install_, true, false, kManaged, "DEBUG", false, false},
      // It must not delete the service it runs from.
      {"started by the service manager, AutoStart off", true, install_, false, true, kManaged, "DEBUG", true, false},
      {"build copy", false, elsewhere, true, false, "autostart: skipping (not running from install path)", "DEBUG",
       false, false},
      {"build copy, AutoStart off", false, elsewhere, false, true,
       "autostart: skipping (not running from install path)", "DEBUG", true, false},
      {"executable unknown", false, "", true, false, "autostart: cannot resolve executable", "WARN", false, false},
      {"installed copy", false, install_, true, false, "autostart: registered", "INFO", true, true},
      {"installed copy through a link", false, linkToInstall, true, false, "autostart: registered", "INFO", true, true},
      {"installed copy, dot segments", false, dataDir_ + "/./logs/../helper", true, false, "autostart: registered",
       "INFO", true, true},
      {"installed copy, AutoStart off", false, install_, false, true, nullptr, nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a service folder, so a file left by the previous one can neither
    // satisfy nor spoil its checks.
    fs::remove_all(home_.Home() + kServiceFolder);
    bin_.ClearCalls();
    if (c.agentBefore) {
      fs::create_directories(home_.Home() + kServiceFolder);
      std::ofstream(Agent()) << "old agent";
    }
    auto store = Settings(c.autoStart);
    // The capture keeps growing over the cases. Its length before the call lets the check drop the
    // older lines: with 3 before and 4 after, the first 3 are erased and one is left.
    auto before = out_->Lines().size();
    ProcessFacts facts{
        .StartedByService = [&] { return c.byService; },
        .Executable = [&]() -> base::Result<std::string> {
          if (c.exe.empty()) return base::Fail(base::Error("no such process image"));
          return c.exe;
        },
    };

    syncAutostart(log_, *store, facts);

    auto lines = out_->Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.msg) {
      // This must be an ASSERT, since the next check indexes the first line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string(R"("level":")") + c.level + R"(","msg":")" + c.msg + "\""), std::string::npos)
          << lines[0];
    } else {
      // The streamed lines[0] is evaluated only when the expectation fails, which means that a
      // line exists, so an empty vector is never indexed.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
    EXPECT_EQ(fs::exists(Agent()), c.agentAfter);
    // A file that was there beforehand holds "old agent", so the content is compared only where
    // this case had to create it.
    if (c.agentAfter && !c.agentBefore) {
      // The agent names the real file, never the link that led to it.
      EXPECT_EQ(*base::ReadFile(Agent()), ServiceContent(install_));
    }
    EXPECT_EQ(!bin_.Calls().empty(), c.serviceToolRan);
    // Removal has an exact list of calls; for registration the table checks only that some tool
    // ran.
    if (!c.autoStart && c.serviceToolRan) {
      EXPECT_EQ(bin_.Calls(), RemoveCalls(Agent(), c.agentBefore));
    }
  }
}

TEST_F(SyncAutostartTest, SkipNamesBothPaths) {
  syncAutostart(log_, *Settings(true), {.StartedByService = [] { return false; }, .Executable = [] {
                                          return base::Result<std::string>("/opt/build/helper");
                                        }});
  auto lines = out_->WithMsg("autostart: skipping (not running from install path)");
  ASSERT_EQ(lines.size(), 1u);
  // The closing brace in the expected fragment also pins "install" as the last field of the line.
  EXPECT_NE(lines[0].find(R"("exe":"/opt/build/helper","install":")" + install_ + "\"}"), std::string::npos)
      << lines[0];
}

// Drives registration and then removal into a file system error, and expects one warning from each
// with the call returning normally.
TEST_F(SyncAutostartTest, FailuresAreWarningsOnly) {
  const ProcessFacts installed{.StartedByService = [] { return false; },
                               .Executable = [this] { return base::Result<std::string>(install_); }};

  // The service file's folder cannot be created.
  fs::create_directories(fs::path(home_.Home() + kServiceFolder).parent_path());
  // With a plain file in the folder's place, creating the folder fails; the parent has to exist
  // first or this file could not be written.
  std::ofstream(home_.Home() + kServiceFolder) << "a file";
  syncAutostart(log_, *Settings(true), installed);
  auto failed = out_->WithMsg("autostart: register failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(R"("level":"WARN")"), std::string::npos);
  EXPECT_NE(failed[0].find(kBlockedFolder), std::string::npos) << failed[0];

  // The agent file cannot be deleted.
  fs::remove(home_.Home() + kServiceFolder);
  // A directory with something in it cannot be removed by a plain delete, whatever rights the user
  // has, so this also fails when the tests run as root.
  fs::create_directories(Agent() + "/inside");
  syncAutostart(log_, *Settings(false), installed);
  auto unregister = out_->WithMsg("autostart: unregister failed");
  ASSERT_EQ(unregister.size(), 1u);
  EXPECT_NE(unregister[0].find(R"("level":"WARN")"), std::string::npos);
}

}  // namespace
}  // namespace zv::helper
