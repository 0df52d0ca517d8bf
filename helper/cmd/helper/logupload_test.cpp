/*
 * Checks how log files are gathered into one bundle, how the signaling URL becomes the log
 * endpoint, and how the bundle is posted. Each fixture test writes its files into a fresh
 * temporary folder and compares the collected text with an expected one, including logs larger
 * than the limit, links, a FIFO and a log that grows during the read. The upload tests talk to
 * local HTTP and HTTPS servers and verify the token's signature and claims themselves. They pass
 * the signing secret through the process environment, so they set it before an upload and unset it
 * at the end.
 */
#include "logupload.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netio/testing/testca.h"
#include "netio/testing/testserver.h"

namespace zv::helper {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using netio::testing::Answer;
using netio::testing::TestCA;
using netio::testing::TestHTTPServer;
using netio::testing::TestRequest;

// Used as 24 raw characters, not decoded from hex; verifiedClaims passes that length to HMAC, so
// the two must change together.
constexpr const char* kSecret = "0123456789abcdef01234567";

class LogUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be writable and cannot be a
    // literal.
    char tmpl[] = "/tmp/zv-logs-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/logs");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Creates missing parent folders and replaces the content of an existing file, which lets a loop
  // over cases reuse the same paths.
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel, std::ios::binary) << content;
  }
  std::string dir;
};

TEST_F(LogUploadTest, Collect_OrderSeparatorsAndMeta) {
  Write("logs/helper.log.1", "old line\n");
  Write("logs/helper.log", "new line");  // no final newline
  Write("logs/crash-2026-01-01T00-00-00Z.log", "older crash\n");
  Write("logs/crash-2026-03-01T00-00-00Z.log", "newest crash\n");
  Write("logs/crash-notes.txt", "not a crash log\n");
  Write("plugin-logs/b.log", "b\n");
  Write("plugin-logs/a.log", "a\n");
  Write("plugin-logs/a.log.1", "a1\n");
  Write("plugin-logs/c.txt", "c\n");
  Write("plugin-logs/empty.log", "");
  // The name passes the ".log" test, but a folder is not a regular file and gets no section.
  fs::create_directories(dir + "/plugin-logs/dir.log");

  auto b = collectHelperLogs(dir, "{}");
  ASSERT_TRUE(b) << b.error().Text();
  // Crash logs compete by name, so only the one of 2026-03-01 is taken. The rotated a.log.1 comes
  // before a.log to keep older text first, helper.log gets the newline it lacked, and an empty log
  // still has its header.
  EXPECT_EQ(*b,
            "==== meta ====\n{}\n==== /meta ====\n\n"
            "==== helper.log.1 ====\nold line\n\n"
            "==== helper.log ====\nnew line\n\n"
            "==== crash-2026-03-01T00-00-00Z.log ====\nnewest crash\n\n"
            "==== a.log.1 ====\na1\n\n"
            "==== a.log ====\na\n\n"
            "==== b.log ====\nb\n\n"
            "==== empty.log ====\n\n");
  // Whitespace alone counts as no metadata, so the bundle opens with the first log.
  auto blank = collectHelperLogs(dir, "  \n ");
  ASSERT_TRUE(blank);
  EXPECT_THAT(*blank, StartsWith("==== helper.log.1 ====\n"));
}

TEST_F(LogUploadTest, Collect_NothingReadableIsAnError) {
  // Neither this file nor the metadata is enough for a bundle: without one readable log the result
  // is the error.
  Write("plugin-logs/notes.txt", "x\n");
  auto b = collectHelperLogs(dir, "{\"a\":1}");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "no helper logs found in " + dir + "/logs");
}

TEST_F(LogUploadTest, Collect_KeepsTheLast15MiB) {
  std::string big(20 * 1024 * 1024, 'x');
  big.replace(big.size() - 4, 4, "END\n");
  Write("logs/helper.log", big);
  auto b = collectHelperLogs(dir, "");
  ASSERT_TRUE(b);
  // The cut keeps exactly 15 MiB, and the marker line put in front adds its 33 bytes. The log's
  // header falls outside the window, so its content follows the marker directly.
  ASSERT_EQ(b->size(), kMaxLogBundle + 33);
  EXPECT_THAT(*b, StartsWith("[... truncated to last 15MB ...]\nxxx"));
  EXPECT_TRUE(b->ends_with("END\n\n"));
}

