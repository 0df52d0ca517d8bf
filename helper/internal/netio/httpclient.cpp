#include "netio/httpclient.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "asiolib/accept.h"
#include "base/await.h"
#include "base/task.h"
#include "netio/tlsclient.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace zv::netio {

namespace {

struct target {
  bool tls = false;
  std::string host;        // without brackets, decoded
  std::string port;
  std::string hostHeader;  // as in the URL
  std::string path;        // path and query
};

// The URL as an error may quote it: callers put tokens in the query (log
// upload, account requests) and these errors reach the log and plug-ins, so
// the query, the fragment and any user information are left out.
std::string redactedURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authority = scheme + 3;
  const auto end = std::min(url.find('/', authority), url.size());
  const auto at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

base::Result<target> parseTarget(const std::string& url, bool allowPlain) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return base::Fail(base::Errorf("parse url {:?}: {}", redactedURL(url), u.error().message()));
  target t;
  if (u->scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
    t.port = "443";
  } else if (u->scheme_id() == boost::urls::scheme::http && allowPlain) {
    t.port = "80";
  } else {
    return base::Fail(base::Errorf("unsupported protocol scheme {:?}", std::string(u->scheme())));
  }
  t.host = u->host_address();
  if (t.host.empty()) return base::Fail(base::Errorf("url {:?} has no host", redactedURL(url)));
  if (u->has_port()) t.port = u->port();
  t.hostHeader = u->encoded_host_and_port();
  t.path = u->encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

std::string durationText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// One request's connection and everything that can stop it early. Lives on
// the calling thread's private io_context.
struct exchange {
  asio::io_context io;
  asio::ssl::context tlsCtx{asio::ssl::context::tls_client};
  tcp::resolver resolver{io};
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  std::optional<base::Error> aborted;

  // Ends whatever step is in progress; that step then reports `why`.
  void abort(const base::Error& why) {
    if (aborted) return;
    aborted = why;
    resolver.cancel();
    boost::system::error_code ec;
    if (stream) stream->next_layer().close(ec);
  }

  // The step's error: the abort reason when the exchange was stopped.
  base::Error stepError(const boost::system::error_code& ec, std::string_view what) const {
    if (aborted) return base::Error::Wrap(what, *aborted);
    return base::Error::Wrap(what, base::IOError(ec));
  }
};

template <typename Stream>
asio::awaitable<base::Result<HTTPResponse>> talk(exchange& ex, Stream& s, const HTTPRequest& in, const target& t,
                                                 std::size_t maxBody) {
  http::request<http::string_body> req;
  req.method_string(in.Method);
  req.target(t.path);
  req.version(11);
  req.set(http::field::host, t.hostHeader);
  for (const auto& [k, v] : in.Headers) req.set(k, v);
  req.body() = in.Body;
  // Each request has a connection of its own: it is closed after the answer.
  req.keep_alive(false);
  req.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(s, req, base::kAwait); ec) {
    co_return base::Fail(ex.stepError(ec, "write request"));
  }

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  // The body is capped below by stopping to read, not by refusing it.
  p.body_limit(boost::none);
  if (in.Method == "HEAD") p.skip(true);
  if (auto [ec, n] = co_await http::async_read_header(s, buf, p, base::kAwait); ec) {
    co_return base::Fail(ex.stepError(ec, "read response"));
  }
  HTTPResponse out;
  out.Status = static_cast<int>(p.get().result_int());
  char chunk[16 * 1024];
  while (!p.is_done()) {
    if (out.Body.size() >= maxBody) {
      out.Truncated = true;
      break;
    }
    const std::size_t want = std::min(sizeof chunk, maxBody - out.Body.size());
    p.get().body().data = chunk;
    p.get().body().size = want;
    auto [ec, n] = co_await http::async_read(s, buf, p, base::kAwait);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return base::Fail(ex.stepError(ec, "read body"));
    out.Body.append(chunk, want - p.get().body().size);
  }
  co_return out;
}

