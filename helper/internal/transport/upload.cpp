// Image upload from a phone: decode, stage as a private temporary file, hand
// to the design tool's plug-in, and answer the phone once, when the plug-in
// reports back or the timeout passes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <boost/json/object.hpp>

#include "base/files.h"
#include "base/task.h"
#include "transport/lanserver.h"
#include "transport/session.h"

namespace json = boost::json;
namespace asio = boost::asio;

namespace zv::transport {

namespace {

constexpr const char* kDecodeFailed = "image data could not be decoded";
constexpr const char* kNoHandler = "this design tool cannot open uploaded images";
constexpr const char* kStageFailed = "could not stage the image on disk";
constexpr const char* kNoTool = "no design tool is connected";
constexpr const char* kTimedOut = "the design tool did not respond";

struct uploadPayload {
  std::string UploadID;
  std::string FileName;
  std::string MimeType;
  std::string Data;
};

// Strict like a typed decoder: every key is optional, but a key present with
// a value that is neither a string nor null fails the payload.
base::Result<uploadPayload> decodeUploadPayload(const json::value& payload) {
  uploadPayload p;
  if (payload.is_null()) return p;
  const auto* obj = payload.if_object();
  if (!obj) return base::Fail(base::Error("payload is not an object"));
  auto take = [obj](std::string_view key, std::string& out) -> base::Result<void> {
    auto it = obj->find(key);
    if (it == obj->end() || it->value().is_null()) return {};
    if (!it->value().is_string()) return base::Fail(base::Errorf("{}: want string", key));
    out = std::string(it->value().get_string());
    return {};
  };
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"uploadId", &p.UploadID},
                          {"fileName", &p.FileName},
                          {"mimeType", &p.MimeType},
                          {"data", &p.Data}}) {
    if (auto r = take(key, *out); !r) return base::Fail(r.error());
  }
  return p;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view in) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t quad[4];
  int n = 0;
  int pad = 0;
  for (char ch : in) {
    if (ch == '\r' || ch == '\n') continue;
    if (pad > 0 && ch != '=') return std::nullopt;  // data after padding
    if (ch == '=') {
      if (n < 2) return std::nullopt;
      ++pad;
      quad[n++] = 0;
    } else {
      int v = table[static_cast<unsigned char>(ch)];
      if (v < 0) return std::nullopt;
      quad[n++] = static_cast<std::uint32_t>(v);
    }
    if (n == 4) {
      const std::uint32_t b = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out.push_back(static_cast<char>(b >> 16));
      if (pad < 2) out.push_back(static_cast<char>(b >> 8 & 0xff));
      if (pad < 1) out.push_back(static_cast<char>(b & 0xff));
      n = 0;
      if (pad > 0) pad = 3;  // nothing may follow a padded group
    }
  }
  if (n != 0) return std::nullopt;
  return out;
}

std::string uploadDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/ZorvaneUploads";
}

std::string uploadExtension(const std::string& fileName, const std::string& mimeType) {
  const auto slash = fileName.rfind('/');
  const auto dot = fileName.rfind('.');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = fileName.substr(dot);
  // The extension becomes part of a file name; a NUL would cut it short.
  if (ext.find('\0') != std::string::npos) ext.clear();
  if (ext.empty()) return mimeType == "image/png" ? ".png" : ".jpg";
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

base::Result<std::string> stageUpload(const std::string& dir, const std::string& fileName,
                                      const std::string& mimeType, const std::string& bytes) {
  const std::string ext = uploadExtension(fileName, mimeType);
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error());
  std::string path = dir + "/upload-XXXXXX" + ext;
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  // mkstemps creates the file new, with a random part and mode 0600.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "create upload file"));
  path.assign(tmpl.data());
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = base::Error::LastErrno();
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(base::Wrapf(err, "write upload file"));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    auto err = base::Error::LastErrno();
    ::unlink(path.c_str());
    return base::Fail(base::Wrapf(err, "close upload file"));
  }
  return path;
}