// A plug-in may put anything in plugin-logs: only plain files are read, and
// only as much of each as can reach the bundle.
TEST_F(LogUploadTest, Collect_OnlyPlainFilesAndOnlyTheirTails) {
  Write("auth.json", "{\"access_token\":\"SECRET-TOKEN\"}");
  Write("logs/helper.log", "helper\n");
  Write("plugin-logs/a.log", "a\n");
  fs::create_symlink(dir + "/auth.json", dir + "/plugin-logs/a.log.1");
  fs::create_symlink("../auth.json", dir + "/plugin-logs/token.log");
  // This name would sort last, but the search for the newest crash log skips links, so it cannot
  // win.
  fs::create_symlink(dir + "/auth.json", dir + "/logs/crash-2027-01-01T00-00-00Z.log");
  // Opening a FIFO for reading without a writer would normally block. This one is skipped by its
  // type before it is opened.
  ASSERT_EQ(::mkfifo((dir + "/plugin-logs/fifo.log").c_str(), 0600), 0);
  auto b = collectHelperLogs(dir, "");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*b, "==== helper.log ====\nhelper\n\n==== a.log ====\na\n\n");

  // The whole log a link points at is no better.
  fs::remove(dir + "/logs/helper.log");
  // helper.log is opened by its fixed name without the file type check of the folder listing, so
  // here O_NOFOLLOW in openLog rejects the link. a.log is still readable, hence a bundle and no
  // error.
  fs::create_symlink(dir + "/auth.json", dir + "/logs/helper.log");
  auto linked = collectHelperLogs(dir, "");
  ASSERT_TRUE(linked);
  EXPECT_THAT(*linked, ::testing::Not(HasSubstr("SECRET-TOKEN")));

  // 64 GiB of an old log (sparse: no disk) before a short new one: the
  // bundle is the last 15 MiB, read without holding the rest.
  fs::remove(dir + "/logs/helper.log");
  Write("logs/helper.log", "newest line\n");
  {
    std::ofstream(dir + "/logs/helper.log.1", std::ios::binary) << "start of it all\n";
    fs::resize_file(dir + "/logs/helper.log.1", std::uintmax_t{64} << 30);
  }
  auto huge = collectHelperLogs(dir, "{}");
  ASSERT_TRUE(huge) << huge.error().Text();
  ASSERT_EQ(huge->size(), kMaxLogBundle + 33);
  // The sections of helper.log and a.log take 34 + 19 = 53 bytes, so only the last 15 MiB - 53
  // bytes of the old log are read, all of them zero. It does not end in a newline, so one is
  // added; that and the section's empty line are the two newlines before the next header.
  EXPECT_THAT(*huge, StartsWith(std::string("[... truncated to last 15MB ...]\n") + std::string(16, '\0')));
  EXPECT_TRUE(huge->ends_with("\n\n==== helper.log ====\nnewest line\n\n==== a.log ====\na\n\n"));
}

// Cutting each file to what can reach the bundle gives the bundle that
// reading them whole gave: the last 15 MiB across section boundaries.
TEST_F(LogUploadTest, Collect_TailsAcrossSeveralFilesMatchTheWholeBundle) {
  struct Case {
    const char* name;
    // Content sizes of helper.log.1, helper.log and p.log, in the order of their sections.
    std::size_t old, now, plugin;
    bool newline;
  };
  // In the second case p.log's section takes 118 bytes and helper.log's 10 MiB + 23, each with an
  // added newline. That leaves 5 MiB - 141 bytes of the window for the 6 MiB older file.
  const std::vector<Case> cases = {
      {"window inside the newest file", 1 << 20, kMaxLogBundle + 5, 10, true},
      {"window starts in the older file", 6 << 20, 10 << 20, 100, false},
      {"window starts in a header", kMaxLogBundle, 0, kMaxLogBundle - 50, true},
      {"everything fits", 1000, 2000, 3000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = [&](std::size_t n, char fill) {
      std::string s(n, fill);
      // Newlines every 4099 bytes break up the uniform fill, so a window shifted by a few bytes
      // does not compare equal.
      for (std::size_t i = 0; i < n; i += 4099) s[i] = '\n';
      if (n > 0) s.back() = c.newline ? '\n' : 'z';
      return s;
    };
    const std::string old = content(c.old, 'o'), now = content(c.now, 'n'), plugin = content(c.plugin, 'p');
    Write("logs/helper.log.1", old);
    Write("logs/helper.log", now);
    Write("plugin-logs/p.log", plugin);
    std::string want = "==== meta ====\nm\n==== /meta ====\n\n";
    // The expected text joins the whole files and is cut once at the end, so it does not depend on
    // the per-file arithmetic under test.
    for (const auto& [name, text] : {std::pair{"helper.log.1", old}, {"helper.log", now}, {"p.log", plugin}}) {
      want += std::string("==== ") + name + " ====\n" + text;
      if (!text.empty() && text.back() != '\n') want += '\n';
      want += '\n';
    }
    if (want.size() > kMaxLogBundle) {
      want = "[... truncated to last 15MB ...]\n" + want.substr(want.size() - kMaxLogBundle);
    }
    auto b = collectHelperLogs(dir, "m");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), want.size());
    // Compared as a bool so that a mismatch does not print two texts of up to 15 MiB.
    EXPECT_TRUE(*b == want);
  }
}

