/*
 * Holds one sign-in in memory and mirrors it in a JSON file. Load turns the file into the starting
 * state; later changes go through SetCredentials, which encodes and saves before updating memory,
 * or through Clear, which unlinks first. An imported sign-in takes the SetCredentials path too, so
 * it ends up in the store's own file. The mutex guards the current credentials: readers share it,
 * while writers hold it exclusively across the file operation, so disk and memory change in the
 * same order.
 */
#include "auth/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "auth/shared.h"
#include "base/files.h"
#include "base/jsondoc.h"
#include "lifecycle/paths.h"

namespace zv::auth {

namespace {

using base::JSONNode;

// Fills `u` in place and may leave it half filled on failure, so the caller must then discard it.
// Null changes nothing, and unknown keys are skipped.
base::Result<void> decodeUser(const JSONNode& node, User& u) {
  if (node.IsNull()) return {};
  if (node.kind != JSONNode::Kind::Object) {
    return base::Fail(base::Errorf("cannot read {} as an object", base::KindName(node.kind)));
  }
  for (const auto& [key, value] : node.members) {
    base::Result<void> r;
    if (base::KeyEquals(key, "id")) {
      r = base::DecodeString(value, u.ID);
    } else if (base::KeyEquals(key, "phone")) {
      r = base::DecodeString(value, u.Phone);
    } else if (base::KeyEquals(key, "email")) {
      r = base::DecodeString(value, u.Email);
    } else if (base::KeyEquals(key, "displayName")) {
      r = base::DecodeString(value, u.DisplayName);
    }
    // The key is added here and the outer key by the caller, so a numeric id is reported as "auth
    // field user: id: ..." followed by the cause.
    if (!r) return base::Fail(base::Wrapf(r.error(), "{}", key));
  }
  return {};
}

}  // namespace

// The token key is written even when empty, so default credentials read back as signed in and not
// as absent.
std::string EncodeStoredAuth(const Credentials& c) {
  base::PrettyJSON w;
  w.BeginObject();
  w.Key("user").BeginObject();
  w.Field("id", c.User.ID);
  if (!c.User.Phone.empty()) w.Field("phone", c.User.Phone);
  if (!c.User.Email.empty()) w.Field("email", c.User.Email);
  if (!c.User.DisplayName.empty()) w.Field("displayName", c.User.DisplayName);
  w.EndObject();
  w.Field("token", c.Token);
  w.Field("tokenExpiresAt", c.TokenExpiresAt);
  w.Field("refreshToken", c.RefreshToken);
  w.Field("refreshTokenExpiresAt", c.RefreshTokenExpiresAt);
  w.EndObject();
  return w.Text();
}

// Has three outcomes: an error for damaged text, an empty optional for a readable file without a
// sign-in, and credentials otherwise. Load moves the file aside only for the first.
base::Result<std::optional<Credentials>> DecodeStoredAuth(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->IsNull()) return std::optional<Credentials>{};
  if (doc->kind != JSONNode::Kind::Object) {
    return base::Fail(base::Errorf("auth: cannot read {} as an object", base::KindName(doc->kind)));
  }
  Credentials c;
  bool any = false;
  for (const auto& [key, value] : doc->members) {
    base::Result<void> r;
    if (base::KeyEquals(key, "user")) {
      r = decodeUser(value, c.User);
    } else if (base::KeyEquals(key, "token")) {
      r = base::DecodeString(value, c.Token);
    } else if (base::KeyEquals(key, "tokenExpiresAt")) {
      r = base::DecodeInt64(value, c.TokenExpiresAt);
    } else if (base::KeyEquals(key, "refreshToken")) {
      r = base::DecodeString(value, c.RefreshToken);
    } else if (base::KeyEquals(key, "refreshTokenExpiresAt")) {
      r = base::DecodeInt64(value, c.RefreshTokenExpiresAt);
    } else {
      // Skips the flag below: {"version": 2} yields no credentials, while {"token": ""} yields
      // empty ones that count as signed in.
      continue;
    }
    if (!r) return base::Fail(base::Wrapf(r.error(), "auth field {}", key));
    any = true;
  }
  if (!any) return std::optional<Credentials>{};
  return std::optional<Credentials>{std::move(c)};
}

