#include "netio/anystream.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace zv::netio {
namespace {

// Overwrites the stack below the caller, where the frames of a call that
// has returned used to be.
[[gnu::noinline]] void scribbleStack() {
  volatile char junk[256 * 1024];
  for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<char>(0xa5);
}

// A write larger than both socket buffers cannot finish at once: it waits
// for room and goes on later, from the buffer list it was given. That list
// must still be there and the bytes must arrive as written (gathered from
// two buffers), as they do over any real network.
TEST(AnyStream, WriteSome_AWriteThatWaitsForRoomSendsTheCallersBytes) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket reader(io);
  reader.connect(acc.local_endpoint());
  tcp::socket writer = acc.accept();
  const int small = 4096;
  ::setsockopt(writer.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto stream = MakeTCPStream(std::move(writer));

  std::string a(600 * 1024, '\0'), b(400 * 1024, '\0');
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7 + 1);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 5);
  boost::system::error_code wec;
  std::size_t written = 0;
  bool done = false;
  asio::async_write(stream, std::array{asio::buffer(a), asio::buffer(b)},
                    [&](boost::system::error_code ec, std::size_t n) {
                      wec = ec;
                      written = n;
                      done = true;
                    });
  // The first attempt fills the buffers and has to wait: nobody reads yet.
  io.poll();
  ASSERT_FALSE(done);
  scribbleStack();
  std::string got(a.size() + b.size(), '\0');
  std::thread readAll([&] {
    boost::system::error_code ec;
    asio::read(reader, asio::buffer(got), ec);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  if (!done) {
    boost::system::error_code ec;
    reader.shutdown(tcp::socket::shutdown_both, ec);  // ends the reader
  }
  readAll.join();
  ASSERT_TRUE(done) << "the write never finished";
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_EQ(written, a.size() + b.size());
  EXPECT_TRUE(got == a + b) << "the bytes that arrived are not the ones written";
  stream.Close();
  io.poll();
}

}  // namespace
}  // namespace zv::netio
