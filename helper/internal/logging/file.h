// RotatingFile: an append-only log file that keeps at most two generations.
//
// When a write would take the file past `max` bytes, the file is renamed to
// "<path>.1" (replacing the older generation) and a fresh one is started, so
// the log never takes much more than twice the limit. Writers are serialised
// by `mu`, and rotation happens under the same lock, so a line is never split
// across two files. A single write longer than the limit still goes whole
// into a fresh file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"

namespace zv::logging {

class RotatingFile : public Writer {
 public:
  // Opens `path` for appending (creating its folder, 0700, and the file,
  // 0600); its current size counts towards `max`. `max` <= 0: no limit.
  static base::Result<std::shared_ptr<RotatingFile>> Open(const std::string& path, std::int64_t max);
  ~RotatingFile() override;

  base::Result<std::size_t> Write(std::string_view data) override;
  base::Result<void> Close();

  std::int64_t Size() const;

 private:
  RotatingFile(std::string path, std::int64_t max, int fd, std::int64_t size)
      : path_(std::move(path)), max_(max), f_(fd), size_(size) {}
  void rotate();

  mutable std::mutex mu_;
  const std::string path_;
  const std::int64_t max_;
  int f_;  // -1 when no file is open
  std::int64_t size_;
};

// The helper's log output: every line goes to the file first and to standard
// output second; a line the file refused is not passed on.
class FanOut : public Writer {
 public:
  FanOut(std::shared_ptr<Writer> file, int stdout_fd = 1) : file_(std::move(file)), fd_(stdout_fd) {}
  base::Result<std::size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<Writer> file_;  // may be empty: standard output only
  int fd_;
};

}  // namespace zv::logging
