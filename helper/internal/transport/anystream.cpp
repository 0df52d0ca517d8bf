/*
 * Puts TCP and Unix sockets behind one stream interface. The two factories move a connected socket
 * into a shared socketStream and wrap that in an AnyStream. Reads and writes go straight to the
 * socket, while closing is posted to its executor and happens once.
 */
#include "transport/anystream.h"

#include <atomic>
#include <span>

#include <fmt/format.h>

#include "asiolib/accept.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace zv::transport {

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
    // The buffer sequence is copied into the operation; the bytes it points
    // to stay owned by the caller until the handler runs.
    sock_.async_write_some(std::span<const asio::const_buffer>(b.bufs.data(), b.n), std::move(handler));
  }

  void Close() override {
    // The exchange lets only the first of several calls, even concurrent ones, post the close.
    if (closed_.exchange(true)) return;
    // An asio socket must not be used by two threads at once, so the caller does not touch it
    // here. The captured self keeps the stream alive until the job has run.
    asio::post(sock_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      // Shutdown fails if the peer is already gone; with an error code it does not throw, and
      // close still runs.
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
  // Brackets separate the address from the port, as in [::1]:8080.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

AnyStream MakeTCPStream(tcp::socket sock) {
  asiolib::SetTCPOptions(sock);
  boost::system::error_code ec;
  std::string remote;
  // Read before the socket is moved away; on failure the label stays empty.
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
  // Close only posts its work, so there is no result to report yet.
  ec = {};
}

}  // namespace zv::transport
