/*
 * Checks the stored sign-in format and how the store keeps file and memory in step. The format
 * tests work on strings alone; the fixture's tests plant, block or remove auth.json in a temporary
 * data folder and then look at both the store and the disk. One sample sign-in exists twice, as a
 * struct and as the exact file text, and the two must be changed together. Failures are provoked
 * by putting a folder where the file belongs.
 */
#include "auth/store.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/testing/test_util.h"

namespace zv::auth {
namespace {

namespace fs = std::filesystem;

// The remaining fields keep their defaults, so a comparison also catches a decoder that fills
// something it should not.
Credentials withToken(std::string id, std::string token) {
  Credentials c;
  c.User.ID = std::move(id);
  c.Token = std::move(token);
  return c;
}

Credentials signIn() {
  Credentials c;
  c.User.ID = "u-1024";
  c.User.Email = "ann@example.com";
  c.User.DisplayName = "Ann";
  c.Token = "tok-abc";
  return c;
}

// The file after a sign-in, byte for byte.
constexpr std::string_view kSignedInFile =
    "{\n"
    "  \"user\": {\n"
    "    \"id\": \"u-1024\",\n"
    "    \"email\": \"ann@example.com\",\n"
    "    \"displayName\": \"Ann\"\n"
    "  },\n"
    "  \"token\": \"tok-abc\",\n"
    "  \"tokenExpiresAt\": 0,\n"
    "  \"refreshToken\": \"\",\n"
    "  \"refreshTokenExpiresAt\": 0\n"
    "}";

// Creates the data folder but loads no store, because many tests must first prepare the file that
// Load will find.
class AuthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Home() + "/data";
    fs::create_directories(dir_);
  }
  std::string file() const { return dir_ + "/auth.json"; }
  void put(std::string_view content) { ASSERT_TRUE(base::WriteFileAtomic(file(), content, "test")); }
  // Uses EXPECT because ASSERT cannot appear in a function that returns a value. The error text is
  // evaluated only on failure, when there is an error to read. Tests that want Load to fail call
  // it directly.
  std::shared_ptr<Store> load() {
    auto st = Store::Load(dir_);
    EXPECT_TRUE(st) << st.error().Text();
    return st ? *st : nullptr;
  }

  lifecycle::TempHome home_;
  std::string dir_;
};

TEST(StoredAuth, Encode_MatchesTheFileFormat) {
  EXPECT_EQ(EncodeStoredAuth(signIn()), kSignedInFile);

  Credentials bare;  // "id" always, the other user keys only when set
  bare.User.Phone = "+1 555";
  bare.TokenExpiresAt = -1;
  // With just a phone set, "email" and "displayName" vanish while the empty "id" stays; a negative
  // expiry is written unchanged.
  EXPECT_EQ(EncodeStoredAuth(bare),
            "{\n  \"user\": {\n    \"id\": \"\",\n    \"phone\": \"+1 555\"\n  },\n  \"token\": \"\",\n"
            "  \"tokenExpiresAt\": -1,\n  \"refreshToken\": \"\",\n  \"refreshTokenExpiresAt\": 0\n}");
}

