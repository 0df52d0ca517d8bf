// The built helper beside a web browser and on a shared network: what a page
// on another site and a device flooding the LAN port can and cannot do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "datadir.h"
#include "process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace zv::testing {
namespace {

// A TCP connection from `from` (a 127.x address) to 127.0.0.1:`port`; -1 on failure.
int Connect(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `request` and returns the answer's status line and headers (what
// arrived before the blank line, or until the peer closed).
std::string Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Upgrade(const std::string& target, int port, const std::string& origin) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  return Exchange(port, req + "\r\n");
}

class SecurityE2E : public ::testing::Test {
 protected:
  // Starts the helper under `sh -c "ulimit ...; exec helper"`.
  void Start(const std::string& ulimit) {
    busPort = FreePort();
    lanPort = FreePort();
    helper.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                            ulimit + "; exec \"$0\" \"$@\"", HELPER_BIN, "-disable-mdns",
                                            "-signaling-url=", "-plugin-port=" + std::to_string(busPort),
                                            "-mobile-port=" + std::to_string(lanPort)},
                   std::map<std::string, std::string>{{"HOME", home.Path()}}, out.Path());
    ASSERT_TRUE(Eventually([&] { return HasLine(Log(), {"lan server listening"}); }, 30s)) << Log();
  }
  std::string Log() const { return Read(DataDirFor(home.Path()) / "logs" / "helper.log"); }
  void TearDown() override {
    if (!helper) return;
    helper->Signal(SIGTERM);
    auto st = helper->Wait(30s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << Log();
  }

  TempDir home, out;
  int busPort = 0, lanPort = 0;
  std::optional<Process> helper;
};

TEST_F(SecurityE2E, PagesOfOtherSitesGetNoWebSocketOnEitherPort) {
  Start("true");
  const std::string self = "http://127.0.0.1:" + std::to_string(lanPort);
  EXPECT_TRUE(Upgrade("/", lanPort, "https://evil.example").starts_with("HTTP/1.1 403")) << "LAN port";
  EXPECT_TRUE(Upgrade("/", lanPort, "").starts_with("HTTP/1.1 101")) << "the phone app";
  EXPECT_TRUE(Upgrade("/", lanPort, self).starts_with("HTTP/1.1 101")) << "the preview page";
  EXPECT_TRUE(Upgrade("/plugin?tool=figma", busPort, "https://evil.example").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(Upgrade("/plugin?tool=figma", busPort, "null").starts_with("HTTP/1.1 101")) << "a sandboxed plug-in";
  EXPECT_TRUE(HasLine(Log(), {"refusing websocket from another site's page", "evil.example"}));
  EXPECT_TRUE(HasLine(Log(), {"rejecting plugin connection from a web origin", "evil.example"}));
}

// launchd starts agents with 256 descriptors. A device on the network that
// opens hundreds of idle connections to the LAN port must not take the bus
// (and with it the listener watch, and the helper) down.
TEST_F(SecurityE2E, LANFloodLeavesTheBusAnswering) {
  Start("ulimit -n 256");
  std::vector<int> held;
  for (int a = 2; a < 12; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 30; ++i) {
      if (int fd = Connect(lanPort, from.c_str()); fd >= 0) held.push_back(fd);
    }
  }
  const std::string status =
      Exchange(busPort, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
  EXPECT_TRUE(Eventually([&] { return HasLine(Log(), {"lan connections refused: too many open"}); }, 20s));
  for (int fd : held) ::close(fd);
  EXPECT_FALSE(helper->Wait(0ms)) << "the helper stopped under the flood";
}

TEST_F(SecurityE2E, SoftDescriptorLimitRaisedAtStart) {
  Start("ulimit -Sn 256");
  std::ifstream limits("/proc/" + std::to_string(helper->Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    long soft = 0;
    fields >> soft;
    EXPECT_GT(soft, 256) << line;
  }
  EXPECT_TRUE(HasLine(Log(), {"open file limit raised"}));
}

}  // namespace
}  // namespace zv::testing
