// Image upload from a phone: staging, the plug-in's answer, the timeout.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/lanserver.h"
#include "transport/testing/phoneclient.h"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace zv::transport {
namespace {

using namespace std::chrono_literals;
using testing::Phone;
using testing::ServerFixture;

// A 2x2 PNG's signature and header: what the upload path reads of it.
constexpr const char* kPNG = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0k";
// Derived from kPNG so the two stay a pair: tests upload the text form and compare the staged file
// with these bytes.
const std::string kPNGBytes = *decodeBase64(kPNG);

// Kind and size are judged apart: the WebP and HEIC rows are recognised yet give no pixel count,
// while the GIF row reads 3 by 2 from its little-endian header bytes and expects 6.
TEST(UploadSniffTest, KindAndSizeFromTheContentAlone) {
  struct Case {
    const char* name;
    // Rows holding NUL bytes pass a length to std::string. Without it the HEIC row, which begins
    // with a NUL, would become an empty string.
    std::string bytes;
    const char* mime;  // nullptr: not an image
    std::optional<std::int64_t> pixels;
  } cases[] = {
      {"png", kPNGBytes, "image/png", 4},
      {"png 10000x10000", *decodeBase64("iVBORw0KGgoAAAANSUhEUgAAJxAAACcQCAYAAAC6TmIn"), "image/png", 100'000'000},
      {"jpeg with a frame header after JFIF", *decodeBase64("/9j/4AAQSkZJRgABAQAAAQABAAD/wAALCCMoIygBAREA"),
       "image/jpeg", 81'000'000},
      {"gif", std::string("GIF89a\x03\x00\x02\x00", 10), "image/gif", 6},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp", std::nullopt},
      {"heic", std::string("\x00\x00\x00\x18" "ftypheic\x00\x00\x00\x00", 16), "image/heic", std::nullopt},
      {"script named like an image", "alert('x')//", nullptr, std::nullopt},
      {"mp4 is not heic", std::string("\x00\x00\x00\x18" "ftypisom", 12), nullptr, std::nullopt},
      {"truncated png signature", "\x89PNG\r\n", nullptr, std::nullopt},
      {"empty", "", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = sniffImage(c.bytes);
    // An ASSERT, because going on with a kind where none was wanted would compare Mime with a null
    // pointer.
    ASSERT_EQ(kind.has_value(), c.mime != nullptr);
    if (kind) EXPECT_EQ(kind->Mime, c.mime);
    EXPECT_EQ(declaredPixels(c.bytes), c.pixels);
  }
}

// The name keeps its last path component, split at slash or backslash, loses control characters
// and takes the extension of the detected kind, so payload.jsx becomes payload.png. With nothing
// left before the extension, as for .hidden, it falls back to "upload".
TEST(UploadSniffTest, FileNameFollowsTheContent) {
  const ImageKind png{"image/png", ".png"};
  struct Case {
    std::string name;
    const char* want;
  } cases[] = {
      {"shot.png", "shot.png"},
      {"payload.jsx", "payload.png"},
      {"../../Library/LaunchAgents/x.plist", "x.png"},
      {"C:\\Users\\a\\photo.JPG", "photo.png"},
      {"", "upload.png"},
      {".hidden", "upload.png"},
      {std::string("a\nb\x01.png"), "ab.png"},
      {std::string(400, 'n') + ".png", nullptr},  // cut to a line's worth
  };
  for (const auto& c : cases) {
    const std::string got = uploadFileName(c.name, png);
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      // The limit covers the part before the extension: 400 letters are cut to 120, then .png is
      // added, 124 characters in all.
      EXPECT_EQ(got, std::string(120, 'n') + ".png");
    }
  }
}

// Line breaks are skipped, while the other bad rows fail as a whole with no partial result. Empty
// input decodes to an empty string, not an error, so the upload path has to refuse empty data
// itself, as the rejection test checks.
TEST(DecodeBase64Test, StandardAlphabetWithPadding) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"aGVs\r\nbG8=", "hello"},
      {"", ""},
      {"aGVsbG8", std::nullopt},    // padding missing
      {"aGVsbG8=aa", std::nullopt}, // data after padding
      {"aGV$bG8=", std::nullopt},   // not in the alphabet
      {"aGVsbG8-", std::nullopt},   // URL alphabet
      {"a===", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.in), c.want) << c.in;
}

