// Network namespaces for tests: a lab of uniquely named namespaces wired
// with veth pairs, bridges and netfilter rules by `ip`/`nft` commands, and
// the test thread moved into one of them while it runs the code under test.
// Everything the lab made is removed when it is destroyed, test failed or not.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zv::netutil::testing {

// Why namespace tests cannot run here, or "" when they can.
std::string NetnsUnavailable();

// Starts argv inside the namespace `netns` with its output added to `log`;
// the child's pid, or -1.
pid_t SpawnInNetns(const std::string& netns, const std::vector<std::string>& argv, const std::string& log);

class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Creates a namespace for `role` with its loopback up; its unique name.
  std::string Add(const std::string& role);
  const std::string& Name(const std::string& role) const { return names_.at(role); }

  // Runs a shell command in which "{role}" stands for that role's namespace
  // name; false (with the output in Failure()) when it fails.
  bool Sh(const std::string& cmd);
  const std::string& Failure() const { return failure_; }

  // Starts argv inside the role's namespace, output to `log`; stopped by the
  // destructor.
  bool Spawn(const std::string& role, const std::vector<std::string>& argv, const std::string& log);

  // True once `ss` in the role's namespace lists a UDP socket on every port.
  bool WaitUDPListening(const std::string& role, const std::vector<int>& ports);

  // A folder of this lab's own for logs and files.
  const std::string& Dir() const { return dir_; }

 private:
  std::string expand(const std::string& cmd) const;

  std::string prefix_;
  std::string dir_;
  std::map<std::string, std::string> names_;
  std::vector<pid_t> pids_;
  std::string failure_;
};

// Moves the calling thread into a namespace for the guard's lifetime; sockets
// made meanwhile stay in it.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;
  bool Ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace zv::netutil::testing
