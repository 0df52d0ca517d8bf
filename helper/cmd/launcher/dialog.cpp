/*
 * Turns the outcome of starting the helper into a Dialog, and a Dialog into an AppleScript or
 * plain text. A report goes through dialogFor to alert, which prints the text or calls showNative,
 * the part each platform supplies. Apart from alert, the functions here only build strings or look
 * for the icon.
 */
#include "dialog.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lifecycle/command.h"
#include "lifecycle/paths.h"

namespace zv::launcher {

std::string diagnostics(const lifecycle::StartReport& report) {
  std::string out = "诊断信息：\n";
  if (auto trace = report.Trace(); !trace.empty()) out += trace + "\n";
  if (report.Err) out += report.Err->Text() + "\n";
  return out;
}

// An outcome without a case of its own reads as a failure to start. Where diagnostics are added,
// the text before them ends with a blank line, which sets them apart as a paragraph.
Dialog dialogFor(const lifecycle::StartReport& report) {
  switch (report.Outcome) {
    case lifecycle::OutcomeAlreadyRunning:
      return {"informational", "Zorvane 助手正在运行", "后台服务一切正常。\n\n如果设计软件的面板仍然提示无法连接，请重启一次设计软件；若仍不行，点击面板登录页的「上报诊断日志」，我们能直接看到原因。", {}};
    case lifecycle::OutcomeStarted:
      return {"informational", "Zorvane 助手已启动", "后台服务已经起来了，回到设计软件里重试即可。\n\n开机自动启动也已经重新登记，下次不用再打开这里。", {}};
    case lifecycle::OutcomeStartedUnsupervised:
      return {"warning", "助手已启动，但开机不会自动运行",
              std::string("后台服务现在可以用了，但系统阻止了它的开机启动项，重启电脑后还需要再打开一次这个程序。\n\n") +
                  std::string(unsupervisedRemedy()) + diagnostics(report),
              {"打开系统设置"}};
    case lifecycle::OutcomeHelperMissing:
      return {"critical", "找不到 Zorvane 助手程序",
              std::string("后台服务的程序文件不存在，通常是被杀毒软件删除了，或者安装没有完成。\n\n请到杀毒软件的「保护历史记录 / 隔离区」里恢复它并加入白名单，然后重新安装 Zorvane。\n\n") + diagnostics(report),
              {}};
    default:
      return {"critical", "无法启动 Zorvane 助手",
              std::string("已经尝试了所有自动修复手段但没能把后台服务拉起来。\n\n请把这个窗口截图发给我们，或在设计软件面板的登录页点击「上报诊断日志」。\n\n") + diagnostics(report),
              {}};
  }
}

// One pass, so an added backslash is never escaped again: \" becomes \\\". UTF-8 text passes
// unchanged, since the bytes of its multi-byte characters never equal either ASCII sign.
std::string escapeAS(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string bundleIcon(const std::string& programPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path program = fs::canonical(programPath, ec);
  // canonical fails for a program that does not exist; the path is then used as given and the stat
  // below decides.
  if (ec) program = programPath;
  const fs::path icon = program.parent_path().parent_path() / "Resources" / "AppIcon.icns";
  struct stat st {};
  return ::stat(icon.c_str(), &st) == 0 ? icon.string() : std::string();
}

std::string bundleIcon() {
  auto exe = lifecycle::ExecutablePath();
  return exe ? bundleIcon(*exe) : std::string();
}

std::string alertScript(const Dialog& d, const std::string& icon) {
  std::string buttons = escapeAS("好");
  for (const auto& b : d.extraButtons) buttons += ", " + escapeAS(b);
  std::string iconText;
  // An icon file takes the place of the level's stock icon, even for a critical dialog.
  if (!icon.empty()) {
    iconText = "POSIX file " + escapeAS(icon);
  } else if (d.level == "critical") {
    iconText = "stop";
  } else if (d.level == "warning") {
    iconText = "caution";
  } else {
    iconText = "note";
  }
  // AppleScript counts buttons from 1, so the default is the last one: button 2 with one extra,
  // button 1 with none. The triple braces print one literal pair around the list.
  return fmt::format(
      "tell application \"System Events\" to activate\n"
      "display dialog {} with title {} buttons {{{}}} default button {} with icon {}",
      escapeAS(d.title + "\n\n" + d.message), escapeAS("Zorvane"), buttons, 1 + d.extraButtons.size(), iconText);
}

std::string noUIText(const Dialog& d) {
  std::string buttons = "好";
  for (const auto& b : d.extraButtons) buttons += " " + b;
  return fmt::format("[{}] {}\n{}\nbuttons=[{}]\n", d.level, d.title, d.message, buttons);
}

void alert(const Dialog& d) {
  // Only the exact value "1" counts; with "0" or "true" the dialog is still shown.
  if (const char* v = std::getenv("ZV_LAUNCHER_NO_UI"); v && std::strcmp(v, "1") == 0) {
    std::fputs(noUIText(d).c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  if (!showNative(d)) std::fputs(fmt::format("{}\n{}\n", d.title, d.message).c_str(), stderr);
}

}  // namespace zv::launcher