base::Result<std::shared_ptr<Store>> Store::Load(const std::string& dataDir) {
  // The constructor is private, so std::make_shared could not call it. No lock is needed in this
  // function because no other thread can hold the store yet.
  std::shared_ptr<Store> st(new Store(lifecycle::Join(dataDir, "auth.json")));
  auto content = base::ReadFile(st->path);
  if (!content) {
    // Other read errors go to the caller and leave the file in place.
    if (content.error().Code() == std::errc::no_such_file_or_directory) return st;
    return base::Fail(base::Wrapf(content.error(), "read auth"));
  }
  auto parsed = DecodeStoredAuth(*content);
  if (!parsed) {
    // Moved aside and never read again; a failed rename is ignored (the
    // next sign-in writes over the file).
    (void)std::rename(st->path.c_str(), (st->path + ".bak").c_str());
    return st;
  }
  // May assign an empty optional, as for "{}"; the store is then signed out and the file stays
  // where it is.
  st->current = std::move(*parsed);
  return st;
}

bool Store::IsLoggedIn() const {
  std::shared_lock l(mu);
  return current.has_value();
}

// The copy is made under the lock, so it stays valid after a later sign-in or sign-out.
std::optional<User> Store::CurrentUser() const {
  std::shared_lock l(mu);
  if (!current) return std::nullopt;
  return current->User;
}

std::optional<Credentials> Store::Current() const {
  std::shared_lock l(mu);
  return current;
}

base::Result<void> Store::SetCredentials(const Credentials& c) {
  std::unique_lock l(mu);
  // Returning before the assignment keeps the old credentials when the save fails.
  if (auto r = save(c); !r) return r;
  current = c;
  return {};
}

base::Result<void> Store::Clear() {
  std::unique_lock l(mu);
  // Any failure other than a missing file returns before the reset, so the store stays signed in
  // while its file may still exist.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "remove auth"));
  }
  // A ".tmp" left by a save that was cut short may still hold a token.
  (void)::unlink((path + ".tmp").c_str());
  current.reset();
  return {};
}

base::Result<bool> Store::ImportShared() { return ImportSharedFrom(sharedUserPath()); }

// Takes no lock itself: IsLoggedIn and SetCredentials both lock the mutex, which is not recursive,
// so holding it here would deadlock.
base::Result<bool> Store::ImportSharedFrom(const std::string& sharedPath) {
  if (IsLoggedIn()) return false;
  if (sharedPath.empty()) return false;
  auto content = base::ReadFile(sharedPath);
  if (!content) {
    if (content.error().Code() == std::errc::no_such_file_or_directory) return false;
    return base::Fail(content.error());
  }
  auto in = DecodeSharedUser(*content);
  // Damaged content counts as nothing to adopt, unlike the read errors above, which are returned.
  if (!in || in->accessToken.empty()) return false;
  // The shared file supplies four values; phone, refresh token and both expiry times keep their
  // empty or zero defaults.
  Credentials c;
  c.User.ID = in->uid;
  c.User.Email = in->email;
  c.User.DisplayName = in->name;
  c.Token = in->accessToken;
  if (auto r = SetCredentials(c); !r) return base::Fail(r.error());
  return true;
}

// Called with the mutex held exclusively, so two saves cannot overlap. The "auth" label shows up
// in error texts such as "rename auth: ...".
base::Result<void> Store::save(const Credentials& c) {
  return base::WriteFileAtomic(path, EncodeStoredAuth(c), "auth", 0600);
}

}  // namespace zv::auth
