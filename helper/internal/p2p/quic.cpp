#include "p2p/quic.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/channel.h"
#include "base/task.h"
#include "p2p/gso.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace zv::p2p {

namespace {

// ngtcp2 counts nanoseconds on the monotonic clock, as steady_timer does.
ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string endpointText(const udp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void randCB(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int newCIDCB(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// A peer's CONNECTION_CLOSE as text for the log.
std::string describeClose(const ngtcp2_connection_close_error& e) {
  std::string s;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    s = fmt::format("application error {:#x}", e.error_code);
  } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    s = "idle timeout";
  } else {
    s = fmt::format("transport error {:#x}", e.error_code);
  }
  if (e.reasonlen > 0) s += fmt::format(" \"{}\"", std::string_view(reinterpret_cast<const char*>(e.reason), e.reasonlen));
  return s;
}

// Packets written in one go before other handlers on the strand get a turn.
constexpr int kMaxBurst = 64;
// Batches read after a wake-up before other handlers get a turn; each batch
// is answered (acknowledged) before the next is read.
constexpr int kMaxReadRounds = 8;
constexpr int kSocketBuffer = 4 << 20;
// Room for the largest packet ngtcp2 writes (it never exceeds an Ethernet MTU).
constexpr std::size_t kMaxTxPacket = 1500;
constexpr std::size_t kChunk = 16 * 1024;
// One run of datagrams sent with one call: the kernel takes at most 64 KB.
constexpr std::size_t kMaxBatch = 60000;

}  // namespace

class quicStream;
class quicTransport;

// One QUIC connection on the transport's socket: a handshake in progress, or
// the handshaken connection. ngtcp2's user data points here.
struct quicConn : std::enable_shared_from_this<quicConn> {
  quicConn(quicTransport* t, const asio::strand<asio::any_io_executor>& s) : t(t), timer(s) {}
  ~quicConn() { release(); }
  void release() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    conn = nullptr;
    tls = nullptr;
  }

  quicTransport* const t;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  udp::endpoint peer;     // where its packets go: updated once a new path is validated
  ngtcp2_cid odcid{}, scid{};  // the IDs a client's Initials may carry
  std::string refusal;    // why our TLS side refused the client hello
  bool gotCrypto = false;  // the packet being read carried decrypted CRYPTO data
  asio::steady_timer timer;
  ngtcp2_tstamp timerAt = UINT64_MAX;
};

class quicTransport : public std::enable_shared_from_this<quicTransport> {
 public:
  quicTransport(udp::socket sock, quicOptions opts, logging::Logger log);
  ~quicTransport();

  void start();
  void close();
  // Streams nobody accepted hold the transport: drop them with the queue.
  void closeAccepted();

  // Stream operations, on the strand.
  void readSome(const std::shared_ptr<quicStream>& s, asio::mutable_buffer buf, netio::IoHandler h);
  void writeSome(const std::shared_ptr<quicStream>& s, netio::ConstBuffers bufs, netio::IoHandler h);
  void shutdownSend(const std::shared_ptr<quicStream>& s);
  void closeStream(const std::shared_ptr<quicStream>& s);

