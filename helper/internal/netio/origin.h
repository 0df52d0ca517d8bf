// Who is asking, as a browser tells it: the Origin and Host of a request.
//
// A browser puts the page's origin in every WebSocket upgrade and every
// cross-site POST, and the name it resolved in Host. A native client (the
// phone app, a plug-in host) sends no Origin. These helpers are pure, so every
// listener applies the same rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::netio {

// An origin or Host split into its parts; the host lower-cased, IPv6
// literals without brackets, the port made explicit from the scheme.
struct HostPort {
  std::string Host;
  int Port = 0;

  bool operator==(const HostPort&) const = default;
};

// "scheme://host[:port]" of http or https (what browsers send); nothing for
// "null", other schemes, paths, user info or malformed text.
std::optional<HostPort> ParseOrigin(std::string_view origin);

// A Host header ("name[:port]", "[v6][:port]"); a missing port is
// `defaultPort`. Nothing for malformed text.
std::optional<HostPort> ParseHostHeader(std::string_view host, int defaultPort = 80);

// True when the request names its host by something a web page on another
// site cannot make its own through public DNS: an IP literal, a single label
// ("localhost", a machine name), or a name under ".local", ".lan",
// ".home.arpa", ".internal" or ".localhost". A page that rebinds its own
// domain to this machine keeps that domain in Host.
bool HostIsAddressOrLocal(std::string_view host);

// The rule for requests a browser may send from a page: no Origin at all (a
// native client), or an Origin that is the request's own scheme (`scheme`,
// how the server is reached), host and port (the page the server itself
// served) named by address or local name. Everything else, "null" included,
// is another site.
bool SameOriginOrNative(std::optional<std::string_view> origin, std::string_view host,
                        std::string_view scheme = "http");

}  // namespace zv::netio
