/*
 * Turns the command line into a Flags value, a request for help or an error text, and builds the
 * usage text and the default service URLs. One table of names, types and help texts drives both
 * parsing and usage. The mappings from a name to its field or default are written out by hand, so
 * a new flag needs changes there as well as in the table. Parsing starts from the caller's
 * defaults and overwrites only what the arguments name.
 */
#include "flags.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"

namespace zv::helper {

namespace {

enum class Type { kInt, kString, kBool };

struct Spec {
  const char* name;
  Type type;
  const char* help;
};

// Sorted by name, the order the usage text lists them in.
constexpr Spec kSpecs[] = {
    {"disable-mdns", Type::kBool, "Disable mDNS publishing"},
    {"mobile-port", Type::kInt, "TCP port for mobile WebSocket server"},
    {"plugin-port", Type::kInt, "TCP port for plugin WebSocket server"},
    {"signaling-url", Type::kString, "Signaling server WebSocket URL (empty = disabled)"},
    {"usb-connect", Type::kBool, "Debug: auto-connect the first USB device on startup"},
    {"v", Type::kBool, "Enable debug logging"},
};

const Spec* Find(std::string_view name) {
  for (const auto& s : kSpecs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Any name not listed ends at verbose, so a new boolean flag must get its own line before the last
// one.
bool* BoolField(Flags& f, std::string_view name) {
  if (name == "disable-mdns") return &f.disableMDNS;
  if (name == "usb-connect") return &f.usbConnect;
  return &f.verbose;
}

std::string DefaultText(const Flags& d, std::string_view name) {
  if (name == "mobile-port") return fmt::format(" (default {})", d.mobilePort);
  if (name == "plugin-port") return fmt::format(" (default {})", d.pluginPort);
  if (name == "signaling-url" && !d.signalingURL.empty()) return fmt::format(" (default \"{}\")", d.signalingURL);
  return "";
}

}  // namespace

std::string DefaultSignalingURL() {
  std::string_view host = build::kSignalingHost;
  if (host.empty()) return "";
  return fmt::format("wss://{}/ws", host);
}

namespace {

// A variable set to the empty string counts as unset, so it cannot blank out the build's value.
std::string fromEnv(const char* name, std::string_view fallback) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return std::string(fallback);
}

}  // namespace

std::string AccountBaseURL() {
  std::string url = fromEnv("ZV_ACCOUNT_URL", build::kAccountOrigin);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string WebsiteURL() { return fromEnv("ZV_WEBSITE_URL", build::kWebsite); }

std::string Usage(const Flags& defaults) {
  std::string out = "Usage of helper:\n";
  for (const auto& s : kSpecs) {
    std::string_view name = s.name;
    std::string line = fmt::format("  -{}", name);
    if (s.type == Type::kInt) line += " int";
    if (s.type == Type::kString) line += " string";
    // One-letter boolean flags keep their help on the same line.
    line += (name.size() == 1 && s.type == Type::kBool) ? "\t" : "\n    \t";
    line += s.help;
    line += DefaultText(defaults, name);
    out += line + "\n";
  }
  return out;
}

ParseOutcome ParseFlags(const std::vector<std::string>& args, const Flags& defaults) {
  ParseOutcome out;
  out.flags = defaults;
  // Returns a copy of the outcome. Flags parsed before the bad argument remain in it, so callers
  // must look at kind first.
  auto fail = [&](std::string msg) {
    out.kind = ParseOutcome::kError;
    out.message = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Ends the flags. The helper takes no positional arguments, so anything that follows is an
    // error.
    if (arg == "--") {
      if (i + 1 < args.size()) return fail(fmt::format("unexpected argument: {}", args[i + 1]));
      break;
    }
    // A lone "-" is refused here too, which guarantees that arg[1] exists below.
    if (arg.size() < 2 || arg[0] != '-') return fail(fmt::format("unexpected argument: {}", arg));
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    // "-v" and "--v" both leave "v"; "---v" leaves "-v" and is refused, as is "-=x", which has no
    // name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=' only, so "-signaling-url=a=b" keeps "a=b" as its value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // Help is not in the table, so it is tested before the lookup. It ends parsing at once: later
    // arguments are not examined, but an earlier bad one has already won.
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::kHelp;
      return out;
    }
    const Spec* spec = Find(name);
    if (!spec) return fail(fmt::format("flag provided but not defined: -{}", name));
    // A boolean flag never takes the next argument: "-v false" turns verbose on and then fails on
    // "false" as unexpected.
    if (spec->type == Type::kBool) {
      bool v = true;
      if (has_value) {
        if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
          v = true;
        } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                   value == "False") {
          v = false;
        } else {
          return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
        }
      }
      *BoolField(out.flags, name) = v;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken as it stands, even with a leading dash: "-plugin-port -v" fails
      // with "-v" as an invalid value.
      value = args[++i];
    }
    // signaling-url is the only string flag in the table, so the name is not looked at; a second
    // one would need a choice here.
    if (spec->type == Type::kString) {
      out.flags.signalingURL = std::string(value);
      continue;
    }
    int port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // from_chars stops at the first character that does not fit, so "95x" parses as 95 and is
    // caught by the end check. A number too large for int sets ec, and "-5" parses but falls
    // outside the range. Port 0 is accepted.
    if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
      return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
    }
    (name == "plugin-port" ? out.flags.pluginPort : out.flags.mobilePort) = port;
  }
  return out;
}

}  // namespace zv::helper
