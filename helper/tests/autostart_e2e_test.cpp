// The built helper keeping its login service (the LaunchAgent on macOS, the
// systemd user unit on Linux) in step at start-up, with a fake launchctl and
// systemctl first on PATH and HOME pointing at a temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datadir.h"
#include "fakebin.h"
#include "process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

// The login service's file for `program`, written out here rather than taken
// from the code under test, and what the service manager is asked when the
// installed copy registers it.
#ifdef __APPLE__
constexpr const char* kMechanism = "launchd";
fs::path AgentPath(const std::string& home) { return fs::path(home) / "Library/LaunchAgents/cn.kestrune.helper.plist"; }
std::vector<std::string> RegisterCalls(const fs::path& agent) {
  const std::string target = fmt::format("gui/{}/cn.kestrune.helper", getuid());
  return {"launchctl [print] [" + target + "]",
          fmt::format("launchctl [bootstrap] [gui/{}] [{}]", getuid(), agent.string())};
}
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
#else
constexpr const char* kMechanism = "systemd";
fs::path AgentPath(const std::string& home) { return fs::path(home) / ".config/systemd/user/zorvane-helper.service"; }
std::vector<std::string> RegisterCalls(const fs::path&) {
  return {"systemctl [--user] [daemon-reload]", "systemctl [--user] [is-enabled] [--quiet] [zorvane-helper.service]",
          "systemctl [--user] [enable] [zorvane-helper.service]"};
}
std::string AgentFor(const std::string& program) {
  return "[Unit]\nDescription=Zorvane preview helper\n\n[Service]\nExecStart=\"" + program +
         "\"\nRestart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
}
#endif

class AutostartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(DataDir());
    bin_.Program("launchctl", {{"print", {.status = 113, .output = "Could not find service"}}});
    bin_.Program("systemctl", {{"*", {.status = 1}}});
  }
  std::string Home() const { return home_.Path(); }
  fs::path DataDir() const { return DataDirFor(Home()); }
  fs::path Agent() const { return AgentPath(Home()); }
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
  EXPECT_NE(Log().find(fmt::format(R"("mechanism":"{}"}})", kMechanism)), std::string::npos) << Log();
  EXPECT_EQ(Read(Agent()), AgentFor(install));
  struct stat st {};
  ::stat(Agent().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(bin_.Calls(), RegisterCalls(Agent()));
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

// The launcher's direct start leaves the helper with parent 1 as well: that
// is not the service manager, and the installed copy registers as usual.
TEST_F(AutostartE2E, ParentIsPidOne_IsNotTakenForTheServiceManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace (unshare -pf)";
  // In a fresh PID namespace the shell is PID 1 and the helper its child.
  // The shell must not exec the helper in its own place, hence the command
  // after it.
  const std::string install = InstallCopy();
  auto helper = Start({"/usr/bin/unshare", "-pf", "--kill-child", "/bin/sh", "-c", "\"$@\"; exit $?", "sh", install},
                      Home());
  ASSERT_TRUE(Eventually([&] { return Log().find(R"("msg":"autostart: registered")") != std::string::npos; }, 30s))
      << helper->Stdout() << helper->Stderr();
  EXPECT_EQ(Read(Agent()), AgentFor(install));
  // unshare ignores SIGTERM while it waits; killed, it takes the namespace's
  // init and with it the helper down (--kill-child).
  helper->Signal(SIGKILL);
  ASSERT_TRUE(helper->Wait(30s));
}

#ifndef __APPLE__
// Started by its unit, the helper runs in the unit's control group, as
// systemd would place it; with AutoStart off it must not delete the unit it
// runs from, nor re-register it otherwise.
TEST_F(AutostartE2E, InTheUnitsControlGroup_LeavesTheUnitAlone) {
  // The named systemd hierarchy of a hybrid host, or the unified one.
  std::string root;
  for (const char* r : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    if (fs::exists(fs::path(r) / "cgroup.procs")) {
      root = r;
      break;
    }
  }
  const fs::path group = fs::path(root) / ("zv-e2e-" + std::to_string(::getpid())) / "zorvane-helper.service";
  std::error_code ec;
  if (root.empty() || !fs::create_directories(group, ec)) {
    GTEST_SKIP() << "cannot make a control group here (needs root and a writable cgroup hierarchy)";
  }
  const std::string install = InstallCopy();
  fs::create_directories(Agent().parent_path());
  std::ofstream(Agent()) << "the unit it runs from";
  std::ofstream(DataDir() / "settings.json") << R"({"autoStart": false})";
  {
    auto helper = Start({"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", (group / "cgroup.procs").string(), install},
                        Home());
    ASSERT_TRUE(Eventually(
        [&] { return Log().find(R"("msg":"autostart: managed by systemd; skipping re-registration")") != std::string::npos; },
        30s))
        << helper->Stdout() << helper->Stderr();
    helper->Signal(SIGTERM);
    ASSERT_TRUE(helper->Wait(30s));
  }
  EXPECT_EQ(Read(Agent()), "the unit it runs from");
  EXPECT_TRUE(bin_.Calls().empty());
  fs::remove(group, ec);
  fs::remove(group.parent_path(), ec);
}
#endif

#ifndef __APPLE__
// `cmake --install` (what `make install PREFIX=~/.local` runs) puts the
// helper where the unit will point, in a private folder, and the launcher
// with its menu entry under the prefix.
TEST_F(AutostartE2E, Install_PutsTheHelperWhereTheUnitPoints) {
  const fs::path prefix = fs::path(Home()) / ".local";
  Process install({CMAKE_COMMAND, "--install", ZV_BUILD_DIR, "--prefix", prefix.string()}, {{"HOME", Home()}},
                  out_.Path());
  auto st = install.Wait(60s);
  ASSERT_TRUE(st);
  ASSERT_EQ(WEXITSTATUS(*st), 0) << install.Stdout() << install.Stderr();
  const fs::path helper = DataDir() / "helper";
  struct stat sb {};
  ASSERT_EQ(::stat(helper.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ::stat(DataDir().c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(::access((prefix / "bin/zorvane-launcher").c_str(), X_OK), 0);
  EXPECT_NE(Read(prefix / "share/applications/zorvane-launcher.desktop")
                .find("\nExec=\"" + (prefix / "bin/zorvane-launcher").string() + "\"\n"),
            std::string::npos);

  RunUntil({helper.string()}, "autostart: registered");
  EXPECT_EQ(Read(Agent()), AgentFor(helper.string()));
}

// A real user systemd, where one can be started (not in most containers):
// the unit the installed copy registered is enabled and starts the helper.
TEST_F(AutostartE2E, RealUserSystemd_StartsTheRegisteredUnit) {
  const char* systemd = "/lib/systemd/systemd";
  if (::access(systemd, X_OK) != 0) GTEST_SKIP() << "no " << systemd;
  const fs::path runtime = fs::path(out_.Path()) / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::map<std::string, std::string> env{{"HOME", Home()}, {"XDG_RUNTIME_DIR", runtime.string()}};
  Process manager({systemd, "--user"}, env, out_.Path());
  const fs::path socket = runtime / "systemd/private";
  std::optional<int> ended;
  Eventually([&] { return fs::exists(socket) || (ended = manager.Wait(std::chrono::milliseconds(0))).has_value(); },
             20s);
  if (!fs::exists(socket)) {
    GTEST_SKIP() << "no user systemd can be started here (systemd --user "
                 << (ended ? "exited with status " + std::to_string(WEXITSTATUS(*ended)) : std::string("never listened"))
                 << "): " << manager.Stderr();
  }
  auto systemctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/systemctl", "--user"});
    Process p(args, env, out_.Path());
    auto st = p.Wait(30s);
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  };
  const std::string install = InstallCopy();
  {
    Process once({install, "-disable-mdns", "-signaling-url=", "-plugin-port=" + std::to_string(FreePort()),
                  "-mobile-port=" + std::to_string(FreePort())},
                 {{"HOME", Home()}, {"XDG_RUNTIME_DIR", runtime.string()}}, out_.Path());
    ASSERT_TRUE(Eventually([&] { return Log().find("\"autostart: registered\"") != std::string::npos; }, 30s));
    once.Signal(SIGTERM);
    ASSERT_TRUE(once.Wait(30s));
  }
  EXPECT_TRUE(systemctl({"is-enabled", "--quiet", "zorvane-helper.service"}));
  const auto before = Log().size();
  ASSERT_TRUE(systemctl({"start", "zorvane-helper.service"}));
  EXPECT_TRUE(Eventually([&] { return Log().find("session token written", before) != std::string::npos; }, 30s));
  EXPECT_TRUE(systemctl({"stop", "zorvane-helper.service"}));
  manager.Signal(SIGTERM);
  manager.Wait(30s);
}
#endif

}  // namespace
}  // namespace zv::testing
