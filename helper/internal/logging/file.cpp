/*
 * Writes log lines to a size-limited file and copies them to a second descriptor. Open starts the
 * byte count at the file's current size, Write adds to it and calls rotate when the next line
 * would not fit, and FanOut goes through its file writer before its own descriptor.
 */
#include "logging/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"

namespace zv::logging {

namespace {

// A write may take only part of the data, so this repeats from where it stopped; on an error the
// bytes already written are not reported.
base::Result<std::size_t> WriteFd(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::LastErrno());
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  // "/x" gives "/", "a/x" gives "a", and a bare "x" gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

base::Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(const std::string& path, std::int64_t max) {
  if (auto r = base::MakeDirs(Dir(path), 0700); !r) return base::Fail(r.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "open {}", path));
  struct stat st {};
  std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  return std::shared_ptr<RotatingFile>(new RotatingFile(path, max, fd, size));
}

RotatingFile::~RotatingFile() {
  if (f_ >= 0) ::close(f_);
}

base::Result<std::size_t> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Reaching the limit exactly does not rotate: 8 + 2 bytes still fit a limit of 10.
  if (max_ > 0 && size_ + static_cast<std::int64_t>(data.size()) > max_) rotate();
  if (f_ < 0) return base::Fail(base::Error::FromErrno(EBADF));
  auto n = WriteFd(f_, data);
  if (n) size_ += static_cast<std::int64_t>(*n);
  return n;
}

// Call with mu_ held; it takes no lock itself.
void RotatingFile::rotate() {
  if (f_ >= 0) ::close(f_);
  // A failed rename only means the old generation is lost; logging goes on.
  (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  f_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f_ < 0) f_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  size_ = 0;
}

base::Result<void> RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (f_ < 0) return base::Fail(base::Error::FromErrno(EINVAL));
  int rc = ::close(f_);
  // Cleared before the result is looked at, so neither the destructor nor a second Close closes
  // the same number again.
  f_ = -1;
  if (rc != 0) return base::Fail(base::Error::LastErrno());
  return {};
}

std::int64_t RotatingFile::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

base::Result<std::size_t> FanOut::Write(std::string_view data) {
  if (file_) {
    auto r = file_->Write(data);
    if (!r) return r;
  }
  return WriteFd(fd_, data);
}

}  // namespace zv::logging
