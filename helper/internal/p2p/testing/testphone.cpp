/*
 * Plays the phone's end of the QUIC link over a real UDP socket, using ngtcp2 and GnuTLS, and
 * answers STUN binding requests on loopback. Dial sets up the client and sends its first packet.
 * After that a readable socket leads to drain, ngtcp2's callbacks record what arrived per stream,
 * and flush answers and re-arms the timer. Calls that go through run block until the strand has
 * done the work, so another thread must be running the io_context; Send and the waits work on the
 * caller's thread under the mutexes. Every way the connection ends goes through end, which records
 * the first cause and wakes all waiters.
 */
#include "p2p/testing/testphone.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <deque>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace zv::p2p::testing {

namespace {

// ngtcp2 compares the timestamps it is given with each other, so they must all come from this one
// clock, which never goes backwards.
ngtcp2_tstamp monoNow() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Gives 64 lowercase hex digits, with a leading zero where a byte needs it (0x0a becomes "0a").
// The pin in the config is compared with this text exactly, so it has to be lowercase too.
std::string sha256Hex(const gnutls_datum_t& d) {
  unsigned char md[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, d.data, d.size, md);
  std::string s;
  for (unsigned char b : md) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

struct QUICPhone::impl : std::enable_shared_from_this<impl> {
  impl(asio::io_context& io, PhoneConfig c) : strand(asio::make_strand(io)), sock(strand), timer(strand), cfg(std::move(c)) {}
  // Also cleans up after a setup that stopped halfway, hence the null checks. The credentials go
  // last because the TLS session only points to them.
  ~impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // One stream's state in both directions. Bytes of `out` below `sent` have been handed to ngtcp2;
  // those below `acked` have been confirmed by the server.
  struct stream {
    std::string in;              // kept only with cfg.keepData
    std::size_t received = 0;    // bytes that arrived in all
    // Set by a FIN, a reset, the stream's close or the end of the whole connection.
    bool ended = false;
    std::string out;       // everything queued, from offset 0
    std::uint64_t acked = 0, sent = 0;
    bool fin = false, finSent = false;
  };

  asio::strand<asio::io_context::executor_type> strand;
  udp::socket sock;
  asio::steady_timer timer;
  PhoneConfig cfg;
  // path() hands out pointers into these two, so they change only while connMu is held and no path
  // made earlier is still in use.
  udp::endpoint local, server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  // The TLS session stores the address of this member, and through it the crypto helpers find
  // `conn`.
  ngtcp2_crypto_conn_ref ref{};
  bool stopped = false;
  // Reads take up to kBatch slots at once; where the kernel coalesces a
  // sender's datagrams (UDP GRO) a slot holds a run of them. Every kAckEvery
  // datagrams are acknowledged before more are processed, so that the
  // server hears about a burst while it is still arriving.
  static constexpr int kBatch = 16;
  static constexpr int kAckEvery = 16;
  static constexpr std::size_t kRxSize = 65536;
  std::vector<uint8_t> rx = std::vector<uint8_t>(kBatch * kRxSize);
  struct datagram {
    const uint8_t* data;
    std::size_t len;
  };
  // Views into `rx`, valid until the next readBatch overwrites the slots.
  std::vector<datagram> got;
  std::vector<uint8_t> tx = std::vector<uint8_t>(1500);
  bool wake = false;  // something a waiter may be waiting for happened
  // What the waiters wait for: WaitData looks at every arrival, WaitBytes
  // only at its count, so a benchmark's waiter sleeps through a burst
  // instead of taking a core from both ends at every group of datagrams.
  int dataWaiters = 0;
  // One target for WaitBytes, so one such wait at a time; -1 matches no stream.
  std::int64_t bytesStream = -1;
  std::size_t bytesWanted = 0;

  // Held for every use of conn, sock and timer. Handlers run on the strand
  // and take it; Send takes it on the caller's thread and writes at once,
  // as a phone's app writes on its own thread: a hop through the io
  // threads would count against QUIC in the benchmark. Taken before mu.
  std::mutex connMu;
  // Guards what waiting threads look at: `wake`, the waiters' targets and the members below. The
  // ngtcp2 callbacks lock it, so it must not be held across a call into ngtcp2 that can run them.
  std::mutex mu;
  std::condition_variable cv;
  bool handshake = false;
  std::optional<std::string> closed;
  std::uint64_t closeCode = 0;
  std::string closeReason;
  // Entries are added on first use and never erased. A map keeps references to its entries valid
  // while others are added, which flush relies on when it keeps a stream after unlocking.
  std::map<std::int64_t, stream> streams;

  ngtcp2_path path() {
    return {{local.data(), static_cast<ngtcp2_socklen>(local.size())},
            {server.data(), static_cast<ngtcp2_socklen>(server.size())},
            nullptr};
  }

  // Needs connMu held and mu free. `conn` is null afterwards, so a caller must not touch the
  // connection again. Closing the socket and cancelling the timer end the pending waits, whose
  // handlers hold references to this object.
  void end(std::string why) {
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    stopped = true;
    boost::system::error_code ec;
    sock.close(ec);
    timer.cancel();
    std::lock_guard lock(mu);
    // A later cause does not replace the first one.
    if (!closed) closed = std::move(why);
    for (auto& [id, s] : streams) s.ended = true;
    cv.notify_all();
  }

  // Waiters are woken once per group of datagrams, not once per datagram:
  // a wake-up per packet made the waiting thread the bottleneck of a burst.
  void wakeWaiters() {
    std::lock_guard lock(mu);
    if (!wake) return;
    wake = false;
    cv.notify_all();
  }

  // Reads what the socket holds, in groups of kBatch datagrams, answering
  // each group before reading the next. -1 when the connection ended.
  int drain() {
    // Stays valid for the whole loop, since connMu is held and Rebind cannot change the addresses
    // meanwhile.
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    int total = 0;
    // At most 16 rounds of 16 slots, so one busy socket cannot hold the strand and connMu without
    // end. Whatever is left makes the next wait in receive complete at once.
    for (int round = 0; round < 16; ++round) {
      got.clear();
      const int slots = readBatch();
      for (std::size_t i = 0; i < got.size(); ++i) {
        int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, got[i].data, got[i].len, monoNow());
        if (rv != 0) {
          onError(rv);
          return -1;
        }
        // The second condition answers a group's tail: with 20 datagrams, flush runs after the
        // 16th and after the 20th.
        if ((i + 1) % kAckEvery == 0 || i + 1 == got.size()) {
          flush();
          // flush can itself hit an error and end the connection, which deletes `conn` before the
          // next datagram would be read into it.
          if (!conn || stopped) return -1;
        }
      }
      total += static_cast<int>(got.size());
      // Fewer slots than asked for means the socket had no more to give.
      if (slots < kBatch) break;
    }
    wakeWaiters();
    return total;
  }

#if defined(__linux__)
  static constexpr int kUDPGRO = 104;  // UDP_GRO, Linux 5.0

  void enableCoalescing() {
    int on = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_UDP, kUDPGRO, &on, sizeof on);
  }