  template <typename F>
  void post(F&& f) {
    asio::post(strand_, std::forward<F>(f));
  }
  void complete(netio::IoHandler h, boost::system::error_code ec, std::size_t n) {
    // Never from inside ngtcp2: the handler may start the next operation.
    asio::post(strand_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  boost::system::error_code sendOutside(const std::string& data, const udp::endpoint& to) {
    if (stopped_) return asio::error::bad_descriptor;
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(data), to, 0, ec);
    if (ec == asio::error::would_block) ec = {};
    return ec;
  }

  asio::strand<asio::any_io_executor> strand_;
  base::Queue<bool> connected_{1};
  bool listening_ = true;
  base::Queue<std::shared_ptr<quicStream>> accepted_{kMaxStreamsBidi * 2};
  base::Context connCtx_ = base::Context::Background();
  base::CancelFunc connCancel_;
  mutable std::mutex mu_;  // cause_ and peerText_: read from other threads
  std::string cause_;
  std::string peerText_;
  std::string localText_;

 private:
  asio::awaitable<void> readLoop();
  void onDatagram(const uint8_t* data, std::size_t len, const udp::endpoint& from);
  bool negotiateVersion(const uint8_t* data, std::size_t len, const udp::endpoint& from);
  std::shared_ptr<quicConn> createConn(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void dropOtherHandshakes();
  void flush();
  void flush(quicConn& c);
  void scheduleFlush();
  bool sendDatagram(const uint8_t* data, std::size_t len, const udp::endpoint& to, std::size_t seg = 0);
  void armTimer(quicConn& c);
  void onTimer(quicConn& c);
  void fail(quicConn& c, int liberr);
  void sendClose(quicConn& c, const ngtcp2_connection_close_error& ccerr);
  void closeWith(quicConn& c, const ngtcp2_connection_close_error& ccerr, const std::string& cause);
  void dropConn(quicConn& c, const std::string& cause, bool quiet = false);
  void pumpWrite(const std::shared_ptr<quicStream>& s);
  void pumpRead(const std::shared_ptr<quicStream>& s);
  void discardUnread(const std::shared_ptr<quicStream>& s);
  ngtcp2_path pathTo(const udp::endpoint& peer);
  // The handshaken connection's ngtcp2 object, while it lasts.
  ngtcp2_conn* liveConn() const { return live_ ? live_->conn : nullptr; }

  static quicConn* connOf(void* user) { return static_cast<quicConn*>(user); }
  static int onHandshakeCompleted(ngtcp2_conn*, void* user);
  static int onRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t off, const uint8_t* data,
                              size_t len, void* user) {
    connOf(user)->gotCrypto = true;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, off, data, len, user);
  }
  static int onPathValidation(ngtcp2_conn*, uint32_t flags, const ngtcp2_path* path,
                              ngtcp2_path_validation_result res, void* user);
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t off, const uint8_t* data,
                              size_t len, void* user, void*);
  static int onAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* user, void*);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*);
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*);
  static int onExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*);
  static int checkClientHello(gnutls_session_t s);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

  udp::socket sock_;
  rxBatch rx_;
  quicOptions opts_;
  logging::Logger log_;
  udp::endpoint local_;
  // Handshakes in progress, oldest first. Several run at once so that a
  // client that starts one and never finishes cannot keep the phone out;
  // the first to complete becomes live_ and the others are closed.
  std::vector<std::shared_ptr<quicConn>> handshakes_;
  std::shared_ptr<quicConn> live_;
  bool handshaken_ = false;
  bool ended_ = false;    // the handshaken connection is over
  bool stopped_ = false;  // closed: socket and timers gone
  bool flushScheduled_ = false;
  bool txBlocked_ = false;  // the socket buffer is full; a datagram waits
  std::vector<uint8_t> pendingTx_;
  udp::endpoint pendingTo_;
  std::size_t pendingSeg_ = 0;
  bool gso_ = true;  // the kernel segments runs of datagrams
  std::map<int64_t, std::shared_ptr<quicStream>> streams_;
  std::vector<uint8_t> txbuf_ = std::vector<uint8_t>(kMaxBatch);
};

// One QUIC stream as a netio stream. Its state is touched only on the
// transport's strand; Close may come from any thread.
class quicStream : public netio::StreamImpl, public std::enable_shared_from_this<quicStream> {
 public:
  quicStream(std::shared_ptr<quicTransport> t, int64_t id, std::string remote)
      : t_(std::move(t)), id_(id), remote_(std::move(remote)) {}

  asio::any_io_executor Executor() override { return t_->strand_; }
  void ReadSome(asio::mutable_buffer buf, netio::IoHandler h) override { t_->readSome(shared_from_this(), buf, std::move(h)); }
  void WriteSome(netio::ConstBuffers bufs, netio::IoHandler h) override {
    t_->writeSome(shared_from_this(), bufs, std::move(h));
  }
  void ShutdownSend() override { t_->shutdownSend(shared_from_this()); }
  void Close() override {
    if (closed_.exchange(true)) return;
    t_->post([self = shared_from_this()] { self->t_->closeStream(self); });
  }
  std::string Remote() const override { return remote_; }

  std::shared_ptr<quicTransport> t_;
  const int64_t id_;
  const std::string remote_;
  std::atomic<bool> closed_{false};

  // Receiving: bytes ngtcp2 delivered and nobody read yet (at most the
  // stream window, since credit is returned only as they are read).
  std::deque<uint8_t> rx_;
  bool rxFin_ = false;
  boost::system::error_code rxErr_;
  std::optional<netio::IoHandler> readH_;
  asio::mutable_buffer readBuf_;

  // Sending: queued bytes from stream offset base_, kept until acknowledged.
  std::deque<std::vector<uint8_t>> chunks_;
  uint64_t base_ = 0, sent_ = 0, queued_ = 0;
  bool fin_ = false, finSent_ = false;
  boost::system::error_code txErr_;
  std::optional<netio::IoHandler> writeH_;
  netio::ConstBuffers writeBufs_;
  bool gone_ = false;  // ngtcp2 closed the stream

  bool pending() const { return !txErr_ && !gone_ && (sent_ < queued_ || (fin_ && !finSent_)); }
  void acked(uint64_t upto) {
    while (!chunks_.empty() && base_ + chunks_.front().size() <= upto) {
      base_ += chunks_.front().size();
      chunks_.pop_front();
    }
  }
};

void quicTransport::closeAccepted() {
  accepted_.Close();
  while (auto s = accepted_.TryReceive()) (*s)->closed_ = true;
}

quicTransport::quicTransport(udp::socket sock, quicOptions opts, logging::Logger log)
    : strand_(asio::make_strand(sock.get_executor())),
      sock_(std::move(sock)),
      opts_(std::move(opts)),
      log_(std::move(log)) {
  boost::system::error_code ec;
  local_ = sock_.local_endpoint(ec);
  localText_ = endpointText(local_);
  sock_.non_blocking(true, ec);
  // Bursts of a keyframe arrive faster than one read per wake-up drains
  // them; the kernel's default buffers would drop most of a burst.
  sock_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  sock_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  prepareReceive(sock_.native_handle(), rx_);
  std::tie(connCtx_, connCancel_) = base::Context::WithCancel(base::Context::Background());
}

