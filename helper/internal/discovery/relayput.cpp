// The relay's uploads: one HTTP PUT per frame to a pre-signed storage URL,
// over connections kept alive between frames (TCP_NODELAY, TLS verified).
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "discovery/relay.h"
#include "base/await.h"
#include "netio/dial.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace zv::discovery {

namespace {

// Idle connections kept per storage host.
constexpr std::size_t kIdlePerHost = 4;
// A success answer's body is read to keep the connection; one larger than
// this is not worth reading, the connection is dropped instead.
constexpr std::size_t kMaxOKBody = 64 * 1024;
// The dial has no limit of its own: the session's context bounds it. This
// only keeps the timer finite.
constexpr auto kNoLimit = std::chrono::hours(24);

struct idleConn {
  netio::AnyStream stream;
  beast::flat_buffer buf;
};

// Connections between uploads, shared by every relay of the process. A
// connection belongs to the executor (the session's strand) it was dialled
// on: its operations, and the close a session's stop posts, run there. So it
// is only handed back to a task on that same executor; a session on another
// strand working on it would race with its owner's stop.
class connPool {
 public:
  std::shared_ptr<idleConn> take(const std::string& key, const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    for (auto c = list.rbegin(); c != list.rend(); ++c) {
      if ((*c)->stream.get_executor() != ex) continue;
      auto out = std::move(*c);
      list.erase(std::next(c).base());
      return out;
    }
    return nullptr;
  }
  void give(const std::string& key, std::shared_ptr<idleConn> c) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() >= kIdlePerHost) {
      c->stream.Close();
      return;
    }
    list.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<idleConn>>> idle_;
};

// Never destroyed: idle connections may outlive the I/O runtime at exit,
// and closing them then would touch a context that is gone.
connPool& pool() {
  static connPool* p = new connPool;
  return *p;
}

struct putTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string path;
};

base::Result<putTarget> parsePutURL(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  // The URL itself is a credential (it carries the signature): errors never
  // repeat it.
  if (!u) return base::Fail(base::Errorf("put: bad upload url: {}", u.error().message()));
  putTarget t;
  if (u->scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
    t.port = "443";
  } else if (u->scheme_id() == boost::urls::scheme::http) {
    t.port = "80";
  } else {
    return base::Fail(base::Errorf("put: unsupported protocol scheme {:?}", std::string(u->scheme())));
  }
  t.host = u->host_address();
  if (t.host.empty()) return base::Fail(base::Error("put: upload url has no host"));
  if (u->has_port()) t.port = u->port();
  t.hostHeader = u->encoded_host_and_port();
  t.path = u->encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

enum class stage { write, head, body };

struct attemptResult {
  std::expected<void, relayPutError> out;
  // Nothing of an answer arrived: a kept connection the server had closed.
  bool retryable = false;
};

asio::awaitable<attemptResult> putOnce(const base::Context& ctx, std::shared_ptr<idleConn> c, bool reused,
                                       const putTarget& t, const std::string& key, const base::SharedBytes& bytes) {
  // The session's end aborts whatever step is running.
  const auto cb = ctx.OnDone([c] { c->stream.Close(); });
  struct unhook {
    const base::Context& ctx;
    base::Context::CallbackId id;
    ~unhook() { ctx.RemoveCallback(id); }
  } guard{ctx, cb};
  auto fail = [&](base::Error err, bool beforeAnswer) {
    c->stream.Close();
    if (auto cerr = ctx.Err()) err = *cerr;
    return attemptResult{std::unexpected(relayPutError{base::Wrapf(err, "put"), 0}),
                         beforeAnswer && reused && !ctx.IsDone()};
  };

  http::request<http::buffer_body> req;
  req.method(http::verb::put);
  req.target(t.path);
  req.version(11);
  req.set(http::field::host, t.hostHeader);
  req.body().data = const_cast<std::uint8_t*>(bytes.data());
  req.body().size = bytes.size();
  req.body().more = false;
  req.content_length(bytes.size());
  if (auto [ec, n] = co_await http::async_write(c->stream, req, base::kAwait); ec) co_return fail(base::IOError(ec), true);

  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  if (auto [ec, n] = co_await http::async_read_header(c->stream, c->buf, p, base::kAwait); ec) {
    co_return fail(base::IOError(ec), true);
  }
  const int status = static_cast<int>(p.get().result_int());
  const std::size_t cap = status == 200 ? kMaxOKBody : kOSSErrorBodyMax;
  std::string body;
  char chunk[4096];
  bool whole = true;
  while (!p.is_done()) {
    if (body.size() >= cap) {
      whole = false;
      break;
    }
    const std::size_t want = std::min(sizeof chunk, cap - body.size());
    p.get().body().data = chunk;
    p.get().body().size = want;
    auto [ec, n] = co_await http::async_read(c->stream, c->buf, p, base::kAwait);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (status != 200) break;  // the status is what counts
      co_return fail(base::IOError(ec), false);
    }
    body.append(chunk, want - p.get().body().size);
  }
  if (status != 200) {
    c->stream.Close();
    co_return attemptResult{std::unexpected(relayPutError{base::Errorf("oss put status {}: {}", status, body), status})};
  }
  if (whole && p.get().keep_alive() && !ctx.IsDone()) {
    pool().give(key, c);
  } else {
    c->stream.Close();
  }
  co_return attemptResult{{}};
}

}  // namespace

asio::awaitable<std::expected<void, relayPutError>> relayPut(base::Context ctx, std::string url,
                                                             base::SharedBytes bytes, bool requireTLS) {
  auto t = parsePutURL(url);
  if (!t) co_return std::unexpected(relayPutError{t.error(), 0});
  if (requireTLS && !t->tls) {
    co_return std::unexpected(relayPutError{base::Error("put: plain http upload url refused while signaling uses wss"), 0});
  }
  // Connections are kept per storage host and executor (see connPool).
  auto ex = co_await asio::this_coro::executor;
  const std::string key = fmt::format("{}://{}:{}", t->tls ? "https" : "http", t->host, t->port);
  // A kept connection may have been closed by the storage meanwhile; then
  // the PUT (idempotent) goes once more on a fresh one.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<idleConn> c = attempt == 0 ? pool().take(key, ex) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto s = co_await netio::DialStream(ctx, t->host, t->port, t->tls, kNoLimit);
      if (!s) co_return std::unexpected(relayPutError{base::Wrapf(s.error(), "put"), 0});
      c = std::make_shared<idleConn>();
      c->stream = std::move(*s);
    }
    auto r = co_await putOnce(ctx, c, reused, *t, key, bytes);
    if (r.retryable && attempt == 0) continue;
    co_return std::move(r.out);
  }
}

}  // namespace zv::discovery
