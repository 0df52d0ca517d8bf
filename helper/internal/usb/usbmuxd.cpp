/*
 * Carries out usbmuxd requests as Asio coroutines over its Unix socket. A public call makes a
 * strand and spawns one free coroutine on it, which dials and then, except for the probe, sends
 * one framed request and reads one reply. The socket is closed afterwards, unless a connect was
 * accepted: then the same socket becomes the caller's stream. Socket errors and timeouts come back
 * as values, and the time limit applies to a single step, so a whole call may take several times
 * as long.
 */
#include "base/await.h"
#include "usb/usbmuxd.h"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using unixsock = asio::local::stream_protocol;

namespace zv::usb {

namespace {

const base::Error& timeoutError() {
  static const base::Error e("i/o timeout");
  return e;
}

// Runs `op` (an awaitable yielding an error_code) within `timeout`.
template <typename Op>
asio::awaitable<base::Result<void>> timed(std::chrono::nanoseconds timeout, Op op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The side that ends first cancels the other, and both have finished before this resumes, so
  // op's references into the caller stay valid. The || waits for a success, and an exception is
  // not one; because op returns its error as a value, a refused connect ends the race at once as
  // index 0 instead of waiting for the timer.
  auto r = co_await (std::move(op) || timer.async_wait(base::kAwait));
  if (r.index() == 1) co_return base::Fail(timeoutError());
  if (auto ec = std::get<0>(r)) co_return base::Fail(base::IOError(ec));
  co_return base::Result<void>{};
}

asio::awaitable<boost::system::error_code> connectOp(unixsock::socket& sock, unixsock::endpoint ep) {
  auto [ec] = co_await sock.async_connect(ep, base::kAwait);
  co_return ec;
}

asio::awaitable<boost::system::error_code> writeOp(unixsock::socket& sock, const std::string& data) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data), base::kAwait);
  co_return ec;
}

asio::awaitable<boost::system::error_code> readOp(unixsock::socket& sock, asio::mutable_buffer buf) {
  // async_read fills the whole buffer or fails, so n need not be checked; a peer that closes early
  // gives the end-of-file error.
  auto [ec, n] = co_await asio::async_read(sock, buf, base::kAwait);
  co_return ec;
}

asio::awaitable<base::Result<unixsock::socket>> dialUsbmuxd(const std::string& path,
                                                             std::chrono::nanoseconds timeout) {
  unixsock::socket sock(co_await asio::this_coro::executor);
  if (auto r = co_await timed(timeout, connectOp(sock, unixsock::endpoint(path))); !r) {
    co_return base::Fail(r.error());
  }
  co_return std::move(sock);
}

// One open socket to usbmuxd; each request uses a fresh one.
struct muxConn {
  unixsock::socket conn;
  std::uint32_t tag = 0;
  std::chrono::nanoseconds timeout;

  asio::awaitable<base::Result<void>> send(const Request& message) {
    // Raised before use, so the first frame on a socket carries tag 1.
    ++tag;
    // A local, because writeOp holds a reference to it until the write ends.
    const std::string frame = EncodeFrame(tag, message);
    co_return co_await timed(timeout, writeOp(conn, frame));
  }

  asio::awaitable<base::Result<Dict>> receive() {
    std::array<std::uint8_t, kHeaderSize> head{};
    if (auto r = co_await timed(timeout, readOp(conn, asio::buffer(head))); !r) co_return base::Fail(r.error());
    // The length is checked before the payload is allocated: 116 leaves 100 payload bytes after
    // the 16 of the header, while 12 or 4294967280 ends here with an error.
    auto n = PayloadLength(DecodeHeader(head));
    if (!n) co_return base::Fail(n.error());
    std::string payload(*n, '\0');
    if (*n > 0) {
      if (auto r = co_await timed(timeout, readOp(conn, asio::buffer(payload))); !r) {
        co_return base::Fail(r.error());
      }
    }
    co_return DecodeDict(payload);
  }
};

