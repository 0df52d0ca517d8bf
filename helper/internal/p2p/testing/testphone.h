// Test support: a phone's QUIC client, on ngtcp2 with GnuTLS, written from
// the link's description alone (it shares no code with the helper's side).
// It dials with a chosen server name and ALPN, pins the certificate's
// fingerprint, opens bidirectional streams and reads what comes back. Not
// part of the helper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zv::p2p::testing {

using namespace std::chrono_literals;

struct PhoneConfig {
  std::string serverName;       // sent as SNI; empty: none
  std::string alpn = "zv-p2p";  // empty: no ALPN extension at all
  std::string pin;              // expected SHA-256 fingerprint; empty: not checked
  std::chrono::nanoseconds idleTimeout = 30s;
  std::uint64_t maxStreamWindow = 1 << 20;
  // Never give flow-control credit back: a phone that stops reading.
  bool holdCredit = false;
  // Keep what arrives for WaitData; without it only the bytes are counted
  // (benchmarks).
  bool keepData = true;
  // Bind the phone's socket here (port 0: any).
  boost::asio::ip::udp::endpoint local{boost::asio::ip::address_v4::loopback(), 0};
  // An IPv4 UDP socket to use instead (made in another network namespace,
  // say); the phone takes it over.
  int fd = -1;
};

class QUICPhone {
 public:
  static std::shared_ptr<QUICPhone> Dial(boost::asio::io_context& io, boost::asio::ip::udp::endpoint server,
                                         PhoneConfig cfg);
  ~QUICPhone();

  // True once the handshake completed; false when the connection ended first
  // or `timeout` passed.
  bool WaitHandshake(std::chrono::milliseconds timeout = 20s);
  // Why the connection ended (the server's CONNECTION_CLOSE, "idle timeout",
  // ...), or none while it is still up after `timeout`.
  std::optional<std::string> WaitClosed(std::chrono::milliseconds timeout = 20s);
  // The server's close as error code and reason.
  std::uint64_t CloseCode();
  std::string CloseReason();

  // A new bidirectional stream, or -1.
  std::int64_t OpenStream();
  void Send(std::int64_t stream, std::string data, bool fin = false);
  // Waits until the bytes received on `stream` satisfy `done` (called under
  // the phone's lock), and returns them; none after `timeout`.
  std::optional<std::string> WaitData(std::int64_t stream, const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout = 20s);
  // True once at least `n` bytes arrived on `stream` in all (nothing is
  // copied: for benchmarks).
  bool WaitBytes(std::int64_t stream, std::size_t n, std::chrono::milliseconds timeout = 20s);
  // True once the stream ended from the server's side (FIN or reset).
  bool WaitStreamEnd(std::int64_t stream, std::chrono::milliseconds timeout = 20s);
  // Streams the server let the phone open so far (its MAX_STREAMS).
  std::uint64_t StreamsLeft();
  // True once the server acknowledged the first `n` bytes sent on `stream`.
  bool WaitAcked(std::int64_t stream, std::size_t n, std::chrono::milliseconds timeout = 20s);
  // Abandons the stream's sending side (RESET_STREAM) with what is unsent.
  void Reset(std::int64_t stream);
  // Goes on from a fresh socket on another port, as a phone whose NAT
  // mapping changed; false when the new path could not be set up.
  bool Rebind();

  // Sends CONNECTION_CLOSE (application error 0) and stops.
  void Close();
  // Stops sending and reading without a word, as a phone that lost its
  // network would.
  void Vanish();

  boost::asio::ip::udp::endpoint LocalEndpoint() const;

  struct impl;

 private:
  explicit QUICPhone(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  std::shared_ptr<impl> p_;
};

// A STUN server on loopback that answers every Binding request with the
// sender's own address (what a server sees without NAT).
class LoopbackSTUN {
 public:
  explicit LoopbackSTUN(boost::asio::io_context& io);
  ~LoopbackSTUN();
  std::uint16_t Port() const;
  int Requests() const;

  struct impl;

 private:
  std::shared_ptr<impl> p_;
};

}  // namespace zv::p2p::testing
