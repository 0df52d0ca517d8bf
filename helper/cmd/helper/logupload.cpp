#include "logupload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/jsondoc.h"
#include "discovery/signtoken.h"

namespace zv::helper {

namespace {

constexpr std::string_view kTruncated = "[... truncated to last 15MB ...]\n";
constexpr std::size_t kMaxAnswer = 4096;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only a plain file itself counts: a symbolic link is never followed, or a
// plug-in's log pointing at the credential file would upload the token.
bool isPlainFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in `dir`; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A log file as it was when opened: its length then and whether it ended a
// line. A log still being written is read to where it was, never into a
// line half written.
struct logFile {
  std::string name;
  int fd = -1;
  std::size_t size = 0;
  bool endsLine = false;

  logFile() = default;
  logFile(logFile&& o) noexcept : name(std::move(o.name)), fd(std::exchange(o.fd, -1)), size(o.size), endsLine(o.endsLine) {}
  logFile& operator=(logFile&&) = delete;
  ~logFile() {
    if (fd >= 0) ::close(fd);
  }
  // The section of the bundle: header, content, a newline ending its last
  // line if it had none, and an empty line.
  std::size_t sectionSize() const { return header().size() + size + (size > 0 && !endsLine ? 1 : 0) + 1; }
  std::string header() const { return "==== " + name + " ====\n"; }
};

bool preadAll(int fd, char* out, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

// Opens a log that is a plain file itself (no link followed; O_NONBLOCK so a
// FIFO put there cannot hold the open).
std::optional<logFile> openLog(const std::string& path, std::string name) {
  logFile f;
  f.name = std::move(name);
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  f.size = static_cast<std::size_t>(st.st_size);
  char last = '\n';
  if (f.size > 0 && !preadAll(f.fd, &last, 1, static_cast<off_t>(f.size - 1))) return std::nullopt;
  f.endsLine = last == '\n';
  return f;
}

// The last `n` of the file's first `size` bytes; shorter when the file
// shrank meanwhile.
std::string readTail(const logFile& f, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  off_t at = static_cast<off_t>(f.size - n);
  while (got < n) {
    const ssize_t r = ::pread(f.fd, out.data() + got, n - got, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
    at += r;
  }
  out.resize(got);
  return out;
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> pluginLogFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : listDir(dir)) {
    if (!endsWith(name, ".log")) continue;
    const std::string path = dir + "/" + name;
    if (!isPlainFile(path)) continue;
    if (isPlainFile(path + ".1")) out.push_back(path + ".1");
    out.push_back(path);
  }
  return out;
}

std::string newestCrashLog(const std::string& logsDir) {
  std::string newest;
  for (const auto& name : listDir(logsDir)) {
    if (name.starts_with("crash-") && endsWith(name, ".log") && isPlainFile(logsDir + "/" + name)) newest = name;
  }
  return newest.empty() ? "" : logsDir + "/" + newest;
}

base::Result<std::string> collectHelperLogs(const std::string& dataDir, const std::string& meta) {
  const std::string logsDir = dataDir + "/logs";
  std::string bundle;
  if (!trimSpace(meta).empty()) bundle += "==== meta ====\n" + meta + "\n==== /meta ====\n\n";
  std::vector<std::string> files{logsDir + "/helper.log.1", logsDir + "/helper.log"};
  if (auto crash = newestCrashLog(logsDir); !crash.empty()) files.push_back(crash);
  for (auto& p : pluginLogFiles(dataDir + "/plugin-logs")) files.push_back(std::move(p));
  std::vector<logFile> logs;
  for (const auto& path : files) {
    if (auto f = openLog(path, baseName(path))) logs.push_back(std::move(*f));
  }
  if (logs.empty()) return base::Fail(base::Errorf("no helper logs found in {}", logsDir));
  // Only the last kMaxLogBundle bytes of the bundle are sent, so each file
  // is read only as far back as that window reaches into its section.
  std::size_t after = 0;  // the sections after the one at hand
  std::vector<std::size_t> want(logs.size());
  for (std::size_t i = logs.size(); i-- > 0;) {
    const std::size_t room = after < kMaxLogBundle ? kMaxLogBundle - after : 0;
    want[i] = std::min(logs[i].size, room);
    after += logs[i].sectionSize();
  }
  const std::size_t whole = bundle.size() + after;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const auto& f = logs[i];
    bundle += f.header();
    bundle += readTail(f, want[i]);
    if (f.size > 0 && !f.endsLine) bundle += '\n';
    bundle += '\n';
  }
  if (whole > kMaxLogBundle) {
    const std::size_t keep = std::min(kMaxLogBundle, bundle.size());
    bundle = std::string(kTruncated) + bundle.substr(bundle.size() - keep);
  }
  return bundle;
}

base::Result<std::string> logsEndpoint(const std::string& signalingURL) {
  if (signalingURL.empty()) return base::Fail(base::Error("signaling URL not configured"));
  auto parsed = boost::urls::parse_uri(signalingURL);
  if (!parsed) return base::Fail(base::Errorf("parse signaling url {:?}: {}", signalingURL, parsed.error().message()));
  boost::urls::url u(*parsed);
  if (u.scheme() == "ws") u.set_scheme("http");
  else if (u.scheme() == "wss") u.set_scheme("https");
  u.set_path("/logs");
  u.remove_query();
  return std::string(u.buffer());
}

base::Result<std::string> uploadHelperLogs(const base::Context& ctx, const std::string& dataDir,
                                           const std::string& signalingURL, const std::string& userID,
                                           const std::string& meta) {
  auto endpoint = logsEndpoint(signalingURL);
  if (!endpoint) return base::Fail(endpoint.error());
  auto bundle = collectHelperLogs(dataDir, meta);
  if (!bundle) return base::Fail(bundle.error());
  const std::string token = discovery::SignalingJWT(userID);
  if (token.empty()) return base::Fail(base::Error("no signaling token: the build has no signing secret and ZV_SIGNALING_SECRET is not set"));

  netio::HTTPRequest req;
  req.Method = "POST";
  req.URL = *endpoint + "?token=";
  netio::AppendQueryEscaped(req.URL, token);
  req.URL += "&device=";
  netio::AppendQueryEscaped(req.URL, "helper-darwin");
  req.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  req.Body = std::move(*bundle);
  // The caller's context is the only time limit; a ws signaling URL has a
  // plain http log endpoint.
  const netio::HTTPClient client({.Timeout = std::chrono::hours(24), .MaxBody = kMaxAnswer, .AllowPlainHTTP = true});
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200) {
    return base::Fail(base::Errorf("server returned {}: {}", resp->Status, trimSpace(resp->Body)));
  }
  std::string stored;
  if (auto doc = base::ParseJSON(resp->Body); doc && doc->kind == base::JSONNode::Kind::Object) {
    for (const auto& [key, value] : doc->members) {
      if (base::KeyEquals(key, "stored") && value.kind == base::JSONNode::Kind::String) stored = value.text;
    }
  }
  return stored;
}

}  // namespace zv::helper