void LANServer::sendUploadAck(mobileSession& s, const std::string& uploadID, const std::string& status,
                              const std::string& message) {
  json::object p;
  p["uploadId"] = uploadID;
  p["status"] = status;
  p["message"] = message;
  s.sendJSON("image_upload_ack", p);
}

asio::awaitable<void> LANServer::handleImageUpload(std::shared_ptr<mobileSession> s, const json::value& payload) {
  auto decoded = decodeUploadPayload(payload);
  if (!decoded || decoded->UploadID.empty()) {
    base::Error err = decoded ? base::Error("missing uploadId") : decoded.error();
    log.Warn("image_upload: malformed payload", {{"err", err}});
    co_return;
  }
  const uploadPayload& p = *decoded;
  auto reject = [&](const char* reason) {
    log.Warn("image_upload rejected", {{"uploadId", p.UploadID}, {"reason", reason}});
    sendUploadAck(*s, p.UploadID, "error", reason);
  };

  // Up to 32 MiB of Base64 to decode and a file to write: both would hold
  // the phone's I/O thread (and every other session on it) for many
  // milliseconds, so they run on the worker pools. The payload lives in this
  // frame until the work is done.
  auto bytes = co_await base::RunOn(base::ComputePool(), [data = std::string_view(p.Data)] { return decodeBase64(data); });
  if (!bytes || bytes->empty()) {
    reject(kDecodeFailed);
    co_return;
  }
  if (!OnImageUpload) {
    reject(kNoHandler);
    co_return;
  }
  auto path = co_await base::RunOn(base::BlockingPool(), [this, &p, &bytes]() -> base::Result<std::string> {
    if (timing.StageUpload) return timing.StageUpload(p.FileName, p.MimeType, *bytes);
    return stageUpload(timing.UploadDir.empty() ? uploadDir() : timing.UploadDir, p.FileName, p.MimeType, *bytes);
  });
  if (!path) {
    log.Debug("upload staging failed", {{"err", path.error()}});
    reject(kStageFailed);
    co_return;
  }

  std::optional<pendingUpload> replaced;
  {
    std::lock_guard lock(uploadMu);
    auto timer = timing.Timers(s->conn->Executor(), timing.UploadTimeout,
                               [weak = weak_from_this(), id = p.UploadID] {
                                 if (auto self = weak.lock()) self->CompleteUpload(id, false, kTimedOut);
                               });
    // A phone that reuses a pending upload ID replaces that upload; its file
    // and timer go with it rather than leaking.
    if (auto it = uploads.find(p.UploadID); it != uploads.end()) replaced = std::move(it->second);
    uploads[p.UploadID] = pendingUpload{s->id, *path, std::move(timer)};
  }
  if (replaced) {
    replaced->timer->Stop();
    ::unlink(replaced->path.c_str());
  }
  log.Info("image_upload staged",
           {{"uploadId", p.UploadID}, {"name", p.FileName}, {"bytes", bytes->size()}, {"path", *path}});

  ImageUpload up{p.UploadID, p.FileName, p.MimeType, *path, p.Data};
  if (!co_await OnImageUpload(std::move(up))) CompleteUpload(p.UploadID, false, kNoTool);
}

void LANServer::CompleteUpload(const std::string& uploadID, bool ok, const std::string& message) {
  std::optional<pendingUpload> entry;
  {
    std::lock_guard lock(uploadMu);
    auto it = uploads.find(uploadID);
    if (it == uploads.end()) return;
    entry = std::move(it->second);
    uploads.erase(it);
  }
  if (entry->timer) entry->timer->Stop();
  if (::unlink(entry->path.c_str()) != 0 && errno != ENOENT) {
    log.Debug("upload temp cleanup failed", {{"path", entry->path}, {"err", base::Error::LastErrno()}});
  }
  const char* status = ok ? "ok" : "error";
  log.Info("image_upload result", {{"uploadId", uploadID}, {"status", status}, {"message", message}});
  if (auto s = findSession(entry->sessionID)) sendUploadAck(*s, uploadID, status, message);
}

}  // namespace zv::transport
