// Image upload from a phone: decode, stage as a private temporary file, hand
// to the design tool's plug-in, and answer the phone once, when the plug-in
// reports back or the timeout passes.
#include <fcntl.h>
#include <sys/types.h>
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

// These texts go to the phone as the message of image_upload_ack, so they are more than log
// wording.
constexpr const char* kDecodeFailed = "image data could not be decoded";
constexpr const char* kNoHandler = "this design tool cannot open uploaded images";
constexpr const char* kStageFailed = "could not stage the image on disk";
constexpr const char* kNoTool = "no design tool is connected";
constexpr const char* kTimedOut = "the design tool did not respond";
constexpr const char* kNotAnImage = "only PNG, JPEG, GIF, WebP and HEIC images can be uploaded";
constexpr const char* kTooLarge = "the image is too large to open";
constexpr const char* kIDInUse = "another upload with this id is pending";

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
  // A null payload decodes to empty fields; the handler then turns it away for its missing
  // uploadId.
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
    // Stops at the first bad key: a fileName of 5 gives the error "fileName: want string".
    if (auto r = take(key, *out); !r) return base::Fail(r.error());
  }
  return p;
}

}  // namespace

// Collects four symbols at a time into 24 bits and writes up to three bytes. "TWE=" has the values
// 19, 22, 4 and a zero for the padding, which make 0x4D6100; one pad drops the last byte and
// leaves "Ma". Line breaks are skipped, but other characters outside the alphabet, spaces
// included, fail the whole input.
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
      // Padding can only be the third or fourth symbol, as one byte already needs two symbols. It
      // also refuses a "=" after a finished group, where n is 0 again.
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
  // Padding is required: "TWE" without its "=" ends with three symbols waiting and is refused.
  if (n != 0) return std::nullopt;
  return out;
}

// The user ID in the name gives each user a separate folder where several share /tmp. An unset or
// empty TMPDIR falls back to /tmp.
std::string uploadDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return fmt::format("{}/ZorvaneUploads-{}", base, ::geteuid());
}

namespace {

// The bytes go through unsigned char because a signed char of 0x80 or more would spread its sign
// bit over the higher bytes. Callers check that all four bytes exist.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<unsigned char>(b[at + 3]);
}

std::uint32_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
}

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 | static_cast<unsigned char>(b[at]);
}

// The frame header (SOFn) of a JPEG: its dimensions.
std::optional<std::int64_t> jpegPixels(std::string_view b) {
  // Starts behind the two-byte start marker, which declaredPixels has already matched.
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone, with no length field behind them, so only their two bytes are
    // skipped.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::size_t len = be16(b, i + 2);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie in the same range but are not frame headers; reading them as such would
    // give false dimensions.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) return std::nullopt;
      // Behind the marker come two length bytes and one precision byte, so height is at i + 5 and
      // width at i + 7. 1080 by 1920 gives 2073600.
      return std::int64_t{be16(b, i + 5)} * be16(b, i + 7);
    }
    if (marker == 0xDA) return std::nullopt;  // scan data before any frame header
    // The length counts its own two bytes but not the marker, hence the extra 2.
    i += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

// Looks only at the leading bytes, so a match says which format the data claims, not that the
// image is complete. The result sets both the MIME type and the extension passed on; the mimeType
// sent by the phone plays no part.
std::optional<ImageKind> sniffImage(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageKind{"image/png", ".png"};
  if (b.starts_with("\xFF\xD8\xFF")) return ImageKind{"image/jpeg", ".jpg"};
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageKind{"image/gif", ".gif"};
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageKind{"image/webp", ".webp"};
  // ISO base media: a "ftyp" box whose major brand is one of HEIF's.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    for (std::string_view heic : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
      if (brand == heic) return ImageKind{"image/heic", ".heic"};
    }
  }
  return std::nullopt;
}