  // Fills `got` with the datagrams of up to kBatch slots; returns the slots.
  int readBatch() {
    mmsghdr msgs[kBatch] = {};
    iovec iov[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))];
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {rx.data() + i * kRxSize, kRxSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = ::recvmmsg(sock.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t* base = rx.data() + i * kRxSize;
      const std::size_t len = msgs[i].msg_len;
      // Without a GRO message the slot holds a single datagram, so the segment size is the whole
      // length.
      std::size_t seg = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == kUDPGRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
      }
      // The last piece may be shorter: 3000 bytes in segments of 1200 become datagrams of 1200,
      // 1200 and 600.
      for (std::size_t off = 0; off < len; off += seg) got.push_back({base + off, std::min(seg, len - off)});
    }
    return n;
  }
#else
  void enableCoalescing() {}

  // Without coalescing each slot holds exactly one datagram, and the first failed read, usually
  // because nothing is waiting, ends the batch.
  int readBatch() {
    int n = 0;
    for (; n < kBatch; ++n) {
      const ssize_t r = ::recv(sock.native_handle(), rx.data() + n * kRxSize, kRxSize, MSG_DONTWAIT);
      if (r < 0) break;
      got.push_back({rx.data() + n * kRxSize, static_cast<std::size_t>(r)});
    }
    return n;
  }