quicTransport::~quicTransport() { connCancel_(); }

void quicTransport::start() {
  asio::co_spawn(strand_, readLoop(), [](std::exception_ptr e) {
    if (e) base::HandleFault(e);
  });
}

ngtcp2_path quicTransport::pathTo(const udp::endpoint& peer) {
  return ngtcp2_path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                     {const_cast<sockaddr*>(peer.data()), static_cast<ngtcp2_socklen>(peer.size())},
                     nullptr};
}

// Waits until the socket is readable, then reads in batches (recvmmsg,
// and coalesced runs of one sender's datagrams where the kernel offers
// that), answering each batch before reading the next.
asio::awaitable<void> quicTransport::readLoop() {
  auto self = shared_from_this();
  udp::endpoint from;
  for (;;) {
    auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (stopped_) co_return;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    for (int round = 0; round < kMaxReadRounds && !stopped_; ++round) {
      const int n = receiveBatch(sock_.native_handle(), rx_);
      // Errors are ICMP reports of earlier sends (a punched address that
      // is not there yet, say), each reported once: read on.
      if (n < 0) continue;
      if (n == 0) break;
      for (int i = 0; i < n && !stopped_; ++i) {
        const auto& s = rx_.slots[static_cast<std::size_t>(i)];
        std::memcpy(from.data(), &s.from, s.fromLen);
        from.resize(s.fromLen);
        const std::size_t step = s.seg > 0 ? s.seg : s.len;
        for (std::size_t off = 0; off < s.len && !stopped_; off += step)
          onDatagram(s.data + off, std::min(step, s.len - off), from);
      }
      flush();
      auto handshakes = handshakes_;
      for (auto& c : handshakes) flush(*c);
      if (static_cast<std::size_t>(n) < rx_.slots.size()) break;
    }
  }
}

// Packets go to the handshake started from their address, else to the
// handshaken connection: from its address, or from a new one that ngtcp2
// validates before it sends anything there. A first Initial from anywhere
// else starts another handshake while the transport listens.
void quicTransport::onDatagram(const uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (stopped_ || len == 0) return;
  std::shared_ptr<quicConn> c;
  for (const auto& h : handshakes_) {
    if (h->peer == from) c = h;
  }
  if (c) {
    // An Initial for a connection ID this handshake never had: the client
    // gave up on it and starts afresh from the same address.
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) == 0 && !ngtcp2_cid_eq(&hd.dcid, &c->odcid) && !ngtcp2_cid_eq(&hd.dcid, &c->scid)) {
      dropConn(*c, "", true);
      c = nullptr;
    }
  }
  if (!c && live_ && live_->conn && live_->peer == from) c = live_;
  bool fresh = false;
  if (!c) {
    if (negotiateVersion(data, len, from)) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) == 0) {
      if (!listening_ || handshaken_) return refuse(hd, from);
      c = createConn(hd, from);
      if (!c) return;
      fresh = true;
    } else if (live_ && live_->conn) {
      c = live_;
    } else {
      return;  // not a first Initial: punches, garbage
    }
  }
  ngtcp2_pkt_info pi{};
  auto path = pathTo(from);
  c->gotCrypto = false;
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, now());
  // A datagram from elsewhere that ngtcp2 rejects is dropped: anyone who
  // can send to the socket could otherwise end the connection.
  if (rv != 0 && c->peer != from) return;
  if (rv != 0) return fail(*c, rv);
  // An Initial that looks right but does not decrypt (forged, or garbage
  // after a plausible header) must not hold a handshake slot until the
  // handshake times out.
  if (fresh && !c->gotCrypto) return dropConn(*c, "", true);
  if (c == live_) dropOtherHandshakes();
}

// A client that opens with a version we do not speak is told which one we
// do, so that it can retry instead of waiting for its handshake to time
// out. Only for datagrams of a full Initial's size, so that the answer is
// never larger than the question.
bool quicTransport::negotiateVersion(const uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 0) != NGTCP2_ERR_VERSION_NEGOTIATION) return false;
  if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE || !listening_ || handshaken_) return true;
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(txbuf_.data(), kMaxTxPacket, unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, std::size(versions));
  if (n > 0 && !txBlocked_) sendDatagram(txbuf_.data(), static_cast<std::size_t>(n), from);
  return true;
}

void quicTransport::refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  auto n = ngtcp2_crypto_write_connection_close(txbuf_.data(), kMaxTxPacket, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0 && !txBlocked_) sendDatagram(txbuf_.data(), static_cast<std::size_t>(n), from);
}

// The first handshake to complete is the connection; the others are told
// they were refused.
void quicTransport::dropOtherHandshakes() {
  auto others = std::move(handshakes_);
  handshakes_.clear();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  for (auto& h : others) {
    sendClose(*h, ccerr);
    h->timer.cancel();
    h->release();
  }
}

