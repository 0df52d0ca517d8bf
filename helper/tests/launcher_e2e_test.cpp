// The built launcher bringing up the built helper, with fake service-manager
// and dialog programs (launchctl, osascript and open on macOS; systemctl,
// zenity, kdialog and xdg-open on Linux) first on PATH and HOME pointing at a
// temporary folder.
//
// The installed program is a wrapper script that runs the built helper with
// -disable-mdns, an empty signaling URL and free ports: started the way
// launchd starts it (no flags), the helper would advertise over mDNS and
// listen on every interface. The one test that does start the real program
// without flags runs it in a private network namespace with no system bus.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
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

const std::string kRunning =
    "后台服务一切正常。\n\n如果设计软件的面板仍然提示无法连接，请重启一次设计软件；若仍不行，点击面板登录页的「上报诊断日志」，我们能直接看到原因。";
const std::string kStarted = "后台服务已经起来了，回到设计软件里重试即可。\n\n开机自动启动也已经重新登记，下次不用再打开这里。";
#ifdef __APPLE__
const std::string kUnsupervised =
    "后台服务现在可以用了，但系统阻止了它的开机启动项，重启电脑后还需要再打开一次这个程序。\n\n"
    "永久解决：打开「系统设置 → 通用 → 登录项与扩展 → 允许在后台运行」，找到 Zorvane 并打开它的开关。\n\n";
#else
// Linux has no System Settings page for this: the way out is the user's systemd.
const std::string kUnsupervised =
    "后台服务现在可以用了，但系统阻止了它的开机启动项，重启电脑后还需要再打开一次这个程序。\n\n"
    "永久解决：这台电脑的登录会话里没有可用的 systemd 用户服务（systemctl --user），开机启动项没能登记。"
    "请在启用了 systemd 用户会话的桌面里再打开一次这个程序，或在桌面的「开机启动程序」里添加 Zorvane 助手。\n\n";
#endif
const std::string kMissing =
    "后台服务的程序文件不存在，通常是被杀毒软件删除了，或者安装没有完成。\n\n"
    "请到杀毒软件的「保护历史记录 / 隔离区」里恢复它并加入白名单，然后重新安装 Zorvane。\n\n";
// Each wait of the launcher where the service manager refuses the start:
// the first one always runs out, the second ends when the direct start
// answers.
const std::string kRefusedStartLimit = "5000";

const std::string kFailed =
    "已经尝试了所有自动修复手段但没能把后台服务拉起来。\n\n请把这个窗口截图发给我们，或在设计软件面板的登录页点击「上报诊断日志」。\n\n";
const std::string kNotFound = R"(exec: "launchctl": executable file not found in $PATH)";

// The repair steps when the service manager takes every command.
#ifdef __APPLE__
const std::string kStepsOK = "launchctl enable: ok\nlaunchctl kickstart: ok\n";
#else
const std::string kStepsOK = "systemctl enable: ok\nsystemctl daemon-reload: ok\nsystemctl start: ok\n";
#endif

bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(DataDir());
    port_ = FreePort();
    // A port file from an earlier run: every check uses this port.
    std::ofstream(DataDir() / "helper.port") << port_;
    bin_.Program("launchctl", {{"print", {}}});
    bin_.Program("systemctl", {});
  }
  void TearDown() override { StopHelper(); }

  fs::path DataDir() const { return DataDirFor(home_.Path()); }
  std::string Install() const { return (DataDir() / "helper").string(); }
  std::string Target() const { return fmt::format("gui/{}/cn.kestrune.helper", getuid()); }

  void InstallWrapper() {
    std::ofstream(Install()) << fmt::format(
        "#!/bin/sh\nexec '{}' -disable-mdns -signaling-url= -plugin-port={} -mobile-port={}\n", HELPER_BIN, port_,
        FreePort());
    ::chmod(Install().c_str(), 0755);
  }

  // The launcher's own program path. Its two waits for the helper end as
  // soon as the helper answers, so a helper that comes up gets 20 s however
  // busy the machine. Where the service manager refuses the start, the
  // first wait runs out for nothing: those tests set kRefusedStartLimit.
  std::unique_ptr<Process> Launch(std::map<std::string, std::string> env = {{"ZV_LAUNCHER_NO_UI", "1"}},
                                  const std::string& program = LAUNCHER_BIN) {
    env.emplace("HOME", home_.Path());
    env.emplace("PATH", bin_.Path());
    env.emplace("ZV_LAUNCHER_TEST_LIMIT_MS", "20000");
    return std::make_unique<Process>(std::vector<std::string>{program}, env, out_.Path());
  }

  // Runs the launcher to its end; it always exits with status 0.
  std::unique_ptr<Process> RunLauncher(std::map<std::string, std::string> env = {{"ZV_LAUNCHER_NO_UI", "1"}},
                                       const std::string& program = LAUNCHER_BIN) {
    auto p = Launch(std::move(env), program);
    auto st = p->Wait(60s);
    EXPECT_TRUE(st) << "launcher still running after 60 s";
    if (st) {
      EXPECT_TRUE(WIFEXITED(*st)) << *st;
      EXPECT_EQ(WEXITSTATUS(*st), 0);
    }
    return p;
  }

  // The helper the launcher (or the fake launchd) started: its PID is in
  // helper.lock while it holds the lock.
  pid_t HelperPid() const {
    try {
      return static_cast<pid_t>(std::stol(Read(DataDir() / "helper.lock")));
    } catch (...) {
      return 0;
    }
  }
  bool LockFree() const {
    int fd = ::open((DataDir() / "helper.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  void StopHelper() {
    if (LockFree()) return;
    if (pid_t pid = HelperPid(); pid > 0) ::kill(pid, SIGTERM);
    EXPECT_TRUE(Eventually([&] { return LockFree(); }, 30s)) << "helper did not stop";
  }

  // Something that answers on the plug-in port, as a running helper would;
  // the listening socket, or -1.
  int AnswerOnPort() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  TempDir home_, out_;
  FakeBin bin_;
  int port_ = 0;
};

TEST_F(LauncherE2E, HelperAlreadyAnswering_NothingRuns) {
  const int fd = AnswerOnPort();
  ASSERT_GE(fd, 0);
  auto p = RunLauncher();
  ::close(fd);
  EXPECT_EQ(p->Stdout(), "[informational] Zorvane 助手正在运行\n" + kRunning + "\nbuttons=[好]\n");
  EXPECT_EQ(bin_.CallsText(), "");
}

#ifdef __APPLE__
TEST_F(LauncherE2E, LaunchdStartsTheHelper_Started) {
  InstallWrapper();
  // A fake launchd: kickstart really starts the installed program.
  bin_.Program("launchctl",
               {{"print", {}}, {"kickstart", {.run = "'" + Install() + "' </dev/null >/dev/null 2>&1 &"}}});
  auto p = RunLauncher();
  EXPECT_EQ(p->Stdout(), "[informational] Zorvane 助手已启动\n" + kStarted + "\nbuttons=[好]\n");
  EXPECT_TRUE(Answers(port_));
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{"launchctl [enable] [" + Target() + "]",
                                                    "launchctl [print] [" + Target() + "]",
                                                    "launchctl [print] [" + Target() + "]",
                                                    "launchctl [kickstart] [-p] [" + Target() + "]"}));
}

