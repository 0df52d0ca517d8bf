/*
 * Runs MuxClient over real Unix sockets against the scripted peer and, in the last test, Debian's
 * own daemon. With the scripted peer, a test sets the replies in cfg, blocks in Sync until the
 * client's coroutine has finished on the runtime, and checks the result; some then read Requests()
 * to see what was sent. The last test starts this binary a second time inside a namespace, and an
 * environment variable tells the two runs apart.
 */
#include "usb/usbmuxd.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/task.h"
#include "process.h"
#include "usb/testing/testpeer.h"

namespace zv::usb {
namespace {

using namespace std::chrono_literals;
using testing::FakeMux;
using testing::Sync;

class MuxClientTest : public ::testing::Test {
 protected:
  base::IoRuntime rt{2};
  zv::testing::TempDir dir;
};

TEST_F(MuxClientTest, ListDevices_OneFramedXMLRequestPerSocket) {
  boost::json::object cfg;
  cfg["list"] = boost::json::parse(R"({"DeviceList":[
      {"DeviceID":3,"Properties":{"SerialNumber":"abc","ConnectionType":"USB"}},
      "junk",
      {"DeviceID":4,"Properties":{"SerialNumber":"def","ConnectionType":"Network"}}]})");
  FakeMux mux(dir.Path(), cfg);
  MuxClient client(rt.Executor(), mux.Socket());
  for (int round = 0; round < 2; ++round) {
    auto r = Sync(rt.Executor(), client.ListDevicesDiag());
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Devices.size(), 2u);
    EXPECT_EQ(r->Devices[0].DeviceID, 3);
    EXPECT_EQ(r->Devices[1].ConnType, "Network");
    // Three entries arrive: two dictionaries become devices and the string counts as unparsable,
    // so the total stays 3.
    EXPECT_EQ(r->Diag.String(), "DeviceList=3 (+1 unparsable)");
  }
  auto reqs = mux.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    // muxConn counts from 0 for a new socket; a second request on a reused one would carry 2.
    EXPECT_EQ(q.at("tag").as_int64(), 1) << "each request opens a fresh socket";
    EXPECT_EQ(q.at("version").as_int64(), 1);
    EXPECT_EQ(q.at("type").as_int64(), 8);
    EXPECT_EQ(q.at("length").as_int64(), static_cast<std::int64_t>(16 + q.at("payload").as_string().size()));
    EXPECT_EQ(boost::json::serialize(q.at("request")),
              R"({"MessageType":"ListDevices","ProgName":"Zorvane","ClientVersionString":"zorvane-helper","kLibUSBMuxVersion":3})");
  }
}

TEST_F(MuxClientTest, Connect_RefusedReportsTheResultAndSwappedPortIsSent) {
  boost::json::object cfg;
  cfg["connect"] = {{"number", 3}};
  FakeMux mux(dir.Path(), cfg);
  MuxClient client(rt.Executor(), mux.Socket());
  auto r = Sync(rt.Executor(), client.Connect(5, 54330));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "usbmux connect to device 5 port 54330 refused (result 3)");
  auto reqs = mux.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 54330 is 0xD43A; with its two bytes swapped it is 0x3AD4, which is 15060.
  EXPECT_EQ(reqs[0].at("request").at("PortNumber").as_int64(), 15060);
  EXPECT_EQ(reqs[0].at("request").at("DeviceID").as_int64(), 5);
  EXPECT_EQ(testing::Str(reqs[0].at("request").as_object(), "MessageType"), "Connect");
}

TEST_F(MuxClientTest, BrokenReplies_FailThatRequestOnly) {
  // The length is written as given, whatever follows it, so a case can promise more than it sends.
  // Hex lets raw bytes travel in the JSON config.
  auto header = [](std::uint32_t len) {
    auto h = EncodeHeader(FrameHeader{.Length = len, .Tag = 1});
    std::string hex;
    for (auto b : h) hex += fmt::format("{:02x}", b);
    return hex;
  };
  auto hexOf = [](std::string_view s) {
    std::string hex;
    for (unsigned char c : s) hex += fmt::format("{:02x}", c);
    return hex;
  };
  const std::string arrayRoot = R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)";
  struct Case {
    const char* name;
    std::string raw;
    std::string prefix;
  };
  // 12 is less than the 16-byte header. 116 promises 100 payload bytes and 5 follow; "0100" is 2
  // bytes of a header. The last two cases have a correct length, such as 16 + 9 for the 9
  // characters of "not a pl!", so they get as far as the plist decoding.
  const std::vector<Case> cases = {
      {"length below the header", header(12), "usbmux: bad frame length 12"},
      {"huge length", header(0xFFFFFFF0u), "usbmux: bad frame length 4294967280"},
      {"truncated payload", header(116) + hexOf("<?xml"), "End of file"},
      {"truncated header", "0100", "End of file"},
      {"invalid plist", header(16 + 9) + hexOf("not a pl!"), "unmarshal plist: "},
      {"root not a dictionary", header(static_cast<std::uint32_t>(16 + arrayRoot.size())) + hexOf(arrayRoot),
       "unmarshal plist: "},
  };
  for (const auto& c : cases) {
    boost::json::object cfg;
    cfg["list_raw"] = c.raw;
    FakeMux mux(dir.Path(), cfg);
    MuxClient client(rt.Executor(), mux.Socket());
    auto r = Sync(rt.Executor(), client.ListDevicesDiag());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << c.name << ": " << r.error().Text();
  }
}

