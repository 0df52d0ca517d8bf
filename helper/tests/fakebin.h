// Fake `launchctl`, `osascript` and `open` for tests: small shell scripts in a
// folder of their own that a test puts first on PATH. Each call is recorded in
// "<dir>/calls" as one line: the program's name and every argument in
// brackets ("launchctl [print] [gui/0/cn.kestrune.helper]"); an argument that
// spans lines spans them there too. Each program answers as the test set it:
// what it prints, its exit status, and an optional shell command it runs
// first (a fake launchd that really starts something).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zv::testing {

class FakeBin {
 public:
  struct Answer {
    int status = 0;
    std::string output;  // printed on standard output
    std::string stderrOutput;
    std::string run;  // a shell command run before answering
  };

  FakeBin() {
    char tmpl[] = "/tmp/zv-fakebin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~FakeBin() { std::filesystem::remove_all(dir_); }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string CallsPath() const { return dir_ + "/calls"; }

  // `name` answers by its first argument ("print", "kickstart"); "*" is the
  // answer for every other first argument (default: status 0, silent).
  void Program(const std::string& name, const std::map<std::string, Answer>& answers) {
    std::string script = "#!/bin/sh\n{ printf '%s' " + Quote(name) +
                         "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> " +
                         Quote(CallsPath()) + "\ncase \"$1\" in\n";
    auto emit = [&](const std::string& pattern, const Answer& a) {
      script += "  " + pattern + ")\n";
      if (!a.run.empty()) script += "    " + a.run + "\n";
      if (!a.output.empty()) script += "    printf '%s' " + Quote(a.output) + "\n";
      if (!a.stderrOutput.empty()) script += "    printf '%s' " + Quote(a.stderrOutput) + " >&2\n";
      script += "    exit " + std::to_string(a.status) + " ;;\n";
    };
    Answer fallback;
    for (const auto& [key, a] : answers) {
      if (key == "*") {
        fallback = a;
      } else {
        emit(Quote(key), a);
      }
    }
    emit("*", fallback);
    script += "esac\n";
    Write(name, script);
  }

  // A program that runs `body` (a shell script after the recording line).
  void Script(const std::string& name, const std::string& body) {
    Write(name, "#!/bin/sh\n{ printf '%s' " + Quote(name) +
                    "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> " + Quote(CallsPath()) +
                    "\n" + body);
  }

  // Every recorded call, in order; empty when nothing ran.
  std::string CallsText() const {
    std::ifstream in(CallsPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(CallsText());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void ClearCalls() const { std::filesystem::remove(CallsPath()); }

  // PATH with this folder first.
  std::string Path() const {
    const char* old = ::getenv("PATH");
    return dir_ + ":" + (old ? old : "/usr/bin:/bin");
  }

  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

 private:
  void Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0755);
  }

  std::string dir_;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zv::testing
