// What the helper's TCP connections share: the accept rule of the servers'
// accept loops (the plug-in bus and the LAN server) and the options of every
// socket they accept or the helper dials.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/system/error_code.hpp>

namespace zv::asiolib {

// True for accept errors that pass (out of descriptors or memory, a client
// that gave up before the accept): the loop waits a moment and goes on
// instead of ending the server.
bool TransientAcceptError(const boost::system::error_code& ec);

// Keep-alive probes of a connected TCP socket: a peer that vanished without a
// FIN (Wi-Fi lost, phone asleep) is noticed after idle + count * interval
// seconds, 25 s, instead of never while no frames flow.
inline constexpr int kKeepAliveIdleSec = 10;
inline constexpr int kKeepAliveIntervalSec = 5;
inline constexpr int kKeepAliveCount = 3;

// Sets the options every accepted or dialled TCP socket of the helper gets:
// the keep-alive probes above, and TCP_NODELAY, since frames and control
// messages are latency-bound and Nagle with delayed ACKs would hold a tile
// delta back by tens of milliseconds. Best effort: a socket that refuses an
// option still carries traffic, so failures are not reported.
void SetTCPOptions(int fd);

template <typename Protocol, typename Executor>
void SetTCPOptions(boost::asio::basic_stream_socket<Protocol, Executor>& sock) {
  SetTCPOptions(sock.native_handle());
}

}  // namespace zv::asiolib
