/*
 * Opens an outgoing TCP connection, with TLS on top if asked, and returns it as an AnyStream. The
 * dial is one coroutine that goes through lookup, connect and handshake, while a timer and the
 * caller's context can each interrupt it through a shared dialAbort. An abort records its reason
 * and then cancels the resolver or closes the socket, so the waiting step ends and reports that
 * reason. The abort state is touched only on the dial's executor, and a guard unhooks both sources
 * however the coroutine ends.
 */
#include "netio/dial.h"

#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "asiolib/accept.h"
#include "base/await.h"
#include "netio/tlsclient.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace zv::netio {

namespace {

// A TLS client connection. The TLS context is shared with the stream so it
// lives as long as the connection does.
class tlsStream : public StreamImpl, public std::enable_shared_from_this<tlsStream> {
 public:
  tlsStream(std::shared_ptr<asio::ssl::context> ctx, tcp::socket sock, std::string remote)
      : ctx_(std::move(ctx)), s_(std::move(sock), *ctx_), remote_(std::move(remote)) {}

  asio::ssl::stream<tcp::socket>& Stream() { return s_; }

  asio::any_io_executor Executor() override { return s_.get_executor(); }

  void ReadSome(asio::mutable_buffer buf, IoHandler handler) override { s_.async_read_some(buf, std::move(handler)); }

  void WriteSome(ConstBuffers b, IoHandler handler) override {
    s_.async_write_some(std::span<const asio::const_buffer>(b.bufs.data(), b.n), std::move(handler));
  }

  void Close() override {
    // Only the first call posts the shutdown. It is posted because Close may come from any thread,
    // and self keeps the stream alive until it has run.
    if (closed_.exchange(true)) return;
    asio::post(s_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->s_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
      self->s_.lowest_layer().close(ec);
    });
  }

  std::string Remote() const override { return remote_; }

 private:
  // Declared before s_, which is built from it and must be destroyed first.
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> s_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

// What a timer or the caller's context uses to stop a dial in progress:
// they fire on other threads, the dial's objects live on its executor.
struct dialAbort {
  asio::any_io_executor ex;
  tcp::resolver* resolver = nullptr;
  tcp::socket* sock = nullptr;
  // The first reason to stop; a later one does not replace it.
  std::optional<base::Error> why;
  // Set once the dial has ended, so an abort already queued by then does nothing.
  bool finished = false;

  void abort(base::Error err) {
    if (finished || why) return;
    why = std::move(err);
    if (resolver) resolver->cancel();
    boost::system::error_code ec;
    if (sock) sock->close(ec);
  }
  base::Error stepError(const boost::system::error_code& ec, std::string_view what) const {
    // The recorded reason wins over ec, which after an abort would only say that the operation was
    // cancelled.
    if (why) return base::Error::Wrap(what, *why);
    return base::Error::Wrap(what, base::IOError(ec));
  }
};

}  // namespace

asio::awaitable<base::Result<AnyStream>> DialStream(base::Context ctx, std::string host, std::string port, bool tls,
                                                    std::chrono::nanoseconds timeout) {
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::ssl::context> tlsCtx;
  if (tls) {
    auto c = NewClientTLSContext();
    if (!c) co_return base::Fail(c.error());
    tlsCtx = std::move(*c);
  }

  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  // Shared because the timer handler and a posted abort can still run after this frame is gone.
  auto stop = std::make_shared<dialAbort>();
  stop->ex = ex;
  stop->resolver = &resolver;
  stop->sock = &sock;
  // One limit for the whole dial: with 10 s, a lookup that takes 4 s leaves 6 s for connect and
  // handshake.
  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([stop](const boost::system::error_code& ec) {
    // An error here means the timer was cancelled, not that time ran out.
    if (!ec) stop->abort(base::Error("i/o timeout"));
  });
  const auto cbId = ctx.OnDone([stop, ctx] {
    // Posted, not called directly, so that the abort runs on the dial's executor.
    asio::post(stop->ex, [stop, err = ctx.Err().value_or(base::Canceled())] { stop->abort(err); });
  });
  // Whatever way this frame is left, nothing may touch its objects later.
  struct unhook {
    std::shared_ptr<dialAbort> stop;
    base::Context ctx;
    base::Context::CallbackId id;
    asio::steady_timer& timer;
    ~unhook() {
      // The guard is declared after the resolver, socket and timer, so this runs while they still
      // exist. The pointers are cleared before they would dangle.
      stop->finished = true;
      stop->resolver = nullptr;
      stop->sock = nullptr;
      ctx.RemoveCallback(id);
      timer.cancel();
    }
  } guard{stop, ctx, cbId, deadline};

  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, base::kAwait);
  // The reason is checked even when the step succeeded, since an abort can arrive between its
  // completion and this line.
  if (rec || stop->why) co_return base::Fail(stop->stepError(rec, fmt::format("lookup {}", host)));
  // A colon in the host marks an IPv6 literal, which needs brackets: ::1 and 443 give [::1]:443.
  const std::string hostPort =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  if (auto [ec, ep] = co_await asio::async_connect(sock, endpoints, base::kAwait); ec || stop->why) {
    co_return base::Fail(stop->stepError(ec, fmt::format("dial tcp {}", hostPort)));
  }
  asiolib::SetTCPOptions(sock);
  if (!tls) {
    stop->sock = nullptr;
    co_return MakeTCPStream(std::move(sock));
  }

  // The socket is about to move into the TLS stream, so an abort must be pointed at its new place
  // or it would close the emptied one.
  stop->sock = nullptr;
  auto impl = std::make_shared<tlsStream>(tlsCtx, std::move(sock), hostPort);
  stop->sock = &impl->Stream().next_layer();
  // Must come before the handshake, which is when the certificate is checked.
  if (auto r = SetUpClientVerification(impl->Stream().native_handle(), host); !r) co_return base::Fail(r.error());
  auto [hec] = co_await impl->Stream().async_handshake(asio::ssl::stream_base::client, base::kAwait);
  if (hec || stop->why) {
    const std::string what = fmt::format("tls handshake with {}", hostPort);
    // A refused certificate gives a clearer message than the handshake error, but an abort still
    // takes precedence.
    if (!stop->why) {
      if (auto why = VerifyFailure(impl->Stream().native_handle()); !why.empty()) {
        co_return base::Fail(base::Errorf("{}: certificate refused: {}", what, why));
      }
    }
    co_return base::Fail(stop->stepError(hec, what));
  }
  co_return AnyStream(impl);
}

}  // namespace zv::netio
