/*
 * Adapts the settings store and the credential store to the interfaces the plug-in bus works with.
 * Each view shares ownership of its store and keeps no copy of the data, so a call asks the store
 * for its record at that moment. The factories turn a null store into a null view.
 */
#include "pluginbus/stores.h"

#include <boost/json/value.hpp>

namespace json = boost::json;

namespace zv::pluginbus {

namespace {

class settingsView : public SettingsAccess {
 public:
  explicit settingsView(std::shared_ptr<settings::Store> s) : store_(std::move(s)) {}

  json::object SnapshotJSON() const override { return settings::ToJSON(store_->Snapshot()).as_object(); }

  base::Result<json::object> Apply(const SettingsChange& c) override {
    // An absent optional leaves its setting alone. An export scale of 7 is dropped without an
    // error, while the other fields of the same call still apply.
    auto [after, err] = store_->Update([&c](settings::Settings& s) {
      if (c.Quality) s.Quality = *c.Quality;
      if (c.Language) s.Language = *c.Language;
      if (c.ExportScale && settings::ExportScaleValid(*c.ExportScale)) s.ExportScale = *c.ExportScale;
      if (c.PrivatePreview) s.PrivatePreview = *c.PrivatePreview;
    });
    // The change already holds in memory at this point, so a later SnapshotJSON shows it despite
    // the error.
    if (err) return base::Fail(*err);
    return settings::ToJSON(after).as_object();
  }

 private:
  std::shared_ptr<settings::Store> store_;
};

class credentialView : public CredentialView {
 public:
  explicit credentialView(std::shared_ptr<auth::Store> s) : store_(std::move(s)) {}

  std::optional<json::object> CurrentUserJSON() const override {
    auto u = store_->CurrentUser();
    if (!u) return std::nullopt;
    json::object o;
    o["id"] = u->ID;
    if (!u->Phone.empty()) o["phone"] = u->Phone;
    if (!u->Email.empty()) o["email"] = u->Email;
    if (!u->DisplayName.empty()) o["displayName"] = u->DisplayName;
    return o;
  }

 private:
  std::shared_ptr<auth::Store> store_;
};

}  // namespace

std::shared_ptr<SettingsAccess> SettingsFrom(std::shared_ptr<settings::Store> store) {
  if (!store) return nullptr;
  return std::make_shared<settingsView>(std::move(store));
}

std::shared_ptr<CredentialView> CredentialsFrom(std::shared_ptr<auth::Store> store) {
  if (!store) return nullptr;
  return std::make_shared<credentialView>(std::move(store));
}

}  // namespace zv::pluginbus
