/*
 * Runs both views against real stores in a temporary directory made anew for each test. A settings
 * change must show up in the view, the store and the file, and the credential view must give out
 * the user without the token.
 */
#include "pluginbus/stores.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace zv::pluginbus {
namespace {

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pluginbus-stores-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable
    // array.
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(StoresTest, Settings_ApplyChangesOnlyTheGivenKeysAndSaves) {
  auto store = settings::Store::Load(dir);
  ASSERT_TRUE(store);
  auto view = SettingsFrom(*store);
  EXPECT_EQ(view->SnapshotJSON()["quality"], "high");

  auto after = view->Apply(SettingsChange{.Language = "en", .ExportScale = 2});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["language"], "en");
  EXPECT_EQ((*after)["exportScale"], 2);
  EXPECT_EQ((*after)["quality"], "high");
  EXPECT_EQ((*store)->Snapshot().ExportScale, 2);

  // A second Load reads the file again, so this holds only if Apply saved it.
  auto reloaded = settings::Store::Load(dir);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Snapshot().Language, "en");
}

TEST_F(StoresTest, Credentials_ShowTheUserButNeverTheTokens) {
  auto store = auth::Store::Load(dir);
  ASSERT_TRUE(store);
  auto view = CredentialsFrom(*store);
  EXPECT_FALSE(view->CurrentUserJSON());

  auth::Credentials c;
  c.User = auth::User{.ID = "u1", .Email = "a@b.c"};
  c.Token = "secret-token";
  ASSERT_TRUE((*store)->SetCredentials(c));
  auto user = view->CurrentUserJSON();
  ASSERT_TRUE(user);
  // Comparing the whole text makes any extra member fail the test.
  EXPECT_EQ(boost::json::serialize(*user), R"({"id":"u1","email":"a@b.c"})");
}

}  // namespace
}  // namespace zv::pluginbus
