/*
 * Talks to the account server: signs in, signs out and asks about updates. Each of these calls
 * hands postRaw a JSON body and a decode callback that fills local variables. postRaw sends the
 * request, turns transport errors, HTTP 401 and unreadable answers into errors, and runs the
 * callback; Login and AppInfo then judge the errno it stored. A Client keeps no account, so e-mail
 * and token come in with the call. Create it through New, which sets the HTTP client that postRaw
 * dereferences.
 */
#include "apiclient/client.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace zv::apiclient {

namespace {

using base::JSONNode;

constexpr std::size_t kMaxSnippet = 200;

// The result is a view into `s` and must not outlive it; text of nothing but white space gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The first `n` bytes of `s`, without a UTF-8 sequence cut in half: the text
// is shown to the user and must stay valid.
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  // Step back over continuation bytes to the start of the cut sequence, and
  // drop it unless it ends exactly at the cut.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 && end - start < 3) --start;
  // Take n = 200 and a three-byte character. At bytes 198 to 200 its lead is 198, and 198 + 3 =
  // 201 lies past the cut, so the text ends at 198. At bytes 197 to 199 the sum is 200 and the
  // character stays. The step back stops after three bytes, as no UTF-8 character has more
  // continuation bytes.
  if (start > 0) {
    const auto lead = static_cast<unsigned char>(s[start - 1]);
    std::size_t len = 1;
    if ((lead & 0xE0) == 0xC0) len = 2;
    else if ((lead & 0xF0) == 0xE0) len = 3;
    else if ((lead & 0xF8) == 0xF0) len = 4;
    if (len > 1 && (start - 1) + len > end) end = start - 1;
  }
  return s.substr(0, end);
}

// Reads an answer object member by member the way a strict typed decoder
// does: keys in any letter case, the last of repeated keys wins, null
// leaves a field alone, a value of another type fails.
base::Result<void> forMembers(const JSONNode& node,
                              const std::function<base::Result<void>(const std::string&, const JSONNode&)>& fn) {
  // Null in place of the object leaves the defaults standing: an "updateInfo" of null reads as no
  // update.
  if (node.IsNull()) return {};
  if (node.kind != JSONNode::Kind::Object) {
    return base::Fail(base::Errorf("cannot read {} as an object", base::KindName(node.kind)));
  }
  for (const auto& [key, value] : node.members) {
    // The first failing member ends the reading. Fields read before it are already written, but
    // postRaw then fails and the callers do not use them.
    if (auto r = fn(key, value); !r) return r;
  }
  return {};
}

struct loginAnswer {
  // An answer without errno therefore reads as success, and Login relies on its check for a token
  // to catch one that holds nothing useful.
  std::int64_t errNo = 0;
  std::string info;
  std::string message;
  std::string uid;  // raw JSON: a string or a number
  std::string email;
  std::string name;
  std::string accessToken;
};

// errno comes from the top level of the answer, the other fields from the "updateInfo" object
// inside it.
struct appInfoAnswer {
  std::int64_t errNo = 0;
  std::int64_t update = 0;
  std::string version;
  std::string url;
  std::string descriptionZh;
  std::string descriptionEn;
};

std::string encodeBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    // The opening brace alone has size 1, so the comma is left out before the first field only. No
    // fields give "{}".
    if (out.size() > 1) out += ",";
    base::AppendQuotedJSON(out, k);
    out += ":";
    base::AppendQuotedJSON(out, v);
  }
  return out + "}";
}

}  // namespace

// This and the next three errors are built on first use, so static initializers elsewhere can use
// them too. The same object is returned each time.
const base::Error& ErrUnreachable() {
  static const base::Error e = base::Error::Sentinel("could not reach server");
  return e;
}
const base::Error& ErrTokenInvalid() {
  static const base::Error e = base::Error::Sentinel("token invalid or expired");
  return e;
}
const base::Error& ErrNotVerified() {
  static const base::Error e = base::Error::Sentinel("account not verified");
  return e;
}
const base::Error& ErrBadCredentials() {
  static const base::Error e = base::Error::Sentinel("invalid email or password");
  return e;
}

// Login and Logout send these values as they are; AppInfo puts the program's own version in VCName
// when it can be parsed.
Product DefaultProduct() { return Product{"Ps.Zorvane", "4.0.0", "100"}; }

Client Client::New(std::string baseURL, std::string locale, std::string appVersion, netio::HTTPClientOptions http) {
  Client c;
  c.BaseURL = std::move(baseURL);
  c.Locale = locale.empty() ? "en" : std::move(locale);
  c.AppVersion = std::move(appVersion);
  // Copies of a Client share this one HTTP client, which is const and so cannot be changed through
  // any of them.
  c.http_ = std::make_shared<const netio::HTTPClient>(http);
  return c;
}

