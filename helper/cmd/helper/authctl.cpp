/*
 * Signs the user in and out through the account client and keeps the credential store, the shared
 * user file and the change notice in step. The store comes first: when saving or clearing it
 * fails, the call returns the error before the other two are touched, while a failure of the
 * shared file is only logged. The update check and the log upload read the signed-in user from the
 * store without taking the mutex.
 */
#include "authctl.h"

#include <utility>
#include <vector>

#include "auth/shared.h"
#include "discovery/signtoken.h"
#include "lifecycle/command.h"
#include "logupload.h"

namespace zv::helper {

authController::authController(apiclient::Client client, std::shared_ptr<auth::Store> store, logging::Logger log,
                               std::string dataDir, std::string signalingURL)
    : client_(std::move(client)),
      store_(std::move(store)),
      log_(log.WithComponent("auth")),
      dataDir_(std::move(dataDir)),
      signalingURL_(std::move(signalingURL)) {}

// Does not take the mutex, which lets Logout call it with the mutex already held; a std::mutex
// cannot be locked twice by one thread.
std::optional<apiclient::Account> authController::account() const {
  auto c = store_->Current();
  if (!c) return std::nullopt;
  apiclient::Account a;
  a.Email = c->User.Email;
  a.AccessToken = c->Token;
  return a;
}

base::Result<void> authController::Login(const base::Context& ctx, const std::string& email,
                                         const std::string& password) {
  auto acct = client_.Login(ctx, email, password);
  if (!acct) {
    // The log gets the client's own error, while the caller gets the wording from
    // friendlyAuthError.
    log_.Warn("login failed", {{"email", email}, {"err", acct.error()}});
    return base::Fail(friendlyAuthError(acct.error()));
  }
  auth::Credentials c;
  c.User.ID = acct->UID;
  c.User.Email = acct->Email;
  c.User.DisplayName = acct->Name;
  c.Token = acct->AccessToken;

  std::lock_guard l(mu_);
  if (auto r = store_->SetCredentials(c); !r) return base::Fail(base::Wrapf(r.error(), "save credentials"));
  if (auto r = auth::PublishShared(c); !r) {
    log_.Warn("write shared user.json failed", {{"err", r.error()}});
  }
  log_.Info("signed in", {{"uid", c.User.ID}, {"email", c.User.Email}});
  if (onChange) onChange();
  return {};
}

base::Result<void> authController::Logout(const base::Context& ctx) {
  std::lock_guard l(mu_);
  // The account has to be read before Clear, since the request to the service carries the stored
  // token.
  if (auto acct = account()) {
    // An unreachable service must not keep the user signed in here.
    (void)client_.Logout(ctx, acct);
  }
  if (auto r = store_->Clear(); !r) return r;
  if (auto r = auth::PublishShared(std::nullopt); !r) {
    log_.Warn("clear shared user.json failed", {{"err", r.error()}});
  }
  log_.Info("signed out");
  if (onChange) onChange();
  return {};
}

base::Result<std::optional<pluginbus::UpdateInfo>> authController::CheckUpdate(const base::Context& ctx) {
  auto u = client_.AppInfo(ctx, account());
  if (!u) return base::Fail(friendlyAuthError(u.error()));
  return pluginbus::UpdateInfo{u->Available, u->Version, u->URL, u->DescriptionZh, u->DescriptionEn};
}

base::Result<std::string> authController::UploadLogs(const base::Context& ctx, const std::string& meta) {
  // The anonymous subject stands when nobody is signed in, and also when the stored account has an
  // empty ID.
  std::string userID(discovery::kAnonymousSubject);
  if (auto c = store_->Current(); c && !c->User.ID.empty()) userID = c->User.ID;
  return uploadHelperLogs(ctx, dataDir_, signalingURL_, userID, meta.empty() ? "{}" : meta);
}

// Is also matches an error wrapped in another, so added context does not hide the cause. An error
// of no listed kind is returned with its own text.
base::Error friendlyAuthError(const base::Error& err) {
  if (err.Is(apiclient::ErrNotVerified())) {
    return base::Error("account not verified — check your email for the verification link");
  }
  if (err.Is(apiclient::ErrBadCredentials())) return base::Error("invalid email or password");
  if (err.Is(apiclient::ErrTokenInvalid())) return base::Error("session expired, please sign in again");
  if (err.Is(apiclient::ErrUnreachable())) {
    return base::Error("could not reach the Tolvern server — check your connection");
  }
  return err;
}

base::Result<void> openBrowser(const std::string& url) {
  // The same child set-up as every other program we run: the opener (and the
  // browser it may become) gets none of our descriptors, the crash-output
  // file included, and none of our blocked signals.
  return lifecycle::StartCommand(browserOpenerProgram(), {url});
}

}  // namespace zv::helper
