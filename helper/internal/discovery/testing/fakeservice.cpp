/*
 * Runs a WebSocket server on its own thread and lets a test steer it from outside. The accept loop
 * takes a socket, does the TLS handshake when there is a certificate, and passes the stream to the
 * HTTP server; an upgrade then starts serveConn, which wraps the connection in a FakeConn and
 * feeds it each message read. Test threads wait on condition variables for connections and
 * messages, while network work stays on the io_context. Respond scripts upload answers in the same
 * way, and DrainComputePool holds pool threads at a barrier.
 */
#include "discovery/testing/fakeservice.h"

#include <atomic>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "base/task.h"
#include "netio/anystream.h"
#include "netio/wsconn.h"

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace zv::discovery::testing {

namespace {

// The server side of a TLS connection, as a stream the WebSocket layer
// takes.
class tlsServerStream : public netio::StreamImpl, public std::enable_shared_from_this<tlsServerStream> {
 public:
  tlsServerStream(tcp::socket sock, asio::ssl::context& ctx) : s_(std::move(sock), ctx) {}
  asio::ssl::stream<tcp::socket>& Stream() { return s_; }
  asio::any_io_executor Executor() override { return s_.get_executor(); }
  void ReadSome(asio::mutable_buffer buf, netio::IoHandler h) override { s_.async_read_some(buf, std::move(h)); }
  void WriteSome(netio::ConstBuffers b, netio::IoHandler h) override {
    // Passes on only the first `n` entries of the buffer array.
    s_.async_write_some(std::span<const asio::const_buffer>(b.bufs.data(), b.n), std::move(h));
  }
  void Close() override {
    // Only the first call closes; later ones return here.
    if (closed_.exchange(true)) return;
    // Posted because Close may come from another thread, and an Asio stream must not be used from
    // two at once. `self` keeps the stream alive until the handler has run.
    asio::post(s_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->s_.lowest_layer().close(ec);
    });
  }
  std::string Remote() const override { return "tls"; }

 private:
  asio::ssl::stream<tcp::socket> s_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string FakeConn::Target() const { return target; }

// Parsing happens before the lock is taken, so readers are not held up by a large message.
void FakeConn::push(std::string data) {
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec) v = json::string(data);  // kept as text: a test may look at it
  {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(v));
  }
  cv_.notify_all();
}

void FakeConn::markClosed() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

json::value FakeConn::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Messages are tested before closure: those that arrived before the connection closed are still
  // handed out, and only then does Next return null.
  cv_.wait_for(lock, timeout, [&] { return taken_ < all_.size() || closed_; });
  if (taken_ >= all_.size()) return nullptr;
  // Only the cursor moves. The message stays in all_, so Received() still lists it.
  return all_[taken_++];
}

json::value FakeConn::NextOfType(const std::string& type, std::chrono::milliseconds timeout) {
  // One deadline covers all the skipped messages: with 20 s given and 5 s spent on other types,
  // the next wait is 15 s. What is skipped here is gone for later Next calls as well.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than a millisecond left counts as expired.
    if (left <= 0ms) return nullptr;
    json::value v = Next(left);
    if (v.is_null()) return nullptr;
    if (const auto* o = v.if_object()) {
      if (const auto* t = o->if_contains("type"); t && t->is_string() && t->get_string() == type) return v;
    }
  }
}

std::vector<json::value> FakeConn::Received() const {
  std::lock_guard lock(mu_);
  return all_;
}

void FakeConn::Send(std::string text) {
  // Returns before the text is written, and the result of the write is dropped. The connection and
  // the text are parameters of the coroutine, not captures, so they live in its frame until the
  // write ends; captures would die with the temporary lambda.
  auto c = conn;
  asio::co_spawn(
      c->Executor(),
      [](std::shared_ptr<netio::WSConn> c, std::string text) -> asio::awaitable<void> {
        (void)co_await c->Write(false, asio::buffer(text), std::chrono::seconds(10));
      }(c, std::move(text)),
      asio::detached);
}

void FakeConn::Close() { conn->CloseNow(); }

