// The single-instance lock on "helper.lock": a cross-process exclusion
// between helper instances of one user, held through an advisory flock that
// dies with its process, so a crashed helper never blocks the next start.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace zv::lifecycle {

// "another helper instance is already running".
const base::Error& ErrAnotherInstance();

struct LockOptions {
  std::chrono::milliseconds Window{5000};
  std::chrono::milliseconds Step{100};
};

class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Releases the advisory lock and closes the file; the PID text stays.
  // Calling it twice does nothing.
  void Release();

  // Set when the lock could not be taken for another reason than a holder:
  // the helper then runs without duplicate-instance protection.
  std::optional<base::Error> Degraded;

 private:
  friend base::Result<std::unique_ptr<Lock>> AcquireLock(const std::string&, LockOptions);
  explicit Lock(int fd) : f(fd) {}
  int f;  // -1 after release
};

// Takes the lock, retrying every Step while another process holds it and
// giving up after an attempt made Window or later after the first one.
base::Result<std::unique_ptr<Lock>> AcquireLock(const std::string& data_dir, LockOptions opts = {});

// The PID recorded in "helper.lock", if one can be read.
std::optional<long> LockedPID(const std::string& data_dir);

}  // namespace zv::lifecycle
