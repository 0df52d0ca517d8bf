// DNS messages for A lookups: the query and the reading of its answer.
// Pure functions that never touch a socket, so they can be tested and fuzzed
// on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace zv::netutil {

// A query for the A records of `host` (a trailing dot is allowed); none when
// the name cannot be encoded (empty or over-long labels or name).
std::optional<std::vector<std::uint8_t>> BuildAQuery(std::uint16_t id, std::string_view host);

struct DNSAnswer {
  bool truncated = false;
  std::uint8_t rcode = 0;
  std::vector<boost::asio::ip::address_v4> addrs;
};

// Reads the answer to `query` (as built by BuildAQuery): none unless it
// carries the query's ID and question; the A records of the answer section in
// order. Never reads outside `msg`.
std::optional<DNSAnswer> ParseAResponse(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> query);

}  // namespace zv::netutil