std::shared_ptr<quicConn> quicTransport::createConn(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  // A flood of Initials displaces the oldest handshake rather than
  // refusing the newest: the phone's own handshake needs only a round trip
  // or two of the slot.
  if (handshakes_.size() >= kMaxHandshakes) dropConn(*handshakes_.front(), "", true);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = onRecvCryptoData;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCB;
  cb.get_new_connection_id = newCIDCB;
  cb.handshake_completed = onHandshakeCompleted;
  cb.path_validation = onPathValidation;
  cb.stream_open = onStreamOpen;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAckedStreamData;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.extend_max_stream_data = onExtendMaxStreamData;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(opts_.handshakeTimeout.count());
  // A frame is a burst of a few packets: acknowledge every second one at
  // once, and the rest after at most kMaxAckDelay.
  settings.ack_thresh = 2;
  settings.max_window = kConnWindow;
  settings.max_stream_window = kStreamWindow;
  // BBR (v1): the paths phones reach us on lose packets at random (radio),
  // and CUBIC reads every loss as congestion. On an emulated 60 ms,
  // 20 Mbit/s path with 0.5 % loss a 4K keyframe took 5.4 s with CUBIC and
  // 1.4 s with BBR (bench/p2p_bench); on loopback all were equally fast.
  // BBR v2 has an assertion failure in 0.12, fixed only in 0.13.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);  // every flow-control limit starts at 0
  params.initial_max_data = kConnWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_streams_bidi = kMaxStreamsBidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(opts_.idleTimeout.count());
  params.max_ack_delay = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kMaxAckDelay).count());
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_cid scid;
  scid.datalen = 16;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  auto c = std::make_shared<quicConn>(this, strand_);
  c->peer = from;
  c->odcid = hd.dcid;
  c->scid = scid;
  auto path = pathTo(from);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    c->conn = nullptr;
    return nullptr;
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(opts_.keepAlive.count()));

  bool ok = gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) == 0;
  // TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
  ok = ok && gnutls_priority_set_direct(c->tls, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) == 0;
  ok = ok && ngtcp2_crypto_gnutls_configure_server_session(c->tls) == 0;
  if (ok) {
    // The session pointer belongs to ngtcp2_crypto; the connection hangs off it.
    c->ref = {getConn, c.get()};
    gnutls_session_set_ptr(c->tls, &c->ref);
    ok = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, opts_.cred) == 0;
  }
  if (ok) {
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(opts_.alpn.data()), static_cast<unsigned>(opts_.alpn.size())};
    ok = gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) == 0;
    gnutls_handshake_set_post_client_hello_function(c->tls, checkClientHello);
  }
  if (!ok) {
    log_.Warn("p2p: tls setup failed");
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  handshakes_.push_back(c);
  return c;
}

ngtcp2_conn* quicTransport::getConn(ngtcp2_crypto_conn_ref* ref) { return connOf(ref->user_data)->conn; }

// After the client hello is parsed. GNUTLS_ALPN_MANDATORY refuses a client
// that offers only other protocols, but not one that offers none at all.
int quicTransport::checkClientHello(gnutls_session_t s) {
  auto* c = connOf(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
  const auto& opts = c->t->opts_;
  gnutls_datum_t p;
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0 ||
      std::string_view(reinterpret_cast<const char*>(p.data), p.size) != opts.alpn) {
    c->refusal = "p2p: no common application protocol";
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  char name[256];
  size_t len = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(s, name, &len, &type, 0) != 0 || type != GNUTLS_NAME_DNS ||
      std::string_view(name, len) != opts.nonce) {
    c->refusal = "p2p: wrong nonce";
    return GNUTLS_E_UNRECOGNIZED_NAME;
  }
  return 0;
}

// ---- Sending ----

void quicTransport::scheduleFlush() {
  if (flushScheduled_ || stopped_) return;
  flushScheduled_ = true;
  post([self = shared_from_this()] {
    self->flushScheduled_ = false;
    self->flush();
  });
}

// Sends at once, as datagrams of `seg` bytes when `len` is larger (one
// call; the kernel segments them). A full socket buffer keeps the bytes and
// waits for the socket to drain, and flushing resumes then. False while
// blocked.
bool quicTransport::sendDatagram(const uint8_t* data, std::size_t len, const udp::endpoint& to, std::size_t seg) {
  int err = 0;
  if (seg > 0 && len > seg && gso_) {
    err = sendSegmented(sock_.native_handle(), data, len, to.data(), static_cast<socklen_t>(to.size()), seg);
    if (err == EOPNOTSUPP || err == EINVAL || err == EIO) {
      gso_ = false;  // not here: one call per datagram from now on
      err = 0;
    } else if (err != EAGAIN && err != EWOULDBLOCK) {
      return true;  // sent, or lost as a datagram may be
    }
  }
  if (err == 0 && !(seg > 0 && len > seg && gso_)) {
    const std::size_t step = seg > 0 && len > seg ? seg : len;
    std::size_t off = 0;
    boost::system::error_code ec;
    for (; off < len; off += step) {
      sock_.send_to(asio::buffer(data + off, std::min(step, len - off)), to, 0, ec);
      if (ec == asio::error::would_block) break;
    }
    if (off >= len) return true;  // other errors: lost datagrams
    data += off;
    len -= off;
  }
  pendingTx_.assign(data, data + len);
  pendingTo_ = to;
  pendingSeg_ = seg;
  txBlocked_ = true;
  sock_.async_wait(udp::socket::wait_write, asio::bind_executor(strand_, [self = shared_from_this()](auto ec) {
                     self->txBlocked_ = false;
                     if (ec || self->stopped_) return;
                     std::vector<uint8_t> p;
                     p.swap(self->pendingTx_);
                     if (self->sendDatagram(p.data(), p.size(), self->pendingTo_, self->pendingSeg_)) self->flush();
                   }));
  return false;
}

