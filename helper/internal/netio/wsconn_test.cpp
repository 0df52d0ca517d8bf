#include "netio/wsconn.h"

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "netio/messagebuffer.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace zv::netio {
namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xff);
  return s;
}

// Large messages reach the reader through many small socket reads (a small
// receive buffer forces that), masked by the client through its write buffer
// and unmasked in place: every byte must land where it was sent, and the
// message after it must not carry anything left over from the big one.
TEST(WSConn, Read_LargeMessagesInManyPiecesArriveIntactBothWays) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acc.local_endpoint().port();
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  // The coroutines take what they use as arguments: a lambda's captures die
  // with the lambda, before the coroutine has finished.
  auto accepted = asio::co_spawn(io, [](tcp::acceptor& acc) -> asio::awaitable<base::Result<std::shared_ptr<WSConn>>> {
    tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
    const int small = 16 * 1024;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    co_return co_await AcceptWebSocket(MakeTCPStream(std::move(s)), 5s);
  }(acc), asio::use_future);
  auto dialed = asio::co_spawn(io, [](asio::io_context& io, int port) -> asio::awaitable<base::Result<std::shared_ptr<WSConn>>> {
    tcp::socket s(io);
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    const int small = 16 * 1024;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    co_return co_await DialWebSocket(MakeTCPStream(std::move(s)), "127.0.0.1", "/", 5s);
  }(io, port), asio::use_future);
  auto client = dialed.get();
  auto server = accepted.get();
  ASSERT_TRUE(client && server);

  // Odd sizes, so that neither the masking key nor the buffers line up.
  const std::string up = pattern(3 * 1024 * 1024 + 13, 1);
  const std::string down = pattern(2 * 1024 * 1024 + 7, 2);
  auto send = [](std::shared_ptr<WSConn> c, const std::string& big, std::string_view after) {
    return asio::co_spawn(c->Executor(), [](std::shared_ptr<WSConn> c, const std::string& big,
                                            std::string_view after) -> asio::awaitable<bool> {
      auto a = co_await c->Write(true, asio::buffer(big), 10s);
      auto b = co_await c->Write(false, asio::buffer(after), 10s);
      co_return a && b;
    }(c, big, after), asio::use_future);
  };
  auto sentUp = send(*client, up, "after");
  auto sentDown = send(*server, down, "back");
  auto readTwo = [&](std::shared_ptr<WSConn> c) {
    return asio::co_spawn(c->Executor(), [](std::shared_ptr<WSConn> c) -> asio::awaitable<std::pair<WSMessage, WSMessage>> {
      auto first = co_await c->Read();
      auto second = co_await c->Read();
      co_return std::pair{first ? *first : WSMessage{}, second ? *second : WSMessage{}};
    }(c), asio::use_future);
  };
  auto atServer = readTwo(*server);
  auto atClient = readTwo(*client);
  const auto [bigUp, afterUp] = atServer.get();
  const auto [bigDown, afterDown] = atClient.get();
  EXPECT_TRUE(sentUp.get());
  EXPECT_TRUE(sentDown.get());
  EXPECT_TRUE(bigUp.Binary);
  EXPECT_TRUE(bigUp.Data == up) << "size " << bigUp.Data.size() << " of " << up.size();
  EXPECT_EQ(afterUp.Data, "after");
  EXPECT_TRUE(bigDown.Data == down) << "size " << bigDown.Data.size() << " of " << down.size();
  EXPECT_EQ(afterDown.Data, "back");

  (*client)->CloseNow();
  (*server)->CloseNow();
  io.stop();
  runner.join();
}

// What the buffer hands out and takes back, as the WebSocket layer uses it:
// prepares that reach past the end, commits of less than prepared, and the
// limit, which must hold for the sum of everything appended.
TEST(MessageBuffer, PrepareCommitFinish_KeepBytesAndRefuseBeyondTheLimit) {
  std::vector<std::uint8_t> bytes;
  MessageBuffer buf(bytes, 10);
  auto a = buf.prepare(4);
  std::memcpy(a.data(), "abcd", 4);
  buf.commit(3);  // one prepared byte left unfilled
  auto b = buf.prepare(6);
  std::memcpy(b.data(), "XYZ", 3);
  buf.commit(3);
  EXPECT_EQ(buf.size(), 6u);
  EXPECT_THROW(buf.prepare(5), std::length_error);
  EXPECT_NO_THROW(buf.prepare(4));
  buf.Finish();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcXYZ");
  buf.consume(2);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "cXYZ");
}

}  // namespace
}  // namespace zv::netio
