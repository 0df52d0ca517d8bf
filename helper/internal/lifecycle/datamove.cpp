#include "lifecycle/datamove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"

namespace zv::lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingSuffix = ".moving";
constexpr std::string_view kPartSuffix = ".moving-part";

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

base::Error fsError(const std::error_code& ec, std::string_view what, const std::string& path) {
  return base::Wrapf(base::Error::FromErrno(ec.value()), "{} {}", what, path);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Flushes a folder's entry list, so a rename into it survives a power cut.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies `src` (file, folder or symbolic link) to `part`, flushes it and
// renames it to `dst`. The caller removes `src` afterwards.
base::Result<void> copyOver(const std::string& src, const std::string& part, const std::string& dst) {
  std::error_code ec;
  fs::remove_all(part, ec);
  fs::copy(src, part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(part, ec);
    return base::Fail(base::Wrapf(base::Error::FromErrno(ec.value() ? ec.value() : EIO), "copy {}", src));
  }
  // The copy goes through the page cache; the original is removed next, so
  // the copy must be on disk first.
  ::sync();
  if (::rename(part.c_str(), dst.c_str()) != 0) {
    auto err = base::Wrapf(base::Error::LastErrno(), "rename {}", part);
    fs::remove_all(part, ec);
    return base::Fail(err);
  }
  return {};
}

// Moves one entry into the staging folder, or finishes an interrupted move.
base::Result<void> moveEntry(const std::string& src, const std::string& dst) {
  std::error_code ec;
  if (exists(dst)) {
    // Complete in the staging folder (see the header): what remains in the
    // old folder is a half-removed leftover of a copy across file systems.
    fs::remove_all(src, ec);
    if (ec) return base::Fail(fsError(ec, "remove", src));
    return {};
  }
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  if (errno != EXDEV) return base::Fail(base::Wrapf(base::Error::LastErrno(), "rename {}", src));
  if (auto r = copyOver(src, dst + std::string(kPartSuffix), dst); !r) return r;
  fs::remove_all(src, ec);
  if (ec) return base::Fail(fsError(ec, "remove", src));
  return {};
}

}  // namespace

namespace {

base::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  if (ec) return base::Fail(fsError(ec, "read folder", dir));
  std::sort(names.begin(), names.end());
  return names;
}

// The target exists: move what it lacks, keep what it has (see the header).
base::Result<FolderMove> mergeInto(const std::string& from, const std::string& to,
                                   const std::vector<std::string>& superseded) {
  FolderMove out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(to, ec)) {
    if (endsWith(e.path().filename().string(), kPartSuffix)) fs::remove_all(e.path(), ec);
  }
  auto names = sortedNames(from);
  if (!names) return base::Fail(names.error());
  for (const auto& name : *names) {
    const std::string src = from + "/" + name, dst = to + "/" + name;
    if (exists(dst)) {
      if (std::find(superseded.begin(), superseded.end(), name) != superseded.end()) {
        fs::remove_all(src, ec);
        if (ec) return base::Fail(fsError(ec, "remove", src));
      } else {
        out.leftBehind.push_back(name);
      }
      continue;
    }
    if (auto r = moveEntry(src, dst); !r) return base::Fail(r.error());
    out.moved.push_back(name);
  }
  syncDir(to);
  if (out.leftBehind.empty()) ::rmdir(from.c_str());
  return out;
}

void removeParts(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (endsWith(e.path().filename().string(), kPartSuffix)) fs::remove_all(e.path(), ec);
  }
}

// A move cut short before its last rename, whose target appeared meanwhile
// (an install, a plug-in writing its logs): the staging folder holds the
// user's data, whole. It goes into the target like the old folder's entries
// would; a copy still in the old folder of something staged is a leftover.
base::Result<FolderMove> mergeStagingInto(const std::string& from, bool haveFrom, const std::string& staging,
                                          const std::string& to, const std::vector<std::string>& superseded) {
  std::error_code ec;
  removeParts(staging);
  if (haveFrom) {
    auto names = sortedNames(from);
    if (!names) return base::Fail(names.error());
    for (const auto& name : *names) {
      if (!exists(staging + "/" + name)) continue;
      fs::remove_all(from + "/" + name, ec);
      if (ec) return base::Fail(fsError(ec, "remove", from + "/" + name));
    }
  }
  return mergeInto(staging, to, superseded);
}

void addSorted(std::vector<std::string>& into, const std::vector<std::string>& more) {
  into.insert(into.end(), more.begin(), more.end());
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

}  // namespace

base::Result<FolderMove> MoveFolderContents(const std::string& from, const std::string& to,
                                            const std::vector<std::string>& superseded) {
  FolderMove out;
  const std::string staging = to + std::string(kStagingSuffix);
  std::error_code ec;

  const bool haveFrom = fs::is_directory(from, ec);
  if (exists(to)) {
    if (exists(staging)) {
      auto staged = mergeStagingInto(from, haveFrom, staging, to, superseded);
      if (!staged) return base::Fail(staged.error());
      out = std::move(*staged);
    }
    if (!haveFrom) return out;
    auto merged = mergeInto(from, to, superseded);
    if (!merged) return base::Fail(merged.error());
    addSorted(out.moved, merged->moved);
    addSorted(out.leftBehind, merged->leftBehind);
    return out;
  }
  if (!haveFrom && !exists(staging)) return out;

  if (auto r = base::MakeDirs(fs::path(to).parent_path().string(), 0700); !r) return base::Fail(r.error());
  if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "mkdir {}", staging));
  }
  // It becomes the data directory, which is private whatever made it first.
  if (::chmod(staging.c_str(), 0700) != 0) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "chmod {}", staging));
  }
  // A copy that was cut short: its source is still in the old folder.
  for (const auto& e : fs::directory_iterator(staging, ec)) {
    if (endsWith(e.path().filename().string(), kPartSuffix)) fs::remove_all(e.path(), ec);
  }

  if (haveFrom) {
    auto names = sortedNames(from);
    if (!names) return base::Fail(names.error());
    for (const auto& name : *names) {
      if (auto r = moveEntry(from + "/" + name, staging + "/" + name); !r) return base::Fail(r.error());
      out.moved.push_back(name);
    }
  }
  syncDir(staging);
  if (::rename(staging.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "rename {}", staging));
  }
  syncDir(fs::path(to).parent_path().string());
  out.created = true;
  // Only an empty folder goes; anything that appeared meanwhile stays.
  if (haveFrom) ::rmdir(from.c_str());
  return out;
}

base::Result<bool> MoveFileIfAbsent(const std::string& from, const std::string& to) {
  if (exists(to) || !exists(from)) return false;
  const std::string dir = fs::path(to).parent_path().string();
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EXDEV) return base::Fail(base::Wrapf(base::Error::LastErrno(), "rename {}", from));
    if (auto r = copyOver(from, to + std::string(kPartSuffix), to); !r) return base::Fail(r.error());
    if (::unlink(from.c_str()) != 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "remove {}", from));
  }
  syncDir(dir);
  return true;
}

}  // namespace zv::lifecycle
