// The sign-in controller: turns the account service's answers into stored
// credentials, the shared user file, texts a user can act on, and change
// notices. The plug-in bus calls it for sign-in, sign-out and the update
// check.
//
// Sign-in and sign-out run to completion under one mutex, so a sign-out that
// starts while a sign-in is saving waits for it; the network call of a
// sign-in runs before the mutex is taken. Calls block (network, files): the
// bus runs them on the blocking pool. Safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "auth/store.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "pluginbus/server.h"

namespace zv::helper {

class authController : public pluginbus::AuthController, public pluginbus::AccountController {
 public:
  authController(apiclient::Client client, std::shared_ptr<auth::Store> store, logging::Logger log,
                 std::string dataDir, std::string signalingURL);

  base::Result<void> Login(const base::Context& ctx, const std::string& email, const std::string& password) override;
  base::Result<void> Logout(const base::Context& ctx) override;
  base::Result<std::optional<pluginbus::UpdateInfo>> CheckUpdate(const base::Context& ctx) override;
  base::Result<std::string> UploadLogs(const base::Context& ctx, const std::string& meta) override;

  // The signed-in account as the service knows it, or nothing.
  std::optional<apiclient::Account> account() const;

  // Called after every successful sign-in and sign-out, with the mutex
  // held: it must not block. Set before the bus starts.
  std::function<void()> onChange;

 private:
  apiclient::Client client_;
  std::shared_ptr<auth::Store> store_;
  logging::Logger log_;
  std::string dataDir_;
  std::string signalingURL_;
  std::mutex mu_;
};

// The text a user sees for an account error.
base::Error friendlyAuthError(const base::Error& err);

// Opens `url` in the user's browser with the system's opener program, found
// on PATH, without waiting for it; its exit is collected in the background.
// The error is that of starting it.
base::Result<void> openBrowser(const std::string& url);

// The opener program of this platform ("open", "xdg-open").
const char* browserOpenerProgram();

}  // namespace zv::helper