TEST_F(MuxClientTest, SilentService_TimesOutAndMissingServiceIsUnreachable) {
  boost::json::object cfg;
  cfg["silent"] = true;
  FakeMux mux(dir.Path(), cfg);
  MuxClient client(rt.Executor(), mux.Socket(), 200ms);
  auto r = Sync(rt.Executor(), client.ListDevicesDiag());
  ASSERT_FALSE(r);
  // No "dial usbmuxd: " in front shows that the dial went through and a later step hit the 200 ms
  // limit.
  EXPECT_EQ(r.error().Text(), "i/o timeout");

  MuxClient nobody(rt.Executor(), dir.Path() + "/nothing-here");
  auto l = Sync(rt.Executor(), nobody.ListDevicesDiag());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("dial usbmuxd: ")) << l.error().Text();
  const BackendState down = Sync(rt.Executor(), nobody.ProbeBackend());
  EXPECT_FALSE(down.Reachable);
  EXPECT_EQ(down.Summary(), "usbmuxd=UNREACHABLE (" + down.DialError + ")");
  // The probe just dials, so a service that accepts but does not answer still counts as reachable.
  EXPECT_EQ(Sync(rt.Executor(), client.ProbeBackend()).Summary(), "usbmuxd=reachable");
}

// Debian's usbmuxd always listens on /var/run/usbmuxd, so it runs in a
// private mount namespace with a fresh /run, and this test binary runs there
// again for the part that talks to it.
TEST_F(MuxClientTest, DebianUsbmuxd_EmptyListAndRefusedConnect) {
  // Set by the script below for the inner run, which would otherwise go on to start another
  // namespace and itself again.
  if (const char* inside = std::getenv("ZV_IN_USBMUXD_NS"); inside != nullptr) {
    MuxClient client(rt.Executor());
    auto list = Sync(rt.Executor(), client.ListDevicesDiag());
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_TRUE(list->Devices.empty());
    EXPECT_EQ(list->Diag.String(), "DeviceList=0");
    auto conn = Sync(rt.Executor(), client.Connect(99, 54330));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Text().starts_with("usbmux connect to device 99 port 54330 refused (result "))
        << conn.error().Text();
    EXPECT_TRUE(Sync(rt.Executor(), client.ProbeBackend()).Reachable);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (::access("/usr/sbin/usbmuxd", X_OK) != 0) GTEST_SKIP() << "Debian's usbmuxd is not installed";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  // Resolved here, because in the script /proc/self/exe would mean the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // $1 is the test directory and $2 this binary. 77 marks a failed mount, which becomes a skip and
  // not a failure. The loop waits up to 300 times 0.1 s, so 30 s, for the socket, and st keeps the
  // inner run's status, which kill and wait would overwrite.
  const std::string script =
      "mount -t tmpfs tmpfs /run || exit 77\n"
      "usbmuxd -f -U root -n -p >\"$1/usbmuxd.log\" 2>&1 & mux=$!\n"
      "i=0; while [ ! -S /var/run/usbmuxd ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
      "ZV_IN_USBMUXD_NS=1 \"$2\" --gtest_filter=MuxClientTest.DebianUsbmuxd_EmptyListAndRefusedConnect; st=$?\n"
      "kill $mux; wait $mux\n"
      "exit $st\n";
  // Private propagation keeps the tmpfs on /run from appearing outside the namespace.
  zv::testing::Process ns({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", dir.Path(),
                           self},
                          {}, dir.Path());
  auto st = ns.Wait(120s);
  ASSERT_TRUE(st);
  if (WIFEXITED(*st) && WEXITSTATUS(*st) == 77) GTEST_SKIP() << "no tmpfs mount here: " << ns.Stderr();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0)
      << ns.Stdout() << ns.Stderr() << zv::testing::Read(dir.Path() + "/usbmuxd.log");
  // Exit status 0 is not enough: a filter that matches no test gives it too, so without this check
  // a renamed test would go unnoticed.
  EXPECT_NE(ns.Stdout().find("[  PASSED  ] 1 test"), std::string::npos) << ns.Stdout();
}

}  // namespace
}  // namespace zv::usb
