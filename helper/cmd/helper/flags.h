// The helper's command line.
#pragma once

#include <string>
#include <vector>

namespace zv::helper {

struct Flags {
  int pluginPort = 9528;
  int mobilePort = 9527;
  std::string signalingURL;
  bool disableMDNS = false;
  bool usbConnect = false;
  bool verbose = false;
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Flags flags;
  std::string message;  // the error, for kError
};

// The default signaling URL: "wss://<host>/ws" for the build's signaling
// host, or empty (signaling off) when the build names none.
std::string DefaultSignalingURL();

// The account service origin (no trailing slash) and the maker's web site:
// the build's settings, each replaced by its environment variable when that
// is set (ZV_ACCOUNT_URL, ZV_WEBSITE_URL), so a built helper can be pointed
// at a test service. Empty when neither names one.
std::string AccountBaseURL();
std::string WebsiteURL();

// Parses the arguments after the program name. Each flag is "-name" or
// "--name"; integer and string flags take "=value" or the next argument,
// boolean flags are set by their presence (or "=true"/"=false").
ParseOutcome ParseFlags(const std::vector<std::string>& args, const Flags& defaults);

// The usage text listing every flag with its help text and default.
std::string Usage(const Flags& defaults);

}  // namespace zv::helper