#endif

  // Turns an ngtcp2 error into the end of the connection. Only when a close is under way does it
  // fill closeCode and closeReason; other errors leave them at zero and empty. The cause is
  // formatted before end deletes the connection.
  void onError(int rv) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn, &e);
      {
        std::lock_guard lock(mu);
        closeCode = e.error_code;
        closeReason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      }
      return end(fmt::format("closed by server: {:#x} {}", e.error_code,
                             std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen)));
    }
    end(fmt::format("error: {}", ngtcp2_strerror(rv)));
  }

  // Waits for readability only; drain does the reading, without blocking. Each handler starts the
  // next wait, and the chain stops when the connection ends or its socket is closed, so whoever
  // installs a new socket must call this again.
  void receive() {
    sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](auto ec) {
      std::lock_guard g(self->connMu);
      if (self->stopped || ec == asio::error::operation_aborted) return;
      if (self->conn && self->drain() < 0) return;
      self->receive();
    });
  }

  // Writes packets until ngtcp2 has nothing more to send or may not send now, then re-arms the
  // timer. Needs connMu held and mu free. It must run after anything that gives ngtcp2 something
  // to say, as acknowledgements, handshake data and resets leave only through here.
  void flush() {
    if (!conn || stopped) return;
    auto& buf = tx;
    // Caps one call at 256 packets of up to 1500 bytes, 384000 bytes in all.
    for (int i = 0; i < 256; ++i) {
      // Stream -1 asks for a packet without stream data, so control frames go out even when no
      // stream has anything queued.
      std::int64_t id = -1;
      ngtcp2_vec v{};
      std::size_t nv = 0;
      uint32_t flags = 0;
      stream* st = nullptr;
      {
        std::lock_guard lock(mu);
        for (auto& [sid, s] : streams) {
          // The second half finds a stream whose bytes are all sent but whose FIN is not, such as
          // after a Send of no data with fin set.
          if (s.sent < s.out.size() || (s.fin && !s.finSent)) {
            id = sid;
            st = &s;
            break;
          }
        }
        if (st) {
          v.base = reinterpret_cast<uint8_t*>(st->out.data()) + st->sent;
          v.len = st->out.size() - st->sent;
          nv = v.len ? 1 : 0;
          // Can be set before the last bytes fit: ngtcp2 puts the FIN in a packet only if it takes
          // all the data offered.
          if (st->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      // Stays -1 when the packet carries nothing of the stream, which differs from 0, a bare FIN.
      ngtcp2_ssize accepted = -1;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi;
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted, flags, id,
                                         nv ? &v : nullptr, nv, monoNow());
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Nothing more for this stream now: send the rest without it.
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), nullptr, 0, -1, nullptr, 0,
                                      monoNow());
        st = nullptr;
        if (n <= 0) {
          if (n < 0) return onError(static_cast<int>(n));
          break;
        }
        sendPacket(buf.data(), static_cast<std::size_t>(n));
        break;
      }
      if (n < 0) return onError(static_cast<int>(n));
      if (st && accepted >= 0) {
        std::lock_guard lock(mu);
        st->sent += static_cast<std::uint64_t>(accepted);
        // With 3000 bytes queued and 1400 accepted, `sent` is 1400 and the FIN stays due. It
        // counts as sent once `sent` reaches 3000.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->out.size()) st->finSent = true;
      }
      // Zero means there is nothing to write or congestion control forbids it for now; the timer
      // or the next arrival brings flush back.
      if (n == 0) break;
      sendPacket(buf.data(), static_cast<std::size_t>(n));
    }
    // Last, because every packet written or read can move ngtcp2's deadline.
    arm();
  }

  // The socket is connected to the server. A full buffer drops the packet,
  // as a network would.
  void sendPacket(const uint8_t* data, std::size_t len) { (void)::send(sock.native_handle(), data, len, MSG_DONTWAIT); }

  // Setting the new expiry cancels the earlier wait, so one deadline is pending at a time. The
  // handler also checks `stopped` and `conn`, as it may already have been queued when the
  // connection ended.
  void arm() {
    if (!conn) return;
    auto exp = ngtcp2_conn_get_expiry(conn);
    // ngtcp2's way of saying that it has no deadline.
    if (exp == UINT64_MAX) return;
    auto t = monoNow();
    // The times are unsigned, so a deadline already past must become 0 instead of wrapping round
    // to a huge delay.
    timer.expires_after(std::chrono::nanoseconds(exp > t ? exp - t : 0));
    timer.async_wait([self = shared_from_this()](auto ec) {
      std::lock_guard g(self->connMu);
      if (ec || self->stopped || !self->conn) return;
      int rv = ngtcp2_conn_handle_expiry(self->conn, monoNow());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) return self->end("idle timeout");
      if (rv != 0) return self->onError(rv);
      self->flush();
    });
  }

  static impl* of(void* user) { return static_cast<impl*>(user); }

  // Runs inside an ngtcp2 call, as do the callbacks below, so connMu is already held and only mu
  // is taken. This one notifies directly and does not wait for the end of the group.
  static int handshakeDone(ngtcp2_conn*, void* user) {
    auto* p = of(user);
    std::lock_guard lock(p->mu);
    p->handshake = true;
    p->cv.notify_all();
    return 0;
  }
  static int recvData(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                      void* user, void*) {
    auto* p = of(user);
    // Giving the bytes back to both windows lets the server go on sending. With holdCredit they
    // are never returned, so the server has to stop once a stream's window is used up, as if the
    // phone had stopped reading.
    if (!p->cfg.holdCredit) {
      ngtcp2_conn_extend_max_stream_offset(c, id, len);
      ngtcp2_conn_extend_max_offset(c, len);
    }
    std::lock_guard lock(p->mu);
    auto& s = p->streams[id];
    if (p->cfg.keepData) s.in.append(reinterpret_cast<const char*>(data), len);
    s.received += len;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.ended = true;
    // Only marks that a wake-up is due; drain delivers it after its last group. A waiter that
    // comes later misses nothing, since it checks its condition under mu before sleeping.
    if (p->dataWaiters > 0 || s.ended || (id == p->bytesStream && s.received >= p->bytesWanted)) p->wake = true;
    return 0;
  }
  static int acked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* user, void*) {
    auto* p = of(user);
    std::lock_guard lock(p->mu);
    // ngtcp2 reports acknowledged data in order and without gaps, so the end of the newest range
    // is the length of the confirmed prefix: offset 1200 with length 800 gives 2000.
    p->streams[id].acked = off + len;
    p->wake = true;
    return 0;
  }
  static int streamClosed(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto* p = of(user);
    std::lock_guard lock(p->mu);
    p->streams[id].ended = true;
    p->wake = true;
    return 0;
  }
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    // streamClosed uses only the id and the user pointer, so the other arguments can be empty.
    return streamClosed(nullptr, 0, id, 0, user, nullptr);
  }
  // ngtcp2 sets the length of the connection ID it wants, and each ID comes with its own stateless
  // reset token.
  static int rand(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* r) { return static_cast<impl*>(r->user_data)->conn; }
  // Zero accepts the certificate; anything else makes the handshake fail. An empty pin skips the
  // check, otherwise the hash of the first certificate the server sent, its own, must match.
  static int verify(gnutls_session_t s) {
    auto* p = static_cast<impl*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    if (p->cfg.pin.empty()) return 0;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    return n > 0 && sha256Hex(certs[0]) == p->cfg.pin ? 0 : -1;
  }

  // Prepares socket, connection and TLS session, in that order; nothing is sent until the first
  // flush. On failure it returns at once and leaves what it made to the destructor.
  bool setup() {
    boost::system::error_code ec;
    if (cfg.fd >= 0) {
      // The socket object takes over the descriptor and closes it later. It is not bound here,
      // unlike a socket opened below.
      sock.assign(udp::v4(), cfg.fd, ec);
    } else {
      sock.open(udp::v4(), ec);
      if (!ec) sock.bind(cfg.local, ec);
    }
    if (ec) return false;
    // Room for a keyframe's burst: the default buffer drops most of it.
    sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    enableCoalescing();
    // Connecting lets sendPacket use plain send, keeps out datagrams from other addresses and
    // settles the local address, which is why `local` is read only afterwards.
    sock.connect(server, ec);
    if (ec) return false;
    local = sock.local_endpoint();

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, d, n); };
    cb.get_new_connection_id = rand;
    cb.handshake_completed = handshakeDone;
    cb.recv_stream_data = recvData;
    cb.acked_stream_data_offset = acked;
    cb.stream_close = streamClosed;
    cb.stream_reset = streamReset;

    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    // Must come from the same clock as the time passed to each later call.
    st.initial_ts = monoNow();
    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_data = 64 << 20;
    // "Local" streams are those the phone opens, so this limits what the server may send on them
    // before more credit is given.
    tp.initial_max_stream_data_bidi_local = cfg.maxStreamWindow;
    tp.initial_max_stream_data_bidi_remote = cfg.maxStreamWindow;
    tp.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idleTimeout.count());
    tp.max_ack_delay = 2 * NGTCP2_MILLISECONDS;

    // Random IDs for both ends. The first destination ID is the client's own choice, and QUIC asks
    // for at least 8 bytes.
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, 16);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, 16);
    auto p = path();
    // `this` comes back as the `user` argument of the callbacks. The path is built from `local`,
    // so the socket must be connected by now.
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, this) != 0) {
      conn = nullptr;
      return false;
    }
    if (gnutls_certificate_allocate_credentials(&cred) != 0) return false;
    if (gnutls_init(&tls, GNUTLS_CLIENT) != 0) return false;
    if (gnutls_priority_set_direct(tls, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0)
      return false;
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return false;
    ref = {getConn, this};
    gnutls_session_set_ptr(tls, &ref);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
    if (!cfg.alpn.empty()) {
      gnutls_datum_t a{reinterpret_cast<unsigned char*>(cfg.alpn.data()), static_cast<unsigned>(cfg.alpn.size())};
      gnutls_alpn_set_protocols(tls, &a, 1, 0);
    }
    if (!cfg.serverName.empty())
      gnutls_server_name_set(tls, GNUTLS_NAME_DNS, cfg.serverName.data(), cfg.serverName.size());
    gnutls_session_set_verify_function(tls, verify);
    // Needed before the first flush, because the first write starts the TLS handshake through this
    // session.
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return true;
  }

  // Runs `f` on the strand with connMu held and hands back its result. Calling it from the strand,
  // or while holding connMu, would deadlock: the caller blocks for a handler that could then never
  // run.
  template <typename F>
  auto run(F f) {
    std::promise<decltype(f())> pr;
    auto fut = pr.get_future();
    asio::post(strand, [&] {
      std::lock_guard g(connMu);
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        pr.set_value();
      } else {
        pr.set_value(f());
      }
    });
    return fut.get();
  }
};

