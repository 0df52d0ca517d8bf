/*
 * Pins down how settings turn into JSON text and back, and how a store loads and saves them in one
 * settings.json. The plain tests call Encode, Decode and ToJSON on values; the fixture tests run a
 * Store on a data folder and inspect the files it leaves. Decoding starts from the all-zero
 * record, and defaults come in only when the store finds no file or one it cannot decode. Many
 * expected texts are compared byte for byte, so a changed key order, indent or default shows up
 * here.
 */
#include "settings/store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/testing/test_util.h"

namespace zv::settings {
namespace {

namespace fs = std::filesystem;

// The defaults file, byte for byte.
constexpr std::string_view kDefaultsFile =
    "{\n"
    "  \"schemaVersion\": 1,\n"
    "  \"quality\": \"high\",\n"
    "  \"captureFps\": 10,\n"
    "  \"autoStart\": true,\n"
    "  \"autoUpdate\": true,\n"
    "  \"preferredDiscovery\": [\n"
    "    \"lan\",\n"
    "    \"cloud\",\n"
    "    \"qr\",\n"
    "    \"usb\"\n"
    "  ],\n"
    "  \"usbEnabled\": true,\n"
    "  \"language\": \"zh-Hans\",\n"
    "  \"historyRetentionDays\": 30,\n"
    "  \"lastActiveTool\": \"\",\n"
    "  \"exportScale\": 0\n"
    "}";

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the folder is created, so each test decides whether a settings file exists before its
    // first Load.
    dir_ = home_.Home() + "/data";
    fs::create_directories(dir_);
  }
  std::string file() const { return dir_ + "/settings.json"; }
  // A failed ASSERT here returns from put alone; the calling test carries on.
  void put(std::string_view content) { ASSERT_TRUE(base::WriteFileAtomic(file(), content, "test")); }
  // An unreadable file yields marker text, so a comparison fails with a visible value instead of
  // an empty result being dereferenced.
  std::string read(const std::string& p) const { return base::ReadFile(p).value_or("<missing>"); }

  lifecycle::TempHome home_;
  std::string dir_;
};

TEST(Settings, Encode_DefaultsMatchTheFileFormat) {
  EXPECT_EQ(Encode(Defaults()), kDefaultsFile);

  Settings s;  // the all-zero record: no list is null, an empty list is []
  EXPECT_EQ(Encode(s),
            "{\n  \"schemaVersion\": 0,\n  \"quality\": \"\",\n  \"captureFps\": 0,\n  \"autoStart\": false,\n"
            "  \"autoUpdate\": false,\n  \"preferredDiscovery\": null,\n  \"usbEnabled\": false,\n"
            "  \"language\": \"\",\n  \"historyRetentionDays\": 0,\n  \"lastActiveTool\": \"\",\n"
            "  \"exportScale\": 0\n}");
  s.PreferredDiscovery.emplace();
  EXPECT_NE(Encode(s).find("\n  \"preferredDiscovery\": [],\n"), std::string::npos);
}

TEST(Settings, Decode_ReadsWhatTheFileSays) {
  // Builds the expected record from zero, so a field wrongly filled from the defaults breaks the
  // comparison.
  auto zeroWith = [](auto fn) {
    Settings s;
    fn(s);
    return s;
  };
  struct Case {
    std::string_view name;
    std::string_view json;
    Settings want;
  };
  // In the repeated-key case usbEnabled ends as false, which is its zero value, so only Quality
  // "c" is listed as expected.
  const Case cases[] = {
      {"only usbEnabled: the rest stays zero, not default", R"({"usbEnabled": false})", Settings{}},
      {"null is the all-zero record", "null", Settings{}},
      {"keys ignore letter case", R"({"USBENABLED": true, "Quality": "low", "EXPORTSCALE": 2})",
       zeroWith([](Settings& s) {
         s.UsbEnabled = true;
         s.Quality = "low";
         s.ExportScale = 2;
       })},
      {"last repeated key wins, whatever its case", R"({"usbEnabled":true,"USBENABLED":false,"quality":"a","QUALITY":"b","Quality":"c"})",
       zeroWith([](Settings& s) { s.Quality = "c"; })},
      {"unknown keys ignored", R"({"future": {"x": [1, 2]}, "captureFps": 5})",
       zeroWith([](Settings& s) { s.CaptureFps = 5; })},
      {"empty list kept apart from absent", R"({"preferredDiscovery": []})",
       zeroWith([](Settings& s) { s.PreferredDiscovery.emplace(); })},
      {"a later null list makes it absent", R"({"preferredDiscovery": ["usb"], "preferredDiscovery": null})",
       Settings{}},
      {"null member leaves zero", R"({"quality": null, "autoStart": null})", Settings{}},
      {"values are never checked", R"({"historyRetentionDays": -3, "quality": "ultra", "exportScale": 99})",
       zeroWith([](Settings& s) {
         s.HistoryRetentionDays = -3;
         s.Quality = "ultra";
         s.ExportScale = 99;
       })},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.json);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Settings, EncodeDecode_RoundTrips) {
  Settings odd = Defaults();
  // Mixes characters JSON must escape (quote, backslash, newline, tab), ones some encoders escape
  // for HTML, and multi-byte UTF-8, including the line separator U+2028.
  odd.Quality = "q\"uote\\ \n\t <&> \xC3\xA9 \xE2\x80\xA8";
  odd.LastActiveTool = "sketch";
  odd.ExportScale = 4;
  // The lowest 64-bit value has no positive counterpart, so number code that negates before
  // printing or after parsing would break on it.
  odd.HistoryRetentionDays = INT64_MIN;
  odd.PreferredDiscovery = std::vector<std::string>{};
  Settings absent = Defaults();
  // An absent list is written as null and the empty one above as [], and each must come back as it
  // was.
  absent.PreferredDiscovery.reset();
  for (const Settings& s : {Defaults(), Settings{}, odd, absent}) {
    auto back = Decode(Encode(s));
    ASSERT_TRUE(back) << Encode(s);
    EXPECT_EQ(*back, s) << Encode(s);
  }
}