// The keys go out in alphabetical order, so a new one belongs in its place among them. An empty
// token or e-mail leaves its key out altogether, as in Login, where the query starts with "app".
std::string commonQuery(const Product& product, const std::string& locale, const std::string& email,
                        const std::string& token) {
  std::string q;
  auto add = [&q](std::string_view k, std::string_view v) {
    if (!q.empty()) q += "&";
    netio::AppendQueryEscaped(q, k);
    q += "=";
    netio::AppendQueryEscaped(q, v);
  };
  if (!token.empty()) add("access_token", token);
  add("app", product.AppID);
  if (!email.empty()) add("email", email);
  add("locale", locale);
  add("os", "mac");
  add("vc", product.VCCode);
  add("vcname", product.VCName);
  return q;
}

// On success this returns the body as received. The callers here use only the error and take their
// values from what `decode` stored.
base::Result<std::string> Client::postRaw(const base::Context& ctx, const Product& product, std::string_view path,
                                          const std::string& email, const std::string& token,
                                          const std::string& body,
                                          const std::function<base::Result<void>(const JSONNode&)>& decode) const {
  netio::HTTPRequest req;
  req.Method = "POST";
  req.URL = BaseURL + std::string(path) + "?" + commonQuery(product, Locale, email, token);
  req.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + token);
  req.Body = body;
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Annotate(ErrUnreachable(), resp.error().Text()));
  // Checked before the body is parsed, so a 401 with an empty or HTML body still means an invalid
  // token. Other statuses are not judged here: a 500 whose JSON can be decoded passes, and its
  // errno is left to the caller.
  if (resp->Status == 401) return base::Fail(ErrTokenInvalid());
  auto doc = base::ParseJSON(resp->Body);
  base::Result<void> decoded = doc ? decode(*doc) : base::Fail(doc.error());
  if (!decoded) {
    // Used both for a body that is not JSON and for a member of the wrong type. The decoder's own
    // message gives way to the status and the start of the body.
    return base::Fail(base::Errorf("unexpected server response (HTTP {}): {}", resp->Status,
                                   cutUTF8(trimSpace(resp->Body), kMaxSnippet)));
  }
  return std::move(resp->Body);
}

base::Result<Account> Client::Login(const base::Context& ctx, const std::string& email,
                                    const std::string& password) const {
  loginAnswer a;
  auto decode = [&a](const JSONNode& doc) {
    return forMembers(doc, [&a](const std::string& key, const JSONNode& v) -> base::Result<void> {
      if (base::KeyEquals(key, "errno")) return base::DecodeInt64(v, a.errNo);
      if (base::KeyEquals(key, "info")) return base::DecodeString(v, a.info);
      if (base::KeyEquals(key, "message")) return base::DecodeString(v, a.message);
      if (base::KeyEquals(key, "uid")) {
        // Kept as JSON text because the type is open; jsonScalarString unpacks it once the login
        // has succeeded.
        a.uid = base::CompactJSON(v);
        return {};
      }
      if (base::KeyEquals(key, "email")) return base::DecodeString(v, a.email);
      if (base::KeyEquals(key, "name")) return base::DecodeString(v, a.name);
      if (base::KeyEquals(key, "access_token")) return base::DecodeString(v, a.accessToken);
      // error_code and anything else: read past, not used.
      return {};
    });
  };
  auto r = postRaw(ctx, DefaultProduct(), "/client/login", "", "",
                   encodeBody({{"email", email}, {"password", password}}), decode);
  if (!r) return base::Fail(r.error());
  // These two codes come before the general case so that callers get their fixed errors, whatever
  // text the server sent. For other codes the server's `info` wins over `message`, and the
  // credentials error is left for an answer with neither.
  if (a.errNo == 21) return base::Fail(ErrNotVerified());
  if (a.errNo == 401) return base::Fail(ErrTokenInvalid());
  if (a.errNo != 0) {
    if (!a.info.empty()) return base::Fail(base::Error(a.info));
    if (!a.message.empty()) return base::Fail(base::Error(a.message));
    return base::Fail(ErrBadCredentials());
  }
  // errno 0 is not enough: without a token the login fails, and here `message` is tried before
  // `info`. So errno 0 with only the message "locked" fails with "locked".
  if (a.accessToken.empty()) {
    if (!a.message.empty()) return base::Fail(base::Error(a.message));
    if (!a.info.empty()) return base::Fail(base::Error(a.info));
    return base::Fail(base::Error("unexpected response from server (no token)"));
  }
  // The e-mail the user typed fills in when the answer has none.
  return Account{jsonScalarString(a.uid), a.email.empty() ? email : a.email, a.name, a.accessToken};
}

