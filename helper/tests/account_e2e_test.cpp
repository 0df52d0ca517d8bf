// The built helper signs a plug-in's user in to an account service over
// HTTPS (a test service with a certificate from a CA the test made and the
// helper trusts through SSL_CERT_FILE), offers an update, and signs out
// while the service is gone.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "netio/testing/testca.h"
#include "netio/testing/testserver.h"
#include "datadir.h"
#include "process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

using netio::testing::Answer;
using netio::testing::TestCA;
using netio::testing::TestHTTPServer;
using netio::testing::TestRequest;

// Distinctive on purpose: the end of the first test searches the helper's log for this exact text,
// so it must not occur there for another reason.
constexpr const char* kPassword = "pw-e2e-secret";

bool Has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// One helper lives through the whole test while two plug-in processes come and go, so the second
// plug-in starts from the signed-in state the first one left behind.
TEST(AccountE2E, PluginSignsInChecksForUpdatesAndSignsOut) {
  TempDir home, out, certs;
  TestCA ca(certs.Path());
  // Held by pointer so that the test can destroy the service halfway through while the helper
  // keeps running.
  auto service = std::make_unique<TestHTTPServer>(
      ca.Issue({.Name = "svc", .DNSNames = {"localhost"}}), [](const TestRequest& req) {
        // The "?" is part of the match because the login's parameters travel in the query string;
        // their names and order are left open.
        if (req.Target.starts_with("/client/login?")) {
          return Answer(200, R"({"errno":0,"uid":10086,"email":"ann@example.com","name":"Ann",)"
                             R"("access_token":"tok-e2e"})");
        }
        if (req.Target.starts_with("/client/app-info?")) {
          return Answer(200, R"({"errno":0,"updateInfo":{"update":1,"version":"4.0.27","url":"https://dl/z",)"
                             R"("description_zh":"","description_en":"fixes"}})");
        }
        return Answer(200, R"({"errno":0})");
      });
  const fs::path dataDir = DataDirFor(home.Path());
  const fs::path shared = SharedUserFileFor(home.Path());
  const int port = FreePort();
  const std::map<std::string, std::string> env{
      {"HOME", home.Path()},
      {"SSL_CERT_FILE", ca.CertFile()},
      {"SSL_CERT_DIR", certs.Path()},
      {"ZV_ACCOUNT_URL", "https://localhost:" + std::to_string(service->Port())},
  };
  Process helper({HELPER_BIN, "-disable-mdns", "-signaling-url=", "-plugin-port=" + std::to_string(port),
                  "-mobile-port=" + std::to_string(FreePort())},
                 env, out.Path());
  // The port file is the ready signal. The plug-in below gets HOME but no port, so it must not
  // start before this file holds the right number.
  ASSERT_TRUE(Eventually([&] { return Read(dataDir / "helper.port") == std::to_string(port); }, 30s));

  {
    Process plugin({SAMPLE_PLUGIN_BIN, "--tool", "figma", "--fps", "1", "--once", "--send",
                    std::string(R"(auth_login={"email":"ann@example.com","password":")") + kPassword + "\"}",
                    "--send", "check_update={}"},
                   {{"HOME", home.Path()}}, out.Path());
    // Waits only for the three replies to arrive, in whichever order. Their contents are checked
    // afterwards, so a wrong answer fails at once with the output instead of using up the 30 s.
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string s = plugin.Stdout();
          return Has(s, "<- auth_result") && Has(s, "<- auth_changed") && Has(s, "<- update_result");
        },
        30s))
        << plugin.Stdout();
    const std::string s = plugin.Stdout();
    EXPECT_TRUE(Has(s, R"(<- auth_result {"ok":true,"error":""})")) << s;
    EXPECT_TRUE(Has(s, R"(<- auth_changed {"isLoggedIn":true,"user":{)")) << s;
    // The service's "update":1 reaches the plug-in as "available":true, with the version passed on
    // unchanged.
    EXPECT_TRUE(Has(s, R"("available":true,"version":"4.0.27")")) << s;
    plugin.Signal(SIGTERM);
    ASSERT_TRUE(plugin.Wait(20s));
  }
  // Both files must be seen to hold the token here, before the logout; otherwise their absence at
  // the end would prove nothing.
  EXPECT_TRUE(Has(Read(dataDir / "auth.json"), "tok-e2e"));
  EXPECT_TRUE(Has(Read(shared), R"("access_token": "tok-e2e")")) << Read(shared);

  // The service goes away: signing out still clears every trace, and a new
  // sign-in says the server cannot be reached.
  service.reset();
  {
    Process plugin({SAMPLE_PLUGIN_BIN, "--tool", "figma", "--fps", "1", "--once", "--send", "logout={}", "--send",
                    R"(auth_login={"email":"ann@example.com","password":"again"})"},
                   {{"HOME", home.Path()}}, out.Path());
    // The whole signed-out payload is matched, so an auth_changed that still reports a signed-in
    // user does not end the wait.
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string s = plugin.Stdout();
          return Has(s, R"(<- auth_changed {"isLoggedIn":false})") && Has(s, "<- auth_result");
        },
        30s))
        << plugin.Stdout();
    EXPECT_TRUE(Has(plugin.Stdout(),
                    R"(<- auth_result {"ok":false,"error":"could not reach the Tolvern server — check your connection"})"))
        << plugin.Stdout();
    plugin.Signal(SIGTERM);
    ASSERT_TRUE(plugin.Wait(20s));
  }
  // The failed sign-in came after the logout, so this also shows that a failed attempt writes
  // neither file back.
  EXPECT_FALSE(fs::exists(dataDir / "auth.json"));
  EXPECT_FALSE(fs::exists(shared));

  helper.Signal(SIGTERM);
  auto st = helper.Wait(30s);
  ASSERT_TRUE(st);
  // WEXITSTATUS means something only after a normal exit; a helper killed by the SIGTERM itself
  // fails the first half.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  const std::string log = Read(dataDir / "logs" / "helper.log");
  EXPECT_TRUE(Has(log, R"("msg":"signed in")")) << log;
  EXPECT_TRUE(Has(log, R"("msg":"signed out")")) << log;
  // Read after the helper has ended, the log is complete, so these two absences cover shutdown as
  // well.
  EXPECT_FALSE(Has(log, kPassword));
  EXPECT_FALSE(Has(log, "tok-e2e"));
}