// Returns null if setup fails, but does not wait for the handshake, so a server that refuses or
// never answers shows up only in WaitHandshake or WaitClosed.
std::shared_ptr<QUICPhone> QUICPhone::Dial(asio::io_context& io, udp::endpoint server, PhoneConfig cfg) {
  auto p = std::make_shared<impl>(io, std::move(cfg));
  // Set before run, because setup connects to it.
  p->server = server;
  bool ok = p->run([&] {
    if (!p->setup()) return false;
    p->receive();
    p->flush();
    return true;
  });
  if (!ok) return nullptr;
  return std::shared_ptr<QUICPhone>(new QUICPhone(p));
}

// Goes through run, so the io_context must still be running when a phone is destroyed.
QUICPhone::~QUICPhone() { Vanish(); }

bool QUICPhone::WaitHandshake(std::chrono::milliseconds timeout) {
  std::unique_lock lock(p_->mu);
  p_->cv.wait_for(lock, timeout, [&] { return p_->handshake || p_->closed.has_value(); });
  // A connection that completed its handshake and has ended since also gives false.
  return p_->handshake && !p_->closed;
}

std::optional<std::string> QUICPhone::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(p_->mu);
  p_->cv.wait_for(lock, timeout, [&] { return p_->closed.has_value(); });
  return p_->closed;
}