// No value means that the size is not known from here, as with WebP and HEIC. The handler rejects
// only a known count above its limit.
std::optional<std::int64_t> declaredPixels(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) {
    // Eight signature bytes and a four-byte chunk length put the IHDR tag at 12, width at 16 and
    // height at 20, so 24 bytes are needed.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    return std::int64_t{be32(b, 16)} * be32(b, 20);
  }
  if (b.starts_with("\xFF\xD8\xFF")) return jpegPixels(b);
  if (b.starts_with("GIF8")) {
    if (b.size() < 10) return std::nullopt;
    // GIF stores its dimensions little-endian: the bytes 80 07 are 0x0780, or 1920.
    return std::int64_t{le16(b, 6)} * le16(b, 8);
  }
  return std::nullopt;
}

// Builds the name shown for the image, not the one on disk, which stageUpload picks. The extension
// follows the detected kind: "C:\pics\cat.JPEG" holding PNG data becomes "cat.png".
std::string uploadFileName(std::string_view phoneName, const ImageKind& kind) {
  if (auto sep = phoneName.find_last_of("/\\"); sep != std::string_view::npos) phoneName.remove_prefix(sep + 1);
  std::string name;
  for (unsigned char c : phoneName) {
    if (c >= 0x20 && c != 0x7F) name.push_back(static_cast<char>(c));
  }
  // Only the last extension goes: "a.tar.gz" keeps "a.tar". A name like ".hidden" becomes empty
  // here and ends up as "upload".
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  constexpr std::size_t kMaxStem = 120;
  if (name.size() > kMaxStem) {
    // Cuts between UTF-8 characters: name[n] is the first byte to go, and while it is a
    // continuation byte the cut moves back. A three-byte character starting at 119 is dropped
    // whole, leaving 119 bytes.
    std::size_t n = kMaxStem;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  if (name.empty()) name = "upload";
  return name + std::string(kind.Ext);
}

base::Result<void> ensurePrivateDir(const std::string& dir) {
  // An existing entry is accepted for now and has to pass the checks below. Missing parent folders
  // are not created, so they end in an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "create upload folder"));
  }
  // lstat: a link planted there by somebody else must not lead our files
  // into their folder.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "stat upload folder"));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("upload folder {} is not a folder", dir));
  if (st.st_uid != ::geteuid()) return base::Fail(base::Errorf("upload folder {} belongs to another user", dir));
  // Any group or other permission triggers the chmod: 0755 & 077 is 055. It comes after the owner
  // check, so only our own folder is changed.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "make upload folder private"));
  }
  return {};
}

// On success the file belongs to the caller, who must unlink it; on failure none is meant to stay
// behind.
base::Result<std::string> stageUpload(const std::string& dir, std::string_view ext, const std::string& bytes) {
  if (auto r = ensurePrivateDir(dir); !r) return base::Fail(r.error());
  std::string path = fmt::format("{}/upload-XXXXXX{}", dir, ext);
  // mkstemps replaces the X characters in place, so it needs a writable, null-terminated copy;
  // path takes the final name from it afterwards.
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back('\0');
  // mkstemps creates the file new, with a random part and mode 0600.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
  if (fd < 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "create upload file"));
  path.assign(tmpl.data());
  std::size_t off = 0;
  // write may take only part of the data, so off advances by what was written; an interrupted call
  // is simply repeated.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      auto err = base::Error::LastErrno();
      ::close(fd);
      ::unlink(path.c_str());
      return base::Fail(base::Wrapf(err, "write upload file"));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also discards the
  // file.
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

