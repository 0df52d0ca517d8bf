// HTTPClient: outgoing HTTP requests to the maker's services (account
// service, log endpoint).
//
// https is always verified: the peer's certificate chain against OpenSSL's
// default verify paths (so SSL_CERT_FILE and SSL_CERT_DIR apply) and its
// name against the URL's host, with SNI set for host names. There is no way
// to turn verification off. Plain http is refused unless the options allow
// it, for the few endpoints that are plain by configuration.
//
// Each request runs on its own connection and is bounded as a whole by the
// time-out, from the name look-up to the last byte of the answer, so a peer
// that trickles its answer cannot hold a caller past it. The answer body is
// read up to MaxBody bytes; anything beyond is dropped unread and the body
// is returned cut (Truncated says so).
//
// Do blocks the calling thread: call it from the blocking pool, never from an
// I/O thread. The client keeps no state between calls and may be used from
// any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zv::netio {

struct HTTPClientOptions {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(20);
  std::size_t MaxBody = 1024 * 1024;
  bool AllowPlainHTTP = false;
};

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;
  bool Truncated = false;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions opts = {}) : opts_(opts) {}

  // One request/answer exchange. Errors: a bad URL, the connection or TLS
  // handshake failing (certificate refused included), the time-out, or `ctx`
  // ending before the answer's head arrived; once the head is in, a failure
  // reading the body is "read body: <cause>".
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req) const;

  const HTTPClientOptions& Options() const { return opts_; }

 private:
  HTTPClientOptions opts_;
};

// Appends `s` escaped for a query string (form encoding: a space is "+",
// every byte but letters, digits and "-_.~" is %XX).
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace zv::netio
