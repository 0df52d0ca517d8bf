/*
 * Redirects standard error to a new file for the run and tidies up at its end. The caller keeps
 * the record that installCrashOutput returns and hands it to removeIfEmpty when the run is over.
 */
#include "crashoutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "lifecycle/crashlog.h"
#include "lifecycle/paths.h"

namespace zv::helper {

base::Result<void> setCrashOutput(const CrashOutput& out, int stderr_fd) {
  if (::dup2(out.fd, stderr_fd) < 0) return base::Fail(base::Error::LastErrno());
  return {};
}

std::optional<CrashOutput> installCrashOutput(const std::string& data_dir, const logging::Logger& log, int stderr_fd) {
  const std::string logs = lifecycle::Join(data_dir, "logs");
  if (!base::MakeDirs(logs, 0700)) return std::nullopt;
  CrashOutput out;
  out.fd = lifecycle::CreateCrashFile(logs, &out.path);
  if (out.fd < 0) return std::nullopt;
  // On failure both the descriptor and the new file are given up, so no empty file stays behind.
  if (auto r = setCrashOutput(out, stderr_fd); !r) {
    log.Warn("set crash output failed", {{"err", r.error()}});
    ::close(out.fd);
    ::unlink(out.path.c_str());
    return std::nullopt;
  }
  return out;
}

void removeIfEmpty(CrashOutput& out) {
  if (out.fd < 0) return;
  struct stat st {};
  // If the size cannot be read, the file is kept.
  bool have_size = ::stat(out.path.c_str(), &st) == 0;
  ::close(out.fd);
  // Makes a second call do nothing, instead of closing a descriptor number that may since have
  // been reused.
  out.fd = -1;
  if (have_size && st.st_size == 0) ::unlink(out.path.c_str());
}

}  // namespace zv::helper
