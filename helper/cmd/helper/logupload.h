// Diagnostic logs for support: the helper's logs, the newest crash log and
// the plug-ins' logs gathered into one text and posted to the log endpoint
// of the maker's signaling service.
//
// Files are read as they are at that moment while the helper goes on writing
// its log: each is read up to the length it had when opened, without any
// lock the logger takes. Blocking (files, network): call from the blocking
// pool. Nothing is kept between uploads; two may run at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netio/httpclient.h"

namespace zv::helper {

// The largest bundle sent; a longer one keeps its end.
inline constexpr std::size_t kMaxLogBundle = 15 * 1024 * 1024;

// The bundle: the metadata section (when `meta` is not blank), then one
// section per readable file. "no helper logs found in <logs folder>" when
// no file could be read.
base::Result<std::string> collectHelperLogs(const std::string& dataDir, const std::string& meta);

// Plain "*.log" files of `dir` by name, each after its previous generation
// ("<name>.1") when that exists.
std::vector<std::string> pluginLogFiles(const std::string& dir);
// The crash log of `logsDir` whose name sorts last; "" when none.
std::string newestCrashLog(const std::string& logsDir);
// The signaling URL turned into its log endpoint: http(s), path "/logs", no query.
base::Result<std::string> logsEndpoint(const std::string& signalingURL);

// Collects and posts the bundle with a token for `userID`; the stored
// file's reference on success. The upload has no time limit but that of
// `ctx`.
base::Result<std::string> uploadHelperLogs(const base::Context& ctx, const std::string& dataDir,
                                           const std::string& signalingURL, const std::string& userID,
                                           const std::string& meta);

}  // namespace zv::helper
