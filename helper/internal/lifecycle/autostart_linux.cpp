// The systemd user unit: its file and the `systemctl --user` side. Where no
// user systemd runs (containers, minimal sessions) systemctl fails and every
// step here quietly does nothing: the unit file still waits for the next
// login of a session that has one.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "lifecycle/autostart.h"
#include "lifecycle/command.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

namespace {

// systemd will not run an executable whose path holds a quote, a backslash
// or a control character ("Executable name contains special characters").
bool runnableAsExecutable(std::string_view program) {
  for (unsigned char c : program) {
    if (c == '"' || c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One quoted word of ExecStart. Specifiers are expanded everywhere on the
// line, variables only in the arguments after the executable, so `$` is
// doubled there and must stay single in the executable's own path.
std::string quotedForExec(std::string_view word, bool argument) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += argument ? "$$" : "$"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The ExecStart command for `program`. A path systemd will not execute
// directly is handed to /bin/sh as data ($0), never as script text.
std::string execStartFor(std::string_view program) {
  if (runnableAsExecutable(program)) return quotedForExec(program, false);
  return "/bin/sh -c \"exec \\\"$$0\\\"\" " + quotedForExec(program, true);
}

void systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  (void)RunCommand("systemctl", all, Output::kDiscard);
}

}  // namespace

base::Result<std::string> systemdUnitPath() {
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    config = x;
  } else {
    auto home = HomeDir();
    if (!home) return home;
    config = Join(*home, ".config");
  }
  return Join(Join(Join(config, "systemd"), "user"), std::string(kUnitName));
}

std::string unitContents(std::string_view program) {
  return fmt::format(
      "[Unit]\n"
      "Description=Zorvane preview helper\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      execStartFor(program));
}

base::Result<bool> writeSystemdUnit(const std::string& program) {
  auto path = systemdUnitPath();
  if (!path) return base::Fail(path.error());
  const std::string dir = path->substr(0, path->rfind('/'));
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error());
  const std::string content = unitContents(program);
  if (auto existing = base::ReadFile(*path); existing && *existing == content) return false;
  if (auto r = base::WriteFileAtomic(*path, content, "systemd unit", 0644); !r) return base::Fail(r.error());
  return true;
}

std::string unitOfCgroup(std::string_view text) {
  // "hierarchy-ID:controllers:path" per line. systemd keeps its units in the
  // unified hierarchy (empty controllers) and, on hybrid hosts, mirrors them
  // in the named "systemd" one, which then wins.
  std::string_view unified, named;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (controllers == "name=systemd") named = path;
    if (controllers.empty()) unified = path;
  }
  std::string_view path = named.empty() ? unified : named;
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool StartedByLoginService() {
  auto text = base::ReadFile("/proc/self/cgroup");
  return text && unitOfCgroup(*text) == kUnitName;
}

std::string_view LoginServiceManager() { return "systemd"; }

bool systemdUnitEnabled() {
  return RunCommand("systemctl", {"--user", "is-enabled", "--quiet", std::string(kUnitName)}, Output::kDiscard)
      .Status.has_value();
}

base::Result<std::string> EnsureAutostart(const std::string& program) {
  auto wrote = writeSystemdUnit(program);
  if (!wrote) return base::Fail(wrote.error());
  // A running systemd keeps its old copy of a changed unit until told.
  if (*wrote) systemctl({"daemon-reload"});
  if (!systemdUnitEnabled()) systemctl({"enable", std::string(kUnitName)});
  return std::string("systemd");
}

base::Result<void> RemoveAutostart() {
  auto path = systemdUnitPath();
  if (!path) return base::Fail(path.error());
  systemctl({"disable", std::string(kUnitName)});
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "remove {}", *path));
  }
  systemctl({"daemon-reload"});
  return {};
}

}  // namespace zv::lifecycle
