// The dialog through zenity (GTK desktops) or kdialog (KDE), whichever the
// desktop has; neither without a display to show it on.
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialog.h"
#include "lifecycle/command.h"

namespace zv::launcher {

namespace {

bool onKDE() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  return d != nullptr && std::strstr(d, "KDE") != nullptr;
}

bool haveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(name); v && *v) return true;
  }
  return false;
}

bool have(const std::string& program) { return lifecycle::LookPath(program).has_value(); }

void openAutostartSettings() {
  auto cmd = autostartSettingsCommand();
  if (cmd.empty()) return;
  const std::string program = cmd.front();
  cmd.erase(cmd.begin());
  (void)lifecycle::RunCommand(program, cmd, lifecycle::Output::kDiscard);
}

// zenity exits 1 both for a window closed without a button and when GTK
// cannot open the display; the first is given a status of its own here.
// The extra button is told apart by the label it prints, whatever its status.
constexpr int kZenityClosed = 3;

// zenity: 0 for the OK button, the extra button's label on standard output
// for that one, kZenityClosed for a closed window; anything else means no
// dialog was shown.
bool showZenity(const Dialog& d) {
  // The launcher has no other thread that could read the environment now.
  ::setenv("ZENITY_ESC", std::to_string(kZenityClosed).c_str(), 1);
  auto shown = lifecycle::RunCommand("zenity", zenityArgs(d), lifecycle::Output::kStdout);
  if (shown.Status) return true;
  if (!shown.Output.empty() && !d.extraButtons.empty() && shown.Output.find(d.extraButtons.front()) == 0) {
    openAutostartSettings();
    return true;
  }
  return shown.Status.error().Text() == "exit status " + std::to_string(kZenityClosed);
}

// kdialog: 0 for OK (or "yes", the extra button), 1 for "no" or a closed
// window; anything else means no dialog was shown.
bool showKdialog(const Dialog& d) {
  auto shown = lifecycle::RunCommand("kdialog", kdialogArgs(d), lifecycle::Output::kDiscard);
  if (shown.Status) {
    if (!d.extraButtons.empty()) openAutostartSettings();
    return true;
  }
  return shown.Status.error().Text() == "exit status 1";
}

}  // namespace

std::string_view unsupervisedRemedy() {
  return "永久解决：这台电脑的登录会话里没有可用的 systemd 用户服务（systemctl --user），开机启动项没能登记。"
         "请在启用了 systemd 用户会话的桌面里再打开一次这个程序，或在桌面的「开机启动程序」里添加 Zorvane 助手。\n\n";
}

std::vector<std::string> zenityArgs(const Dialog& d) {
  const char* kind = d.level == "critical" ? "--error" : d.level == "warning" ? "--warning" : "--info";
  // Without --no-markup, an error text holding "<" or "&" would be read as
  // Pango markup and could hide the diagnostics.
  std::vector<std::string> args{kind, "--title=Zorvane", "--no-markup", "--ok-label=好",
                                "--text=" + d.title + "\n\n" + d.message};
  for (const auto& b : d.extraButtons) args.push_back("--extra-button=" + b);
  return args;
}

std::vector<std::string> kdialogArgs(const Dialog& d) {
  const std::string text = d.title + "\n\n" + d.message;
  if (!d.extraButtons.empty()) {
    return {"--title", "Zorvane", "--warningyesno", text, "--yes-label", d.extraButtons.front(), "--no-label", "好"};
  }
  const char* kind = d.level == "critical" ? "--error" : d.level == "warning" ? "--sorry" : "--msgbox";
  return {"--title", "Zorvane", kind, text};
}

std::vector<std::string> autostartSettingsCommand() {
  if (onKDE() && have("systemsettings")) return {"systemsettings", "kcm_autostart"};
  for (const char* p : {"gnome-session-properties", "gnome-tweaks"}) {
    if (have(p)) return {p};
  }
  return {};
}

bool showNative(const Dialog& d) {
  if (!haveDisplay()) return false;
  const bool zenity = have("zenity"), kdialog = have("kdialog");
  if (kdialog && (onKDE() || !zenity)) return showKdialog(d);
  if (zenity) return showZenity(d);
  return false;
}

}  // namespace zv::launcher