TEST_F(LauncherE2E, KickstartRefused_DirectStartRunsOnUnsupervised) {
  InstallWrapper();
  bin_.Program("launchctl", {{"print", {}}, {"kickstart", {.status = 113, .output = "Could not find service"}}});
  auto p = RunLauncher();
  EXPECT_EQ(p->Stdout(), "[warning] 助手已启动，但开机不会自动运行\n" + kUnsupervised +
                             "诊断信息：\nlaunchctl enable: ok\nlaunchctl kickstart: exit status 113: Could not find "
                             "service\ndirect spawn: ok\n\nbuttons=[好 打开系统设置]\n");
  // The helper outlives the launcher, and is not left a zombie.
  const pid_t pid = HelperPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Answers(port_));
  const std::string status = Read(fmt::format("/proc/{}/status", pid));
  EXPECT_EQ(status.find("State:\tZ"), std::string::npos) << status;
  EXPECT_NE(status.find("State:"), std::string::npos);
}

TEST_F(LauncherE2E, NoLaunchdOnThisSystem_StartsDirectlyAndWritesToStandardError) {
  // As on Linux: no launchctl and no osascript anywhere on PATH.
  InstallWrapper();
  auto p = RunLauncher({{"PATH", out_.Path()}});
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_EQ(p->Stderr(), "助手已启动，但开机不会自动运行\n" + kUnsupervised + "诊断信息：\nlaunchctl enable: " + kNotFound +
                             "\nlaunchctl bootstrap: " + kNotFound + "\nlaunchctl kickstart: " + kNotFound +
                             "\ndirect spawn: ok\n\n");
  EXPECT_TRUE(Answers(port_));
  EXPECT_TRUE(fs::exists(fs::path(home_.Path()) / "Library/LaunchAgents/cn.kestrune.helper.plist"));
}

#else
TEST_F(LauncherE2E, SystemdStartsTheHelper_Started) {
  InstallWrapper();
  // A fake user systemd: start really starts the installed program.
  bin_.Script("systemctl", "[ \"$2\" = start ] && '" + Install() + "' </dev/null >/dev/null 2>&1 &\nexit 0\n");
  auto p = RunLauncher();
  EXPECT_EQ(p->Stdout(), "[informational] Zorvane 助手已启动\n" + kStarted + "\nbuttons=[好]\n");
  EXPECT_TRUE(Answers(port_));
  EXPECT_EQ(bin_.Calls(), (std::vector<std::string>{"systemctl [--user] [enable] [zorvane-helper.service]",
                                                    "systemctl [--user] [daemon-reload]",
                                                    "systemctl [--user] [start] [zorvane-helper.service]"}));
  EXPECT_NE(Read(fs::path(home_.Path()) / ".config/systemd/user/zorvane-helper.service")
                .find("ExecStart=\"" + Install() + "\"\n"),
            std::string::npos);
}

// The shortened waits belong to the test build only: the shipped launcher
// given a 1 ms limit still waits its own 12 s and sees the helper come up.
TEST_F(LauncherE2E, ShippedLauncher_IgnoresTheTestWaits) {
  // A helper that takes a second to come up: longer than any check made
  // within the 1 ms limit and the 250 ms pause after it, far less than 12 s.
  std::ofstream(Install()) << fmt::format(
      "#!/bin/sh\nsleep 1\nexec '{}' -disable-mdns -signaling-url= -plugin-port={} -mobile-port={}\n", HELPER_BIN, port_,
      FreePort());
  ::chmod(Install().c_str(), 0755);
  bin_.Script("systemctl", "[ \"$2\" = start ] && '" + Install() + "' </dev/null >/dev/null 2>&1 &\nexit 0\n");
  auto p = RunLauncher({{"ZV_LAUNCHER_NO_UI", "1"}, {"ZV_LAUNCHER_TEST_LIMIT_MS", "1"}, {"ZV_LAUNCHER_TEST_CHECK_MS", "1"}},
                       SHIPPED_LAUNCHER_BIN);
  EXPECT_EQ(p->Stdout(), "[informational] Zorvane 助手已启动\n" + kStarted + "\nbuttons=[好]\n");
}