asio::awaitable<base::Result<HTTPResponse>> exchangeOnce(exchange& ex, const HTTPRequest& req, const target& t,
                                                         std::size_t maxBody) {
  auto [rec, endpoints] = co_await ex.resolver.async_resolve(t.host, t.port, base::kAwait);
  if (rec || ex.aborted) co_return base::Fail(ex.stepError(rec, fmt::format("lookup {}", t.host)));

  ex.stream.emplace(ex.io, ex.tlsCtx);
  auto& sock = ex.stream->next_layer();
  const std::string hostPort = fmt::format("{}:{}", t.host, t.port);
  if (auto [ec, ep] = co_await asio::async_connect(sock, endpoints, base::kAwait); ec || ex.aborted) {
    co_return base::Fail(ex.stepError(ec, fmt::format("dial tcp {}", hostPort)));
  }
  asiolib::SetTCPOptions(sock);
  if (!t.tls) co_return co_await talk(ex, sock, req, t, maxBody);

  if (auto r = SetUpClientVerification(ex.stream->native_handle(), t.host); !r) co_return base::Fail(r.error());
  if (auto [ec] = co_await ex.stream->async_handshake(asio::ssl::stream_base::client, base::kAwait); ec) {
    if (ex.aborted) co_return base::Fail(ex.stepError(ec, fmt::format("tls handshake with {}", hostPort)));
    // Say which check refused the peer ("certificate has expired").
    if (auto why = VerifyFailure(ex.stream->native_handle()); !why.empty()) {
      co_return base::Fail(base::Errorf("tls handshake with {}: certificate refused: {}", hostPort, why));
    }
    co_return base::Fail(ex.stepError(ec, fmt::format("tls handshake with {}", hostPort)));
  }
  co_return co_await talk(ex, *ex.stream, req, t, maxBody);
}

// Links a caller's context to the exchange on another thread: the context
// may end at any moment, also after the exchange is gone.
struct contextLink {
  std::mutex mu;
  exchange* ex = nullptr;
};

}  // namespace

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto t = parseTarget(req.URL, opts_.AllowPlainHTTP);
  if (!t) return base::Fail(t.error());

  exchange ex;
  if (t->tls) {
    boost::system::error_code ec;
    ex.tlsCtx.set_default_verify_paths(ec);
    if (ec) return base::Fail(base::Wrapf(base::IOError(ec), "tls: load trusted certificates"));
    ex.tlsCtx.set_verify_mode(asio::ssl::verify_peer);
  }

  asio::steady_timer deadline(ex.io, opts_.Timeout);
  deadline.async_wait([&ex, timeout = opts_.Timeout](const boost::system::error_code& ec) {
    if (!ec) ex.abort(base::Errorf("request timed out ({})", durationText(timeout)));
  });

  auto link = std::make_shared<contextLink>();
  link->ex = &ex;
  const auto cbId = ctx.OnDone([link, ctx] {
    std::lock_guard l(link->mu);
    if (!link->ex) return;
    exchange* ex = link->ex;
    asio::post(ex->io, [ex, err = ctx.Err().value_or(base::Canceled())] { ex->abort(err); });
  });

  std::optional<base::Result<HTTPResponse>> result;
  asio::co_spawn(ex.io, exchangeOnce(ex, req, *t, opts_.MaxBody),
                 [&](std::exception_ptr e, base::Result<HTTPResponse> r) {
                   deadline.cancel();
                   if (e) base::HandleFault(e);
                   result.emplace(std::move(r));
                 });
  ex.io.run();
  {
    std::lock_guard l(link->mu);
    link->ex = nullptr;
  }
  ctx.RemoveCallback(cbId);
  if (ex.stream) {
    boost::system::error_code ec;
    ex.stream->next_layer().close(ec);
  }
  // Callers are pool threads that OpenSSL never sees end: its per-thread
  // state (error queue and the like) is released here rather than left to
  // pile up past the process's end.
  ex.stream.reset();
  OPENSSL_thread_stop();
  return std::move(*result);
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace zv::netio
