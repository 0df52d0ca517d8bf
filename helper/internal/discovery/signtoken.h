// The access token presented to the maker's signaling service and its log
// endpoint: a JSON Web Token (HS256) naming the signed-in user.
//
// The signing secret is shared with the service. It is a build setting
// (ZV_SIGNALING_SECRET in CMake), so a helper started by launchd, systemd or
// the launcher has it; the environment variable ZV_SIGNALING_SECRET, when set
// and not empty, overrides it for development. It never appears in the
// source. Without either no token can be made and the token is "".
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

// The secret: the environment's, else the build's; "" when neither is set.
std::string signalingSecret();
// The same from the variable's value (null when unset) and the build's
// secret hex-encoded.
std::string signalingSecretFrom(const char* env, std::string_view builtHex);

}  // namespace zv::discovery