// Writes packets until ngtcp2 has nothing more to send now, in runs of
// equal-sized packets to one address sent with one call each. Packets leave
// in bursts of at most ngtcp2's send quantum, spaced at its pacing rate:
// unspaced, a whole window leaves at once and overflows the buffer of the
// slow link on the way (a home router's, a cellular cell's), and the losses
// cost far more than the spacing does (bench/p2p_bench).
void quicTransport::flush() {
  if (live_) {
    auto c = live_;
    flush(*c);
  }
}

void quicTransport::flush(quicConn& c) {
  if (!c.conn || stopped_ || txBlocked_) return;
  const ngtcp2_tstamp ts = now();
  const std::size_t maxUDP = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxTxPacket);
  // Only the handshaken connection carries streams.
  const bool live = &c == live_.get();
  std::vector<int64_t> blocked;  // streams flow control holds back this round
  std::size_t used = 0, seg = 0;
  udp::endpoint batchTo;
  bool sockFull = false;
  auto sendBatch = [&] {
    if (used > 0 && !sockFull) sockFull = !sendDatagram(txbuf_.data(), used, batchTo, seg);
    used = 0;
    seg = 0;
  };
  int npkts = 0;
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  std::size_t burst = 0;
  bool paced = false;
  while (npkts < kMaxBurst && !sockFull) {
    if (burst >= quantum) {
      paced = true;  // the rest after the pacing interval: the timer flushes
      break;
    }
    if (txbuf_.size() - used < maxUDP) {
      sendBatch();
      if (sockFull) break;
    }
    std::shared_ptr<quicStream> s;
    if (live) {
      for (auto& [id, st] : streams_) {
        if (st->pending() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
          s = st;
          break;
        }
      }
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t id = -1;
    if (s) {
      id = s->id_;
      uint64_t off = s->base_;
      for (auto& c : s->chunks_) {
        uint64_t end = off + c.size();
        if (end > s->sent_) {
          if (nvec == std::size(vec)) break;
          std::size_t skip = s->sent_ > off ? static_cast<std::size_t>(s->sent_ - off) : 0;
          vec[nvec++] = {c.data() + skip, c.size() - skip};
        }
        off = end;
      }
      if (s->fin_ && off == s->queued_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, txbuf_.data() + used, maxUDP, &accepted, flags, id,
                                       vec, nvec, ts);
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      blocked.push_back(id);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The peer stopped the stream (STOP_SENDING) or it is gone.
      s->txErr_ = asio::error::broken_pipe;
      pumpWrite(s);
      continue;
    }
    if (n < 0) {
      sendBatch();
      return fail(c, static_cast<int>(n));
    }
    if (s && accepted >= 0) {
      s->sent_ += static_cast<uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->queued_) s->finSent_ = true;
    }
    if (n == 0) break;
    ++npkts;
    burst += static_cast<std::size_t>(n);
    udp::endpoint to;
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    to.resize(ps.path.remote.addrlen);
    const auto size = static_cast<std::size_t>(n);
    if (used > 0 && (to != batchTo || size > seg)) {
      // It cannot join the run: the run goes first, this packet starts the
      // next one. Should the socket be full, the packet is lost and loss
      // recovery sends its data again.
      const std::size_t at = used;
      sendBatch();
      if (sockFull) break;
      std::memmove(txbuf_.data(), txbuf_.data() + at, size);
    }
    if (used == 0) {
      seg = size;
      batchTo = to;
    }
    used += size;
    if (size < seg) sendBatch();  // a shorter packet ends a run
  }
  sendBatch();
  if (npkts > 0) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  if (npkts == kMaxBurst && !paced) {
    if (live) {
      scheduleFlush();
    } else {
      post([self = shared_from_this(), keep = c.shared_from_this()] { self->flush(*keep); });
    }
  }
  armTimer(c);
}

// ---- Timer ----

// One timer per connection at ngtcp2's next deadline: loss detection, delayed
// acknowledgements, keep-alive, the idle and handshake timeouts.
//
// Most flushes move the deadline later (an acknowledgement sent pushes out
// the delayed-ack deadline, new data the loss timer). Re-arming for each
// costs a cancelled handler and a timerfd update per flush, so a timer that
// is already set for an earlier moment is left alone: it fires early,
// ngtcp2 finds nothing due, and it is set again for the real deadline.
void quicTransport::armTimer(quicConn& c) {
  ngtcp2_tstamp expiry = c.conn && !stopped_ ? ngtcp2_conn_get_expiry(c.conn) : UINT64_MAX;
  if (expiry >= c.timerAt) return;
  c.timerAt = expiry;
  const ngtcp2_tstamp t = now();
  c.timer.expires_after(std::chrono::nanoseconds(expiry > t ? expiry - t : 0));
  c.timer.async_wait([self = shared_from_this(), keep = c.shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->onTimer(*keep);
  });
}

