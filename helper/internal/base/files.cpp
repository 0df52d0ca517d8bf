/*
 * Replaces files whole through a temporary sibling, creates folder chains and reads files into
 * memory. A write goes through unlink, exclusive create, data, fsync and close before the rename,
 * so the target changes only once its new content is complete. System failures come back as Errors
 * that keep the errno, with the stage or path put in front.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zv::base {

namespace {

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data; the rest goes round again, and a call interrupted by a
    // signal is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::LastErrno());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A ".tmp" left by a crash keeps its own mode and may be a symbolic link
// planted to redirect the write: it goes, and the new one is created afresh,
// never through a link, with exactly `mode` whatever the umask says.
Result<void> WriteTmp(const std::string& tmp, std::string_view data, mode_t mode) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(Error::LastErrno());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::LastErrno());
  Result<void> r;
  if (::fchmod(fd, mode) != 0) r = Fail(Error::LastErrno());
  if (r) r = WriteAll(fd, data);
  // Flushed before the caller renames, so that after a crash the final name does not point at data
  // that was never written.
  if (r && ::fsync(fd) != 0) r = Fail(Error::LastErrno());
  // Closed whether or not a step failed, but its error counts only if nothing failed before.
  if (::close(fd) != 0 && r) r = Fail(Error::LastErrno());
  return r;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view what, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto r = WriteTmp(tmp, data, mode); !r) {
    ::unlink(tmp.c_str());
    return Fail(Wrapf(r.error(), "write tmp {}", what));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    Error cause = Error::LastErrno();
    ::unlink(tmp.c_str());
    return Fail(Wrapf(cause, "rename {}", what));
  }
  return {};
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(Error("mkdir: empty path"));
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Wrapf(Error::LastErrno(), "mkdir {}", cur));
    }
  }
  // EEXIST is also what a plain file gives, so the end result must be checked to be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Wrapf(Error::LastErrno(), "mkdir {}", path));
  if (!S_ISDIR(st.st_mode)) return Fail(Wrapf(Error::FromErrno(ENOTDIR), "mkdir {}", path));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrapf(Error::LastErrno(), "open {}", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Wrapf(Error::LastErrno(), "read {}", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zv::base
