// The dialog through AppleScript (`osascript`).
#include "dialog.h"
#include "lifecycle/command.h"

namespace zv::launcher {

std::string_view unsupervisedRemedy() {
  return "永久解决：打开「系统设置 → 通用 → 登录项与扩展 → 允许在后台运行」，找到 Zorvane 并打开它的开关。\n\n";
}

bool showNative(const Dialog& d) {
  auto shown = lifecycle::RunCommand("osascript", {"-e", alertScript(d, bundleIcon())}, lifecycle::Output::kStdout);
  // A failed osascript run counts as not shown, which makes alert write the text to standard
  // error.
  if (!shown.Status) return false;
  // osascript prints "button returned:<label>".
  if (!d.extraButtons.empty() && shown.Output.find(d.extraButtons.front()) != std::string::npos) {
    (void)lifecycle::RunCommand("open", {std::string(kLoginItemsURL)}, lifecycle::Output::kInherit);
  }
  // True even if the settings page did not open: the user has already seen and answered the
  // dialog.
  return true;
}

}  // namespace zv::launcher