bool FakeConn::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool FakeConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// `mu` guards fresh, all and accepted. The acceptor is used on the I/O thread once that runs.
struct FakeService::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::shared_ptr<netio::HTTPHandler> handler = std::make_shared<netio::HTTPHandler>();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<FakeConn>> fresh;
  std::vector<std::shared_ptr<FakeConn>> all;
  int accepted = 0;
  // Atomic because tests set it from their own threads while serveConn reads it without `mu`.
  std::atomic<bool> holdReads{false};

  static asio::awaitable<void> serveConn(Impl* self, std::shared_ptr<netio::WSConn> c, std::string target) {
    auto fc = std::make_shared<FakeConn>();
    fc->conn = c;
    fc->target = std::move(target);
    {
      std::lock_guard lock(self->mu);
      ++self->accepted;
      // The same FakeConn goes into both lists: `fresh` is emptied by NextConn, `all` keeps it
      // alive for the service's lifetime.
      self->fresh.push_back(fc);
      self->all.push_back(fc);
    }
    self->cv.notify_all();
    asio::steady_timer gate(c->Executor());
    for (;;) {
      // Looks again every millisecond through a timer and not a sleep, because all connections
      // share one thread and a sleep would stop them too.
      while (self->holdReads.load()) {
        gate.expires_after(std::chrono::milliseconds(1));
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto m = co_await c->Read();
      // A failed read, which includes the client going away, ends the connection.
      if (!m) break;
      fc->push(std::move(m->Data));
    }
    c->CloseNow();
    // Wakes tests waiting in Next or WaitClosed, so it comes after the last push.
    fc->markClosed();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor makes the pending accept fail, which ends the loop.
      if (ec) co_return;
      netio::AnyStream stream;
      if (tls) {
        auto impl = std::make_shared<tlsServerStream>(std::move(sock), *tls);
        auto [hec] = co_await impl->Stream().async_handshake(asio::ssl::stream_base::server,
                                                             asio::as_tuple(asio::use_awaitable));
        if (hec) continue;  // a client that refused our certificate
        stream = netio::AnyStream(impl);
      } else {
        stream = netio::MakeTCPStream(std::move(sock));
      }
      // Served in a coroutine of its own, so the loop can accept the next client meanwhile.
      asio::co_spawn(io, netio::ServeHTTP(stream, handler), asio::detached);
    }
  }
};

FakeService::FakeService(std::optional<netio::testing::CertFiles> cert) : impl_(std::make_unique<Impl>()) {
  if (cert) {
    tls_ = true;
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(cert->Cert);
    impl_->tls->use_private_key_file(cert->Key, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so tests can run side by side. The number is read
  // back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The handler and the thread hold this plain pointer, so Impl must outlive the thread; the
  // destructor joins it first.
  Impl* impl = impl_.get();
  impl_->handler->Page = "not a websocket";
  impl_->handler->OnUpgrade = [impl](std::shared_ptr<netio::WSConn> c, std::string target) {
    return Impl::serveConn(impl, std::move(c), std::move(target));
  };
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // Started last: the accept loop is already queued, and io.run() would return at once if it found
  // no work.
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

FakeService::~FakeService() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lock(impl->mu);
    for (auto& c : impl->all) c->conn->CloseNow();
  });
  impl_->io.stop();
  // The coroutines reach Impl through a raw pointer, so the thread has to end before impl_ is
  // released.
  impl_->thread.join();
}

std::string FakeService::URL() const {
  return tls_ ? fmt::format("wss://localhost:{}/ws", port_) : fmt::format("ws://127.0.0.1:{}/ws", port_);
}

std::shared_ptr<FakeConn> FakeService::NextConn(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested first, so a connection made before the call is returned without
  // waiting.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->fresh.empty(); })) return nullptr;
  auto c = impl_->fresh.front();
  impl_->fresh.pop_front();
  return c;
}

void FakeService::HoldReads(bool hold) { impl_->holdReads = hold; }

int FakeService::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void DrainComputePool() {
  struct barrier {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  // hardware_concurrency may return 0 when the number is unknown, hence the minimum of one.
  const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Shared with the jobs, since some may still be leaving their wait after this function has
  // returned.
  auto b = std::make_shared<barrier>();
  for (int i = 0; i < n; ++i) {
    asio::post(base::ComputePool(), [b, n] {
      std::unique_lock lock(b->mu);
      ++b->arrived;
      b->cv.notify_all();
      // Waiting gives up the mutex, so other jobs can arrive, but keeps the pool thread. The time
      // limit frees the threads if fewer than `n` jobs can run at once.
      b->cv.wait_for(lock, std::chrono::seconds(20), [&] { return b->arrived >= n; });
    });
  }
  std::unique_lock lock(b->mu);
  b->cv.wait_for(lock, std::chrono::seconds(20), [&] { return b->arrived >= n; });
}

netio::testing::TestHandler Respond::Handler() {
  // Captures `this`, so the Respond must outlive the server that uses the handler.
  return [this](const netio::testing::TestRequest&) {
    std::unique_lock lock(mu_);
    // The answer is picked after the hold, so one queued while the upload waits still applies to
    // it. After 20 s the upload is answered even if still held.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_; });
    if (!next_.empty()) {
      auto r = std::move(next_.front());
      next_.pop_front();
      return r;
    }
    return netio::testing::Answer(200, "", "text/plain");
  };
}

void Respond::Next(int status, std::string body, std::size_t declared) {
  netio::testing::TestResponse r;
  // Next(200, "ab", 10) announces 10 bytes, sends 2 and then hangs; with declared 0 the length is
  // 2 and the answer is complete.
  r.Raw = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n\r\n{}", status, std::max(declared, body.size()),
                      body);
  if (declared > body.size()) r.After = netio::testing::TestResponse::Then::Hang;
  std::lock_guard lock(mu_);
  next_.push_back(std::move(r));
}

void Respond::HangNext() {
  netio::testing::TestResponse r;
  r.After = netio::testing::TestResponse::Then::Hang;
  std::lock_guard lock(mu_);
  next_.push_back(std::move(r));
}

void Respond::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Respond::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // All waiting uploads are let go at once, not just one.
  cv_.notify_all();
}

}  // namespace zv::discovery::testing