std::uint64_t QUICPhone::CloseCode() {
  std::lock_guard lock(p_->mu);
  return p_->closeCode;
}

std::string QUICPhone::CloseReason() {
  std::lock_guard lock(p_->mu);
  return p_->closeReason;
}

// Gives -1 when the connection is gone or the server's stream limit is used up. Nothing is sent
// yet, so the server learns of the stream with its first data.
std::int64_t QUICPhone::OpenStream() {
  return p_->run([p = p_] {
    std::int64_t id = -1;
    if (!p->conn || ngtcp2_conn_open_bidi_stream(p->conn, &id, nullptr) != 0) return std::int64_t{-1};
    std::lock_guard lock(p->mu);
    p->streams[id];
    return id;
  });
}

// Returns without waiting for delivery. What flow control or congestion holds back stays in `out`
// for later flushes, and once the connection has ended the data just stays there.
void QUICPhone::Send(std::int64_t stream, std::string data, bool fin) {
  std::lock_guard g(p_->connMu);
  {
    // Released before flush, which locks mu itself.
    std::lock_guard lock(p_->mu);
    auto& s = p_->streams[stream];
    s.out += data;
    // Once asked for, the FIN stays due even if a later call passes false.
    s.fin = s.fin || fin;
  }
  p_->flush();
}

