/*
 * Checks the strings behind the dialog without opening a window. One test drives dialogFor with a
 * report whose steps and error stay fixed while the outcome changes; the script and text tests
 * build their Dialog by hand. The icon test alone touches the disk, in a temporary folder that it
 * removes at its end.
 */
#include "dialog.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zv::launcher {
namespace {

namespace fs = std::filesystem;
using lifecycle::StartReport;

// The fifth case is the one that separate replacements could get wrong: a backslash followed by a
// quote must become four characters, each of the two escaped once. A newline stays a real newline
// inside the literal.
TEST(Dialog, EscapeAS_QuotesBackslashesAndDoubleQuotesInOnePass) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain 文字", R"("plain 文字")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {R"(\")", R"("\\\"")"},
      {"two\nlines", "\"two\nlines\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeAS(c.in), c.want) << c.in;
}

TEST(Dialog, DialogFor_EachOutcome) {
  StartReport r;
  // A step with an error prints the error's text, one without prints "ok"; `diag` below holds both
  // forms.
  r.step("launchctl enable", base::Error("exit status 1"));
  r.step("direct spawn", std::nullopt);
  r.Err = base::Error("helper did not answer on 127.0.0.1:9528 within 12s");
  const std::string diag =
      "诊断信息：\nlaunchctl enable: exit status 1\ndirect spawn: ok\nhelper did not answer on 127.0.0.1:9528 within 12s\n";
  EXPECT_EQ(diagnostics(r), diag);
  // An empty report still gives the heading line.
  EXPECT_EQ(diagnostics(StartReport{}), "诊断信息：\n");

  // The row with the bare number 17 checks the default branch, which must answer as it does for
  // OutcomeFailed.
  struct Case {
    int outcome;
    const char* level;
    const char* title;
    bool withDiagnostics;
    std::vector<std::string> extra;
  } cases[] = {
      {lifecycle::OutcomeAlreadyRunning, "informational", "Zorvane 助手正在运行", false, {}},
      {lifecycle::OutcomeStarted, "informational", "Zorvane 助手已启动", false, {}},
      {lifecycle::OutcomeStartedUnsupervised, "warning", "助手已启动，但开机不会自动运行", true, {"打开系统设置"}},
      {lifecycle::OutcomeHelperMissing, "critical", "找不到 Zorvane 助手程序", true, {}},
      {lifecycle::OutcomeFailed, "critical", "无法启动 Zorvane 助手", true, {}},
      {17, "critical", "无法启动 Zorvane 助手", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    r.Outcome = c.outcome;
    Dialog d = dialogFor(r);
    EXPECT_EQ(d.level, c.level);
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.extraButtons, c.extra);
    // The size test comes first because the subtraction is unsigned and would wrap for a short
    // message. The two extra characters are the blank line: with 100 bytes of diagnostics, the
    // last 102 bytes are compared.
    const bool endsWithDiag = d.message.size() > diag.size() + 2 &&
                              d.message.compare(d.message.size() - diag.size() - 2, std::string::npos,
                                                "\n\n" + diag) == 0;
    // Compared in both directions, so a success message that ends in diagnostics fails as well.
    EXPECT_EQ(endsWithDiag, c.withDiagnostics) << d.message;
  }
  r.Outcome = lifecycle::OutcomeStarted;
  EXPECT_EQ(dialogFor(r).message,
            "后台服务已经起来了，回到设计软件里重试即可。\n\n开机自动启动也已经重新登记，下次不用再打开这里。");

  // The way out names what this host has: macOS System Settings' login
  // items, or on Linux the user's systemd.
  r.Outcome = lifecycle::OutcomeStartedUnsupervised;
  const std::string unsupervised = dialogFor(r).message;
#ifdef __APPLE__
  EXPECT_NE(unsupervised.find("登录项与扩展"), std::string::npos) << unsupervised;
#else
  EXPECT_EQ(unsupervised.find("系统设置 → 通用"), std::string::npos) << unsupervised;
  EXPECT_NE(unsupervised.find("systemctl --user"), std::string::npos) << unsupervised;
#endif
}

TEST(Dialog, AlertScript_TwoLinesWithTheLastButtonAsDefault) {
  Dialog d{"warning", "Title \"q\"", "line1\nC:\\x", {"打开系统设置"}};
  // The line breaks between title and message stay as they are, while the quotes in the title and
  // the backslash in C:\x are escaped.
  EXPECT_EQ(alertScript(d, ""),
            "tell application \"System Events\" to activate\n"
            "display dialog \"Title \\\"q\\\"\n\nline1\nC:\\\\x\" with title \"Zorvane\" "
            "buttons {\"好\", \"打开系统设置\"} default button 2 with icon caution");

  // Without the extra button the default must move from 2 to 1, or it would name a button that is
  // not there.
  d.extraButtons.clear();
  EXPECT_NE(alertScript(d, "").find("buttons {\"好\"} default button 1 with icon caution"), std::string::npos);
}

// The last two rows give both a level and an icon, and the path must win. The quotes in the final
// folder name show that the path is escaped like other text.
TEST(Dialog, AlertScript_BundleIconWinsOverTheLevel) {
  struct Case {
    const char* level;
    std::string icon;
    std::string want;
  } cases[] = {
      {"critical", "", "with icon stop"},
      {"warning", "", "with icon caution"},
      {"informational", "", "with icon note"},
      {"anything else", "", "with icon note"},
      {"critical", "/Apps/Z.app/Contents/Resources/AppIcon.icns",
       "with icon POSIX file \"/Apps/Z.app/Contents/Resources/AppIcon.icns\""},
      {"informational", "/Apps/My \"Z\".app/Contents/Resources/AppIcon.icns",
       "with icon POSIX file \"/Apps/My \\\"Z\\\".app/Contents/Resources/AppIcon.icns\""},
  };
  for (const auto& c : cases) {
    const std::string script = alertScript(Dialog{c.level, "t", "m", {}}, c.icon);
    // The icon clause must be the very end of the script. The script is longer than each expected
    // tail, which keeps the start of substr in range.
    EXPECT_EQ(script.substr(script.size() - c.want.size()), c.want) << c.level;
  }
}

TEST(Dialog, NoUIText_LevelTitleMessageAndButtons) {
  // The message ends in its own newline and noUIText adds another, hence the empty line before the
  // buttons.
  EXPECT_EQ(noUIText(Dialog{"warning", "T", "M\n", {"打开系统设置"}}), "[warning] T\nM\n\nbuttons=[好 打开系统设置]\n");
  EXPECT_EQ(noUIText(Dialog{"critical", "T", "M", {}}), "[critical] T\nM\nbuttons=[好]\n");
}

TEST(Dialog, BundleIcon_TwoFoldersUpFromTheRealProgram) {
  // A writable array, because mkdtemp puts the folder's real name in place of the X's.
  char tmpl[] = "/tmp/zv-bundle-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path contents = root / "Zorvane.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  std::ofstream(contents / "MacOS" / "launcher") << "x";
  const fs::path link = root / "launcher-link";
  fs::create_symlink(contents / "MacOS" / "launcher", link);

  EXPECT_EQ(bundleIcon((contents / "MacOS" / "launcher").string()), "");  // no icon file yet
  // The temporary stream closes at the end of this statement, so the file is there for the checks
  // that follow.
  std::ofstream(contents / "Resources" / "AppIcon.icns") << "icns";
  const std::string icon = (contents / "Resources" / "AppIcon.icns").string();
  EXPECT_EQ(bundleIcon((contents / "MacOS" / "launcher").string()), icon);
  // Two folders up from the link itself would be /tmp, which is not the bundle; the icon is found
  // only if the link is resolved first.
  EXPECT_EQ(bundleIcon(link.string()), icon);
  // This path cannot be resolved, so it is used as given, and gone/Resources holds no icon.
  EXPECT_EQ(bundleIcon((root / "gone" / "a" / "launcher").string()), "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace zv::launcher