// Runs the checks from decoding to pixel count, stages the file, enters it in uploads and hands it
// to OnImageUpload. From that entry on, the answer and the removal of the file belong to
// CompleteUpload.
asio::awaitable<void> LANServer::handleImageUpload(std::shared_ptr<mobileSession> s, const json::value& payload) {
  auto decoded = decodeUploadPayload(payload);
  // Without an uploadId there is nothing the phone could match an answer to, so this case is only
  // logged.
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
  // The plug-in opens the file in the design tool: it must be an image, by
  // what it is, whatever the phone called it.
  const auto kind = sniffImage(*bytes);
  if (!kind) {
    reject(kNotAnImage);
    co_return;
  }
  if (auto px = declaredPixels(*bytes); px && *px > kMaxUploadPixels) {
    reject(kTooLarge);
    co_return;
  }
  if (!OnImageUpload) {
    reject(kNoHandler);
    co_return;
  }
  {
    // An ID pending for another phone stays that phone's: a second phone
    // must not take over its answer or its file.
    std::lock_guard lock(uploadMu);
    // An early check that spares writing a file for an ID already in use. The lock is released
    // while staging runs, so the same question is asked again before the entry is made.
    if (auto it = uploads.find(p.UploadID); it != uploads.end() && it->second.sessionID != s->id) {
      reject(kIDInUse);
      co_return;
    }
  }
  const std::string ext(kind->Ext);
  // The captured references stay valid because this coroutine waits for the result. A StageUpload
  // hook replaces the whole staging step, and the path it returns is later unlinked like any
  // other.
  auto path = co_await base::RunOn(base::BlockingPool(), [this, &ext, &bytes]() -> base::Result<std::string> {
    if (timing.StageUpload) return timing.StageUpload(ext, *bytes);
    return stageUpload(timing.UploadDir.empty() ? uploadDir() : timing.UploadDir, ext, *bytes);
  });
  if (!path) {
    log.Warn("upload staging failed", {{"err", path.error()}});
    reject(kStageFailed);
    co_return;
  }

  const std::string fileName = uploadFileName(p.FileName, *kind);
  std::optional<pendingUpload> replaced;
  bool taken = false;
  {
    std::lock_guard lock(uploadMu);
    if (auto it = uploads.find(p.UploadID); it != uploads.end()) {
      if (it->second.sessionID != s->id) {
        taken = true;
      } else {
        // A phone that reuses its own pending upload ID replaces that
        // upload; its file and timer go with it rather than leaking.
        replaced = std::move(it->second);
        uploads.erase(it);
      }
    }
    if (!taken) {
      // Started under uploadMu: a timer that fires at once blocks in CompleteUpload until its
      // entry is stored. The weak pointer keeps a pending timer from prolonging the server's life.
      auto timer = timing.Timers(s->conn->Executor(), timing.UploadTimeout,
                                 [weak = weak_from_this(), id = p.UploadID] {
                                   if (auto self = weak.lock()) self->CompleteUpload(id, false, kTimedOut);
                                 });
      uploads[p.UploadID] = pendingUpload{s->id, *path, std::move(timer)};
    }
  }
  if (taken) {
    ::unlink(path->c_str());
    reject(kIDInUse);
    co_return;
  }
  // The old entry has already left the map, so CompleteUpload can no longer find its file, and it
  // is removed here.
  if (replaced) {
    replaced->timer->Stop();
    ::unlink(replaced->path.c_str());
  }
  log.Info("image_upload staged",
           {{"uploadId", p.UploadID}, {"name", fileName}, {"bytes", bytes->size()}, {"path", *path}});

  ImageUpload up{p.UploadID, fileName, std::string(kind->Mime), *path, p.Data};
  // False means nobody took the image, so the phone is told now instead of after the timeout.
  // Otherwise the entry waits for CompleteUpload, called with the result or by the timer.
  if (!co_await OnImageUpload(std::move(up))) CompleteUpload(p.UploadID, false, kNoTool);
}

// Taking the entry out under the lock decides who answers: a later call for the same entry finds
// nothing and returns, so a result and a timeout cannot both reach the phone.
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
  // A file that is already gone is fine; other failures are only logged and do not change the
  // answer.
  if (::unlink(entry->path.c_str()) != 0 && errno != ENOENT) {
    log.Debug("upload temp cleanup failed", {{"path", entry->path}, {"err", base::Error::LastErrno()}});
  }
  const char* status = ok ? "ok" : "error";
  log.Info("image_upload result", {{"uploadId", uploadID}, {"status", status}, {"message", message}});
  // The phone may have left in the meantime; timer and file are dealt with by then, and only the
  // answer is dropped.
  if (auto s = findSession(entry->sessionID)) sendUploadAck(*s, uploadID, status, message);
}

}  // namespace zv::transport
