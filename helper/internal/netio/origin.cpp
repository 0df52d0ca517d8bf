#include "netio/origin.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "base/ascii.h"

namespace zv::netio {

namespace {

bool validHostChars(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

std::optional<int> parsePort(std::string_view s) {
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<HostPort> ParseHostHeader(std::string_view host, int defaultPort) {
  HostPort hp;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(std::string(host.substr(1, end - 1)), ec);
    if (ec) return std::nullopt;
    hp.Host = addr.to_string();
    rest = host.substr(end + 1);
  } else {
    auto colon = host.find(':');
    hp.Host = base::ASCIILower(host.substr(0, colon));
    if (!validHostChars(hp.Host)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (rest.empty()) {
    hp.Port = defaultPort;
    return hp;
  }
  if (rest.front() != ':') return std::nullopt;
  auto port = parsePort(rest.substr(1));
  if (!port) return std::nullopt;
  hp.Port = *port;
  return hp;
}

std::optional<HostPort> ParseOrigin(std::string_view origin) {
  const std::string o = base::ASCIILower(origin);
  int defaultPort;
  std::string_view rest(o);
  if (rest.starts_with("http://")) {
    defaultPort = 80;
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    defaultPort = 443;
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  // An origin has no path, query or user info; a trailing "/" is tolerated.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return ParseHostHeader(rest, defaultPort);
}

bool HostIsAddressOrLocal(std::string_view host) {
  auto hp = ParseHostHeader(host);
  if (!hp) return false;
  // Names no public DNS answers for: a single label and the suffixes kept
  // for home and local networks.
  if (hp->Host.find('.') == std::string::npos) return true;
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal", ".localhost"}) {
    if (hp->Host.ends_with(suffix)) return true;
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(hp->Host, ec);
  return !ec;
}

bool SameOriginOrNative(std::optional<std::string_view> origin, std::string_view host, std::string_view scheme) {
  if (!origin) return true;
  if (!base::ASCIILower(*origin).starts_with(std::string(scheme) + "://")) return false;
  auto o = ParseOrigin(*origin);
  auto h = ParseHostHeader(host, scheme == "https" ? 443 : 80);
  return o && h && *o == *h && HostIsAddressOrLocal(host);
}

}  // namespace zv::netio
