/*
 * Implements the single-instance lock with flock on an open file that also records the holder's
 * PID. AcquireLock opens the file, tries the lock without blocking until its window has passed,
 * then writes the PID; the returned Lock owns the descriptor. LockedPID only reads the text and
 * does not test whether the lock is held.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "lifecycle/lock.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

const base::Error& ErrAnotherInstance() {
  static const base::Error e = base::Error::Sentinel("another helper instance is already running");
  return e;
}

Lock::~Lock() { Release(); }

void Lock::Release() {
  if (f < 0) return;
  ::flock(f, LOCK_UN);
  ::close(f);
  f = -1;
}

base::Result<std::unique_ptr<Lock>> AcquireLock(const std::string& data_dir, LockOptions opts) {
  const std::string path = Join(data_dir, "helper.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "open lock"));
  std::unique_ptr<Lock> lock(new Lock(fd));

  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    // Taken before the try, so giving up needs an attempt that began at or after Window. With 300
    // ms and 50 ms steps that is about the seventh; a zero Window allows one.
    const auto attempt = std::chrono::steady_clock::now();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      lock->Degraded = base::Wrapf(base::Error::FromErrno(err), "lock {}", path);
      break;
    }
    if (attempt - first >= opts.Window) {
      ::close(fd);
      // Stops the destructor from closing the same descriptor number again.
      lock->f = -1;
      return base::Fail(ErrAnotherInstance());
    }
    std::this_thread::sleep_for(opts.Step);
  }

  // Best effort: a failure here only loses the PID hint, not the lock.
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid());
    if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) ::fsync(fd);
  }
  return lock;
}

std::optional<long> LockedPID(const std::string& data_dir) {
  auto text = base::ReadFile(Join(data_dir, "helper.lock"));
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    long pid = std::stol(*text, &used);
    // Trailing characters, even a newline, make the text invalid.
    if (used != text->size() || pid <= 0) return std::nullopt;
    return pid;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zv::lifecycle
