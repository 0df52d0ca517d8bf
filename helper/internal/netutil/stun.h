// STUN Binding messages (RFC 5389), just enough to learn the public address
// of a UDP socket: the 20-byte request and the XOR-MAPPED-ADDRESS of a
// success response. Pure functions; they never touch a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace zv::netutil {

using StunTxID = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;

// A Binding request without attributes.
std::array<std::uint8_t, kStunHeaderSize> BuildBindingRequest(const StunTxID& tx);

// The IPv4 XOR-MAPPED-ADDRESS of a Binding success response carrying `tx`,
// or none when `msg` is anything else: too short, another type or cookie,
// another transaction, attributes that run past the end, or only a
// MAPPED-ADDRESS / IPv6 answer. Never reads outside `msg`.
std::optional<boost::asio::ip::udp::endpoint> ParseBindingResponse(std::span<const std::uint8_t> msg,
                                                                   const StunTxID& tx);

}  // namespace zv::netutil