TEST_F(LogUploadTest, Collect_ReadsAGrowingLogOnlyToWhereItWas) {
  const std::string start(20 * 1024 * 1024, 'a');
  Write("logs/helper.log", start);
  std::atomic<bool> done{false};
  std::atomic<long> appended{0};
  std::thread writer([&] {
    std::ofstream out(dir + "/logs/helper.log", std::ios::app | std::ios::binary);
    while (!done) {
      out << "{\"msg\":\"still logging\"}\n";
      out.flush();
      ++appended;
    }
  });
  auto b = collectHelperLogs(dir, "");
  done = true;
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the process.
  writer.join();
  ASSERT_TRUE(b);
  // Whatever length the file had when read, the section is a whole prefix
  // of the file: the original bytes, then whole appended lines or a cut one.
  const std::string section = b->substr(b->find("====\n") + 5);
  EXPECT_GE(section.size(), kMaxLogBundle - 100);
  EXPECT_GT(appended.load(), 0);
  // Read after the writer has ended, so it holds every byte the collector can have seen.
  std::ifstream in(dir + "/logs/helper.log", std::ios::binary);
  std::string full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string body = b->substr(0, b->size() - 1);  // the section's closing empty line
  // The bundle was cut to its end; its tail must be found in the file as it was.
  const std::string tail = body.substr(body.size() - 4096);
  // The tail's last byte is left out: if the log was caught in the middle of a line, that byte is
  // the newline added by the bundle, which the file does not have there.
  EXPECT_NE(full.find(tail.substr(0, tail.size() - 1)), std::string::npos);
}

