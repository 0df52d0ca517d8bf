// Client of the maker's account service: sign-in, sign-out and the update
// check, each one JSON POST over HTTPS.
//
// The client keeps no state between calls and may be used from any number
// of threads at once. Every call blocks its thread for at most the HTTP
// time-out (20 s unless the options say otherwise): call it from the
// blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/jsondoc.h"
#include "netio/httpclient.h"

namespace zv::apiclient {

// Errors callers compare by identity (a wrapped one still matches).
const base::Error& ErrUnreachable();     // "could not reach server"
const base::Error& ErrTokenInvalid();    // "token invalid or expired"
const base::Error& ErrNotVerified();     // "account not verified"
const base::Error& ErrBadCredentials();  // "invalid email or password"

// The application identity sent with every request.
struct Product {
  std::string AppID;
  std::string VCName;
  std::string VCCode;
};
Product DefaultProduct();

struct Account {
  std::string UID;
  std::string Email;
  std::string Name;
  std::string AccessToken;

  bool operator==(const Account&) const = default;
};

struct Update {
  bool Available = false;
  std::string Version;
  std::string URL;
  std::string DescriptionZh;
  std::string DescriptionEn;
};

class Client {
 public:
  // An empty locale becomes "en". `http` is for tests (a shorter time-out).
  static Client New(std::string baseURL, std::string locale, std::string appVersion,
                    netio::HTTPClientOptions http = {});

  base::Result<Account> Login(const base::Context& ctx, const std::string& email, const std::string& password) const;
  // Tells the service that `acct` signs out; nothing without an account.
  // The answer's errno is not looked at: only a failed request is an error.
  base::Result<void> Logout(const base::Context& ctx, const std::optional<Account>& acct) const;
  base::Result<Update> AppInfo(const base::Context& ctx, const std::optional<Account>& acct) const;

  std::string BaseURL;
  std::string Locale;
  std::string AppVersion;

 private:
  // Posts `body` and decodes the answer with `decode`. Returns the raw
  // answer; the caller judges its errno.
  base::Result<std::string> postRaw(const base::Context& ctx, const Product& product, std::string_view path,
                                    const std::string& email, const std::string& token, const std::string& body,
                                    const std::function<base::Result<void>(const base::JSONNode&)>& decode) const;

  std::shared_ptr<const netio::HTTPClient> http_;
};

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  auto operator<=>(const Version&) const = default;
};
// "major.minor.patch", each a decimal integer that is not negative.
std::optional<Version> parseVersion(std::string_view text);

// The text of a raw JSON value: a string's value, a number's literal text,
// "" for null or nothing, the trimmed JSON text of anything else.
std::string jsonScalarString(std::string_view raw);

// The query every call carries, form-encoded, keys in alphabetical order;
// email and access_token only when given.
std::string commonQuery(const Product& product, const std::string& locale, const std::string& email,
                        const std::string& token);

}  // namespace zv::apiclient
