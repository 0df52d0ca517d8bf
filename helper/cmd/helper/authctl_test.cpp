/*
 * Runs the controller against a local HTTPS server with canned answers and checks what is left
 * behind: the store, the shared user file, the log lines, the number of change notices and the
 * requests the server saw. The fixture gives each test its own home directory, store and log
 * capture, and the controllers made in one test share them. The last test covers openBrowser
 * instead, with a shell script in place of the opener that records the state it was started in.
 */
#include "authctl.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/shared.h"
#include "fakebin.h"
#include "lifecycle/paths.h"
#include "lifecycle/testing/test_util.h"
#include "netio/testing/testca.h"
#include "netio/testing/tlssuite.h"
#include "netio/testing/testserver.h"

namespace zv::helper {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using netio::testing::Answer;
using netio::testing::CertFiles;
using netio::testing::TestCA;
using netio::testing::TestHTTPServer;
using netio::testing::TestRequest;
using netio::testing::TestResponse;

// Looked for as a substring in logs and files, so it has to be a text that would not turn up there
// by chance.
constexpr const char* kPassword = "s3cret-Passw0rd";

// A file that cannot be opened reads as an empty string, so tests that expect a file to be gone
// ask fs::exists instead.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private HOME (data directory and shared user file), an account service
// over HTTPS trusted through a test CA, and a controller over a fresh store.
class AuthControllerTest : public netio::testing::TLSTestSuite {
 protected:
  // The home member is constructed with the fixture, before SetUp runs, so the data directory is
  // already resolved under the private home.
  void SetUp() override {
    dataDir = *lifecycle::EnsureDataDir();
    store = *auth::Store::Load(dataDir);
  }

  // A controller for the service at `base`; counts its change notices.
  std::shared_ptr<authController> Controller(const std::string& base) {
    // The short time-out bounds the case where the server accepts a request and never answers.
    auto client = apiclient::Client::New(base, "", "4.0.26", {.Timeout = std::chrono::milliseconds(500)});
    // Capturing from debug level up lets the searches for the password and the token cover the
    // debug lines too.
    auto ctl = std::make_shared<authController>(client, store, logging::Logger(logs, logging::Level::kDebug), dataDir,
                                                "");
    // Captures the fixture, so a controller must not be used after its test has ended.
    ctl->onChange = [this] { ++changes; };
    return ctl;
  }
  std::shared_ptr<authController> Controller(const TestHTTPServer& srv) {
    return Controller("https://localhost:" + std::to_string(srv.Port()));
  }

  void ExpectPasswordNowhere() {
    for (const auto& line : logs->Lines()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
    EXPECT_THAT(readFile(store->Path()), Not(HasSubstr(kPassword)));
    EXPECT_THAT(readFile(auth::sharedUserPath()), Not(HasSubstr(kPassword)));
  }

  // Declared first and so destroyed last, after the store that keeps its file under it.
  lifecycle::TempHome home;
  std::string dataDir;
  std::shared_ptr<auth::Store> store;
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  std::atomic<int> changes{0};
  const base::Context ctx = base::Context::Background();

};

TEST_F(AuthControllerTest, Login_StoresTheAccountEverywhereAndNotifies) {
  // The answer has a numeric uid and an empty email. The checks below expect the uid as the string
  // 10086 and the address the user typed in place of the empty one.
  TestHTTPServer srv(*good_, [](const TestRequest&) {
    return Answer(200, R"({"errno":0,"uid":10086,"email":"","name":"Ann","access_token":"tok-1"})");
  });
  auto ctl = Controller(srv);
  auto r = ctl->Login(ctx, "ann@example.com", kPassword);
  ASSERT_TRUE(r) << r.error().Text();

  auto cur = store->Current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->User.ID, "10086");
  EXPECT_EQ(cur->User.Email, "ann@example.com");
  EXPECT_EQ(cur->User.DisplayName, "Ann");
  EXPECT_EQ(cur->Token, "tok-1");
  // The shared file must be exactly the encoding of the stored credentials, so the two cannot
  // differ in any field it carries.
  EXPECT_EQ(readFile(auth::sharedUserPath()), auth::EncodeSharedUser(*cur));
  EXPECT_EQ(changes, 1);
  auto signedIn = logs->WithMsg("signed in");
  ASSERT_EQ(signedIn.size(), 1u);
  EXPECT_THAT(signedIn[0], HasSubstr(R"("component":"auth")"));
  EXPECT_THAT(signedIn[0], HasSubstr(R"("uid":"10086")"));
  EXPECT_THAT(signedIn[0], HasSubstr(R"("email":"ann@example.com")"));
  ExpectPasswordNowhere();
  for (const auto& line : logs->Lines()) EXPECT_THAT(line, Not(HasSubstr("tok-1")));

