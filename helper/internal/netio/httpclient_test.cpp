#include "netio/httpclient.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netio/testing/testca.h"
#include "netio/testing/tlssuite.h"
#include "netio/testing/testserver.h"

namespace zv::netio {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Answer;
using testing::CertFiles;
using testing::CertSpec;
using testing::TestCA;
using testing::TestHTTPServer;
using testing::TestRequest;
using testing::TestResponse;

// One CA for the suite, trusted through SSL_CERT_FILE as the system store
// would be.
class HTTPClientTest : public testing::TLSTestSuite {
 protected:
  static std::string url(const TestHTTPServer& s, const std::string& host = "localhost",
                         const std::string& path = "/client/login?app=a&locale=en") {
    return "https://" + host + ":" + std::to_string(s.Port()) + path;
  }

};

TEST_F(HTTPClientTest, Do_PostsOverVerifiedTLS) {
  TestHTTPServer srv(*good_, [](const TestRequest&) { return Answer(201, R"({"errno":0})"); });
  HTTPClient client;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    HTTPRequest req{.Method = "POST",
                    .URL = url(srv, host),
                    .Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                    .Body = R"({"email":"a@b.c"})"};
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << host << ": " << r.error().Text();
    EXPECT_EQ(r->Status, 201);
    EXPECT_EQ(r->Body, R"({"errno":0})");
    EXPECT_FALSE(r->Truncated);
  }
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/client/login?app=a&locale=en");
  EXPECT_EQ(seen[0].Header("Host"), "localhost:" + std::to_string(srv.Port()));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].Body, R"({"email":"a@b.c"})");
  EXPECT_EQ(seen[1].Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
}

TEST_F(HTTPClientTest, Do_RefusesCertificatesThatDoNotProveTheHost) {
  struct Case {
    const char* name;
    CertSpec spec;
    const char* why;
  } cases[] = {
      {"wrong host", {.Name = "other", .DNSNames = {"other.example"}, .IPs = {"10.9.9.9"}}, "mismatch"},
      {"expired",
       {.Name = "expired",
        .DNSNames = {"localhost"},
        .IPs = {"127.0.0.1"},
        .NotBefore = std::chrono::hours(-48),
        .NotAfter = std::chrono::hours(-24)},
       "certificate has expired"},
      {"self-signed", {.Name = "self", .DNSNames = {"localhost"}, .IPs = {"127.0.0.1"}, .SelfSigned = true},
       "self-signed certificate"},
  };
  HTTPClient client;
  for (const auto& c : cases) {
    TestHTTPServer srv(ca_->Issue(c.spec), [](const TestRequest&) { return Answer(200, "{}"); });
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      auto r = client.Do(base::Context::Background(), {.Method = "POST", .URL = url(srv, host)});
      ASSERT_FALSE(r) << c.name << " via " << host;
      EXPECT_THAT(r.error().Text(), HasSubstr(c.why)) << c.name << " via " << host;
    }
    EXPECT_TRUE(srv.Requests().empty()) << c.name;
  }
}

TEST_F(HTTPClientTest, Do_CutsTheBodyAtTheCap) {
  const std::string big(1024 * 1024 + 10, 'a');
  struct Case {
    const char* name;
    TestResponse resp;
  } cases[] = {
      {"content-length", Answer(200, big)},
      {"chunked",
       {.Raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", big.size()) + big +
               "\r\n0\r\n\r\n"}},
      {"until close", {.Raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big}},
  };
  HTTPClient client;
  for (const auto& c : cases) {
    TestHTTPServer srv(*good_, [&](const TestRequest&) { return c.resp; });
    auto r = client.Do(base::Context::Background(), {.URL = url(srv)});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Body.size(), 1024u * 1024u) << c.name;
    EXPECT_TRUE(r->Truncated) << c.name;
  }
  // Exactly the cap is not cut.
  TestHTTPServer srv(*good_, [&](const TestRequest&) { return Answer(200, big.substr(0, 1024 * 1024)); });
  auto r = client.Do(base::Context::Background(), {.URL = url(srv)});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Truncated);
  EXPECT_EQ(r->Body.size(), 1024u * 1024u);
}

