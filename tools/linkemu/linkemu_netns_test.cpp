// The emulator on its own, between two namespaces the test makes: a UDP
// ping's round trip, a TCP transfer's rate, and the losses it counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linkemu.h"
#include "netutil/testing/netns.h"

namespace zv::linkemu {
namespace {

using namespace std::chrono_literals;
using netutil::testing::EnterNetns;
using netutil::testing::NetLab;

constexpr const char* kA = "10.77.0.1";
constexpr const char* kB = "10.77.0.2";

sockaddr_in addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket of `type` made inside `ns`, bound to ip:port, with a receive
// timeout so that no test waits for ever.
int socketIn(const std::string& ns, int type, const char* ip, int port) {
  EnterNetns in(ns);
  if (!in.Ok()) return -1;
  const int fd = ::socket(AF_INET, type, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = addr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netutil::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = Link::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_.Add("a");
    lab_.Add("b");
    ASSERT_TRUE(lab_.Failure().empty()) << lab_.Failure();
  }

  std::unique_ptr<Link> open(const PathParams& aToB, const PathParams& bToA) {
    std::string err;
    auto l = Link::Open({lab_.Name("a"), kA}, {lab_.Name("b"), kB}, aToB, bToA, &err);
    EXPECT_NE(l, nullptr) << err;
    return l;
  }

  NetLab lab_;
};

// 25 ms each way: no round trip can be shorter than 50 ms, and on an idle
// path the fastest of ten is not much longer.
TEST_F(LinkTest, Delay_APingTakesBothDelays) {
  PathParams p;
  p.delay = 25ms;
  auto link = open(p, p);
  ASSERT_NE(link, nullptr);
  const int echo = socketIn(lab_.Name("b"), SOCK_DGRAM, kB, 7777);
  const int ping = socketIn(lab_.Name("a"), SOCK_DGRAM, kA, 0);
  ASSERT_GE(echo, 0);
  ASSERT_GE(ping, 0);
  std::thread echoer([echo] {
    char buf[256];
    sockaddr_in from{};
    for (int i = 0; i < 10; ++i) {
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      ::sendto(echo, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto to = addr(kB, 7777);
  std::vector<std::chrono::steady_clock::duration> rtts;
  for (int i = 0; i < 10; ++i) {
    const auto t = std::chrono::steady_clock::now();
    ASSERT_EQ(::sendto(ping, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    char buf[16];
    ASSERT_EQ(::recv(ping, buf, sizeof buf, 0), 4) << "no echo";
    rtts.push_back(std::chrono::steady_clock::now() - t);
  }
  echoer.join();
  ::close(echo);
  ::close(ping);
  EXPECT_GE(*std::min_element(rtts.begin(), rtts.end()), 50ms);
  EXPECT_LT(*std::min_element(rtts.begin(), rtts.end()), 150ms);
  EXPECT_EQ(link->AtoB().delivered, 10u);
  EXPECT_EQ(link->BtoA().delivered, 10u);
}

// 2 MB over TCP through an 8 Mbit/s bottleneck can take no less than 2 s
// (the headers only add to that), and with a queue of a tenth of a second
// TCP keeps most of the rate.
TEST_F(LinkTest, Rate_ABulkTransferGetsTheRate) {
  PathParams p;
  p.delay = 5ms;
  p.rateBitsPerSec = 8e6;
  p.queueBytes = 100 * 1000;
  auto link = open(p, p);
  ASSERT_NE(link, nullptr);
  const int lst = socketIn(lab_.Name("b"), SOCK_STREAM, kB, 7778);
  ASSERT_GE(lst, 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  const int cli = socketIn(lab_.Name("a"), SOCK_STREAM, kA, 0);
  ASSERT_GE(cli, 0);
  constexpr std::size_t kBytes = 2'000'000;
  std::size_t got = 0;
  std::thread sink([&] {
    const int c = ::accept(lst, nullptr, nullptr);
    if (c < 0) return;
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(c);
  });
  auto to = addr(kB, 7778);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const auto t = std::chrono::steady_clock::now();
  std::vector<char> data(kBytes, 'z');
  std::size_t sent = 0;
  while (sent < kBytes) {
    const ssize_t n = ::send(cli, data.data() + sent, kBytes - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(cli, SHUT_WR);
  sink.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  ::close(cli);
  ::close(lst);
  EXPECT_EQ(got, kBytes);
  const double rate = static_cast<double>(kBytes) * 8 / secs;
  EXPECT_LE(rate, 8e6) << "faster than the bottleneck";
  EXPECT_GE(rate, 4e6) << "TCP got less than half the rate: " << secs << " s";
}

// Every datagram is either delivered or counted lost; about the set share
// is lost. The seed is fixed, so the count is the same every run.
TEST_F(LinkTest, Loss_EveryDatagramIsDeliveredOrCountedLost) {
  PathParams p;
  p.loss = 0.1;
  auto link = open(p, PathParams{});
  ASSERT_NE(link, nullptr);
  const int rx = socketIn(lab_.Name("b"), SOCK_DGRAM, kB, 7779);
  const int tx = socketIn(lab_.Name("a"), SOCK_DGRAM, kA, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  const int big = 4 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto to = addr(kB, 7779);
  constexpr int kN = 1000;
  // In groups that the device's own queue (500 packets) can hold even when
  // the emulator's thread is slow to be scheduled: it drops the rest
  // before the link sees them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    if ((i + 1) % 100 != 0) continue;
    while (link->AtoB().packets < static_cast<std::uint64_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  const auto st = link->AtoB();
  ASSERT_EQ(st.packets, static_cast<std::uint64_t>(kN));
  std::uint64_t received = 0;
  char buf[16];
  while (received < st.delivered && ::recv(rx, buf, sizeof buf, 0) == 1) ++received;
  EXPECT_EQ(received, st.delivered);
  EXPECT_EQ(st.delivered + st.lost, static_cast<std::uint64_t>(kN));
  EXPECT_GE(st.lost, 60u);
  EXPECT_LE(st.lost, 140u);
  ::close(rx);
  ::close(tx);
}

}  // namespace
}  // namespace zv::linkemu
