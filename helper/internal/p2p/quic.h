// The QUIC side of the peer-to-peer link: one server connection on one UDP
// socket, driven from Asio, and its streams as netio streams.
//
// A quicTransport owns its socket. It waits for one client whose TLS client
// hello names the expected ALPN and server name (the request's nonce); a
// handshake that fails sends the refusal and the transport goes on waiting,
// as long as it is listening. Handshakes from several addresses run at once
// (up to kMaxHandshakes); the first to complete is the connection and the
// only one: the others and any later Initial are refused. A client speaking
// another QUIC version is answered with Version Negotiation. The connection
// follows the phone to a new address once ngtcp2 has validated it.
//
// Everything runs on the transport's strand; the public operations may be
// called from any thread. No operation blocks: a full socket buffer is waited
// for asynchronously, and stream writes complete only once their bytes fit
// into a bounded send buffer, so a peer that stops reading stalls the writer
// instead of growing memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "netio/anystream.h"

typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace zv::p2p {

struct quicOptions {
  std::string alpn;
  std::string nonce;  // the TLS server name a client must send
  gnutls_certificate_credentials_t cred = nullptr;
  std::shared_ptr<const void> credOwner;  // keeps `cred` alive as long as the transport
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(10);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
};

// Transport parameters: how much one peer may make the helper hold.
inline constexpr std::uint64_t kMaxStreamsBidi = 16;  // open at once; credit returns as streams close
inline constexpr std::uint64_t kStreamWindow = 1 << 20;      // unread bytes per stream
inline constexpr std::uint64_t kConnWindow = 4 << 20;        // unread bytes over all streams
inline constexpr std::size_t kStreamSendBuffer = 1 << 20;    // unacknowledged bytes per stream
inline constexpr std::chrono::milliseconds kMaxAckDelay{2};
// Handshakes run at once while the link waits for its phone.
inline constexpr std::size_t kMaxHandshakes = 8;

class quicTransport;

// Starts serving QUIC on `sock` (bound, IPv4). The transport lives until
// Close, or until its connection ends and Close is called.
std::shared_ptr<quicTransport> startTransport(boost::asio::ip::udp::socket sock, quicOptions opts,
                                              logging::Logger log);

// Waits for a completed handshake; false once the transport is closed or the
// awaiting operation is cancelled.
boost::asio::awaitable<bool> waitConnected(const std::shared_ptr<quicTransport>& t);

// Refuses new connection attempts from now on; a connection already
// handshaken or handshaking is kept.
void stopListening(const std::shared_ptr<quicTransport>& t);

// Ends when the handshaken connection ends (peer close, idle timeout, error,
// or Close); its cause is then connCause.
base::Context connContext(const std::shared_ptr<quicTransport>& t);
std::string connCause(const std::shared_ptr<quicTransport>& t);

// The peer of the handshaken connection as "ip:port"; the socket's address.
std::string remoteAddr(const std::shared_ptr<quicTransport>& t);
std::string localAddr(const std::shared_ptr<quicTransport>& t);

// The connection's streams, as the LAN server accepts connections.
std::shared_ptr<netio::StreamListener> newStreamListener(std::shared_ptr<quicTransport> t);

// Sends one datagram from the transport's socket, outside QUIC (the punch
// datagrams). A full socket buffer drops it; other send errors come back.
boost::asio::awaitable<boost::system::error_code> sendRaw(std::shared_ptr<quicTransport> t, std::string data,
                                                          boost::asio::ip::udp::endpoint to);

// Closes the connection (application error 0), every stream and the socket.
// Idempotent.
void closeTransport(const std::shared_ptr<quicTransport>& t);

}  // namespace zv::p2p