base::Result<void> Client::Logout(const base::Context& ctx, const std::optional<Account>& acct) const {
  // With no account there is nothing to sign out of: success, and no request is sent.
  if (!acct) return {};
  auto decode = [](const JSONNode& doc) {
    std::int64_t errNo = 0;
    return forMembers(doc, [&errNo](const std::string& key, const JSONNode& v) -> base::Result<void> {
      if (base::KeyEquals(key, "errno")) return base::DecodeInt64(v, errNo);
      return {};
    });
  };
  auto r = postRaw(ctx, DefaultProduct(), "/client/logout", acct->Email, acct->AccessToken,
                   encodeBody({{"email", acct->Email}}), decode);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<Update> Client::AppInfo(const base::Context& ctx, const std::optional<Account>& acct) const {
  Product product = DefaultProduct();
  // Parsed once for two uses: the version sent to the server and the comparison below. A text such
  // as "dev" does not parse, so the default version is sent and the server's flag alone decides.
  const auto own = parseVersion(AppVersion);
  if (own) product.VCName = AppVersion;
  appInfoAnswer a;
  auto decode = [&a](const JSONNode& doc) {
    return forMembers(doc, [&a](const std::string& key, const JSONNode& v) -> base::Result<void> {
      if (base::KeyEquals(key, "errno")) return base::DecodeInt64(v, a.errNo);
      if (!base::KeyEquals(key, "updateInfo")) return {};
      // The inner `key` and `v` hide the outer ones: from here on they are the members of
      // updateInfo.
      return forMembers(v, [&a](const std::string& key, const JSONNode& v) -> base::Result<void> {
        if (base::KeyEquals(key, "update")) return base::DecodeInt64(v, a.update);
        if (base::KeyEquals(key, "version")) return base::DecodeString(v, a.version);
        if (base::KeyEquals(key, "url")) return base::DecodeString(v, a.url);
        if (base::KeyEquals(key, "description_zh")) return base::DecodeString(v, a.descriptionZh);
        if (base::KeyEquals(key, "description_en")) return base::DecodeString(v, a.descriptionEn);
        return {};
      });
    });
  };
  const std::string email = acct ? acct->Email : "";
  const std::string token = acct ? acct->AccessToken : "";
  auto r = postRaw(ctx, product, "/client/app-info", email, token, "{}", decode);
  if (!r) return base::Fail(r.error());
  if (a.errNo == 401) return base::Fail(ErrTokenInvalid());
  if (a.errNo != 0) return base::Fail(base::Errorf("app-info failed (errno {})", a.errNo));
  Update u;
  // Only the value 1 offers an update, and the offered version must also be higher than the
  // program's own. With own 4.0.0 and offered 4.0.0, a flag of 1 still gives false. An offered
  // version that cannot be parsed leaves the flag as it is.
  u.Available = a.update == 1;
  if (u.Available && own) {
    if (auto offered = parseVersion(a.version)) u.Available = *offered > *own;
  }
  // Filled in even when no update is available, so callers must look at Available first.
  u.Version = a.version;
  u.URL = a.url;
  u.DescriptionZh = a.descriptionZh;
  u.DescriptionEn = a.descriptionEn;
  return u;
}

std::optional<Version> parseVersion(std::string_view text) {
  std::int64_t parts[3];
  std::size_t n = 0;
  for (std::size_t pos = 0;;) {
    const auto dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Tested before the write below, so a fourth part never lands outside the array. The empty
    // part after the last dot of "1.2.3." is refused here too.
    if (n == 3) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars accepts a minus sign and may stop early, hence the tests for a negative value and
    // for the end of the part. A number too large for 64 bits sets `ec` and is refused.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v < 0) return std::nullopt;
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (n != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

std::string jsonScalarString(std::string_view raw) {
  const std::string_view t = trimSpace(raw);
  if (t.empty() || t == "null") return "";
  auto node = base::ParseJSON(t);
  // A string loses its quotes and escapes, so "42" as a string and 42 as a number give the same
  // ID. An object, an array, a boolean or text that does not parse comes back trimmed but
  // otherwise unchanged.
  if (node && (node->kind == JSONNode::Kind::String || node->kind == JSONNode::Kind::Number)) return node->text;
  return std::string(t);
}

}  // namespace zv::apiclient
