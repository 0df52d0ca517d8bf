/*
 * Checks the parser, the usage text and two small helpers that derive fallback ports and the
 * signaling host. Parsing is driven by a table in which each row gives the arguments, the expected
 * kind and, where it matters, a check on the flags or the exact message. Usage is compared as one
 * whole text, so a change in order, spacing or a default shows up.
 */
#include "flags.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "run.h"

namespace zv::helper {
namespace {

TEST(Flags, Parse_AcceptsEveryFormAndRejectsTheRest) {
  Flags d;
  // Not empty, so that the "-signaling-url=" row proves that the value is cleared and not merely
  // left at its default.
  d.signalingURL = "wss://signal.example/ws";
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    // Null in the help and error rows, where the resulting flags are not compared.
    std::function<bool(const Flags&)> check;
    std::string message;
  } cases[] = {
      {{}, ParseOutcome::kRun, [](const Flags& f) { return f.pluginPort == 9528 && f.mobilePort == 9527; }, ""},
      {{"-plugin-port", "9600"}, ParseOutcome::kRun, [](const Flags& f) { return f.pluginPort == 9600; }, ""},
      {{"--plugin-port=9601"}, ParseOutcome::kRun, [](const Flags& f) { return f.pluginPort == 9601; }, ""},
      {{"--mobile-port", "0"}, ParseOutcome::kRun, [](const Flags& f) { return f.mobilePort == 0; }, ""},
      {{"-signaling-url="}, ParseOutcome::kRun, [](const Flags& f) { return f.signalingURL.empty(); }, ""},
      {{"-signaling-url", "ws://127.0.0.1:1/ws"}, ParseOutcome::kRun,
       [](const Flags& f) { return f.signalingURL == "ws://127.0.0.1:1/ws"; }, ""},
      {{"-disable-mdns", "--usb-connect", "-v"}, ParseOutcome::kRun,
       [](const Flags& f) { return f.disableMDNS && f.usbConnect && f.verbose; }, ""},
      {{"-v=false"}, ParseOutcome::kRun, [](const Flags& f) { return !f.verbose; }, ""},
      {{"-h"}, ParseOutcome::kHelp, nullptr, ""},
      {{"--help"}, ParseOutcome::kHelp, nullptr, ""},
      {{"-x"}, ParseOutcome::kError, nullptr, "flag provided but not defined: -x"},
      {{"-plugin-port"}, ParseOutcome::kError, nullptr, "flag needs an argument: -plugin-port"},
      {{"-plugin-port", "abc"}, ParseOutcome::kError, nullptr, "invalid value \"abc\" for flag -plugin-port: parse error"},
      {{"-plugin-port=70000"}, ParseOutcome::kError, nullptr, "invalid value \"70000\" for flag -plugin-port: parse error"},
      {{"-v=maybe"}, ParseOutcome::kError, nullptr, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"stray"}, ParseOutcome::kError, nullptr, "unexpected argument: stray"},
      {{"---v"}, ParseOutcome::kError, nullptr, "bad flag syntax: ---v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto got = ParseFlags(c.args, d);
    EXPECT_EQ(got.kind, c.kind);
    if (c.check) EXPECT_TRUE(c.check(got.flags));
    // An empty message in a row means "not compared"; it does not assert that the parser left the
    // message empty.
    if (!c.message.empty()) EXPECT_EQ(got.message, c.message);
  }
}

TEST(Flags, Usage_ListsEveryFlagWithHelpAndDefault) {
  Flags d;
  d.signalingURL = "wss://signal.example/ws";
  // Boolean flags show neither a type nor a default, and "-v" keeps its help on the same line
  // because its name is a single letter.
  EXPECT_EQ(Usage(d),
            "Usage of helper:\n"
            "  -disable-mdns\n    \tDisable mDNS publishing\n"
            "  -mobile-port int\n    \tTCP port for mobile WebSocket server (default 9527)\n"
            "  -plugin-port int\n    \tTCP port for plugin WebSocket server (default 9528)\n"
            "  -signaling-url string\n    \tSignaling server WebSocket URL (empty = disabled) (default "
            "\"wss://signal.example/ws\")\n"
            "  -usb-connect\n    \tDebug: auto-connect the first USB device on startup\n"
            "  -v\tEnable debug logging\n");
}

TEST(Run, FallbackPorts_OnlyForTheDefaultPluginPort) {
  // The order is part of the check, since vectors compare element by element.
  EXPECT_EQ(fallbackPorts(9528), (std::vector<int>{19528, 29528, 39528, 9738, 45528}));
  EXPECT_TRUE(fallbackPorts(9600).empty());
}

TEST(Run, SignalingHost_HostWithoutPort) {
  EXPECT_EQ(signalingHost("wss://signal.example:8443/ws"), "signal.example");
  EXPECT_EQ(signalingHost("ws://127.0.0.1:9/ws"), "127.0.0.1");
  // The brackets of an IPv6 literal are dropped along with the port.
  EXPECT_EQ(signalingHost("ws://[::1]:9/ws"), "::1");
  std::optional<base::Error> err;
  // A malformed URL gives an empty host and fills the error, which is optional: the calls above
  // leave it out.
  EXPECT_EQ(signalingHost("::not a url", &err), "");
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace zv::helper