void quicTransport::onTimer(quicConn& c) {
  c.timerAt = UINT64_MAX;
  if (!c.conn || stopped_) return;
  int rv = ngtcp2_conn_handle_expiry(c.conn, now());
  // Idle and handshake timeouts end the connection silently, as QUIC says.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return dropConn(c, "idle timeout");
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return dropConn(c, "handshake timeout");
  if (rv != 0) return fail(c, rv);
  flush(c);
}

// ---- Ending ----

void quicTransport::fail(quicConn& c, int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
      return dropConn(c, "peer closed: " + describeClose(ccerr));
    case NGTCP2_ERR_DROP_CONN:
      return dropConn(c, "dropped");
    case NGTCP2_ERR_CRYPTO: {
      std::string why = c.refusal.empty() ? "tls handshake failed" : c.refusal;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(c.conn), reinterpret_cast<const uint8_t*>(why.data()), why.size());
      return closeWith(c, ccerr, why);
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      return closeWith(c, ccerr, fmt::format("local error: {}", ngtcp2_strerror(liberr)));
  }
}

void quicTransport::sendClose(quicConn& c, const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, txbuf_.data(), kMaxTxPacket, &ccerr, now());
  if (n > 0 && !txBlocked_) sendDatagram(txbuf_.data(), static_cast<std::size_t>(n), c.peer);
}

void quicTransport::closeWith(quicConn& c, const ngtcp2_connection_close_error& ccerr, const std::string& cause) {
  sendClose(c, ccerr);
  dropConn(c, cause);
}

// Forgets a connection. A handshake's end only frees its slot; the
// handshaken connection's end is final.
void quicTransport::dropConn(quicConn& c, const std::string& cause, bool quiet) {
  auto keep = c.shared_from_this();
  c.release();
  c.timer.cancel();
  c.timerAt = UINT64_MAX;
  if (&c != live_.get()) {
    std::erase(handshakes_, keep);
    // A refused or abandoned handshake: the listener keeps waiting.
    if (!quiet) log_.Info("p2p: handshake failed", {{"err", cause}, {"remote", endpointText(c.peer)}});
    return;
  }
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(mu_);
    cause_ = cause;
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->gone_ = true;
    if (!s->rxErr_) s->rxErr_ = asio::error::connection_aborted;
    if (!s->txErr_) s->txErr_ = asio::error::connection_aborted;
    pumpRead(s);
    pumpWrite(s);
    s->chunks_.clear();
  }
  closeAccepted();
  connCancel_();
}

void quicTransport::close() {
  post([self = shared_from_this()] {
    if (self->stopped_) return;
    self->handshaken_ = true;  // nothing more is accepted; the context ends below
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    auto handshakes = self->handshakes_;
    for (auto& h : handshakes) {
      self->sendClose(*h, ccerr);
      self->dropConn(*h, "", true);
    }
    if (auto live = self->live_; live && live->conn) self->closeWith(*live, ccerr, "closed");
    if (!self->ended_) {
      // No connection ever completed: the context ends all the same.
      self->ended_ = true;
      {
        std::lock_guard lock(self->mu_);
        self->cause_ = "closed";
      }
      self->connCancel_();
    }
    self->stopped_ = true;
    self->listening_ = false;
    self->connected_.Close();
    self->closeAccepted();
    boost::system::error_code ec;
    self->sock_.close(ec);
    self->pendingTx_.clear();
  });
}

// ---- Streams ----

void quicTransport::pumpRead(const std::shared_ptr<quicStream>& s) {
  if (!s->readH_) return;
  auto h = std::move(*s->readH_);
  s->readH_.reset();
  if (!s->rx_.empty()) {
    const std::size_t n = std::min(s->rx_.size(), s->readBuf_.size());
    std::copy_n(s->rx_.begin(), n, static_cast<uint8_t*>(s->readBuf_.data()));
    s->rx_.erase(s->rx_.begin(), s->rx_.begin() + static_cast<std::ptrdiff_t>(n));
    // Credit goes back only for bytes the reader took: a reader that stops
    // stops the peer, with at most one window buffered here. The stream's
    // credit matters only while it lasts; the connection's always does.
    if (auto* conn = liveConn()) {
      if (!s->gone_) ngtcp2_conn_extend_max_stream_offset(conn, s->id_, n);
      ngtcp2_conn_extend_max_offset(conn, n);
      scheduleFlush();
    }
    return complete(std::move(h), {}, n);
  }
  if (s->rxErr_) return complete(std::move(h), s->rxErr_, 0);
  if (s->rxFin_) return complete(std::move(h), asio::error::eof, 0);
  s->readH_ = std::move(h);  // nothing yet
}

