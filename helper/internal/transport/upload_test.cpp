// Image upload from a phone: staging, the plug-in's answer, the timeout.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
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

TEST(UploadExtensionTest, FromNameOrMimeType) {
  struct Case {
    const char* name;
    const char* mime;
    const char* want;
  } cases[] = {
      {"IMG_0001.HEIC", "image/heic", ".heic"},
      {"screenshot", "image/png", ".png"},
      {"screenshot", "image/jpeg", ".jpg"},
      {"screenshot", "", ".jpg"},
      {"dir.v2/photo", "image/png", ".png"},  // the only dot is in a folder name
      {"a/b/c.Png", "image/jpeg", ".png"},     // the name wins over the MIME type
      {"photo.", "image/png", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploadExtension(c.name, c.mime), c.want) << c.name << " " << c.mime;
  }
}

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

class UploadTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    dir = fs::temp_directory_path() / fmt::format("zv-upload-test-{}", ::getpid());
    fs::remove_all(dir);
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
      s.OnImageUpload = [this, accept](ImageUpload up) -> asio::awaitable<bool> {
        {
          std::lock_guard lock(mu);
          seen.push_back(up);
          stagedExisted = fs::exists(up.Path);
          struct stat st{};
          if (::stat(up.Path.c_str(), &st) == 0) mode = st.st_mode & 0777;
        }
        co_return *accept;
      };
    });
  }

  std::unique_ptr<Phone> upload(const json::object& payload) {
    auto p = Dial();
    if (!p) return nullptr;
    EXPECT_TRUE(p->NextOfType("session_init"));
    p->Send("image_upload", payload);
    return p;
  }

  std::size_t stagedFiles() const {
    std::error_code ec;
    if (!fs::exists(dir / "ZorvaneUploads", ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "ZorvaneUploads"), fs::directory_iterator()));
  }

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

TEST_F(UploadTest, Rejections_AnsweredAtOnceWithoutFiles) {
  struct Case {
    const char* name;
    std::optional<bool> handler;
    const char* data;
    const char* message;
  } cases[] = {
      {"not base64", true, "%%%", "image data could not be decoded"},
      {"empty data", true, "", "image data could not be decoded"},
      {"no handler", std::nullopt, "aGk=", "this design tool cannot open uploaded images"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.handler);
    auto p = upload({{"uploadId", "u1"}, {"fileName", "a.png"}, {"data", c.data}});
    EXPECT_EQ(ackOf(p.get()), fmt::format(R"({{"uploadId":"u1","status":"error","message":"{}"}})", c.message));
    EXPECT_EQ(stagedFiles(), 0u);
    p.reset();
    StopServer();
  }
}

TEST_F(UploadTest, NoPluginConnected_StagedThenRemoved) {
  start(false);
  auto p = upload({{"uploadId", "u2"}, {"fileName", "shot"}, {"mimeType", "image/png"}, {"data", "aGVsbG8="}});
  EXPECT_EQ(ackOf(p.get()), R"({"uploadId":"u2","status":"error","message":"no design tool is connected"})");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(stagedExisted);
  EXPECT_EQ(mode, 0600u);
  EXPECT_TRUE(seen[0].Path.ends_with(".png"));
  EXPECT_TRUE(fs::path(seen[0].Path).filename().string().starts_with("upload-"));
  EXPECT_EQ(seen[0].DataBase64, "aGVsbG8=");
  EXPECT_FALSE(fs::exists(seen[0].Path));
}

TEST_F(UploadTest, PluginResult_AnswersOnceAndRemovesFile) {
  start(true);
  auto p = upload({{"uploadId", "u3"}, {"fileName", "IMG.HEIC"}, {"data", "aGVsbG8="}});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::string path;
  {
    std::lock_guard lock(mu);
    path = seen[0].Path;
  }
  EXPECT_TRUE(path.ends_with(".heic"));
  std::string content;
  {
    std::ifstream in(path);
    std::getline(in, content);
  }
  EXPECT_EQ(content, "hello");
  server->CompleteUpload("u3", true, "");
  server->CompleteUpload("u3", false, "late");  // ignored
  EXPECT_EQ(ackOf(p.get()), R"({"uploadId":"u3","status":"ok","message":""})");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(p->Silent());
  EXPECT_EQ(timers.Pending(45s), 0);
}

TEST_F(UploadTest, PluginNeverAnswers_TimesOut) {
  start(true);
  auto p = upload({{"uploadId", "u4"}, {"data", "aGVsbG8="}});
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
  auto p = upload({{"uploadId", "u5"}, {"data", "aGVsbG8="}});
  ASSERT_TRUE(Eventually([&] { return stagedFiles() == 1; }));
  p.reset();
  ASSERT_TRUE(Eventually([&] { return server->SessionCount() == 0; }));
  server->CompleteUpload("u5", true, "");
  EXPECT_EQ(stagedFiles(), 0u);
  EXPECT_EQ(logs->WithMsg("image_upload result").size(), 1u);
}

TEST_F(UploadTest, Staging_RunsOffTheIOThreads) {
  std::atomic<int> staged{0}, onIOThread{0};
  timing.StageUpload = [&](const std::string& name, const std::string& mime,
                           const std::string& bytes) -> base::Result<std::string> {
    ++staged;
    if (rt->Context().get_executor().running_in_this_thread()) ++onIOThread;
    return stageUpload(timing.UploadDir, name, mime, bytes);
  };
  start(false);
  auto p = upload({{"uploadId", "u7"}, {"fileName", "a.png"}, {"data", "aGVsbG8="}});
  EXPECT_EQ(ackOf(p.get()), R"({"uploadId":"u7","status":"error","message":"no design tool is connected"})");
  EXPECT_EQ(staged.load(), 1);
  EXPECT_EQ(onIOThread.load(), 0);
}

TEST_F(UploadTest, MalformedPayload_NoAnswer) {
  start(true);
  auto p = Dial();
  ASSERT_TRUE(p->NextOfType("session_init"));
  p->Send("image_upload", json::object{{"data", "aGk="}});
  p->Send("image_upload", json::object{{"uploadId", 12}, {"data", "aGk="}});
  p->Send("image_upload", json::string("u6"));
  p->SendNoPayload("ping");
  auto r = p->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Data, R"({"type":"pong"})");
  EXPECT_EQ(logs->WithMsg("image_upload: malformed payload").size(), 3u);
  EXPECT_EQ(stagedFiles(), 0u);
}

}  // namespace
}  // namespace zv::transport