TEST(LogsEndpoint, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://sig.example:8443/ws?x=1&y=2", "https://sig.example:8443/logs"},
      {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000/logs"},
      {"https://h/some/path", "https://h/logs"},
  };
  // Host and port are kept, any path gives way to /logs, and the query is dropped. A URL that is
  // already https keeps its scheme.
  for (const auto& c : cases) {
    auto r = logsEndpoint(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(logsEndpoint("").error().Text(), "signaling URL not configured");
}

// The token's claims, read and checked the way the service would.
boost::json::object verifiedClaims(const std::string& token) {
  // A JWT is header, payload and signature joined by dots, so the first and the last dot enclose
  // the payload.
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  auto unb64 = [](std::string s) {
    // Maps the URL-safe alphabet back to the standard one; the padding is restored next because
    // EVP_DecodeBlock works on whole groups of four characters.
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    // EVP_DecodeBlock counts padding as zero bytes. A 32-byte signature is 43 characters plus one
    // '=', decodes to 33 bytes and is cut back to 32.
    out.resize(n - std::count(s.end() - 2, s.end(), '='));
    return out;
  };
  const std::string input = token.substr(0, dot2);
  unsigned char mac[32];
  unsigned int len = 0;
  // The signature covers the header and payload as encoded, with the dot between them, so nothing
  // is decoded before this step.
  HMAC(EVP_sha256(), kSecret, 24, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  EXPECT_EQ(unb64(token.substr(dot2 + 1)), std::string(reinterpret_cast<char*>(mac), len)) << "signature";
  return boost::json::parse(unb64(token.substr(dot1 + 1, dot2 - dot1 - 1))).as_object();
}

TEST_F(LogUploadTest, Upload_PostsTheBundleWithATokenOverHTTPAndHTTPS) {
  setenv("ZV_SIGNALING_SECRET", kSecret, 1);
  Write("logs/helper.log", "line\n");
  TestCA ca(dir);
  // Set before the upload so that the client accepts the certificate issued by the test CA.
  setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
  auto handler = [](const TestRequest&) { return Answer(200, R"({"stored":"logs/2026/x.txt","size":9})"); };
  TestHTTPServer plain(std::nullopt, handler);
  TestHTTPServer tls(ca.Issue({.Name = "sig", .DNSNames = {"localhost"}}), handler);
  struct Case {
    std::string signaling;
    std::string user;
    const TestHTTPServer* srv;
    std::string sub;
  } cases[] = {
      {"ws://127.0.0.1:" + std::to_string(plain.Port()) + "/ws?tool=x", "u-42", &plain, "u-42"},
      {"wss://localhost:" + std::to_string(tls.Port()) + "/ws", "", &tls, "fuqy-xjzw-5"},
  };
  for (const auto& c : cases) {
    auto r = uploadHelperLogs(base::Context::Background(), dir, c.signaling, c.user, "{}");
    ASSERT_TRUE(r) << c.signaling << ": " << r.error().Text();
    EXPECT_EQ(*r, "logs/2026/x.txt");
    auto req = c.srv->Requests().back();
    // The files have not changed since the upload, so collecting them again must give the same
    // bytes as the posted body.
    EXPECT_EQ(req.Body, *collectHelperLogs(dir, "{}"));
    EXPECT_EQ(req.Header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_THAT(req.Target, StartsWith("/logs?token="));
    ASSERT_THAT(req.Target, ::testing::EndsWith("&device=helper-darwin"));
    // "/logs?token=" has 12 characters, and the token runs up to the '&' before device. A JWT's
    // letters, digits, '-', '_' and '.' need no query escaping, so it can be used as it stands.
    const std::string token = req.Target.substr(12, req.Target.find('&') - 12);
    auto claims = verifiedClaims(token);
    // The second case passes an empty user ID, and its token still carries a subject.
    EXPECT_EQ(claims["sub"], c.sub.c_str());
    // The token is valid for 24 hours, or 86400 seconds.
    EXPECT_EQ(claims["exp"].as_int64() - claims["iat"].as_int64(), 86400);
  }
  unsetenv("ZV_SIGNALING_SECRET");
}

TEST_F(LogUploadTest, Upload_FailuresSayWhy) {
  setenv("ZV_SIGNALING_SECRET", kSecret, 1);
  TestHTTPServer busy(std::nullopt, [](const TestRequest&) { return Answer(500, "busy\n", "text/plain"); });
  const std::string url = "ws://127.0.0.1:" + std::to_string(busy.Port()) + "/ws";
  // No logs: nothing is sent.
  auto none = uploadHelperLogs(base::Context::Background(), dir, url, "u", "{}");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), StartsWith("no helper logs found in "));
  EXPECT_TRUE(busy.Requests().empty());

  Write("logs/helper.log", "line\n");
  auto r = uploadHelperLogs(base::Context::Background(), dir, url, "u", "{}");
  ASSERT_FALSE(r);
  // The server's "busy\n" appears without its newline because the answer is trimmed before it goes
  // into the error.
  EXPECT_EQ(r.error().Text(), "server returned 500: busy");
  EXPECT_EQ(uploadHelperLogs(base::Context::Background(), dir, "", "u", "{}").error().Text(),
            "signaling URL not configured");

  // The URL and the log are fine now, so the call gets as far as the token and stops there.
  unsetenv("ZV_SIGNALING_SECRET");
  auto noSecret = uploadHelperLogs(base::Context::Background(), dir, url, "u", "{}");
  ASSERT_FALSE(noSecret);
  EXPECT_THAT(noSecret.error().Text(), HasSubstr("ZV_SIGNALING_SECRET"));
  // Just the attempt answered with 500 reached the server, and it was not repeated. The empty URL
  // and the missing secret fail before a request is made.
  EXPECT_EQ(busy.Requests().size(), 1u);

  // A signaling URL without a host: the error names the endpoint, never the token.
  setenv("ZV_SIGNALING_SECRET", kSecret, 1);
  // With the secret set again the call passes the token step and fails in the HTTP client, whose
  // request URL already carries the token.
  auto noHost = uploadHelperLogs(base::Context::Background(), dir, "ws:///ws", "u", "{}");
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().Text(), "url \"http:///logs\" has no host");
  unsetenv("ZV_SIGNALING_SECRET");
}

}  // namespace
}  // namespace zv::helper