// `done` sees all bytes since the stream began, but only if the config sets keepData; otherwise
// the string stays empty. It runs with mu held, so it must not call back into the phone. The
// stream's end does not finish the wait by itself.
std::optional<std::string> QUICPhone::WaitData(std::int64_t stream, const std::function<bool(const std::string&)>& done,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(p_->mu);
  ++p_->dataWaiters;
  const bool ok = p_->cv.wait_for(lock, timeout, [&] { return done(p_->streams[stream].in); });
  --p_->dataWaiters;
  if (!ok) return std::nullopt;
  return p_->streams[stream].in;
}

bool QUICPhone::WaitBytes(std::int64_t stream, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(p_->mu);
  // The target is set under mu before the count is first checked, so bytes are either already
  // counted or arrive with recvData knowing the target.
  p_->bytesStream = stream;
  p_->bytesWanted = n;
  const bool ok = p_->cv.wait_for(lock, timeout, [&] { return p_->streams[stream].received >= n; });
  p_->bytesStream = -1;
  return ok;
}

// True also when the whole connection ended, since end marks every known stream; WaitClosed tells
// the two apart.
bool QUICPhone::WaitStreamEnd(std::int64_t stream, std::chrono::milliseconds timeout) {
  std::unique_lock lock(p_->mu);
  return p_->cv.wait_for(lock, timeout, [&] { return p_->streams[stream].ended; });
}

std::uint64_t QUICPhone::StreamsLeft() {
  return p_->run([p = p_] { return p->conn ? ngtcp2_conn_get_streams_bidi_left(p->conn) : std::uint64_t{0}; });
}

// `n` counts from the start of the stream, not from the latest Send.
bool QUICPhone::WaitAcked(std::int64_t stream, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(p_->mu);
  return p_->cv.wait_for(lock, timeout, [&] { return p_->streams[stream].acked >= n; });
}

// Abandons the sending side only; the server may still send on the stream.
void QUICPhone::Reset(std::int64_t stream) {
  p_->run([p = p_, stream] {
    if (!p->conn) return;
    ngtcp2_conn_shutdown_stream_write(p->conn, stream, 0);
    {
      std::lock_guard lock(p->mu);
      auto& s = p->streams[stream];
      // Makes flush pass over the stream: with 5000 bytes queued and 1200 sent, the other 3800 are
      // dropped and no FIN follows.
      s.sent = s.out.size();
      s.finSent = true;
    }
    // Carries the reset to the server now, not with some later packet.
    p->flush();
  });
}

// Moves the live connection to a new local port, as when a phone changes networks. The new socket
// is fully prepared before the old one is closed, so a failure up to that point leaves the
// connection as it was.
bool QUICPhone::Rebind() {
  return p_->run([p = p_] {
    if (!p->conn) return false;
    udp::socket fresh(p->strand);
    boost::system::error_code ec;
    fresh.open(udp::v4(), ec);
    // Port 0 keeps the IP address and lets the system pick a free port.
    if (!ec) fresh.bind(udp::endpoint(p->local.address(), 0), ec);
    if (!ec) fresh.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    if (!ec) fresh.connect(p->server, ec);
    if (ec) return false;
    // The pending wait on the old socket ends with operation_aborted.
    p->sock.close(ec);
    p->sock = std::move(fresh);
    // The option belongs to the socket, so the new one needs it again.
    p->enableCoalescing();
    // Before path(), which must describe the new address for the migration.
    p->local = p->sock.local_endpoint();
    auto path = p->path();
    if (ngtcp2_conn_initiate_immediate_migration(p->conn, &path, monoNow()) != 0) return false;
    // The wait on the old socket does not renew itself, so reading has to be started afresh.
    p->receive();
    p->flush();
    return true;
  });
}