  // The account the controller then presents is the stored one.
  auto acct = ctl->account();
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->Email, "ann@example.com");
  EXPECT_EQ(acct->AccessToken, "tok-1");
}

TEST_F(AuthControllerTest, Login_FailuresReadAsTheUserShouldSeeThem) {
  // The page is 426 characters long and the message keeps the first 200: the 12 of the opening
  // tags and 188 of the letter g.
  const std::string page = "<html><body>" + std::string(400, 'g') + "</body></html>";
  struct Case {
    const char* name;
    TestResponse resp;
    std::string text;
  } cases[] = {
      {"errno 21", Answer(200, R"({"errno":21})"),
       "account not verified — check your email for the verification link"},
      {"errno 3 info", Answer(200, R"({"errno":3,"info":"Wrong password"})"), "Wrong password"},
      {"errno 3 bare", Answer(200, R"({"errno":3})"), "invalid email or password"},
      {"HTTP 401", Answer(401, "{}"), "session expired, please sign in again"},
      {"no token", Answer(200, R"({"errno":0})"), "unexpected response from server (no token)"},
      {"502 page", Answer(502, page, "text/html"), "unexpected server response (HTTP 502): " + page.substr(0, 200)},
      {"time-out", {.Raw = "", .After = TestResponse::Then::Hang},
       "could not reach the Tolvern server — check your connection"},
  };
  // Each case has its own server, but the store, the log and the notice count are shared, so the
  // checks after the loop cover all the failures together.
  for (const auto& c : cases) {
    TestHTTPServer srv(*good_, [&](const TestRequest&) { return c.resp; });
    auto r = Controller(srv)->Login(ctx, "ann@example.com", kPassword);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  // Nowhere to go at all: the build names no service.
  auto r = Controller("")->Login(ctx, "ann@example.com", kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "could not reach the Tolvern server — check your connection");

  EXPECT_FALSE(store->IsLoggedIn());
  EXPECT_FALSE(fs::exists(auth::sharedUserPath()));
  EXPECT_EQ(changes, 0);
  auto failed = logs->WithMsg("login failed");
  // Seven table cases and the controller with an empty address make eight failed sign-ins, each
  // logged once.
  EXPECT_EQ(failed.size(), std::size(cases) + 1);
  for (const auto& line : failed) EXPECT_THAT(line, HasSubstr(R"("email":"ann@example.com")"));
  for (const auto& line : logs->Lines()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

TEST_F(AuthControllerTest, Login_FailureKeepsThePreviousAccount) {
  auth::Credentials before;
  before.User.ID = "u-old";
  before.User.Email = "old@example.com";
  before.Token = "tok-old";
  // Written straight to the store, past the controller, so it adds no change notice and the count
  // below must stay 0.
  ASSERT_TRUE(store->SetCredentials(before));
  TestHTTPServer srv(*good_, [](const TestRequest&) { return Answer(200, R"({"errno":3})"); });
  ASSERT_FALSE(Controller(srv)->Login(ctx, "new@example.com", kPassword));
  EXPECT_EQ(store->Current(), before);
  EXPECT_EQ(changes, 0);
}

TEST_F(AuthControllerTest, Logout_ClearsEverythingEvenWhenTheServiceIsDown) {
  int gonePort;
  {
    // The server lives only for this block. Its port was valid a moment ago, but nothing listens
    // on it by the time of the sign-out.
    TestHTTPServer gone(*good_, [](const TestRequest&) { return Answer(200, "{}"); });
    gonePort = gone.Port();
  }
  auth::Credentials c;
  c.User.ID = "u1";
  c.User.Email = "ann@example.com";
  c.Token = "tok-1";
  ASSERT_TRUE(store->SetCredentials(c));
  // Both files are put in place first, so that finding them gone afterwards shows that the
  // sign-out removed them.
  ASSERT_TRUE(auth::PublishShared(c));

  auto r = Controller("https://localhost:" + std::to_string(gonePort))->Logout(ctx);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(store->IsLoggedIn());
  EXPECT_FALSE(fs::exists(store->Path()));
  EXPECT_FALSE(fs::exists(auth::sharedUserPath()));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(logs->WithMsg("signed out").size(), 1u);
}

TEST_F(AuthControllerTest, Logout_TellsTheServiceWhoLeaves) {
  TestHTTPServer srv(*good_, [](const TestRequest&) { return Answer(200, R"({"errno":0})"); });
  auto ctl = Controller(srv);
  // Signed out already: nothing to tell, still a change.
  ASSERT_TRUE(ctl->Logout(ctx));
  EXPECT_TRUE(srv.Requests().empty());

  auth::Credentials c;
  c.User.Email = "ann@example.com";
  c.Token = "tok-1";
  ASSERT_TRUE(store->SetCredentials(c));
  ASSERT_TRUE(ctl->Logout(ctx));
  // Only the second sign-out had an account to report, so the server saw one request, while the
  // notice count below reaches 2 because both sign-outs succeed.
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_THAT(srv.Requests()[0].Target, HasSubstr("/client/logout?access_token=tok-1&"));
  EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(changes, 2);
}

TEST_F(AuthControllerTest, CheckUpdate_CopiesTheOfferOrExplainsTheFailure) {
  // The server picks its answer by the token: the first check is made signed out and gets the
  // offer, the second carries the token named bad and gets a 401.
  TestHTTPServer srv(*good_, [](const TestRequest& req) {
    if (req.Header("Authorization") == "Bearer bad") return Answer(401, "");
    return Answer(200, R"({"errno":0,"updateInfo":{"update":1,"version":"4.0.27","url":"https://dl/x",)"
                       R"("description_zh":"新","description_en":"new"}})");
  });
  auto ctl = Controller(srv);
  auto u = ctl->CheckUpdate(ctx);
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE(*u);
  EXPECT_TRUE((*u)->Available);
  EXPECT_EQ((*u)->Version, "4.0.27");
  EXPECT_EQ((*u)->URL, "https://dl/x");
  EXPECT_EQ((*u)->DescriptionZh, "新");
  EXPECT_EQ((*u)->DescriptionEn, "new");

  auth::Credentials c;
  c.User.Email = "ann@example.com";
  c.Token = "bad";
  ASSERT_TRUE(store->SetCredentials(c));
  auto rejected = ctl->CheckUpdate(ctx);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Text(), "session expired, please sign in again");
}

TEST(FriendlyAuthError, OtherErrorsPassUnchanged) {
  const base::Error other("app-info failed (errno 9)");
  EXPECT_EQ(friendlyAuthError(other).Text(), "app-info failed (errno 9)");
  // The wrapped error must be recognised by its cause; its outer text does not reach the user.
  EXPECT_EQ(friendlyAuthError(base::Error::Wrap("x", apiclient::ErrBadCredentials())).Text(),
            "invalid email or password");
}

// The opener runs on while the helper goes on; it (and the browser it may
// become) must not write into the helper's crash-output file, hold its
// sockets, or start with the stop signals blocked.
TEST(OpenBrowser, OpenerGetsNullStreamsNoDescriptorOfOursAndNoBlockedSignals) {
  zv::testing::FakeBin bin;
  zv::testing::ScopedEnv path("PATH", bin.Path());
  // The script writes to a .part file and renames it at the end, so the polling below never reads
  // a half-written result. The unquoted leak variable vanishes when empty, so the expected text
  // has no line for it; an inherited descriptor would add one.
  const std::string out = bin.Dir() + "/opened";
  // Read before the redirection below, which changes the shell's own output.
  bin.Script(browserOpenerProgram(),
             "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
             "mask=$(grep '^SigBlk:' /proc/$$/status)\n"
             "leak=$([ -e /proc/$$/fd/100 ] && echo fd-100-inherited)\n"
             "printf '%s\\n' \"$fds\" \"$mask\" $leak \"$1\" > " + out + ".part; mv " + out + ".part " + out + "\n");
  const int leaked = ::open("/dev/null", O_WRONLY);  // what the crash-output file is to the helper
  // The fixed number lets the script look for the descriptor by name. dup2 leaves close-on-exec
  // off on the copy, so it would pass into the opener unless the launch closes it.
  ASSERT_EQ(::dup2(leaked, 100), 100);
  ::close(leaked);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // A child starts with the signal mask of the thread that launches it, so blocking both signals
  // here would show up in the script's SigBlk line. The old mask is restored right after the
  // launch.
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  auto r = openBrowser("http://127.0.0.1:9528/login?x=1");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(100);
  ASSERT_TRUE(r) << r.error().Text();
  // openBrowser does not wait for the opener, so the result is polled for: 3000 tries of 10 ms
  // give it about 30 seconds.
  for (int i = 0; i < 3000 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
  EXPECT_EQ(readFile(out),
            "/dev/null\n/dev/null\n/dev/null\nSigBlk:\t0000000000000000\nhttp://127.0.0.1:9528/login?x=1\n");
}

}  // namespace
}  // namespace zv::helper
