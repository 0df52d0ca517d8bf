// The access token presented to the maker's signaling service and its log
// endpoint: a JSON Web Token (HS256) naming the signed-in user.
//
// The signing secret is shared with the service and is a runtime setting,
// the environment variable ZV_SIGNALING_SECRET; it never appears in the
// source. Without it no token can be made and the token is "".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::discovery {

// Who a token names when nobody is signed in.
inline constexpr std::string_view kAnonymousSubject = "fuqy-xjzw-5";

// A token for `subject` (kAnonymousSubject when empty), issued now and valid
// for 24 hours; "" when no secret is set.
std::string SignalingJWT(std::string_view subject);

// The same with the secret and the issue time (Unix seconds) given.
std::string signalingJWTAt(std::string_view subject, std::string_view secret, std::int64_t issuedAt);

// The secret from the environment; "" when unset.
std::string signalingSecret();

}  // namespace zv::discovery