// Tells the server with application error 0, then drops everything at once without waiting for an
// answer. Does nothing on a connection that has already ended.
void QUICPhone::Close() {
  p_->run([p = p_] {
    if (!p->conn || p->stopped) return;
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
    std::vector<uint8_t> buf(1500);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(p->conn, &ps.path, &pi, buf.data(), buf.size(), &e, monoNow());
    boost::system::error_code ec;
    // Has to precede end, which closes the socket.
    if (n > 0) p->sock.send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), p->server, 0, ec);
    p->end("closed by phone");
  });
}

// Ends without a word to the server, like a phone that lost its network: the server can notice
// only through silence. Repeated calls do nothing, so the destructor may follow Close.
void QUICPhone::Vanish() {
  p_->run([p = p_] {
    if (!p->stopped) p->end("vanished");
  });
}

udp::endpoint QUICPhone::LocalEndpoint() const { return p_->local; }

// ---- STUN ----

struct LoopbackSTUN::impl : std::enable_shared_from_this<impl> {
  explicit impl(asio::io_context& io) : sock(asio::make_strand(io), udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  udp::socket sock;
  std::array<uint8_t, 1500> buf{};
  udp::endpoint from;
  // Atomic because Requests reads it without going through the strand.
  std::atomic<int> requests{0};

  // One receive at a time, as `buf` and `from` are shared by all of them; the reply is sent before
  // the next receive can overwrite them. Other packets are ignored, and errors other than a closed
  // socket do not stop the loop.
  void serve() {
    sock.async_receive_from(asio::buffer(buf), from, [self = shared_from_this()](auto ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !self->sock.is_open()) return;
      // A STUN header is 20 bytes, and type 0x0001 is a binding request.
      if (!ec && n >= 20 && self->buf[0] == 0x00 && self->buf[1] == 0x01) {
        ++self->requests;
        // Binding success with one XOR-MAPPED-ADDRESS (IPv4).
        std::array<uint8_t, 32> out{};
        out[0] = 0x01;
        out[1] = 0x01;
        // The length excludes the 20-byte header: 4 bytes of attribute header and 8 of value,
        // which makes the 32 bytes of `out`.
        out[3] = 12;
        std::memcpy(out.data() + 4, self->buf.data() + 4, 16);  // cookie and transaction
        out[20] = 0x00;
        out[21] = 0x20;
        out[23] = 8;
        out[25] = 0x01;
        // The port is masked with the cookie's upper half and written high byte first: 40000 is
        // 0x9C40, which gives 0xBD52 and the bytes BD 52.
        const uint16_t port = self->from.port() ^ 0x2112;
        out[26] = static_cast<uint8_t>(port >> 8);
        out[27] = static_cast<uint8_t>(port);
        auto ip = self->from.address().to_v4().to_bytes();
        const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 4; ++i) out[28 + i] = ip[i] ^ cookie[i];
        boost::system::error_code sec;
        self->sock.send_to(asio::buffer(out), self->from, 0, sec);
      }
      self->serve();
    });
  }
};

LoopbackSTUN::LoopbackSTUN(asio::io_context& io) : p_(std::make_shared<impl>(io)) {
  asio::post(p_->sock.get_executor(), [p = p_] { p->serve(); });
}

// Closes on the strand, where the receive handler uses the socket, and waits for it, since the
// posted handler refers to locals here. The io_context must therefore still be running.
LoopbackSTUN::~LoopbackSTUN() {
  std::promise<void> done;
  asio::post(p_->sock.get_executor(), [&] {
    boost::system::error_code ec;
    p_->sock.close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

std::uint16_t LoopbackSTUN::Port() const { return p_->sock.local_endpoint().port(); }
int LoopbackSTUN::Requests() const { return p_->requests.load(); }

}  // namespace zv::p2p::testing
