// The launcher's one dialog: what the outcome of starting the helper means
// for the user, shown through AppleScript (`osascript`) on macOS and through
// `zenity` or `kdialog` on Linux, printed when ZV_LAUNCHER_NO_UI is "1", and
// written to standard error when no dialog can be shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/start.h"

namespace zv::launcher {

// The System Settings page that lets a login item run in the background.
inline constexpr std::string_view kLoginItemsURL = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

struct Dialog {
  std::string level;  // "informational", "warning", "critical"
  std::string title;
  std::string message;
  std::vector<std::string> extraButtons;  // after "好"
};

// "诊断信息：", then the step lines and the error, each line ending in "\n".
std::string diagnostics(const lifecycle::StartReport& report);

Dialog dialogFor(const lifecycle::StartReport& report);

// An AppleScript string literal: backslashes and double quotes escaped.
std::string escapeAS(std::string_view s);

// <bundle>/Contents/Resources/AppIcon.icns for a program at
// <bundle>/Contents/MacOS/<name> (links resolved), or "" when there is none.
std::string bundleIcon(const std::string& programPath);
// The same for the running program.
std::string bundleIcon();

// The two-line AppleScript that shows `d`; `icon` is bundleIcon's answer.
std::string alertScript(const Dialog& d, const std::string& icon);

// The text printed instead of a dialog.
std::string noUIText(const Dialog& d);

// Shows `d` and opens the login-items settings (on Linux: the desktop's
// autostart settings) when the user pressed the first extra button. Blocks
// until the dialog is answered.
void alert(const Dialog& d);

// The host's dialog (dialog_darwin.cpp, dialog_linux.cpp): false when none
// could be shown.
bool showNative(const Dialog& d);

// The host's way to let the helper start at login for good, the paragraph
// of the "started, but not at login" message (System Settings' login items
// on macOS, the user's systemd on Linux); ends with a blank line.
std::string_view unsupervisedRemedy();

// --- Linux ---

// The argument lists that show `d` through zenity and kdialog. zenity gets
// the extra button as --extra-button (printed on standard output when
// pressed); kdialog, which has no such button, a yes/no question whose "yes"
// is the extra button.
std::vector<std::string> zenityArgs(const Dialog& d);
std::vector<std::string> kdialogArgs(const Dialog& d);

// The program (and arguments) that opens the desktop's autostart settings,
// or nothing when no known one is installed: KDE's autostart module on a
// KDE desktop, else GNOME's startup applications or Tweaks.
std::vector<std::string> autostartSettingsCommand();

}  // namespace zv::launcher