asio::awaitable<base::Result<muxConn>> newMuxConn(const std::string& path, std::chrono::nanoseconds timeout) {
  auto sock = co_await dialUsbmuxd(path, timeout);
  // Listing and connecting get this prefix on a dial error; probe dials directly, so its DialError
  // has the bare text.
  if (!sock) co_return base::Fail(base::Wrapf(sock.error(), "dial usbmuxd"));
  co_return muxConn{std::move(*sock), 0, timeout};
}

asio::awaitable<base::Result<DeviceList>> listDevices(std::string path, std::chrono::nanoseconds timeout) {
  auto mc = co_await newMuxConn(path, timeout);
  if (!mc) co_return base::Fail(mc.error());
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  const Request request = baseRequest("ListDevices");
  if (auto r = co_await mc->send(request); !r) co_return base::Fail(r.error());
  auto reply = co_await mc->receive();
  boost::system::error_code ignored;
  // Closed before the reply is looked at, so success and failure share one path; a close error
  // must not replace the reply.
  mc->conn.close(ignored);
  if (!reply) co_return base::Fail(reply.error());
  co_return parseDeviceList(*reply);
}

asio::awaitable<base::Result<netio::AnyStream>> connectDevice(std::string path, std::chrono::nanoseconds timeout,
                                                              std::int64_t deviceID, int port) {
  auto mc = co_await newMuxConn(path, timeout);
  if (!mc) co_return base::Fail(mc.error());
  boost::system::error_code ignored;
  const Request request = connectRequest(deviceID, port);
  if (auto r = co_await mc->send(request); !r) {
    mc->conn.close(ignored);
    co_return base::Fail(r.error());
  }
  // receive reads exactly the header and the stated payload. Reading ahead would swallow the first
  // bytes of the tunnel, which follow on this same socket.
  auto reply = co_await mc->receive();
  if (!reply) {
    mc->conn.close(ignored);
    co_return base::Fail(reply.error());
  }
  if (const auto result = connectResult(*reply); result != 0) {
    mc->conn.close(ignored);
    co_return base::Fail(base::Error(
        fmt::format("usbmux connect to device {} port {} refused (result {})", deviceID, port, result)));
  }
  // Deadlines here are per operation, so none is left on the socket.
  co_return netio::MakeUnixStream(std::move(mc->conn), fmt::format("usbmuxd:{}:{}", deviceID, port));
}

asio::awaitable<BackendState> probe(std::string path, std::chrono::nanoseconds timeout) {
  auto sock = co_await dialUsbmuxd(path, timeout);
  // A failed dial is an answer here, not an error, so the caller gets a state in both cases.
  if (!sock) co_return BackendState{false, sock.error().Text()};
  boost::system::error_code ignored;
  sock->close(ignored);
  co_return BackendState{true, {}};
}

}  // namespace

std::string BackendState::Summary() const {
  if (Reachable) return "usbmuxd=reachable";
  return "usbmuxd=UNREACHABLE (" + DialError + ")";
}

MuxClient::MuxClient(asio::any_io_executor ex, std::string socketPath, std::chrono::nanoseconds timeout)
    : ex_(std::move(ex)), path_(std::move(socketPath)), timeout_(timeout) {}

// Each call runs on a strand of its own: the socket, its deadline timer and
// the stream handed back all belong to it.
asio::awaitable<base::Result<DeviceList>> MuxClient::ListDevicesDiag() const {
  // An awaitable starts when it is awaited, so the client must still exist then; listDevices gets
  // its own copy of the path.
  auto strand = asio::make_strand(ex_);
  co_return co_await asio::co_spawn(strand, listDevices(path_, timeout_), asio::use_awaitable);
}

asio::awaitable<base::Result<netio::AnyStream>> MuxClient::Connect(std::int64_t deviceID, int port) const {
  auto strand = asio::make_strand(ex_);
  co_return co_await asio::co_spawn(strand, connectDevice(path_, timeout_, deviceID, port), asio::use_awaitable);
}

asio::awaitable<BackendState> MuxClient::ProbeBackend() const {
  auto strand = asio::make_strand(ex_);
  co_return co_await asio::co_spawn(strand, probe(path_, timeout_), asio::use_awaitable);
}

}  // namespace zv::usb