// Runs a server with its own staging folder and records what OnImageUpload received. The handler
// runs while the test waits, so seen, stagedExisted and mode are written and read under mu.
// Changes to timing go before start(), which launches the server.
class UploadTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The process id keeps test programs running side by side apart; the removal below clears what
    // an earlier process with the same id left.
    dir = fs::temp_directory_path() / fmt::format("zv-upload-test-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Not created here, so the tests also cover the server making the folder with its own
    // permissions.
    timing.UploadDir = (dir / "ZorvaneUploads").string();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    fs::remove_all(dir);
  }

  // Starts the server; `accept` is what OnImageUpload answers (none: unset).
  void start(std::optional<bool> accept) {
    StartServer([this, accept](LANServer& s) {
      if (!accept) return;
      // True means the plug-in took the image, and the upload then waits for CompleteUpload or the
      // timeout. False gets the phone an error at once.
      s.OnImageUpload = [this, accept](ImageUpload up) -> asio::awaitable<bool> {
        {
          std::lock_guard lock(mu);
          seen.push_back(up);
          // Checked inside the handler because the file is removed once the upload is answered;
          // later neither its existence nor its mode could be read.
          stagedExisted = fs::exists(up.Path);
          struct stat st{};
          if (::stat(up.Path.c_str(), &st) == 0) mode = st.st_mode & 0777;
        }
        co_return *accept;
      };
    });
  }

  // Waits for session_init before sending, so the upload goes out on an established session. The
  // caller must hold the returned phone: destroying it drops the connection.
  std::unique_ptr<Phone> upload(const json::object& payload) {
    auto p = Dial();
    if (!p) return nullptr;
    EXPECT_TRUE(p->NextOfType("session_init"));
    p->Send("image_upload", payload);
    return p;
  }

  // A folder that does not exist yet counts as zero files, which is the state when an upload is
  // refused before staging.
  std::size_t stagedFiles() const {
    std::error_code ec;
    if (!fs::exists(dir / "ZorvaneUploads", ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "ZorvaneUploads"), fs::directory_iterator()));
  }

  // Compares as serialized text, so an extra field or another field order fails too. The two
  // fallback strings show in a failed comparison whether dialling or the answer was missing.
  static std::string ackOf(Phone* p) {
    if (!p) return "no phone";
    auto ack = p->NextOfType("image_upload_ack");
    return ack ? json::serialize(ack->Payload()) : "none";
  }

  fs::path dir;
  std::mutex mu;
  std::vector<ImageUpload> seen;
  bool stagedExisted = false;
  unsigned mode = 0;
};