TEST(Settings, ToJSON_CarriesTheFileKeysInOrder) {
  Settings s = Defaults();
  s.PreferredDiscovery.reset();
  // Boost.JSON objects keep insertion order, so the serialized text also proves the order of the
  // keys.
  EXPECT_EQ(boost::json::serialize(ToJSON(s)),
            R"({"schemaVersion":1,"quality":"high","captureFps":10,"autoStart":true,"autoUpdate":true,)"
            R"("preferredDiscovery":null,"usbEnabled":true,"language":"zh-Hans","historyRetentionDays":30,)"
            R"("lastActiveTool":"","exportScale":0})");
}

// Like privatePreview: absent while empty, so files and messages stay as
// they were; listed, it reads back in order.
TEST(Settings, TrustedPluginOrigins_WrittenOnlyWhenListed) {
  Settings s = Defaults();
  EXPECT_EQ(Encode(s).find("trustedPluginOrigins"), std::string::npos);
  // The second entry is the word null as a string; it must stay quoted and not turn into a JSON
  // null.
  s.TrustedPluginOrigins = {"https://a.example", "null"};
  auto back = Decode(Encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(boost::json::serialize(ToJSON(s).at("trustedPluginOrigins")), R"(["https://a.example","null"])");
  // A bare string in place of the list is a decode error, not a list of one.
  EXPECT_FALSE(Decode(R"({"trustedPluginOrigins":"https://a.example"})").has_value());
}

// Off, the key is absent, so files and messages stay as they were before it
// existed; on, it is the last key and reads back.
TEST(Settings, PrivatePreview_WrittenOnlyWhenOn) {
  Settings s = Defaults();
  EXPECT_EQ(Encode(s).find("privatePreview"), std::string::npos);
  EXPECT_FALSE(ToJSON(s).as_object().contains("privatePreview"));
  s.PrivatePreview = true;
  EXPECT_TRUE(Encode(s).ends_with("  \"exportScale\": 0,\n  \"privatePreview\": true\n}")) << Encode(s);
  auto back = Decode(Encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(ToJSON(s).at("privatePreview"), true);
  EXPECT_FALSE(Decode(R"({"privatePreview":"yes"})").has_value());
}

TEST(Settings, ExportScaleValid_OnlyZeroToFour) {
  // -1 and 5 lie just outside the accepted range of 0 to 4.
  for (std::int64_t v : {-1, 5, 100}) EXPECT_FALSE(ExportScaleValid(v)) << v;
  for (std::int64_t v : {0, 1, 2, 3, 4}) EXPECT_TRUE(ExportScaleValid(v)) << v;
}

TEST_F(SettingsStore, Load_NoFileWritesDefaults) {
  auto st = Store::Load(dir_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)->Snapshot(), Defaults());
  EXPECT_EQ(read(file()), kDefaultsFile);
  struct stat sb {};
  ASSERT_EQ(::stat(file().c_str(), &sb), 0);
  // The mask drops the file-type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file() + ".bak"));
}

TEST_F(SettingsStore, Load_PartialFileIsKeptAsItIs) {
  const std::string content = "{\"usbEnabled\":false}";
  put(content);
  auto st = Store::Load(dir_);
  ASSERT_TRUE(st);
  Settings got = (*st)->Snapshot();
  EXPECT_EQ(got.SchemaVersion, 0);
  EXPECT_EQ(got.Quality, "");
  EXPECT_FALSE(got.AutoStart);
  EXPECT_FALSE(got.PreferredDiscovery.has_value());
  EXPECT_FALSE(got.UsbEnabled);
  // The compact text has no line breaks, so even a re-encoding of the same values by Load would be
  // noticed.
  EXPECT_EQ(read(file()), content);
}

TEST_F(SettingsStore, Load_BadFileMovesToBakAndDefaultsTakeItsPlace) {
  // Covers wrong value types, an empty file, a cut-off one, a top level that is not an object, and
  // text after the end. A file holding just null is not among them, since that decodes to the zero
  // record.
  const std::string_view bad[] = {
      R"({"captureFps": "10"})",
      "",
      "{\"schemaVersion\": 1,\n  \"quality\": \"hi",
      "[1, 2]",
      R"({"autoStart": 1})",
      R"({"captureFps": 1.5})",
      R"({"preferredDiscovery": [1]})",
      R"({"quality": "a"} trailing)",
  };
  for (std::string_view content : bad) {
    put(content);
    auto st = Store::Load(dir_);
    ASSERT_TRUE(st) << content;
    EXPECT_EQ((*st)->Snapshot(), Defaults()) << content;
    EXPECT_EQ(read(file()), kDefaultsFile) << content;
    // Each bad file replaces the ".bak" of the one before.
    EXPECT_EQ(read(file() + ".bak"), content);
  }
  // The ".bak" is never read back: a clean start loads the defaults file.
  auto again = Store::Load(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Snapshot(), Defaults());
}

TEST_F(SettingsStore, Load_IgnoresALeftoverTmpFromAnInterruptedWrite) {
  Settings mine = Defaults();
  mine.Language = "en";
  put(Encode(mine));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/junk", "{\"language\": \"half", "test"));
  // Renaming a finished file puts exactly this half-written text under the ".tmp" name.
  fs::rename(dir_ + "/junk", file() + ".tmp");
  auto st = Store::Load(dir_);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Snapshot(), mine);
  auto [s, err] = (*st)->Update([](Settings& s) { s.UsbEnabled = false; });
  ASSERT_FALSE(err);
  // Looked at only after an Update: the stale file must neither block the save nor outlive it.
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(SettingsStore, Load_FailsWhenTheFileCannotBeRead) {
  // A folder at this path exists but cannot be read as a file, so Load must report an error rather
  // than fall back to defaults.
  fs::create_directories(file());
  auto st = Store::Load(dir_);
  ASSERT_FALSE(st);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(st.error().Text().rfind("read settings: ", 0), 0u) << st.error().Text();
}

TEST_F(SettingsStore, Update_RewritesTheFileFromMemory) {
  put(R"({"quality": "low", "language": "en"})");
  auto st = Store::Load(dir_);
  ASSERT_TRUE(st);
  auto [got, err] = (*st)->Update([](Settings& s) { s.UsbEnabled = false; });
  ASSERT_FALSE(err);
  // Starts from zero, not from Defaults(): keys missing from the file stay zero through Load and
  // Update. UsbEnabled was already false, yet the save still turns the short text into the full
  // Encode form.
  Settings want;
  want.Quality = "low";
  want.Language = "en";
  EXPECT_EQ(got, want);
  EXPECT_EQ(read(file()), Encode(want));

  auto reloaded = Store::Load(dir_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Snapshot(), want);
}

TEST_F(SettingsStore, Update_KeepsTheChangeInMemoryWhenTheSaveFails) {
  auto st = Store::Load(dir_);
  ASSERT_TRUE(st);
  // A non-empty folder in the file's place makes the rename fail, even for root.
  fs::remove(file());
  fs::create_directories(file() + "/x");
  auto [got, err] = (*st)->Update([](Settings& s) { s.Language = "en"; });
  // An error from Update does not mean a rollback: the returned record and the next Snapshot both
  // carry the change.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("rename settings: ", 0), 0u) << err->Text();
  EXPECT_EQ(got.Language, "en");
  EXPECT_EQ((*st)->Snapshot().Language, "en");
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST_F(SettingsStore, Update_ConcurrentLeavesOneCompleteLatestRecord) {
  auto loaded = Store::Load(dir_);
  ASSERT_TRUE(loaded);
  std::shared_ptr<Store> st = *loaded;
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  // Reads the file without going through the store, so it catches any moment when the file is
  // missing or half written. Load has already written the defaults, so a missing file counts as
  // bad from the start.
  std::thread reader([&] {
    while (!done) {
      auto content = base::ReadFile(file());
      if (!content || !Decode(*content)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [s, err] = st->Update([&](Settings& s) {
          // A read-modify-write on the shared record: increments would be lost if two Update
          // callbacks overlapped.
          ++s.CaptureFps;
          s.LastActiveTool = "writer-" + std::to_string(t);
        });
        EXPECT_FALSE(err);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so the reader keeps checking for as long as saves can
  // happen.
  done = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  Settings last = st->Snapshot();
  // The default 10 plus 4 threads times 25 updates gives 110.
  EXPECT_EQ(last.CaptureFps, 10 + kThreads * kEach);
  // Saves landing out of order would leave an older record on disk than the one in memory.
  EXPECT_EQ(read(file()), Encode(last));
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

}  // namespace
}  // namespace zv::settings
