// AnyStream: one byte stream type for every way a phone reaches us.
//
// Phone sessions run over TCP connections we accepted, over connections that
// the USB and direct-connect code opened (TCP or Unix-socket tunnels), and
// over peer-to-peer QUIC streams. The WebSocket layer and the HTTP handler
// are instantiated once, over AnyStream, and each transport only supplies a
// small StreamImpl. AnyStream models Asio's AsyncReadStream and
// AsyncWriteStream.
//
// An AnyStream and its impl belong to one executor (normally a strand): every
// operation but Close must be started from it. Close may be called from any
// thread; it makes pending and later operations fail.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace zv::netio {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// At most this many buffers go into one gathered write; the rest wait for
// the next write_some (a partial write is allowed by the concept).
inline constexpr std::size_t kMaxGather = 8;

struct ConstBuffers {
  std::array<boost::asio::const_buffer, kMaxGather> bufs{};
  std::size_t n = 0;
};

// What a transport implements.
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  virtual void ReadSome(boost::asio::mutable_buffer buf, IoHandler handler) = 0;
  virtual void WriteSome(ConstBuffers bufs, IoHandler handler) = 0;
  // Ends the stream at once; thread-safe and idempotent.
  virtual void Close() = 0;
  // Tells the peer that nothing more will be sent (a TCP FIN) while reading
  // goes on. Called on Executor(). Transports without half-close ignore it.
  virtual void ShutdownSend() {}
  // The peer as "ip:port" or a transport's own label.
  virtual std::string Remote() const = 0;
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  AnyStream() = default;
  explicit AnyStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->Executor(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamImpl> impl, boost::asio::mutable_buffer b) {
          impl->ReadSome(b, IoHandler(std::move(handler)));
        },
        token, impl_, first);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers cb;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && cb.n < kMaxGather; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) cb.bufs[cb.n++] = b;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<StreamImpl> impl, ConstBuffers b) {
          impl->WriteSome(b, IoHandler(std::move(handler)));
        },
        token, impl_, cb);
  }

  void Close() {
    if (impl_) impl_->Close();
  }
  std::string Remote() const { return impl_ ? impl_->Remote() : std::string(); }
  const std::shared_ptr<StreamImpl>& Impl() const { return impl_; }

 private:
  std::shared_ptr<StreamImpl> impl_;
};

// Streams over Asio sockets. TCP sockets get TCP_NODELAY: frames and control
// messages are latency-bound, and Nagle with delayed ACKs stalls a small
// delta behind the previous write for tens of milliseconds.
AnyStream MakeTCPStream(boost::asio::ip::tcp::socket sock);
AnyStream MakeUnixStream(boost::asio::local::stream_protocol::socket sock, std::string label);

// An acceptor of streams: a TCP listener, or the streams of one QUIC
// connection. Accept runs on the listener's executor; Close may be called
// from any thread and makes a pending Accept fail.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual boost::asio::awaitable<base::Result<AnyStream>> Accept() = 0;
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
};

// The WebSocket layer tears its stream down through these (found by ADL).
inline void beast_close_socket(AnyStream& stream) { stream.Close(); }
void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec);

// The end of a WebSocket after its close frame went out: a half-close, then
// whatever the peer still sends is read and dropped until it closes too (or
// a short limit passes), then the stream is closed. Closing at once while
// the peer is still sending (the rest of a message over the read limit, say)
// makes the kernel answer with a reset, and the peer may then never read the
// close frame that says why.
void LingeringClose(AnyStream& stream,
                    boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, AnyStream& stream, TeardownHandler&& handler) {
  LingeringClose(stream, std::forward<TeardownHandler>(handler));
}

}  // namespace zv::netio
