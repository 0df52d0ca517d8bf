// The shared user file through which the maker's desktop programs share one
// sign-in: "tolvern/user.json" in the folder of per-application data
// (lifecycle::DataRoot: "~/Library/Application Support" on macOS, the XDG
// data folder on Linux). The helper writes it at every sign-in, removes it at sign-out, and
// adopts it at start-up when it has no sign-in of its own (Store::ImportShared).
//
// Other programs read this file for the access token, so its layout is
// fixed; it is written with permissions 0600 in a folder made with 0700.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/store.h"
#include "base/error.h"

namespace zv::auth {

// The shared folder and file; "" when the home directory is unknown.
std::string sharedDir();
std::string sharedUserPath();

// Writes the shared file for `c`, or removes it when given none (a missing
// file is fine). Does nothing when the home directory is unknown.
base::Result<void> PublishShared(const std::optional<Credentials>& c);
// The same with the file's path given ("" skips).
base::Result<void> PublishSharedAt(const std::string& path, const std::optional<Credentials>& c);

// The shared file's content for `c`: "errno" 0, "uid", "email", "name",
// "access_token", two-space indent.
std::string EncodeSharedUser(const Credentials& c);

// What the shared file says; only these keys matter when reading it.
struct sharedUserIn {
  std::string uid;  // through scalarString: other writers send a string or a number
  std::string email;
  std::string name;
  std::string accessToken;
};
base::Result<sharedUserIn> DecodeSharedUser(std::string_view text);

// The text of a raw JSON scalar: a string's decoded value, a number's
// literal text (1.5e3 stays 1.5e3), "" for null or nothing, and the trimmed
// raw text for anything else.
std::string scalarString(std::string_view raw);

}  // namespace zv::auth