TEST_F(HTTPClientTest, Do_TimeOutHoldsAgainstSlowPeers) {
  struct Case {
    const char* name;
    TestResponse resp;
    const char* prefix;
  } cases[] = {
      {"no answer", {.Raw = "", .After = TestResponse::Then::Hang}, "read response: request timed out (300ms)"},
      {"trickled head", {.Raw = "HTTP/1.1 200 OK\r\nX-Slow: ", .After = TestResponse::Then::Trickle},
       "read response: request timed out (300ms)"},
      {"trickled body",
       {.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{", .After = TestResponse::Then::Trickle},
       "read body: request timed out (300ms)"},
  };
  HTTPClient client({.Timeout = std::chrono::milliseconds(300)});
  for (const auto& c : cases) {
    TestHTTPServer srv(*good_, [&](const TestRequest&) { return c.resp; });
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Do(base::Context::Background(), {.URL = url(srv)});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.prefix) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
}

TEST_F(HTTPClientTest, Do_EndsWhenTheContextEnds) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  TestHTTPServer srv(*good_, [cancel = cancel](const TestRequest&) {
    cancel();
    return TestResponse{.Raw = "", .After = TestResponse::Then::Hang};
  });
  HTTPClient client;
  auto r = client.Do(ctx, {.URL = url(srv)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Text();
  // An ended context sends nothing.
  auto again = client.Do(ctx, {.URL = url(srv)});
  ASSERT_FALSE(again);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(HTTPClientTest, Do_PlainHTTPOnlyWhenAllowed) {
  TestHTTPServer srv(std::nullopt, [](const TestRequest&) { return Answer(200, "ok"); });
  const std::string plain = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/logs?device=x";
  auto refused = HTTPClient().Do(base::Context::Background(), {.Method = "POST", .URL = plain});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported protocol scheme \"http\"");
  EXPECT_TRUE(srv.Requests().empty());

  auto ok = HTTPClient({.AllowPlainHTTP = true}).Do(base::Context::Background(), {.Method = "POST", .URL = plain});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Body, "ok");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Target, "/logs?device=x");
}

TEST_F(HTTPClientTest, Do_ReportsUnreachablePeers) {
  int port;
  {
    TestHTTPServer gone(*good_, [](const TestRequest&) { return Answer(200, ""); });
    port = gone.Port();
  }
  auto r = HTTPClient().Do(base::Context::Background(), {.URL = "https://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("dial tcp 127.0.0.1:" + std::to_string(port) + ": "));
  auto bad = HTTPClient().Do(base::Context::Background(), {.URL = "not a url"});
  ASSERT_FALSE(bad);
}

// Callers put tokens in URLs; an error about the URL never repeats them.
TEST_F(HTTPClientTest, Do_BadURLErrorsLeaveOutTheSecrets) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http:///logs?token=SECRET.JWT&device=helper-darwin", "url \"http:///logs\" has no host"},
      {"https:///v1/user?access_token=SECRET", "url \"https:///v1/user\" has no host"},
      {"https://user:SECRET@/x", "url \"https:///x\" has no host"},
      {"https://127.0.0.1:1/x#SECRET", "parse url \"https://127.0.0.1:1/x\": *"},
      {"https://[::1/x?access_token=SECRET", "parse url \"https://[::1/x\": *"},
      {"https://exa mple.test/?access_token=SECRET", "parse url \"https://exa mple.test/\": *"},
      {"https://u:SECRET@exa mple.test/", "parse url \"https://exa mple.test/\": *"},
  };
  for (const auto& c : cases) {
    auto r = HTTPClient({.AllowPlainHTTP = true}).Do(base::Context::Background(), {.URL = c.url});
    ASSERT_FALSE(r) << c.url;
    const std::string text = r.error().Text();
    EXPECT_THAT(text, Not(HasSubstr("SECRET"))) << c.url;
    if (c.want.ends_with("*")) {
      EXPECT_THAT(text, StartsWith(c.want.substr(0, c.want.size() - 1))) << c.url;
    } else {
      EXPECT_EQ(text, c.want) << c.url;
    }
  }
}

}  // namespace
}  // namespace zv::netio
