/*
 * Checks the shared sign-in file from both directions: what a store adopts from it and what
 * publishing leaves on disk. The fixture supplies a temporary home, a data folder and a signed-out
 * store, so the shared file and the store's own auth.json can be inspected separately. Adoption
 * tests plant text, call ImportShared, then compare the returned flag with the state in memory and
 * on disk. The last test publishes a sign-in and imports it again, which ties the writer and the
 * reader to one format.
 */
#include "auth/shared.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/testing/test_util.h"

namespace zv::auth {
namespace {

namespace fs = std::filesystem;

TEST(ScalarString, TurnsRawScalarsIntoText) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  // The 23-digit number does not fit in 64 bits and 1e999 does not fit in a double, so both pass
  // only if the literal text is kept instead of a parsed value. Strings do get decoded: the two
  // escapes become "1" and the two UTF-8 bytes of U+00E9.
  const Case cases[] = {
      {"1024", "1024"},
      {"1.5e3", "1.5e3"},
      {"-0", "-0"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"1e999", "1e999"},  // beyond double: still its text
      {" \"12345\"\n", "12345"},
      {R"("\u0031\u00e9")", "1\xC3\xA9"},
      {"null", ""},
      {"", ""},
      {" \t ", ""},
      {"true", "true"},
      {" {\"a\": 1} ", "{\"a\": 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(scalarString(c.raw), c.want) << c.raw;
}

class SharedUser : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use store_ without a null
  // check.
  void SetUp() override {
    dir_ = home_.Home() + "/data";
    fs::create_directories(dir_);
    auto st = Store::Load(dir_);
    ASSERT_TRUE(st);
    store_ = *st;
  }
  std::string shared() const { return zv::testing::SharedUserFileFor(home_.Home()).string(); }
  // A failed assertion leaves only this helper; the test is marked failed but carries on.
  void putShared(std::string_view content) {
    fs::create_directories(fs::path(shared()).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(shared(), content, "test"));
  }

  // Declared first, so it is destroyed last, after the store that works inside it.
  lifecycle::TempHome home_;
  std::string dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(SharedUser, Paths_FollowTheHomeDirectory) {
  EXPECT_EQ(sharedUserPath(), shared());
  EXPECT_EQ(sharedDir(), fs::path(shared()).parent_path().string());
}

TEST_F(SharedUser, ImportShared_AdoptsASignInWithAToken) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view wantID;
  };
  // Only the uid varies in form. A null uid is still adopted with an empty ID, since adoption
  // depends on the token and not on who the user is.
  const Case cases[] = {
      {"uid as a number", R"({"errno":0,"uid":12345,"email":"a@b.c","name":"Ann","access_token":"t"})", "12345"},
      {"uid as a string", R"({"uid":"12345","email":"a@b.c","name":"Ann","access_token":"t"})", "12345"},
      {"uid keeps a number's text", R"({"uid":1.5e3,"email":"a@b.c","name":"Ann","access_token":"t"})", "1.5e3"},
      {"uid null", R"({"uid":null,"email":"a@b.c","name":"Ann","access_token":"t"})", ""},
      {"keys ignore case", R"({"UID":"12345","Email":"a@b.c","NAME":"Ann","Access_Token":"t"})", "12345"},
  };
  for (const auto& c : cases) {
    // The previous case left the store signed in, and ImportShared would then return false without
    // reading the new file.
    ASSERT_TRUE(store_->Clear());
    putShared(c.json);
    auto adopted = store_->ImportShared();
    ASSERT_TRUE(adopted) << c.name << ": " << adopted.error().Text();
    EXPECT_TRUE(*adopted) << c.name;
    Credentials want;
    want.User.ID = std::string(c.wantID);
    want.User.Email = "a@b.c";
    want.User.DisplayName = "Ann";
    want.Token = "t";
    EXPECT_EQ(store_->Current(), want) << c.name;
    // Adoption goes through the store's own file.
    EXPECT_EQ(base::ReadFile(dir_ + "/auth.json").value_or(""), EncodeStoredAuth(want)) << c.name;
  }
}

TEST_F(SharedUser, ImportShared_LeavesTheStoreAloneOtherwise) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> json;  // none: no file
  };
  // No case signs the store in, so none needs a Clear. In "wrong type" the token is usable, yet
  // the numeric email fails the decoding of the whole file; a number is accepted for uid alone.
  const Case cases[] = {
      {"no file", std::nullopt},
      {"no access_token", R"({"uid":"1","email":"a@b.c","name":"Ann"})"},
      {"empty access_token", R"({"uid":"1","access_token":""})"},
      {"malformed", R"({"uid":"1","access_token":"t")"},
      {"wrong type", R"({"uid":"1","email":5,"access_token":"t"})"},
      {"not an object", R"(["t"])"},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, which the first case relies on.
    fs::remove(shared());
    if (c.json) putShared(*c.json);
    auto adopted = store_->ImportShared();
    ASSERT_TRUE(adopted) << c.name << ": " << adopted.error().Text();
    EXPECT_FALSE(*adopted) << c.name;
    EXPECT_FALSE(store_->IsLoggedIn()) << c.name;
    EXPECT_FALSE(fs::exists(dir_ + "/auth.json")) << c.name;
  }
}

TEST_F(SharedUser, ImportShared_ReturnsReadErrorsAndSkipsWhenSignedIn) {
  fs::create_directories(shared());  // reading a folder fails
  auto r = store_->ImportShared();
  EXPECT_FALSE(r);

  Credentials mine;
  mine.Token = "mine";
  ASSERT_TRUE(store_->SetCredentials(mine));
  // The folder still stands in the file's place, so success here proves that the call returned
  // before trying to read.
  auto skipped = store_->ImportShared();  // signed in: the file is not read at all
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(store_->Current(), mine);

  auto none = store_->ImportSharedFrom("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SharedUser, PublishShared_WritesOnSignInAndRemovesOnSignOut) {
  ASSERT_TRUE(PublishShared(std::nullopt));  // nothing to remove yet

  Credentials c;
  c.User.ID = "u-1";
  c.User.Phone = "555";
  c.User.Email = "a@b.c";
  c.User.DisplayName = "Ann";
  c.Token = "tok";
  c.RefreshToken = "never shared";
  ASSERT_TRUE(PublishShared(c));
  // The exact comparison also proves what is left out: the phone and the refresh token set above
  // do not appear.
  EXPECT_EQ(base::ReadFile(shared()).value_or(""),
            "{\n"
            "  \"errno\": 0,\n"
            "  \"uid\": \"u-1\",\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"name\": \"Ann\",\n"
            "  \"access_token\": \"tok\"\n"
            "}");
  struct stat sb {};
  ASSERT_EQ(::stat(shared().c_str(), &sb), 0);
  // The mask drops the file-type bits that st_mode carries beside the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(shared()).parent_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  // What we publish, another start adopts.
  auto adopted = store_->ImportShared();
  // Publishing did not touch store_, so it is still signed out and free to adopt.
  ASSERT_TRUE(adopted && *adopted);
  User want = c.User;
  want.Phone.clear();  // the shared file has no phone
  EXPECT_EQ(store_->CurrentUser(), want);

  ASSERT_TRUE(PublishShared(std::nullopt));
  EXPECT_FALSE(fs::exists(shared()));
  EXPECT_TRUE(PublishSharedAt("", c));
}

}  // namespace
}  // namespace zv::auth
