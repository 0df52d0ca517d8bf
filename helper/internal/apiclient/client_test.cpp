/*
 * Checks the account client end to end: most tests start a local TLS server with a canned answer,
 * make a call through a client pointed at its port, then compare the result, and often the
 * recorded request, with exact text. Login cases fix how answers become accounts or errors, and
 * the later ones cover failed connections, oversized answers, sign-out and the update check. The
 * two tests at the end need no server and feed text straight to the version and JSON scalar
 * parsers. Expected errors are compared as full text, and by identity where callers branch on
 * them.
 */
#include "apiclient/client.h"

#include <stdlib.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netio/testing/testca.h"
#include "netio/testing/tlssuite.h"
#include "netio/testing/testserver.h"

namespace zv::apiclient {
namespace {

using ::testing::StartsWith;
using netio::testing::Answer;
using netio::testing::CertFiles;
using netio::testing::TestCA;
using netio::testing::TestHTTPServer;
using netio::testing::TestRequest;
using netio::testing::TestResponse;

// The account service is a test server speaking the service's wire format,
// over TLS with a certificate from a CA the test made and trusts through
// SSL_CERT_FILE.
class ClientTest : public netio::testing::TLSTestSuite {
 protected:
  // A service that answers every call with `resp`.
  static std::unique_ptr<TestHTTPServer> Service(TestResponse resp, const CertFiles& cert = *good_) {
    // The handler holds its own copy of the answer, because the server goes on answering after
    // this function's parameter is gone.
    return std::make_unique<TestHTTPServer>(cert, [resp](const TestRequest&) { return resp; });
  }
  // The URL says localhost rather than an address because the certificate is checked against that
  // name. The empty default locale exercises the fallback to "en" seen in the expected targets.
  static Client For(const TestHTTPServer& s, std::string locale = "", std::string version = "4.0.26",
                    netio::HTTPClientOptions http = {}) {
    return Client::New("https://localhost:" + std::to_string(s.Port()), std::move(locale), std::move(version),
                       http);
  }

};

// Built once and returned by reference, so a call may keep using it for as long as the test runs.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The client is built with version 4.0.26, yet the expected vcname is 4.0.0: login identifies
// itself with the fixed product, and only the update check sends the client's own version. The
// quote in the password proves that the body is escaped as JSON.
TEST_F(ClientTest, Login_SendsTheCallTheServiceExpects) {
  auto srv = Service(Answer(200, R"({"errno":0,"uid":"u1","email":"ann@example.com","name":"Ann",)"
                                 R"("access_token":"tok"})"));
  auto acct = For(*srv).Login(bg(), "ann@example.com", "p\"w d");
  ASSERT_TRUE(acct) << acct.error().Text();
  EXPECT_EQ(*acct, (Account{"u1", "ann@example.com", "Ann", "tok"}));
  auto req = srv->Requests().at(0);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/client/login?app=Ps.Zorvane&locale=en&os=mac&vc=100&vcname=4.0.0");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_EQ(req.Body, R"({"email":"ann@example.com","password":"p\"w d"})");
}

// The order of the fallbacks matters here. With errno 3 the info text wins, then message, then the
// fixed credentials error; with errno 0 but no token, message comes before info. Cases whose text
// comes from the service leave `is` null, as only the fixed errors have an identity to match.
TEST_F(ClientTest, Login_TurnsAnswersIntoErrors) {
  // The page starts with three whitespace bytes, which are trimmed before the quote is cut, so the
  // expected excerpt is bytes 3 to 202 of it. In the cut UTF-8 case the limit of 200 bytes falls
  // inside a two-byte character after 199 letters; the half character is dropped and 199 bytes
  // remain.
  const std::string page = "\n  <html><head><title>502 Bad Gateway</title></head><body>" + std::string(300, 'x') +
                           "</body></html>\n";
  struct Case {
    const char* name;
    TestResponse resp;
    std::string text;
    const base::Error* is = nullptr;
  } cases[] = {
      {"not verified", Answer(200, R"({"errno":21,"info":"x"})"), "account not verified", &ErrNotVerified()},
      {"errno 3 with info", Answer(200, R"({"errno":3,"info":"Wrong password","message":"m"})"), "Wrong password"},
      {"errno 3 with message", Answer(200, R"({"errno":3,"info":"","message":"No such user"})"), "No such user"},
      {"errno 3 bare", Answer(200, R"({"errno":3,"info":"","message":""})"), "invalid email or password",
       &ErrBadCredentials()},
      {"errno 401", Answer(200, R"({"errno":401})"), "token invalid or expired", &ErrTokenInvalid()},
      {"HTTP 401", Answer(401, "<html>nope</html>", "text/html"), "token invalid or expired", &ErrTokenInvalid()},
      {"no token, no text", Answer(200, R"({"errno":0,"uid":"u1"})"), "unexpected response from server (no token)"},
      {"no token, message first", Answer(200, R"({"errno":0,"info":"i","message":"m"})"), "m"},
      {"no token, info", Answer(200, R"({"errno":0,"info":"i"})"), "i"},
      {"HTML 502", Answer(502, page, "text/html"),
       "unexpected server response (HTTP 502): " + page.substr(3, 200)},
      {"not JSON", Answer(200, "  ok  "), "unexpected server response (HTTP 200): ok"},
      {"empty", Answer(200, ""), "unexpected server response (HTTP 200): "},
      {"errno a string", Answer(200, R"({"errno":"0","access_token":"t"})"),
       R"(unexpected server response (HTTP 200): {"errno":"0","access_token":"t"})"},
      {"errno a fraction", Answer(200, R"({"errno":1.5})"), R"(unexpected server response (HTTP 200): {"errno":1.5})"},
      {"an array", Answer(200, "[1]"), "unexpected server response (HTTP 200): [1]"},
      {"cut UTF-8", Answer(500, std::string(199, 'a') + "\xC3\xA9"),
       "unexpected server response (HTTP 500): " + std::string(199, 'a')},
  };
  // Each case gets a server of its own, since a server gives one fixed answer for its whole life.
  for (const auto& c : cases) {
    auto srv = Service(c.resp);
    auto r = For(*srv).Login(bg(), "ann@example.com", "pw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    if (c.is) {
      EXPECT_TRUE(r.error().Is(*c.is)) << c.name;
    }
  }
}

// A uid that is not a string keeps its JSON spelling: 1.5e3 stays "1.5e3" rather than becoming
// 1500, and [1, 2] loses only its space. The answer's email is empty in each case, so the address
// passed to Login must fill in.
TEST_F(ClientTest, Login_ReadsUIDOfAnyTypeAndKeepsTheTypedEmail) {
  struct Case {
    const char* uid;
    const char* want;
  } cases[] = {
      {R"("abc")", "abc"}, {"10086", "10086"},  {"1.5e3", "1.5e3"},   {"null", ""},
      {"true", "true"},    {"[1, 2]", "[1,2]"}, {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces to fmt; the single pair takes the uid unquoted, so a
    // case's text must itself be valid JSON.
    auto srv = Service(Answer(200, fmt::format(R"({{"errno":0,"uid":{},"email":"","access_token":"t"}})", c.uid)));
    auto r = For(*srv).Login(bg(), "typed@example.com", "pw");
    ASSERT_TRUE(r) << c.uid << ": " << r.error().Text();
    EXPECT_EQ(r->UID, c.want) << c.uid;
    EXPECT_EQ(r->Email, "typed@example.com");
  }
}

// Refused connections, failed handshakes and time-outs must all match one error, while the text
// after its prefix still tells them apart.
TEST_F(ClientTest, Calls_UnreachableServiceMatchesTheUnreachableError) {
  int gonePort;
  {
    // The server lives only for this block. Once it is destroyed nothing listens on its port,
    // which gives the refused case a port that was valid a moment ago.
    TestHTTPServer gone(*good_, [](const TestRequest&) { return Answer(200, "{}"); });
    gonePort = gone.Port();
  }
  struct Case {
    const char* name;
    std::unique_ptr<TestHTTPServer> srv;
    std::string prefix;
  } cases[] = {
      {"refused", nullptr, "could not reach server: dial tcp localhost:" + std::to_string(gonePort)},
      {"wrong host", Service(Answer(200, "{}"), ca_->Issue({.Name = "other", .DNSNames = {"other.example"}})),
       "could not reach server: tls handshake"},
      {"expired",
       Service(Answer(200, "{}"), ca_->Issue({.Name = "old",
                                              .DNSNames = {"localhost"},
                                              .NotBefore = std::chrono::hours(-48),
                                              .NotAfter = std::chrono::hours(-1)})),
       "could not reach server: tls handshake"},
      {"self-signed",
       Service(Answer(200, "{}"), ca_->Issue({.Name = "self", .DNSNames = {"localhost"}, .SelfSigned = true})),
       "could not reach server: tls handshake"},
      {"slow answer",
       Service({.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n{", .After = TestResponse::Then::Trickle}),
       "could not reach server: read body: request timed out (300ms)"},
  };
  for (auto& c : cases) {
    const std::string base = "https://localhost:" + std::to_string(c.srv ? c.srv->Port() : gonePort);
    // The short time-out is for the slow case: its header promises 9999 bytes but the body only
    // trickles in, so the call would otherwise hang for the default 20 s. The 300ms also appears
    // in the expected text.
    auto client = Client::New(base, "", "4.0.26", {.Timeout = std::chrono::milliseconds(300)});
    // Logout needs an account here, since without one it succeeds without contacting the server.
    const std::optional<Account> acct = Account{"u", "a@b.c", "A", "t"};
    base::Error errs[] = {client.Login(bg(), "a@b.c", "pw").error(), client.Logout(bg(), acct).error(),
                          client.AppInfo(bg(), acct).error()};
    for (const auto& e : errs) {
      EXPECT_TRUE(e.Is(ErrUnreachable())) << c.name << ": " << e.Text();
      EXPECT_THAT(e.Text(), StartsWith(c.prefix)) << c.name;
    }
    // A failed handshake must stop the call before any request, and with it the password or token,
    // is sent. The slow server is left out because it does receive the request before stalling.
    if (c.srv && std::string(c.name) != "slow answer") {
      EXPECT_TRUE(c.srv->Requests().empty()) << c.name;
    }
  }
}

// The padding alone is 1 MiB, so the fields around it push the answer over. Whole, this body would
// be a valid login; cut short it is no longer JSON, and the error quotes its first 200 bytes like
// any other unreadable answer.
TEST_F(ClientTest, Login_AnswerOverTheCapIsCutAndRefused) {
  const std::string body = R"({"errno":0,"uid":"u","access_token":"t","pad":")" + std::string(1 << 20, 'p') + "\"}";
  auto srv = Service(Answer(200, body));
  auto r = For(*srv).Login(bg(), "a@b.c", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected server response (HTTP 200): " + body.substr(0, 200));
}

TEST_F(ClientTest, Logout_CarriesTheAccountAndIgnoresErrno) {
  auto srv = Service(Answer(200, R"({"errno":7})"));
  auto client = For(*srv, "zh-CN");
  // Signing out with no account succeeds, and the next check shows that nothing was sent.
  EXPECT_TRUE(client.Logout(bg(), std::nullopt));
  EXPECT_TRUE(srv->Requests().empty());
  auto r = client.Logout(bg(), Account{"u1", "ann+1@example.com", "Ann", "t/k=n"});
  ASSERT_TRUE(r) << r.error().Text();
  auto req = srv->Requests().at(0);
  // In a form-encoded query a bare plus means a space, so it must travel as %2B; the slash and
  // equals sign of the token are escaped too. The header and the body carry the same values
  // unescaped.
  EXPECT_EQ(req.Target,
            "/client/logout?access_token=t%2Fk%3Dn&app=Ps.Zorvane&email=ann%2B1%40example.com&locale=zh-CN&os=mac"
            "&vc=100&vcname=4.0.0");
  EXPECT_EQ(req.Header("Authorization"), "Bearer t/k=n");
  EXPECT_EQ(req.Body, R"({"email":"ann+1@example.com"})");
}

// An update is offered only when the flag is exactly 1 and the version is newer than 4.0.26; flag
// 2 offers nothing even for 5.0.0. Parts compare as numbers, so 10.0.0 beats 4.0.26 although it
// sorts lower as text. "4.1" does not parse as a version and is still offered. The other fields
// are filled in either way.
TEST_F(ClientTest, AppInfo_OffersOnlyNewerVersions) {
  struct Case {
    int update;
    const char* version;
    bool available;
  } cases[] = {
      {1, "4.0.26", false}, {1, "4.0.27", true}, {1, "4.1.0", true},   {1, "4.1", true},
      {1, "4.0.25", false}, {0, "5.0.0", false}, {1, "10.0.0", true},  {2, "5.0.0", false},
  };
  for (const auto& c : cases) {
    auto srv = Service(Answer(200, fmt::format(R"({{"errno":0,"updateInfo":{{"update":{},"version":"{}","url":"u",)"
                                               R"("description_zh":"zh","description_en":"en"}}}})",
                                               c.update, c.version)));
    auto r = For(*srv).AppInfo(bg(), std::nullopt);
    ASSERT_TRUE(r) << c.version << ": " << r.error().Text();
    EXPECT_EQ(r->Available, c.available) << c.update << " " << c.version;
    EXPECT_EQ(r->Version, c.version);
    EXPECT_EQ(r->URL, "u");
    EXPECT_EQ(r->DescriptionZh, "zh");
    EXPECT_EQ(r->DescriptionEn, "en");
    auto req = srv->Requests().at(0);
    EXPECT_EQ(req.Target, "/client/app-info?app=Ps.Zorvane&locale=en&os=mac&vc=100&vcname=4.0.26");
    EXPECT_EQ(req.Body, "{}");
  }
}

// An own version that does not parse, such as "dev-build", is replaced by 4.0.0 in the query.
// Unlike sign-out, the update check treats a nonzero errno as a failure, and 401 becomes the token
// error even when no account was given.
TEST_F(ClientTest, AppInfo_ErrnoAndOwnVersion) {
  auto srv = Service(Answer(200, R"({"errno":5})"));
  auto r = For(*srv, "", "dev-build").AppInfo(bg(), Account{"u", "a@b.c", "", "tok"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "app-info failed (errno 5)");
  auto req = srv->Requests().at(0);
  EXPECT_EQ(req.Target, "/client/app-info?access_token=tok&app=Ps.Zorvane&email=a%40b.c&locale=en&os=mac&vc=100"
                        "&vcname=4.0.0");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");

  auto rejected = Service(Answer(200, R"({"errno":401})"));
  auto r2 = For(*rejected).AppInfo(bg(), std::nullopt);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrTokenInvalid()));
}

// Exactly three parts are required and spaces are not trimmed. The twenty-digit major exceeds the
// 64-bit range and must be refused, not wrapped.
TEST(ParseVersion, Cases) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"4.0.26", Version{4, 0, 26}}, {"0.0.0", Version{0, 0, 0}}, {"4.1", std::nullopt},
      {"4.0.26.1", std::nullopt},    {"4.-1.0", std::nullopt},    {"4..0", std::nullopt},
      {"4.0.x", std::nullopt},       {" 4.0.1", std::nullopt},    {"", std::nullopt},
      {"4.0.1 ", std::nullopt},      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

// Strings come back unescaped, while numbers keep their literal text, so -12.50 does not lose its
// final zero.
TEST(JSONScalarString, Cases) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", ""}, {" null ", ""}, {R"( "a\"b" )", "a\"b"}, {"-12.50", "-12.50"}, {"false", "false"}, {" [1] ", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonScalarString(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace zv::apiclient
