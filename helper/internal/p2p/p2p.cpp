/*
 * Serves a phone over QUIC on a socket made for that one connection. Accept takes the current
 * certificate, resolves the phone's candidates, learns the socket's public address by STUN and
 * starts the transport, then returns that address and the certificate's fingerprint while two
 * tasks carry on. One punches towards the candidates; the other waits for the phone, runs the
 * handler and tears the link down. The certificate is shared between calls under certMu, and
 * active_ counts the serving tasks that have not ended.
 */
#include "p2p/p2p.h"

#include <charconv>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/channel.h"
#include "base/task.h"
#include "netutil/udpbind.h"
#include "p2p/quic.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace zv::p2p {

// Held by shared_ptr from the Server and, through credOwner, from the transport options, so that a
// renewal does not free credentials a running connection still uses.
struct certState {
  gnutls_certificate_credentials_t cred = nullptr;
  std::chrono::system_clock::time_point notBefore, notAfter;
  ~certState() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

// Writes two lower-case digits per byte, zero-padded, so the 32-byte digest always gives 64
// characters.
std::string hexSHA256(const gnutls_datum_t& der) {
  unsigned char md[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, md);
  std::string out;
  out.reserve(64);
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

// A phone whose clock runs up to an hour behind still sees the certificate as already valid.
constexpr auto kCertBackdate = std::chrono::hours(1);
constexpr auto kCertValidity = std::chrono::hours(24 * 30);
// A certificate this close to its end is replaced: a phone that checks the
// dates must never be handed one that expires during its handshake.
constexpr auto kCertRenewBefore = std::chrono::hours(24);

// The self-signed certificate: a fresh P-256 key, a random serial below
// 2^62, valid from an hour before `at` for 30 days, for digital signatures
// and server authentication, with no subject names.
base::Result<std::pair<std::shared_ptr<certState>, std::string>> selfSigned(std::chrono::system_clock::time_point at) {
  // Both handles start as null, so cleanup can run after any failed step and frees just what was
  // created by then.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto failed = [&](const char* what, int rv) {
    cleanup();
    return base::Fail(base::Errorf("p2p certificate: {}: {}", what, gnutls_strerror(rv)));
  };
  int rv;
  if ((rv = gnutls_x509_privkey_init(&key)) < 0) return failed("key", rv);
  if ((rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0)) < 0)
    return failed("generate key", rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return failed("certificate", rv);
  unsigned char serial[8];
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) < 0) return failed("serial", rv);
  serial[0] &= 0x3f;  // below 2^62, and a positive INTEGER
  // Certificate dates have whole seconds; rounding here keeps the stored dates equal to those in
  // the certificate, which currentCert relies on.
  const auto notBefore = std::chrono::time_point_cast<std::chrono::seconds>(at - kCertBackdate);
  // Adding the backdate again makes the validity count from `at`: minus 1 hour, plus 1 hour, plus
  // 720 hours ends 30 days after it.
  const auto notAfter = notBefore + kCertBackdate + kCertValidity;
  // All fields must be set before the signing call below, since the signature covers them.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0) return failed("version", rv);
  if ((rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0) return failed("serial", rv);
  if ((rv = gnutls_x509_crt_set_activation_time(crt, std::chrono::system_clock::to_time_t(notBefore))) < 0)
    return failed("validity", rv);
  if ((rv = gnutls_x509_crt_set_expiration_time(crt, std::chrono::system_clock::to_time_t(notAfter))) < 0)
    return failed("validity", rv);
  if ((rv = gnutls_x509_crt_set_key(crt, key)) < 0) return failed("set key", rv);
  if ((rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0) return failed("key usage", rv);
  if ((rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0)
    return failed("extended key usage", rv);
  // The certificate is passed as its own issuer, which is what makes it self-signed.
  if ((rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) return failed("sign", rv);
  gnutls_datum_t der{};
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der)) < 0) return failed("export", rv);
  // The fingerprint is taken over the DER encoding of the signed certificate. GnuTLS allocated
  // that buffer, so it goes back through gnutls_free.
  std::string fp = hexSHA256(der);
  gnutls_free(der.data);
  auto st = std::make_shared<certState>();
  st->notBefore = notBefore;
  st->notAfter = notAfter;
  // From here the credentials belong to st and its destructor frees them on a failed return;
  // cleanup covers only the certificate and the key.
  if ((rv = gnutls_certificate_allocate_credentials(&st->cred)) < 0) return failed("credentials", rv);
  if ((rv = gnutls_certificate_set_x509_key(st->cred, &crt, 1, key)) < 0) return failed("credentials", rv);
  // The credentials keep copies of their own, so both handles can go now.
  cleanup();
  return std::make_pair(st, fp);
}

