// Who is signed in to the maker's account service, kept in "auth.json" in the
// data directory so that a restart keeps the sign-in.
//
// Every change of state reaches the file before it becomes visible in
// memory, so a failed save leaves both the file and the store as they were.
// A damaged file is moved aside to "auth.json.bak" and never read again; the
// helper then starts signed out. The file holds the access token, so it is
// only ever written with permissions 0600.
//
// Every operation may be called from any thread; readers get copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::auth {

struct User {
  std::string ID;
  std::string Phone;  // never filled by our sign-in; kept when read from the file
  std::string Email;
  std::string DisplayName;

  bool operator==(const User&) const = default;
};

struct Credentials {
  auth::User User;
  std::string Token;
  // The next three are carried as read; a sign-in writes zero values and
  // nothing interprets them (an expired token still counts as signed in).
  std::int64_t TokenExpiresAt = 0;
  std::string RefreshToken;
  std::int64_t RefreshTokenExpiresAt = 0;

  bool operator==(const Credentials&) const = default;
};

// The "auth.json" format: the credential fields at the top level of one
// object, two-space indent; "phone", "email" and "displayName" are left out
// when empty, "id" is always written.
std::string EncodeStoredAuth(const Credentials& c);

// Reads "auth.json" content. No credentials when the object holds none of
// the credential keys ({} or null); any one of them, even an empty "token",
// means signed in. Keys match regardless of ASCII letter case.
base::Result<std::optional<Credentials>> DecodeStoredAuth(std::string_view text);

class Store {
 public:
  // Opens "auth.json" in `dataDir`; a missing file means signed out. Fails
  // only when the file exists and cannot be read.
  static base::Result<std::shared_ptr<Store>> Load(const std::string& dataDir);

  bool IsLoggedIn() const;
  std::optional<User> CurrentUser() const;
  std::optional<Credentials> Current() const;

  // Saves `c`, then makes it current.
  base::Result<void> SetCredentials(const Credentials& c);
  // Removes the file, then signs out. A missing file is fine.
  base::Result<void> Clear();

  // At start-up, adopts the sign-in that another of the maker's programs left
  // in the shared user file, unless this store is signed in already (the
  // file is then not read at all). True when a sign-in was adopted. A
  // missing, malformed or token-less file is not an error.
  base::Result<bool> ImportShared();
  // The same with the shared file's path given ("" skips).
  base::Result<bool> ImportSharedFrom(const std::string& sharedPath);

  const std::string& Path() const { return path; }

 private:
  explicit Store(std::string p) : path(std::move(p)) {}
  base::Result<void> save(const Credentials& c);

  mutable std::shared_mutex mu;
  std::optional<Credentials> current;
  const std::string path;
};

}  // namespace zv::auth