void quicTransport::readSome(const std::shared_ptr<quicStream>& s, asio::mutable_buffer buf, netio::IoHandler h) {
  if (s->closed_) return complete(std::move(h), asio::error::operation_aborted, 0);
  if (s->readH_) return complete(std::move(h), asio::error::in_progress, 0);
  s->readBuf_ = buf;
  s->readH_ = std::move(h);
  if (buf.size() == 0) {
    auto h2 = std::move(*s->readH_);
    s->readH_.reset();
    return complete(std::move(h2), {}, 0);
  }
  pumpRead(s);
}

void quicTransport::pumpWrite(const std::shared_ptr<quicStream>& s) {
  if (!s->writeH_) return;
  if (s->txErr_ || s->gone_ || s->closed_) {
    auto h = std::move(*s->writeH_);
    s->writeH_.reset();
    return complete(std::move(h), s->txErr_ ? s->txErr_ : asio::error::operation_aborted, 0);
  }
  const uint64_t held = s->queued_ - s->base_;
  if (held >= kStreamSendBuffer) return;  // waits for acknowledgements
  std::size_t room = static_cast<std::size_t>(kStreamSendBuffer - held);
  // Bytes are kept in chunks of at most kChunk, so that acknowledgements
  // free room as they arrive instead of once a whole large write is acked.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s->writeBufs_.n && room > 0; ++i) {
    const auto& b = s->writeBufs_.bufs[i];
    const std::size_t take = std::min(room, b.size());
    const auto* p = static_cast<const uint8_t*>(b.data());
    for (std::size_t off = 0; off < take; off += kChunk) {
      const std::size_t len = std::min(kChunk, take - off);
      s->chunks_.emplace_back(p + off, p + off + len);
    }
    n += take;
    room -= take;
    if (take < b.size()) break;
  }
  s->queued_ += n;
  auto h = std::move(*s->writeH_);
  s->writeH_.reset();
  scheduleFlush();
  complete(std::move(h), {}, n);
}

void quicTransport::writeSome(const std::shared_ptr<quicStream>& s, netio::ConstBuffers bufs, netio::IoHandler h) {
  if (s->writeH_) return complete(std::move(h), asio::error::in_progress, 0);
  if (s->fin_ && !s->closed_) return complete(std::move(h), asio::error::shut_down, 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < bufs.n; ++i) total += bufs.bufs[i].size();
  if (total == 0 && !s->txErr_ && !s->closed_) return complete(std::move(h), {}, 0);
  s->writeBufs_ = bufs;
  s->writeH_ = std::move(h);
  pumpWrite(s);
  // Not inside ngtcp2 here (handlers are posted), so the bytes may leave at
  // once instead of after another trip through the strand's queue.
  flush();
}

void quicTransport::shutdownSend(const std::shared_ptr<quicStream>& s) {
  if (s->gone_ || s->fin_) return;
  s->fin_ = true;
  scheduleFlush();
}

// Stop reading (STOP_SENDING with code 0), then end the sending side after
// what is queued; pending operations fail now.
void quicTransport::closeStream(const std::shared_ptr<quicStream>& s) {
  if (s->readH_) {
    auto h = std::move(*s->readH_);
    s->readH_.reset();
    complete(std::move(h), asio::error::operation_aborted, 0);
  }
  if (s->writeH_) {
    auto h = std::move(*s->writeH_);
    s->writeH_.reset();
    complete(std::move(h), asio::error::operation_aborted, 0);
  }
  discardUnread(s);
  auto* conn = liveConn();
  if (s->gone_ || !conn) return;
  ngtcp2_conn_shutdown_stream_read(conn, s->id_, 0);
  s->fin_ = true;
  scheduleFlush();
}

// Bytes ngtcp2 handed over and nobody will read. ngtcp2 returns connection
// credit only for bytes it still holds itself, so without this every stream
// that ends with unread data shrinks the connection's window for good, until
// the phone can send nothing on any stream.
void quicTransport::discardUnread(const std::shared_ptr<quicStream>& s) {
  if (s->rx_.empty()) return;
  const auto n = s->rx_.size();
  s->rx_.clear();
  if (auto* conn = liveConn()) {
    ngtcp2_conn_extend_max_offset(conn, n);
    scheduleFlush();
  }
}

// The first handshake to complete becomes the connection; the others are
// closed once the packet that completed it has been read.
int quicTransport::onHandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* c = connOf(user);
  auto* self = c->t;
  if (self->handshaken_) return NGTCP2_ERR_CALLBACK_FAILURE;
  self->handshaken_ = true;
  self->live_ = c->shared_from_this();
  std::erase(self->handshakes_, self->live_);
  {
    std::lock_guard lock(self->mu_);
    self->peerText_ = endpointText(c->peer);
  }
  self->connected_.TrySend(true);
  return 0;
}