TEST(StoredAuth, Decode_SignedInExactlyWhenACredentialKeyIsPresent) {
  Credentials expired = signIn();
  expired.TokenExpiresAt = 1;  // long past: still signed in
  expired.RefreshToken = "r";
  // This is 2^53 + 1, which a double cannot hold: a decoder going through floating point would
  // give ...992 and fail the comparison.
  expired.RefreshTokenExpiresAt = 9007199254740993;
  struct Case {
    std::string_view name;
    std::string_view json;
    std::optional<Credentials> want;
  };
  // std::nullopt and Credentials{} are different results here: the first is signed out, the second
  // is signed in with empty values. A null "user" gives the second, since the key itself is
  // present.
  const Case cases[] = {
      {"empty object", "{}", std::nullopt},
      {"null", "null", std::nullopt},
      {"only unknown keys", R"({"version": 2})", std::nullopt},
      {"only an empty token", R"({"token": ""})", Credentials{}},
      {"user null", R"({"user": null})", Credentials{}},
      {"keys ignore case", R"({"TOKEN": "t", "User": {"ID": "7"}})", withToken("7", "t")},
      {"the file we write", kSignedInFile, signIn()},
      {"expired", R"({"user":{"id":"u-1024","email":"ann@example.com","displayName":"Ann"},"token":"tok-abc",
          "tokenExpiresAt":1,"refreshToken":"r","refreshTokenExpiresAt":9007199254740993})",
       expired},
  };
  for (const auto& c : cases) {
    auto got = DecodeStoredAuth(c.json);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(StoredAuth, EncodeDecode_RoundTrips) {
  Credentials odd = signIn();
  // Contains U+2028 in UTF-8, quotes and a backslash, so escaping in the writer and unescaping in
  // the reader must agree.
  odd.User.Phone = "\xE2\x80\xA8 \"x\" \\";
  odd.TokenExpiresAt = INT64_MAX;
  odd.RefreshTokenExpiresAt = INT64_MIN;
  // The default credentials must come back as a value, not as an empty optional, which works
  // because the encoder writes the token key even when empty.
  for (const Credentials& c : {signIn(), Credentials{}, odd}) {
    auto back = DecodeStoredAuth(EncodeStoredAuth(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
  }
}

TEST_F(AuthStore, Load_NoFileIsSignedOutAndClearStillSucceeds) {
  auto st = load();
  EXPECT_FALSE(st->IsLoggedIn());
  EXPECT_FALSE(st->CurrentUser());
  EXPECT_TRUE(st->Clear());
}

TEST_F(AuthStore, Load_DamagedFileMovesToBakAndStartsSignedOut) {
  // Covers text that does not parse, a wrong top-level kind and wrong field types; a fraction is
  // refused for an expiry time. A single bad field condemns the whole file.
  const std::string_view damaged[] = {
      "{\"token\": \"abc",  // cut short
      "",
      "[]",
      R"({"token": 5})",
      R"({"user": "ann"})",
      R"({"user": {"id": 12345}})",
      R"({"tokenExpiresAt": 1.5})",
  };
  // Each round's rename replaces the ".bak" of the round before, so the backup must match the
  // current content.
  for (std::string_view content : damaged) {
    put(content);
    auto st = load();
    EXPECT_FALSE(st->IsLoggedIn()) << content;
    EXPECT_FALSE(fs::exists(file())) << content;
    // The fallback text keeps a missing backup from passing as the empty-content case.
    EXPECT_EQ(base::ReadFile(file() + ".bak").value_or("<missing>"), content);
  }
}

// "{}" is readable and merely holds no sign-in, so it must not be treated as damage.
TEST_F(AuthStore, Load_EmptyObjectIsSignedOutWithoutBak) {
  put("{}");
  auto st = load();
  EXPECT_FALSE(st->IsLoggedIn());
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file() + ".bak"));
}

TEST_F(AuthStore, Load_FailsWhenTheFileCannotBeRead) {
  // Reading a folder fails with something other than "no such file", the one read error that Load
  // accepts.
  fs::create_directories(file());
  auto st = Store::Load(dir_);
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the system's own message open.
  EXPECT_EQ(st.error().Text().rfind("read auth: ", 0), 0u) << st.error().Text();
}

TEST_F(AuthStore, SetCredentials_WritesTheFileThenLoadsBack) {
  auto st = load();
  ASSERT_TRUE(st->SetCredentials(signIn()));
  EXPECT_TRUE(st->IsLoggedIn());
  EXPECT_EQ(st->CurrentUser(), signIn().User);
  EXPECT_EQ(base::ReadFile(file()).value_or(""), kSignedInFile);
  struct stat sb {};
  ASSERT_EQ(::stat(file().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A second store has nothing but the file to go by, so this proves the sign-in survives a
  // restart.
  auto again = load();
  EXPECT_EQ(again->Current(), signIn());
}

TEST_F(AuthStore, FailedFileChangesLeaveTheStateAsItWas) {
  auto st = load();
  // A non-empty folder in the file's place: the save's rename and the
  // sign-out's removal both fail, even for root.
  fs::create_directories(file() + "/x");
  auto set = st->SetCredentials(signIn());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text().rfind("rename auth: ", 0), 0u) << set.error().Text();
  EXPECT_FALSE(st->IsLoggedIn());

  fs::remove_all(file());
  ASSERT_TRUE(st->SetCredentials(signIn()));
  // The file must go first, because a folder cannot be created under a name that a file occupies.
  fs::remove(file());
  fs::create_directories(file() + "/x");
  auto clear = st->Clear();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().Text().rfind("remove auth: ", 0), 0u) << clear.error().Text();
  // The failed removal must leave the sign-in in memory, or the store would disagree with what a
  // restart may find.
  EXPECT_TRUE(st->IsLoggedIn());
}

TEST_F(AuthStore, Clear_RemovesTheFileAndALeftoverTmp) {
  auto st = load();
  ASSERT_TRUE(st->SetCredentials(signIn()));
  // Builds a complete sign-in under another name and renames it to the ".tmp" name, imitating a
  // save that stopped before its final rename.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/junk", EncodeStoredAuth(signIn()), "test"));
  fs::rename(dir_ + "/junk", file() + ".tmp");
  ASSERT_TRUE(st->Clear());
  EXPECT_FALSE(st->IsLoggedIn());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
  EXPECT_FALSE(load()->IsLoggedIn());
}

}  // namespace
}  // namespace zv::auth
