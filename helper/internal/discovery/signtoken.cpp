/*
 * Builds the compact HS256 token for the signaling service. SignalingJWT reads the clock and the
 * secret, then hands both to signalingJWTAt, which takes them as arguments and so gives the same
 * token for the same input. An empty secret, or a failure in HMAC, comes out as an empty string
 * rather than an error.
 */
#include "discovery/signtoken.h"

#include <chrono>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "base/jsondoc.h"
#include "signsecret.h"

namespace zv::discovery {

namespace {

constexpr std::int64_t kValidity = 86400;

// Base64 with the URL alphabet and no padding, as JWT segments need. The buffer has one byte more
// than the text because EVP_EncodeBlock also writes a NUL: one input byte needs 4 + 1, and n is
// then 4.
std::string base64url(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::string signalingSecretFrom(const char* env, std::string_view builtHex) {
  if (env != nullptr && *env != '\0') return env;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < builtHex.size(); i += 2) {
    const int hi = nibble(builtHex[i]), lo = nibble(builtHex[i + 1]);
    // One bad digit discards the whole secret, so a token is not signed with half a key. "6162"
    // gives "ab", "6x62" gives "".
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string signalingSecret() {
  return signalingSecretFrom(std::getenv("ZV_SIGNALING_SECRET"), kBuiltSigningSecretHex);
}

std::string signalingJWTAt(std::string_view subject, std::string_view secret, std::int64_t issuedAt) {
  if (secret.empty()) return "";
  if (subject.empty()) subject = kAnonymousSubject;
  std::string claims = "{\"sub\":";
  base::AppendQuotedJSON(claims, subject);
  claims += fmt::format(",\"iat\":{},\"exp\":{}}}", issuedAt, issuedAt + kValidity);
  // The MAC covers these exact encoded bytes, so the same string must go into the result
  // unchanged.
  const std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen) == nullptr) {
    return "";
  }
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

std::string SignalingJWT(std::string_view subject) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return signalingJWTAt(subject, signalingSecret(), now);
}

}  // namespace zv::discovery