// The tuple form delivers a cancelled wait as a value, not an exception. The timer lives in this
// coroutine's frame, so callers can race the sleep against a context.
asio::awaitable<void> sleepFor(const asio::any_io_executor& ex, std::chrono::nanoseconds d) {
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends "zv-punch" to every candidate every interval until the duration
// ends: these outbound datagrams open the NAT mappings through which the
// phone's packets come in.
asio::awaitable<void> punch(std::shared_ptr<quicTransport> t, std::vector<udp::endpoint> to, Timing timing,
                            base::Context ctx, logging::Logger log) {
  auto ex = co_await asio::this_coro::executor;
  // Punching ends at PunchDuration or with the caller's context, whichever comes first.
  auto [pctx, cancel] = base::Context::WithTimeout(ctx, ex, timing.PunchDuration);
  while (!pctx.IsDone()) {
    for (const auto& ep : to) {
      if (auto ec = co_await sendRaw(t, std::string(kPunch), ep)) {
        // The socket is gone (the link ended) or the route is: stop.
        log.Debug("p2p: punching stopped", {{"err", ec.message()}, {"to", fmt::format("{}:{}", ep.address().to_string(), ep.port())}});
        cancel();
        co_return;
      }
    }
    // The pause also ends when the context does, so a stop need not wait out the interval.
    co_await (sleepFor(ex, timing.PunchInterval) || pctx.Done());
  }
  cancel();
}

// Sees one transport through to its end and closes it on both paths. It lowers the active count
// exactly once per path, as its last step, so the count includes links still winding down.
asio::awaitable<void> serveOne(std::shared_ptr<quicTransport> t, Timing timing, base::Context ctx,
                               std::function<asio::awaitable<base::Result<void>>(std::shared_ptr<netio::StreamListener>)>
                                   serve,
                               logging::Logger log, std::shared_ptr<std::atomic<int>> active) {
  auto ex = co_await asio::this_coro::executor;
  // The window is the phone's alone; a stop of the helper cuts it short.
  auto [wctx, cancelWindow] = base::Context::WithTimeout(ctx, ex, timing.AcceptWindow);
  auto first = co_await (waitConnected(t) || wctx.Done());
  // False in two cases: the window or the helper ended first, or waitConnected itself reported
  // failure. In the second case the context may hold no error, hence the fallback text in the log.
  const bool connected = first.index() == 0 && std::get<0>(first);
  // Read before cancelWindow ends the context, so that the log shows why the wait ended and not
  // this cancellation.
  const auto windowErr = wctx.Err();
  cancelWindow();
  stopListening(t);
  if (!connected) {
    log.Info("p2p: phone never connected", {{"err", windowErr.value_or(base::Error("listener closed"))}});
    closeTransport(t);
    active->fetch_sub(1);
    co_return;
  }
  log.Info("p2p: connected", {{"remote", remoteAddr(t)}});
  auto listener = newStreamListener(t);
  // Carries one signal, that the handler is finished. The completion callback shares ownership of
  // it.
  auto served = std::make_shared<base::Queue<bool>>(1);
  if (serve) {
    // The handler and the listener are passed as parameters because those live in the coroutine's
    // frame, whereas captures would die with the temporary lambda.
    asio::co_spawn(
        ex,
        [](auto serve, std::shared_ptr<netio::StreamListener> l) -> asio::awaitable<void> {
          (void)co_await serve(l);
        }(serve, listener),
        [served](std::exception_ptr e) {
          // The signal is sent even after an exception; without it the Receive at the end would
          // wait forever.
          if (e) base::HandleFault(e);
          served->TrySend(true);
        });
  } else {
    // With no handler the signal is queued at once, so the final Receive does not block.
    served->TrySend(true);
  }
  auto conn = connContext(t);
  co_await (conn.Done() || ctx.Done());
  // Closing the listener lets the handler's accept loop finish. The connection's own end is
  // awaited after closing the transport, so the cause logged below is the final one.
  listener->Close();
  closeTransport(t);
  co_await conn.Done();
  log.Info("p2p: connection closed", {{"err", connCause(t)}});
  // Serve returns once its accept loop saw the listener close; the sessions
  // it started end with their streams.
  (void)co_await served->Receive();
  active->fetch_sub(1);
}

}  // namespace