// A container: systemctl exists, the user's systemd does not. Every step
// fails with systemctl's words, the direct start works, and without a dialog
// program the report goes to standard error.
TEST_F(LauncherE2E, NoUserSystemd_StartsDirectlyAndWritesToStandardError) {
  InstallWrapper();
  const std::string noBus = "Failed to connect to bus: No medium found";
  bin_.Program("systemctl", {{"*", {.status = 1, .stderrOutput = noBus + "\n"}}});
  // Only the fakes on PATH: a desktop's real dialog programs stay out.
  auto p = RunLauncher({{"PATH", bin_.Dir()}, {"ZV_LAUNCHER_TEST_LIMIT_MS", kRefusedStartLimit}});
  EXPECT_EQ(p->Stdout(), "");
  EXPECT_EQ(p->Stderr(), "助手已启动，但开机不会自动运行\n" + kUnsupervised + "诊断信息：\nsystemctl enable: exit status 1: " +
                             noBus + "\nsystemctl daemon-reload: exit status 1: " + noBus +
                             "\nsystemctl start: exit status 1: " + noBus + "\ndirect spawn: ok\n\n");
  EXPECT_TRUE(Answers(port_));
  EXPECT_TRUE(fs::exists(fs::path(home_.Path()) / ".config/systemd/user/zorvane-helper.service"));
}

