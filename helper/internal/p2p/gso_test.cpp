// Batched datagram I/O on loopback: whatever the kernel coalesces or not,
// the receiver gets back exactly the datagrams that were sent, in order,
// with their sender.
#include "p2p/gso.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::p2p {
namespace {

struct udpSocket {
  int fd = -1;
  sockaddr_in addr{};
  udpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Room for every datagram a case sends before it reads any.
    const int buf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~udpSocket() { ::close(fd); }
};

// The datagrams `n` of them of `seg` bytes each, the last `last` bytes,
// each filled with its own index.
std::vector<std::string> datagrams(int n, std::size_t seg, std::size_t last) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(i + 1 == n ? last : seg, static_cast<char>('a' + i));
  return out;
}

// Reads until `want` datagrams arrived, splitting coalesced slots; fails
// after a generous wait for readability.
std::vector<std::pair<std::string, in_port_t>> receiveAll(int fd, rxBatch& b, std::size_t want) {
  std::vector<std::pair<std::string, in_port_t>> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    const int n = receiveBatch(fd, b);
    EXPECT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
      const auto& s = b.slots[static_cast<std::size_t>(i)];
      const auto port = reinterpret_cast<const sockaddr_in*>(&s.from)->sin_port;
      const std::size_t step = s.seg > 0 ? s.seg : s.len;
      for (std::size_t off = 0; off < s.len; off += step)
        got.emplace_back(std::string(reinterpret_cast<const char*>(s.data) + off, std::min(step, s.len - off)), port);
    }
  }
  return got;
}

TEST(Batch_ReceivesEveryDatagramAsSent, SegmentedRunsAndSingleDatagrams) {
  struct testCase {
    const char* name;
    int count;
    std::size_t seg, last;
    bool segmented;  // one sendSegmented call instead of one send per datagram
  };
  // Single datagrams first: where the kernel cannot segment, the rest of
  // the table is skipped.
  const testCase cases[] = {
      {"more datagrams than slots", 150, 1000, 1000, false},
      {"one run of full segments", 40, 1200, 1200, true},
      {"a run ending in a short datagram", 37, 1452, 100, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    udpSocket rx, tx;
    rxBatch b;
    prepareReceive(rx.fd, b);
    const auto sent = datagrams(tc.count, tc.seg, tc.last);
    if (tc.segmented) {
      std::string all;
      for (const auto& d : sent) all += d;
      const int err = sendSegmented(tx.fd, all.data(), all.size(), reinterpret_cast<const sockaddr*>(&rx.addr),
                                    sizeof rx.addr, tc.seg);
      if (err == EOPNOTSUPP || err == EINVAL || err == EIO) GTEST_SKIP() << "no segmentation offload here";
      ASSERT_EQ(err, 0);
    } else {
      for (const auto& d : sent)
        ASSERT_EQ(::sendto(tx.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr),
                  static_cast<ssize_t>(d.size()));
    }
    const auto got = receiveAll(rx.fd, b, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].first, sent[i]) << "datagram " << i;
      EXPECT_EQ(got[i].second, tx.addr.sin_port);
    }
  }
}

TEST(Batch_ReceivesEveryDatagramAsSent, NothingWaitingIsNoError) {
  udpSocket rx;
  rxBatch b;
  prepareReceive(rx.fd, b);
  EXPECT_EQ(receiveBatch(rx.fd, b), 0);
}

}  // namespace
}  // namespace zv::p2p
