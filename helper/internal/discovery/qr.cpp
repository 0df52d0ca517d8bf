/*
 * Builds the connect link as text, escaping only the account fields; addresses are joined with
 * commas as given, so they must already be URL-safe.
 */
#include "discovery/qr.h"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zv::discovery {

std::string queryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  // A literal "+" is percent-encoded, so it stays distinct from a space: "a+b c" gives "a%2Bb+c".
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

std::string BuildQRPayload(const std::vector<std::string>& addrs, int port, std::string_view userID,
                           std::string_view email) {
  if (addrs.empty() || port == 0) return "";
  std::string out = fmt::format("{}://connect?h={}&p={}&v=4", "zorvane", fmt::join(addrs, ","), port);
  // If either is empty, both are left out and the link ends at "v=4".
  if (!userID.empty() && !email.empty()) {
    out += "&uid=" + queryEscape(userID);
    out += "&email=" + queryEscape(email);
  }
  return out;
}

}  // namespace zv::discovery