TEST(AccountE2E, PluginUploadsTheLogsToTheSignalingLogEndpoint) {
  TempDir home, out;
  TestHTTPServer logs(std::nullopt, [](const TestRequest&) { return Answer(200, R"({"stored":"ref-7"})"); });
  const fs::path dataDir = DataDirFor(home.Path());
  fs::create_directories(dataDir / "plugin-logs");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // helper starts.
  std::ofstream(dataDir / "plugin-logs" / "figma.log") << "plugin says hi\n";
  const int port = FreePort();
  // No flag names an upload address: the helper gets just the signaling URL ending in "/ws", and
  // the upload is expected at "/logs" on the same host and port.
  Process helper({HELPER_BIN, "-disable-mdns", "-signaling-url=ws://127.0.0.1:" + std::to_string(logs.Port()) + "/ws",
                  "-plugin-port=" + std::to_string(port), "-mobile-port=" + std::to_string(FreePort())},
                 {{"HOME", home.Path()}, {"ZV_SIGNALING_SECRET", "0123456789abcdef01234567"}}, out.Path());
  ASSERT_TRUE(Eventually([&] { return Read(dataDir / "helper.port") == std::to_string(port); }, 30s));
  // "meta" is a string that itself contains JSON; with its escapes removed it is {"source":"e2e"},
  // which the upload must carry as is.
  Process plugin({SAMPLE_PLUGIN_BIN, "--tool", "figma", "--fps", "1", "--once", "--send",
                  R"(upload_logs={"meta":"{\"source\":\"e2e\"}"})"},
                 {{"HOME", home.Path()}}, out.Path());
  ASSERT_TRUE(Eventually([&] { return Has(plugin.Stdout(), "<- upload_logs_result"); }, 30s)) << plugin.Stdout();
  EXPECT_TRUE(Has(plugin.Stdout(), R"(<- upload_logs_result {"ok":true,"url":"ref-7"})")) << plugin.Stdout();
  plugin.Signal(SIGTERM);
  ASSERT_TRUE(plugin.Wait(20s));
  // The helper's signaling connections knock on the same host's "/ws" too;
  // only the upload counts here.
  std::vector<TestRequest> reqs;
  for (auto& r : logs.Requests()) {
    if (r.Target.starts_with("/logs")) reqs.push_back(std::move(r));
  }
  // An ASSERT, since reqs[0] is read next; it also catches an upload sent twice.
  ASSERT_EQ(reqs.size(), 1u);
  // "ey" is how base64 of text beginning with {" starts, as in a JWT header. The signature is not
  // verified here.
  EXPECT_TRUE(reqs[0].Target.starts_with("/logs?token=ey")) << reqs[0].Target;
  EXPECT_TRUE(reqs[0].Target.ends_with("&device=helper-darwin")) << reqs[0].Target;
  EXPECT_TRUE(reqs[0].Body.starts_with("==== meta ====\n{\"source\":\"e2e\"}\n==== /meta ====\n\n==== helper.log ====\n"))
      << reqs[0].Body.substr(0, 200);
  // The first newline after "hi" comes from the file, the second is the blank line that closes the
  // section.
  EXPECT_TRUE(Has(reqs[0].Body, "==== figma.log ====\nplugin says hi\n\n"));
  helper.Signal(SIGTERM);
  ASSERT_TRUE(helper.Wait(30s));
}

}  // namespace
}  // namespace zv::testing