// The dialog on a Linux desktop: zenity, or kdialog on KDE (or when it is the
// only one), with the same texts and buttons; the settings button opens the
// desktop's autostart settings. The error text carries characters that
// markup or a shell would read.
TEST_F(LauncherE2E, Dialog_ThroughZenityOrKdialog) {
  InstallWrapper();
  const std::string noBus = "Failed to connect to bus: <No medium> & \"x\"";
  bin_.Program("systemctl", {{"*", {.status = 1, .stderrOutput = noBus}}});
  const std::string title = "助手已启动，但开机不会自动运行";
  const std::string text = title + "\n\n" + kUnsupervised + "诊断信息：\nsystemctl enable: exit status 1: " + noBus +
                           "\nsystemctl daemon-reload: exit status 1: " + noBus +
                           "\nsystemctl start: exit status 1: " + noBus + "\ndirect spawn: ok\n";
  const std::string zenityCall =
      "zenity [--warning] [--title=Zorvane] [--no-markup] [--ok-label=好] [--text=" + text + "] [--extra-button=打开系统设置]\n";
  const std::string kdialogCall = "kdialog [--title] [Zorvane] [--warningyesno] [" + text +
                                  "] [--yes-label] [打开系统设置] [--no-label] [好]\n";
  struct Case {
    const char* name;
    std::map<std::string, FakeBin::Answer> programs;  // besides systemctl
    std::string desktop, display;
    std::string calls;  // from the first dialog call on
    bool stderrFallback;
  } cases[] = {
      {"zenity, settings button",
       {{"zenity", {.status = 1, .output = "打开系统设置\n"}}, {"gnome-session-properties", {}}}, "GNOME", ":0",
       zenityCall + "gnome-session-properties\n", false},
      {"zenity, ok button", {{"zenity", {}}, {"gnome-session-properties", {}}}, "GNOME", ":0", zenityCall, false},
      // zenity reports a closed window with the status ZENITY_ESC names.
      {"zenity, window closed", {{"zenity", {.run = "exit \"$ZENITY_ESC\""}}, {"gnome-session-properties", {}}},
       "GNOME", ":0", zenityCall, false},
      {"zenity cannot show", {{"zenity", {.status = 255}}}, "GNOME", ":0", zenityCall, true},
      // GTK's own exit when DISPLAY names a display that is not there.
      {"zenity cannot open the display",
       {{"zenity", {.status = 1, .stderrOutput = "(zenity:4242): Gtk-WARNING **: cannot open display: :0\n"}}},
       "GNOME", ":0", zenityCall, true},
      {"kdialog on KDE, settings", {{"zenity", {}}, {"kdialog", {}}, {"systemsettings", {}}}, "KDE", ":0",
       kdialogCall + "systemsettings [kcm_autostart]\n", false},
      {"kdialog alone, ok button", {{"kdialog", {.status = 1}}, {"systemsettings", {}}}, "XFCE", ":0", kdialogCall,
       false},
      {"no display", {{"zenity", {}}, {"kdialog", {}}}, "GNOME", "", "", true},
      {"no dialog program", {}, "GNOME", ":0", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopHelper();
    FakeBin bin;
    bin.Program("systemctl", {{"*", {.status = 1, .stderrOutput = noBus}}});
    for (const auto& [name, answer] : c.programs) bin.Program(name, {{"*", answer}});
    auto p = RunLauncher({{"PATH", bin.Dir()},
                          {"ZV_LAUNCHER_TEST_LIMIT_MS", kRefusedStartLimit},
                          {"DISPLAY", c.display},
                          {"WAYLAND_DISPLAY", ""},
                          {"XDG_CURRENT_DESKTOP", c.desktop}});
    const std::string calls = bin.CallsText();
    std::string mine;
    for (const char* first : {"zenity [", "kdialog ["}) {
      if (auto at = calls.find(first); at != std::string::npos && (mine.empty() || at < calls.size() - mine.size())) {
        mine = calls.substr(at);
      }
    }
    EXPECT_EQ(mine, c.calls);
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_EQ(p->Stderr().find(title + "\n后台服务") != std::string::npos, c.stderrFallback) << p->Stderr();
  }
}
#endif

TEST_F(LauncherE2E, ProgramMissingOrUnusable_CriticalWithTheReason) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
    bool serviceToolRan;
  } cases[] = {
      {"missing", [] {}, "[critical] 找不到 Zorvane 助手程序\n" + kMissing + "诊断信息：\n" + Install() +
                              ": No such file or directory\n\nbuttons=[好]\n",
       false},
      {"a directory", [&] { fs::create_directory(Install()); },
       "[critical] 找不到 Zorvane 助手程序\n" + kMissing + "诊断信息：\n" + Install() + ": Is a directory\n\nbuttons=[好]\n",
       false},
      {"never answers",
       [&] {
         std::ofstream(Install()) << "#!/bin/sh\nexit 0\n";
         ::chmod(Install().c_str(), 0755);
       },
       "[critical] 无法启动 Zorvane 助手\n" + kFailed +
           "诊断信息：\n" + kStepsOK + "direct spawn: ok\n" +
           fmt::format("helper did not answer on 127.0.0.1:{} within 1s\n", port_) + "\nbuttons=[好]\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Install());
    bin_.ClearCalls();
    c.make();
    auto p = RunLauncher({{"ZV_LAUNCHER_NO_UI", "1"}, {"ZV_LAUNCHER_TEST_LIMIT_MS", "1000"}});
    EXPECT_EQ(p->Stdout(), c.want);
    EXPECT_EQ(!bin_.Calls().empty(), c.serviceToolRan);
  }
}

