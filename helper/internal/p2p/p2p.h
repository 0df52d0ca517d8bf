// Server: the peer-to-peer QUIC link to a phone outside the LAN.
//
// For one phone request (candidate addresses and a nonce, brought by
// signaling) Accept opens a UDP socket, learns its public address from the
// STUN server, starts a QUIC listener on that same socket, punches holes
// towards the phone's candidates and returns the public address and the
// certificate fingerprint for the answer. The phone's QUIC connection must
// name the nonce as TLS server name and speak ALPN "zv-p2p"; each stream it
// opens is then served by `Serve` (the LAN server's ServeExtra) as one HTTP
// connection, so the phone runs the ordinary session over it. One Accept
// serves exactly one connection, and releases its socket and tasks when that
// connection ends or none came.
//
// The certificate is made per Server on first use and made anew once it
// nears the end of its validity (or the wall clock went back before its
// start), so a helper that runs for months never offers an expired one; a
// connection keeps the certificate it was accepted with. Accept may be
// called from any thread, several at once; the fields are set before the
// first call and never change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "netio/anystream.h"
#include "netutil/natprobe.h"

namespace zv::p2p {

inline constexpr std::string_view kALPN = "zv-p2p";
inline constexpr std::string_view kPunch = "zv-punch";

// Durations of one Accept; tests shorten them.
struct Timing {
  std::chrono::nanoseconds AcceptWindow = std::chrono::seconds(20);
  std::chrono::nanoseconds PunchInterval = std::chrono::milliseconds(150);
  std::chrono::nanoseconds PunchDuration = std::chrono::seconds(8);
  std::chrono::nanoseconds KeepAlive = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds STUNLimit = std::chrono::seconds(5);
  // How long the phone's host-name candidates may take to resolve, together.
  std::chrono::nanoseconds ResolveLimit = std::chrono::seconds(2);
  // Punching can be switched off to show that a NAT needs it.
  bool Punch = true;
  netutil::ProbeOptions Probe;
};

struct AcceptResult {
  std::vector<std::string> Addrs;  // the public address, "ip:port"
  std::string Fingerprint;         // SHA-256 of the certificate's DER, lower-case hex
};

struct certState;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string STUNHost;
  std::uint16_t STUNPort = 3478;
  // Serves HTTP on a listener until it fails or closes.
  std::function<boost::asio::awaitable<base::Result<void>>(std::shared_ptr<netio::StreamListener>)> Serve;
  logging::Logger Log;
  // Empty: netutil::ListenUDPPhysical.
  std::function<base::Result<boost::asio::ip::udp::socket>(const boost::asio::any_io_executor&)> ListenUDP;
  Timing timing;
  // The wall clock for the certificate's validity; empty: the system's.
  std::function<std::chrono::system_clock::time_point()> WallClock;

  // Sets up the link for one phone request and returns once the listener is
  // up; serving goes on in the background until the connection ends (or no
  // connection came within the accept window, or `ctx` ended).
  boost::asio::awaitable<base::Result<AcceptResult>> Accept(base::Context ctx, std::string appPeerID,
                                                            std::string deviceName,
                                                            std::vector<std::string> candidates, std::string nonce);

  // The fingerprint of this Server's current certificate, made on first use
  // and renewed near its end; a failure to make the first one is kept and
  // returned every time.
  base::Result<std::string> certificate();

  // Accepts whose background work has not ended yet.
  int Active() const { return active_->load(); }

 private:
  // The current certificate and its fingerprint.
  base::Result<std::pair<std::shared_ptr<certState>, std::string>> currentCert();

  std::mutex certMu;
  std::shared_ptr<certState> cert;
  std::string fp;
  std::optional<base::Error> certErr;
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

// True when GnuTLS accepts `nonce` as a TLS server name, so a client sending
// it can pass the handshake: letters, digits, '-' and '.', 1 to 255 bytes.
bool usableNonce(std::string_view nonce);

// A phone has a few candidates; a request may list thousands, and each kept
// one is resolved and punched. Only the first ones are looked at.
inline constexpr std::size_t kMaxPhoneCandidates = 8;

// Looks up one host name as an IPv4 UDP endpoint; none when it does not
// resolve.
using CandidateLookup = std::function<boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>>(
    std::string host, std::string port)>;

// The first kMaxPhoneCandidates "host:port" candidates as IPv4 UDP endpoints,
// in order; the ones that do not parse or resolve are dropped. Host names are
// looked up together, and those not resolved within `limit` or before `ctx`
// ends are dropped too. `lookup` defaults to the system resolver.
boost::asio::awaitable<std::vector<boost::asio::ip::udp::endpoint>> resolveCandidates(
    base::Context ctx, std::vector<std::string> candidates, std::chrono::nanoseconds limit,
    CandidateLookup lookup = {});

}  // namespace zv::p2p
