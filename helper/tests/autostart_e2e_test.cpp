// The built helper keeping its LaunchAgent in step at start-up, with a fake
// launchctl first on PATH and HOME pointing at a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakebin.h"
#include "datadir.h"
#include "process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

// The agent file for `program`, written out here rather than taken from the
// code under test.
std::string AgentFor(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>Label</key>\n  <string>cn.kestrune.helper</string>\n"
         "  <key>ProgramArguments</key>\n  <array>\n    <string>" +
         program +
         "</string>\n  </array>\n"
         "  <key>RunAtLoad</key>\n  <true/>\n"
         "  <key>KeepAlive</key>\n  <dict>\n    <key>SuccessfulExit</key>\n    <false/>\n  </dict>\n"
         "  <key>StartInterval</key>\n  <integer>300</integer>\n"
         "</dict>\n</plist>\n";
}

class AutostartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(DataDir());
    bin_.Program("launchctl", {{"print", {.status = 113, .output = "Could not find service"}}});
  }
  std::string Home() const { return home_.Path(); }
  fs::path DataDir() const { return DataDirFor(Home()); }
  fs::path Agent() const { return fs::path(Home()) / "Library/LaunchAgents/cn.kestrune.helper.plist"; }
  std::string Log() const { return Read(DataDir() / "logs" / "helper.log"); }

  std::string InstallCopy() {
    const fs::path install = DataDir() / "helper";
    fs::copy_file(HELPER_BIN, install, fs::copy_options::overwrite_existing);
    ::chmod(install.c_str(), 0755);
    return install.string();
  }

  std::unique_ptr<Process> Start(std::vector<std::string> argv, const std::string& home) {
    for (const char* a : {"-v", "-disable-mdns", "-signaling-url="}) argv.push_back(a);
    argv.push_back("-plugin-port=" + std::to_string(FreePort()));
    argv.push_back("-mobile-port=" + std::to_string(FreePort()));
    return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"HOME", home}, {"PATH", bin_.Path()}},
                                     out_.Path());
  }

  // Runs the helper until it logged `msg`, then stops it.
  void RunUntil(std::vector<std::string> argv, const std::string& msg, const std::string& home = "") {
    auto helper = Start(std::move(argv), home.empty() ? Home() : home);
    ASSERT_TRUE(Eventually([&] { return Log().find("\"msg\":\"" + msg + "\"") != std::string::npos; }, 30s))
        << helper->Stdout() << helper->Stderr();
    helper->Signal(SIGTERM);
    auto st = helper->Wait(30s);
    ASSERT_TRUE(st);
  }

  TempDir home_, out_;
  FakeBin bin_;
};

TEST_F(AutostartE2E, InstalledCopy_RegistersTheAgentForItself) {
  const std::string install = InstallCopy();
  RunUntil({install}, "autostart: registered");
  EXPECT_NE(Log().find(R"("msg":"autostart: registered",)"), std::string::npos);
  EXPECT_NE(Log().find(R"("mechanism":"launchd"})"), std::string::npos) << Log();
  EXPECT_EQ(Read(Agent()), AgentFor(install));
  struct stat st {};
  ::stat(Agent().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string target = fmt::format("gui/{}/cn.kestrune.helper", getuid());
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{
                              "launchctl [print] [" + target + "]",
                              fmt::format("launchctl [bootstrap] [gui/{}] [{}]", getuid(), Agent().string()),
                          }));
}

TEST_F(AutostartE2E, HomeThroughALink_CountsAsTheInstallPath) {
  const std::string install = InstallCopy();
  const std::string link = out_.Path() + "/home-link";
  fs::create_directory_symlink(Home(), link);
  RunUntil({(DataDirFor(link) / "helper").string()}, "autostart: registered", link);
  // The agent names the real file.
  EXPECT_EQ(Read(Agent()), AgentFor(install));
}

TEST_F(AutostartE2E, CopyOutsideTheDataDirectory_LeavesTheAgentAlone) {
  fs::create_directories(Agent().parent_path());
  std::ofstream(Agent()) << "the user's own agent";
  InstallCopy();
  RunUntil({HELPER_BIN}, "autostart: skipping (not running from install path)");
  EXPECT_NE(Log().find(R"x("level":"DEBUG","msg":"autostart: skipping (not running from install path)")x"),
            std::string::npos);
  EXPECT_NE(Log().find(fmt::format(R"("install":"{}")", (DataDir() / "helper").string())), std::string::npos) << Log();
  EXPECT_EQ(Read(Agent()), "the user's own agent");
  EXPECT_TRUE(bin_.Calls().empty());
}

TEST_F(AutostartE2E, ParentIsPidOne_LeavesTheAgentAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare -pf)";
  // In a fresh PID namespace the shell is PID 1 and the helper its child,
  // the way launchd starts it. The shell must not exec the helper in its own
  // place, hence the command after it.
  const std::string install = InstallCopy();
  auto helper = Start({"/usr/bin/unshare", "-pf", "--kill-child", "/bin/sh", "-c", "\"$@\"; exit $?", "sh", install},
                      Home());
  ASSERT_TRUE(Eventually(
      [&] { return Log().find(R"("msg":"autostart: managed by launchd; skipping re-registration")") != std::string::npos; },
      30s))
      << helper->Stdout() << helper->Stderr();
  EXPECT_NE(Log().find(R"("level":"DEBUG","msg":"autostart: managed by launchd; skipping re-registration")"),
            std::string::npos);
  // The agent is left alone whatever AutoStart says: none was written.
  EXPECT_FALSE(fs::exists(Agent()));
  EXPECT_TRUE(bin_.Calls().empty());
  // unshare ignores SIGTERM while it waits; killed, it takes the namespace's
  // init and with it the helper down (--kill-child).
  helper->Signal(SIGKILL);
  ASSERT_TRUE(helper->Wait(30s));
}

}  // namespace
}  // namespace zv::testing