// The handler accepts in all rows that set one, so an upload slipping past the checks would stay
// pending and give no error. The oversized row reuses the header that the sniff test counts as
// 100,000,000 pixels.
TEST_F(UploadTest, Rejections_AnsweredAtOnceWithoutFiles) {
  struct Case {
    const char* name;
    std::optional<bool> handler;
    const char* data;
    const char* message;
  } cases[] = {
      {"not base64", true, "%%%", "image data could not be decoded"},
      {"empty data", true, "", "image data could not be decoded"},
      {"no handler", std::nullopt, kPNG, "this design tool cannot open uploaded images"},
      {"script bytes", true, "YWxlcnQoJ3gnKS8vLmpzeA==", "only PNG, JPEG, GIF, WebP and HEIC images can be uploaded"},
      {"a decompression bomb's header", true, "iVBORw0KGgoAAAANSUhEUgAAJxAAACcQCAYAAAC6TmIn",
       "the image is too large to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.handler);
    auto p = upload({{"uploadId", "u1"}, {"fileName", "a.jsx"}, {"data", c.data}});
    EXPECT_EQ(ackOf(p.get()), fmt::format(R"({{"uploadId":"u1","status":"error","message":"{}"}})", c.message));
    EXPECT_EQ(stagedFiles(), 0u);
    // The handler is fixed when the server starts, so each row drops its phone and stops the
    // server before the next start().
    p.reset();
    StopServer();
  }
}

// The phone claims .jsx and text/javascript, but the handler must see the name, type and extension
// found from the bytes.
TEST_F(UploadTest, NoPluginConnected_StagedThenRemoved) {
  start(false);
  auto p = upload({{"uploadId", "u2"}, {"fileName", "shot.jsx"}, {"mimeType", "text/javascript"}, {"data", kPNG}});
  EXPECT_EQ(ackOf(p.get()), R"({"uploadId":"u2","status":"error","message":"no design tool is connected"})");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(stagedExisted);
  EXPECT_EQ(mode, 0600u);
  EXPECT_TRUE(seen[0].Path.ends_with(".png"));
  EXPECT_EQ(seen[0].FileName, "shot.png");
  EXPECT_EQ(seen[0].MimeType, "image/png");
  EXPECT_TRUE(fs::path(seen[0].Path).filename().string().starts_with("upload-"));
  EXPECT_EQ(seen[0].DataBase64, kPNG);
  struct stat st{};
  // Uses lstat so that the mode read is that of the folder itself and not of a link's target.
  ASSERT_EQ(::lstat(timing.UploadDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Checked right after the ack without waiting, so the server has to remove the file before it
  // answers.
  EXPECT_FALSE(fs::exists(seen[0].Path));
}

TEST_F(UploadTest, PluginResult_AnswersOnceAndRemovesFile) {
  start(true);
  auto p = upload({{"uploadId", "u3"}, {"fileName", "IMG.HEIC"}, {"data", kPNG}});
  // The send returns before the server has handled it; reading seen[0] without this wait could
  // index an empty vector.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::string path;
  {
    std::lock_guard lock(mu);
    path = seen[0].Path;
  }
  EXPECT_TRUE(path.ends_with(".png"));
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(content, kPNGBytes);
  server->CompleteUpload("u3", true, "");
  // By now u3 is no longer pending. A second answer would show up in the Silent() check below.
  server->CompleteUpload("u3", false, "late");  // ignored
  EXPECT_EQ(ackOf(p.get()), R"({"uploadId":"u3","status":"ok","message":""})");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(p->Silent());
  // A result also has to cancel the 45-second timeout, or it would later fire for a finished
  // upload.
  EXPECT_EQ(timers.Pending(45s), 0);
}

// The timers are driven by the test: FireAll runs the 45-second timeout at once instead of waiting
// for it.
TEST_F(UploadTest, PluginNeverAnswers_TimesOut) {
  start(true);
  auto p = upload({{"uploadId", "u4"}, {"data", kPNG}});
  // A pending timer shows that staging is over and the handler accepted, which is why exactly one
  // file can be expected next without another wait.
  ASSERT_TRUE(Eventually([&] { return timers.Pending(45s) == 1; }));
  EXPECT_EQ(stagedFiles(), 1u);
  EXPECT_EQ(timers.FireAll(45s), 1);
  EXPECT_EQ(ackOf(p.get()), R"({"uploadId":"u4","status":"error","message":"the design tool did not respond"})");
  EXPECT_EQ(stagedFiles(), 0u);
  server->CompleteUpload("u4", true, "too late");
  EXPECT_TRUE(p->Silent());
}

TEST_F(UploadTest, PhoneGoneBeforeResult_FileRemovedNothingSent) {
  start(true);
  auto p = upload({{"uploadId", "u5"}, {"data", kPNG}});
  ASSERT_TRUE(Eventually([&] { return stagedFiles() == 1; }));
  p.reset();
  // Waits until the server has dropped the session; otherwise the result could still find the
  // phone connected. The pending upload outlives its session, so the later result is what cleans
  // up the file.
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 0; }));
  server->CompleteUpload("u5", true, "");
  EXPECT_EQ(stagedFiles(), 0u);
  EXPECT_EQ(logs->WithMsg("image_upload result").size(), 1u);
}