#ifdef __APPLE__
TEST_F(LauncherE2E, Dialog_ThroughOsascript) {
  InstallWrapper();
  // launchctl's complaint carries a double quote and a backslash into the
  // dialog text.
  bin_.Program("launchctl",
               {{"print", {}}, {"kickstart", {.status = 113, .output = R"(Could not find "svc\x")"}}});
  const std::string script =
      "tell application \"System Events\" to activate\n"
      "display dialog \"助手已启动，但开机不会自动运行\n\n" +
      kUnsupervised +
      "诊断信息：\nlaunchctl enable: ok\nlaunchctl kickstart: exit status 113: Could not find \\\"svc\\\\x\\\"\n"
      "direct spawn: ok\n\" with title \"Zorvane\" buttons {\"好\", \"打开系统设置\"} default button 2 with icon caution";
  const std::string osascriptCall = "osascript [-e] [" + script + "]\n";
  const std::string openCall = "open [x-apple.systempreferences:com.apple.LoginItems-Settings.extension]\n";

  struct Case {
    const char* name;
    FakeBin::Answer osascript;
    std::string noUI;  // "": unset
    std::string calls;
    bool stderrFallback;
  } cases[] = {
      {"settings button", {.output = "button returned:打开系统设置\n"}, "", osascriptCall + openCall, false},
      {"ok button", {.output = "button returned:好\n"}, "true", osascriptCall, false},
      {"no dialog possible", {.status = 1, .stderrOutput = "execution error"}, "0", osascriptCall, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopHelper();
    bin_.Program("osascript", {{"*", c.osascript}});
    bin_.Program("open", {});
    std::map<std::string, std::string> env;
    if (!c.noUI.empty()) env["ZV_LAUNCHER_NO_UI"] = c.noUI;
    auto p = RunLauncher(env);
    std::string calls = bin_.CallsText();
    // Only the osascript and open calls matter here.
    std::string mine;
    for (size_t at = 0; (at = calls.find("\nosascript [", at)) != std::string::npos;) {
      mine = calls.substr(at + 1);
      break;
    }
    EXPECT_EQ(mine, c.calls);
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_EQ(p->Stderr().find("助手已启动，但开机不会自动运行\n后台服务") != std::string::npos, c.stderrFallback)
        << p->Stderr();
    bin_.ClearCalls();
  }
}

TEST_F(LauncherE2E, Dialog_UsesTheBundleIcon) {
  // The launcher as it sits in its application bundle, started through a link.
  const fs::path contents = fs::path(out_.Path()) / "Zorvane Helper.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  fs::copy_file(LAUNCHER_BIN, contents / "MacOS" / "launcher");
  std::ofstream(contents / "Resources" / "AppIcon.icns") << "icns";
  const fs::path link = fs::path(out_.Path()) / "launcher-link";
  fs::create_symlink(contents / "MacOS" / "launcher", link);

  const int fd = AnswerOnPort();
  ASSERT_GE(fd, 0);
  bin_.Program("osascript", {{"*", {.output = "button returned:好\n"}}});

  RunLauncher({}, link.string());
  EXPECT_NE(bin_.CallsText().find(" with icon POSIX file \"" + (contents / "Resources" / "AppIcon.icns").string() +
                                  "\"]\n"),
            std::string::npos)
      << bin_.CallsText();
  bin_.ClearCalls();
  RunLauncher({});  // the build folder has no bundle around it
  EXPECT_NE(bin_.CallsText().find("default button 1 with icon note]\n"), std::string::npos) << bin_.CallsText();
  ::close(fd);
}

#endif

TEST_F(LauncherE2E, RealProgramWithoutFlags_InPrivateNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace (unshare -n)";
  // The real helper as the installed program, started with no flags: it
  // listens on the default ports and tries to advertise over mDNS. Only
  // loopback exists in the namespace, and the system bus address leads
  // nowhere, so Avahi is never reached.
  fs::remove(DataDir() / "helper.port");  // without the file, 9528 is probed
  fs::copy_file(HELPER_BIN, Install());
  ::chmod(Install().c_str(), 0755);
  auto p = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\"",
                               LAUNCHER_BIN},
      std::map<std::string, std::string>{{"HOME", home_.Path()},
                                         {"PATH", out_.Path() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zv-no-bus"},
                                         {"ZV_LAUNCHER_NO_UI", "1"},
                                         {"ZV_LAUNCHER_TEST_LIMIT_MS", kRefusedStartLimit}},
      out_.Path());
  auto st = p->Wait(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 0) << p->Stderr();
  EXPECT_EQ(p->Stdout().rfind("[warning] 助手已启动，但开机不会自动运行\n", 0), 0u) << p->Stdout();
  EXPECT_NE(p->Stdout().find("direct spawn: ok\n"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Read(DataDir() / "helper.port") == "9528"; }, 30s));
  EXPECT_FALSE(LockFree());  // the helper runs on in its namespace
}

}  // namespace
}  // namespace zv::testing
