// The on-disk history of received images, for the user to look back at
// earlier states of an artboard. Nothing in the helper reads it back.
//
//   history/2025-03-01/sketch_home-screen---dark_1740787200.png
//
// One folder per local calendar day; one file per saved image, named from
// the sanitized tool, the sanitized artboard name (its ID when the name is
// empty) and the save time in Unix seconds. An image is saved only when its
// bytes differ from the last saved image of the same tool and artboard and at
// least 8 seconds have passed since that save. Day folders older than the
// retention are removed by Cleanup; other entries are never touched.
//
// Save and Cleanup may be called from any thread. The duplicate check holds
// `mu` only around the two maps, never across file work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logger.h"

namespace zv::history {

// Minimum time between two saves for one tool and artboard.
inline constexpr std::chrono::seconds kMinSaveInterval{8};

class Store {
 public:
  // A store over the "history" folder of `dataDir`, logging with component
  // "history". `clock` must outlive the store.
  static std::shared_ptr<Store> New(const std::string& dataDir, const logging::Logger& log,
                                    const base::Clock* clock = &base::SystemClock());

  // Writes `bytes` as a new history file unless the duplicate or rate rule
  // says no (or tool, artboard ID or bytes are empty). True when a file was
  // written. A failed write still counts as the key's last save, so the same
  // bytes are not tried again.
  base::Result<bool> Save(std::string_view tool, std::string_view artboardID, std::string_view artboardName,
                          std::string_view format, std::string_view bytes);

  // Removes the day folders whose date lies more than `retentionDays` UTC
  // calendar days before today (UTC). Nothing for a retention of 0 or less.
  // Returns how many were removed and the first error met; a folder that
  // could not be removed is tried again at the next call.
  std::pair<int, std::optional<base::Error>> Cleanup(std::int64_t retentionDays);

  const std::string& Root() const { return root; }

 private:
  Store(std::string r, logging::Logger l, const base::Clock* c) : root(std::move(r)), log(std::move(l)), now(c) {}

  const std::string root;
  const logging::Logger log;
  const base::Clock* const now;
  std::mutex mu;
  std::unordered_map<std::string, std::uint64_t> lastHash;
  // Monotonic: the 8 s rule is a duration, whatever the wall clock does.
  std::unordered_map<std::string, base::MonoTime> lastSave;
};

// A file-name part: lower case, [a-z0-9_-] only (one "-" per other
// character), at most 64 characters, "x" for a blank text.
std::string sanitize(std::string_view s);

// "png", "jpg", "webp" or "bin" for an image format name.
std::string extensionFor(std::string_view format);

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);

// "YYYY-MM-DD" of `t` in the local time zone.
std::string dayFolderName(base::TimePoint t);

}  // namespace zv::history
