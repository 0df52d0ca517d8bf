#include "netio/anystream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "asiolib/accept.h"
#include "base/task.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace zv::netio {

namespace {

template <typename Socket>
class socketStream : public StreamImpl, public std::enable_shared_from_this<socketStream<Socket>> {
 public:
  socketStream(Socket sock, std::string remote) : sock_(std::move(sock)), remote_(std::move(remote)) {}

  asio::any_io_executor Executor() override { return sock_.get_executor(); }

  void ReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    sock_.async_read_some(buf, std::move(handler));
  }

  void WriteSome(ConstBuffers b, IoHandler handler) override {
    // The operation keeps its own copy of the buffer list: a write that has
    // to wait for room in the socket reads it again later, long after `b`
    // is gone. The bytes it points to stay owned by the caller until the
    // handler runs.
    sock_.async_write_some(std::vector<asio::const_buffer>(b.bufs.begin(), b.bufs.begin() + static_cast<std::ptrdiff_t>(b.n)),
                           std::move(handler));
  }

  void ShutdownSend() override {
    boost::system::error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_send, ec);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      self->sock_.shutdown(asio::socket_base::shutdown_both, ec);
      self->sock_.close(ec);
    });
  }

  std::string Remote() const override { return remote_; }

 private:
  Socket sock_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// A peer that goes on sending is read for at most kLingerTotal, and one that
// sends nothing more and never closes for kLingerIdle.
constexpr std::chrono::seconds kLingerIdle{2};
constexpr std::chrono::seconds kLingerTotal{10};

asio::awaitable<void> linger(AnyStream stream) {
  stream.Impl()->ShutdownSend();
  const auto until = std::chrono::steady_clock::now() + kLingerTotal;
  asio::steady_timer timer(stream.get_executor());
  std::vector<char> scratch(16 * 1024);
  for (;;) {
    // Setting the expiry cancels the previous wait; only a wait that runs
    // out closes the stream, which ends the read below.
    timer.expires_at(std::min(std::chrono::steady_clock::now() + kLingerIdle, until));
    timer.async_wait([stream](const boost::system::error_code& ec) mutable {
      if (!ec) stream.Close();
    });
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  timer.cancel();
  stream.Close();
}

}  // namespace

void LingeringClose(AnyStream& stream, asio::any_completion_handler<void(boost::system::error_code)> handler) {
  asio::co_spawn(stream.get_executor(), linger(stream),
                 [h = std::move(handler)](std::exception_ptr e) mutable {
                   if (e) base::HandleFault(e);
                   std::move(h)(boost::system::error_code{});
                 });
}

AnyStream MakeTCPStream(tcp::socket sock) {
  asiolib::SetTCPOptions(sock);
  boost::system::error_code ec;
  std::string remote;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remote = endpointText(ep);
  return AnyStream(std::make_shared<socketStream<tcp::socket>>(std::move(sock), std::move(remote)));
}

AnyStream MakeUnixStream(asio::local::stream_protocol::socket sock, std::string label) {
  return AnyStream(
      std::make_shared<socketStream<asio::local::stream_protocol::socket>>(std::move(sock), std::move(label)));
}

void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
  stream.Close();
  ec = {};
}

}  // namespace zv::netio