Server::Server() = default;
Server::~Server() = default;

// Accepts 1 to 255 ASCII letters, digits, hyphens and dots: "a-1.b" passes, "a_b" does not. The
// ranges are spelled out so the locale has no say.
bool usableNonce(std::string_view nonce) {
  if (nonce.empty() || nonce.size() > 255) return false;
  for (char c : nonce) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {

asio::awaitable<std::optional<udp::endpoint>> systemLookup(std::string host, std::string port) {
  // The resolver runs the lookup off the I/O threads.
  udp::resolver resolver(co_await asio::this_coro::executor);
  // Failure comes back as an error code and becomes an empty result; of several addresses only the
  // first is used.
  auto [ec, results] = co_await resolver.async_resolve(udp::v4(), host, port, asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return std::nullopt;
  co_return results.begin()->endpoint();
}

}  // namespace

// Keeps the candidates' order whatever order the answers arrive in, because each result goes to
// the slot of its index. Malformed, failed and late candidates are simply left out, so the list
// may be empty.
asio::awaitable<std::vector<udp::endpoint>> resolveCandidates(base::Context ctx, std::vector<std::string> candidates,
                                                            std::chrono::nanoseconds limit, CandidateLookup lookup) {
  if (!lookup) lookup = systemLookup;
  auto ex = co_await asio::this_coro::executor;
  // The cut comes before parsing, so malformed entries among the first ones use up places too.
  if (candidates.size() > kMaxPhoneCandidates) candidates.resize(kMaxPhoneCandidates);
  std::vector<std::optional<udp::endpoint>> slots(candidates.size());
  // A lookup cannot be interrupted: each runs on a task of its own and
  // reports here; the ones still running at the limit are left to finish
  // and their answers dropped.
  using answer = std::pair<std::size_t, std::optional<udp::endpoint>>;
  // There is room for one answer per candidate, so a task never finds the queue full. Shared
  // ownership keeps it alive for tasks that outlast this call.
  auto answers = std::make_shared<base::Queue<answer>>(candidates.size());
  std::size_t pending = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Splits at the last colon. Entries with no colon or an empty host are skipped.
    const auto colon = c.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string host = c.substr(0, colon);
    std::string portText = c.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text must be a number from 1 to 65535: "443x" fails the end check, "70000" the
    // range and "-1" the parse itself.
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) continue;
    boost::system::error_code aec;
    auto addr = asio::ip::make_address_v4(host, aec);
    if (!aec) {
      // Literal addresses need no task and are not counted as pending.
      slots[i] = udp::endpoint(addr, static_cast<unsigned short>(port));
      continue;
    }
    ++pending;
    base::Spawn(ex, [](CandidateLookup lookup, std::size_t i, std::string host, std::string port,
                       std::shared_ptr<base::Queue<answer>> answers) -> asio::awaitable<void> {
      answers->TrySend({i, co_await lookup(std::move(host), std::move(port))});
    }(lookup, i, std::move(host), std::move(portText), answers));
  }
  asio::steady_timer deadline(ex);
  // One expiry serves all lookups together. The loop waits on the same timer again without
  // resetting it, so earlier answers do not extend the limit.
  deadline.expires_after(limit);
  for (; pending > 0; --pending) {
    auto r = co_await (answers->Receive() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Done());
    // Index 0 is an answer; the others are the deadline and the context. Stopping here keeps the
    // results gathered so far.
    if (r.index() != 0) break;
    auto got = std::get<0>(std::move(r));
    if (!got) break;
    slots[got->first] = got->second;
  }
  std::vector<udp::endpoint> out;
  for (auto& s : slots) {
    if (s) out.push_back(*s);
  }
  co_return out;
}

