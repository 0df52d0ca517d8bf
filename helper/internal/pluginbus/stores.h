// The bus's views of the settings store and the credential store.
#pragma once

#include <memory>

#include "auth/store.h"
#include "pluginbus/server.h"
#include "settings/store.h"

namespace zv::pluginbus {

// `set_settings` changes through the store's Update; an export scale the
// store does not accept leaves the setting as it is.
std::shared_ptr<SettingsAccess> SettingsFrom(std::shared_ptr<settings::Store> store);

// The signed-in user as plug-ins see it: "id" always, "phone", "email" and
// "displayName" when not empty. Never the tokens.
std::shared_ptr<CredentialView> CredentialsFrom(std::shared_ptr<auth::Store> store);

}  // namespace zv::pluginbus