// A new path of the handshaken connection (the phone's NAT rebound, or it
// changed networks) passed validation: ngtcp2 sends there from now on, and
// so must everything the transport sends on its own (the close).
int quicTransport::onPathValidation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path,
                                    ngtcp2_path_validation_result res, void* user) {
  auto* c = connOf(user);
  if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS || path->remote.addrlen > sizeof(sockaddr_storage)) return 0;
  udp::endpoint to;
  std::memcpy(to.data(), path->remote.addr, path->remote.addrlen);
  to.resize(path->remote.addrlen);
  if (to == c->peer) return 0;
  auto* self = c->t;
  self->log_.Info("p2p: phone moved", {{"from", endpointText(c->peer)}, {"to", endpointText(to)}});
  c->peer = to;
  if (c == self->live_.get()) {
    std::lock_guard lock(self->mu_);
    self->peerText_ = endpointText(to);
  }
  return 0;
}

int quicTransport::onStreamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
  auto* self = connOf(user)->t;
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  std::string remote;
  {
    std::lock_guard lock(self->mu_);
    remote = self->peerText_;
  }
  auto s = std::make_shared<quicStream>(self->shared_from_this(), id, remote);
  self->streams_[id] = s;
  if (!self->accepted_.TrySend(s)) {
    // Nobody accepts streams any more (the listener is closed).
    s->closed_ = true;
    ngtcp2_conn_shutdown_stream(conn, id, 0);
  }
  return 0;
}

int quicTransport::onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                    size_t len, void* user, void*) {
  auto* self = connOf(user)->t;
  auto it = self->streams_.find(id);
  if (it == self->streams_.end() || it->second->closed_) {
    // Nobody will read these: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  auto& s = it->second;
  s->rx_.insert(s->rx_.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rxFin_ = true;
  self->pumpRead(s);
  return 0;
}

int quicTransport::onAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* user, void*) {
  auto* self = connOf(user)->t;
  if (auto it = self->streams_.find(id); it != self->streams_.end()) {
    it->second->acked(off + len);
    self->pumpWrite(it->second);
  }
  return 0;
}

int quicTransport::onStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
  auto* self = connOf(user)->t;
  if (auto it = self->streams_.find(id); it != self->streams_.end()) {
    auto s = it->second;
    self->streams_.erase(it);
    s->gone_ = true;
    if (!s->rxFin_ && !s->rxErr_) s->rxErr_ = asio::error::connection_reset;
    if (!s->txErr_ && !s->finSent_) s->txErr_ = asio::error::connection_reset;
    s->chunks_.clear();
    self->pumpRead(s);
    self->pumpWrite(s);
  }
  // The peer may open another stream for each one that ended.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int quicTransport::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  auto* self = connOf(user)->t;
  if (auto it = self->streams_.find(id); it != self->streams_.end()) {
    it->second->rxErr_ = asio::error::connection_reset;
    self->discardUnread(it->second);
    self->pumpRead(it->second);
  }
  return 0;
}

int quicTransport::onExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
  connOf(user)->t->scheduleFlush();
  return 0;
}

// ---- The stream listener ----

namespace {

class streamListener : public netio::StreamListener {
 public:
  explicit streamListener(std::shared_ptr<quicTransport> t) : t_(std::move(t)) {}

  asio::awaitable<base::Result<netio::AnyStream>> Accept() override {
    auto s = co_await t_->accepted_.Receive();
    if (!s || closed_) co_return base::Fail(base::Error("use of closed network connection"));
    co_return netio::AnyStream(*s);
  }

  void Close() override {
    closed_ = true;
    t_->accepted_.Close();
  }

  std::string Addr() const override { return t_->localText_; }

 private:
  std::shared_ptr<quicTransport> t_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<quicTransport> startTransport(udp::socket sock, quicOptions opts, logging::Logger log) {
  auto t = std::make_shared<quicTransport>(std::move(sock), std::move(opts), std::move(log));
  t->start();
  return t;
}

asio::awaitable<bool> waitConnected(const std::shared_ptr<quicTransport>& t) { co_return (co_await t->connected_.Receive()).has_value(); }

void stopListening(const std::shared_ptr<quicTransport>& t) {
  t->post([t] { t->listening_ = false; });
}

base::Context connContext(const std::shared_ptr<quicTransport>& t) { return t->connCtx_; }

std::string connCause(const std::shared_ptr<quicTransport>& t) {
  std::lock_guard lock(t->mu_);
  return t->cause_;
}

std::string remoteAddr(const std::shared_ptr<quicTransport>& t) {
  std::lock_guard lock(t->mu_);
  return t->peerText_;
}

std::string localAddr(const std::shared_ptr<quicTransport>& t) { return t->localText_; }

std::shared_ptr<netio::StreamListener> newStreamListener(std::shared_ptr<quicTransport> t) {
  return std::make_shared<streamListener>(std::move(t));
}

void closeTransport(const std::shared_ptr<quicTransport>& t) { t->close(); }

asio::awaitable<boost::system::error_code> sendRaw(std::shared_ptr<quicTransport> t, std::string data,
                                                   udp::endpoint to) {
  co_return co_await asio::co_spawn(
      t->strand_,
      [](std::shared_ptr<quicTransport> t, std::string data, udp::endpoint to) -> asio::awaitable<boost::system::error_code> {
        co_return t->sendOutside(data, to);
      }(t, std::move(data), to),
      asio::use_awaitable);
}

}  // namespace zv::p2p