TEST_F(UploadTest, Staging_RunsOffTheIOThreads) {
  std::atomic<int> staged{0}, onIOThread{0};
  // Replaces the staging step with one that notes its thread and then calls the real stageUpload,
  // so the rest of the upload runs as usual. The counters are atomic because this runs on another
  // thread.
  timing.StageUpload = [&](const std::string& ext, const std::string& bytes) -> base::Result<std::string> {
    ++staged;
    if (rt->Context().get_executor().running_in_this_thread()) ++onIOThread;
    return stageUpload(timing.UploadDir, ext, bytes);
  };
  start(false);
  auto p = upload({{"uploadId", "u7"}, {"fileName", "a.png"}, {"data", kPNG}});
  EXPECT_EQ(ackOf(p.get()), R"({"uploadId":"u7","status":"error","message":"no design tool is connected"})");
  EXPECT_EQ(staged.load(), 1);
  EXPECT_EQ(onIOThread.load(), 0);
}

// Covers a missing id, an id that is a number and a payload that is not an object. None yields an
// id to answer to, so each is logged and dropped.
TEST_F(UploadTest, MalformedPayload_NoAnswer) {
  start(true);
  auto p = Dial();
  ASSERT_TRUE(p->NextOfType("session_init"));
  p->Send("image_upload", json::object{{"data", "aGk="}});
  p->Send("image_upload", json::object{{"uploadId", 12}, {"data", "aGk="}});
  p->Send("image_upload", json::string("u6"));
  // Acts as a fence: messages on one connection keep their order, so a pong as the very next
  // message proves the three uploads got no answer.
  p->SendNoPayload("ping");
  auto r = p->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Data, R"({"type":"pong"})");
  EXPECT_EQ(logs->WithMsg("image_upload: malformed payload").size(), 3u);
  EXPECT_EQ(stagedFiles(), 0u);
}


TEST_F(UploadTest, PendingID_StaysWithThePhoneThatSentIt) {
  start(true);
  auto first = upload({{"uploadId", "u8"}, {"data", kPNG}});
  // The first upload must be pending before the second phone sends, or either of them could win
  // the id.
  ASSERT_TRUE(Eventually([&] { return timers.Pending(45s) == 1; }));
  auto second = upload({{"uploadId", "u8"}, {"data", kPNG}});
  EXPECT_EQ(ackOf(second.get()),
            R"({"uploadId":"u8","status":"error","message":"another upload with this id is pending"})");
  // The result carries just the id, so letting the second phone take over u8 would send it the
  // first phone's answer.
  server->CompleteUpload("u8", true, "");
  EXPECT_EQ(ackOf(first.get()), R"({"uploadId":"u8","status":"ok","message":""})");
  EXPECT_TRUE(second->Silent());
  EXPECT_EQ(stagedFiles(), 0u);
}

TEST(UploadDirTest, OnlyAFolderOfOurOwnThatNobodyElseCanEnter) {
  const fs::path base = fs::temp_directory_path() / fmt::format("zv-upload-dir-{}", ::getpid());
  fs::remove_all(base);
  fs::create_directories(base);
  struct stat st{};

  // Missing: made private.
  ASSERT_TRUE(ensurePrivateDir((base / "fresh").string()));
  ASSERT_EQ(::lstat((base / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Ours but open to others: tightened.
  fs::create_directory(base / "open");
  ::chmod((base / "open").c_str(), 0777);
  ASSERT_TRUE(ensurePrivateDir((base / "open").string()));
  ASSERT_EQ(::lstat((base / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted where the folder should be is never followed, nor a file.
  fs::create_directory(base / "elsewhere");
  // The link leads to a real folder of the same user, so a check that followed links would accept
  // it.
  fs::create_directory_symlink(base / "elsewhere", base / "link");
  EXPECT_FALSE(ensurePrivateDir((base / "link").string()));
  // Staging has to refuse as well, and the empty target below shows that nothing was written
  // through the link.
  EXPECT_FALSE(stageUpload((base / "link").string(), ".png", kPNGBytes));
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  std::ofstream(base / "file") << "x";
  EXPECT_FALSE(ensurePrivateDir((base / "file").string()));

  // Another user's folder (root can make one here).
  if (::geteuid() == 0) {
    // Changing a folder's owner needs root, so other users skip this part. The error text is
    // checked to make sure ownership was the cause.
    fs::create_directory(base / "theirs");
    ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
    auto r = ensurePrivateDir((base / "theirs").string());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("belongs to another user"));
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace zv::transport
