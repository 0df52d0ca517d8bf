// The QR payload that plug-ins show: a zorvane://connect URL naming the
// addresses and port of the LAN preview server, and the signed-in account.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::discovery {

// "zorvane://connect?h=<addrs joined by ,>&p=<port>&v=4", plus
// "&uid=...&email=..." (query-escaped) when both are non-empty; "" when there
// are no addresses or the port is 0. Addresses are taken as they are: they
// come from the interface list, never from outside input.
std::string BuildQRPayload(const std::vector<std::string>& addrs, int port, std::string_view userID,
                           std::string_view email);

// `s` escaped as a URL query component: space as "+", everything but
// unreserved characters as %XX.
std::string queryEscape(std::string_view s);

}  // namespace zv::discovery