// The lock is held while a certificate is being made, so simultaneous callers wait and share one.
// A failure to make the first is remembered and returned to every later caller.
base::Result<std::pair<std::shared_ptr<certState>, std::string>> Server::currentCert() {
  const auto at = WallClock ? WallClock() : std::chrono::system_clock::now();
  std::lock_guard lock(certMu);
  if (certErr) return base::Fail(*certErr);
  // With 30 days of validity and a 24-hour margin, a certificate is reused for 29 days. A clock
  // set back to before notBefore also leads to a new one.
  if (cert && at >= cert->notBefore && at < cert->notAfter - kCertRenewBefore) return std::make_pair(cert, fp);
  auto r = selfSigned(at);
  if (!r) {
    // Without a first certificate there is nothing to serve; a failed
    // renewal is tried again on the next request.
    if (!cert) certErr = r.error();
    return base::Fail(r.error());
  }
  if (cert) Log.Info("p2p: certificate renewed", {{"fingerprint", r->second}});
  // The certificate and its fingerprint change under one lock, so a caller never gets a mismatched
  // pair.
  cert = r->first;
  fp = r->second;
  return std::make_pair(cert, fp);
}

// May create or renew the certificate as a side effect. The fingerprint agrees with what Accept
// returns until the next renewal.
base::Result<std::string> Server::certificate() {
  auto c = currentCert();
  if (!c) return base::Fail(c.error());
  return c->second;
}

// Returns once the transport is listening, not once the phone has connected. A failure at any
// check before startTransport leaves no background serving task and no change in the active count.
asio::awaitable<base::Result<AcceptResult>> Server::Accept(base::Context ctx, std::string appPeerID,
                                                           std::string deviceName, std::vector<std::string> candidates,
                                                           std::string nonce) {
  auto current = currentCert();
  if (!current) co_return base::Fail(current.error());
  auto [crt, fingerprint] = *current;
  // The nonce is what the phone's client hello must name. An empty one would
  // let any client through, and one GnuTLS refuses as a server name could
  // never pass: neither is worth a socket and a 20-second listener.
  if (!usableNonce(nonce)) co_return base::Fail(base::Error("p2p: nonce is not a usable tls server name"));
  // With no usable candidate there is nowhere to punch, so the call fails before opening a socket.
  auto phone = co_await resolveCandidates(ctx, candidates, timing.ResolveLimit);
  if (phone.empty()) co_return base::Fail(base::Error("no usable phone candidate"));

  auto ex = co_await asio::this_coro::executor;
  auto sock = ListenUDP ? ListenUDP(ex) : netutil::ListenUDPPhysical(ex);
  if (!sock) co_return base::Fail(sock.error());

  auto [sctx, cancelSTUN] = base::Context::WithTimeout(ctx, ex, timing.STUNLimit);
  // The probe must use the very socket that QUIC takes over below: a NAT mapping belongs to the
  // local port, and another socket would get a different public one.
  auto mapped = co_await netutil::MappedAddress(sctx, *sock, STUNHost, STUNPort, timing.Probe);
  cancelSTUN();
  if (!mapped) {
    boost::system::error_code ec;
    sock->close(ec);
    co_return base::Fail(base::Error("stun: no mapping"));
  }
  const std::string publicAddr = fmt::format("{}:{}", mapped->address().to_string(), mapped->port());

  auto log = Log.With({{"p2p", appPeerID}, {"device", deviceName}});
  quicOptions opts;
  opts.alpn = std::string(kALPN);
  opts.nonce = nonce;
  opts.cred = crt->cred;
  // cred is a bare pointer; this owner keeps it valid for as long as the options are held.
  opts.credOwner = crt;
  opts.keepAlive = timing.KeepAlive;
  opts.idleTimeout = timing.IdleTimeout;
  // The socket moves into the transport here, so it must not be touched through sock afterwards.
  auto t = startTransport(std::move(*sock), std::move(opts), log);
  log.Info("p2p: listening", {{"local", localAddr(t)}, {"public", publicAddr}, {"phone", candidates}});

  // Raised before the task is spawned, so serveOne cannot lower the count first. Both tasks
  // receive copies and shared handles, not a reference to the Server.
  active_->fetch_add(1);
  if (timing.Punch) base::Spawn(ex, punch(t, phone, timing, ctx, log));
  base::Spawn(ex, serveOne(t, timing, ctx, Serve, log, active_));
  co_return AcceptResult{{publicAddr}, fingerprint};
}

}  // namespace zv::p2p
