/*
 * Derives the account tag from a prefixed hash cut to 32 bits, so two accounts can share a tag and
 * a match alone does not prove identity.
 */
#include "discovery/owner.h"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace zv::discovery {

std::string OwnerFingerprint(std::string_view userID) {
  if (userID.empty() || userID == kAnonymousSubject) return "";
  std::string input = "zorvane-owner:";
  input.append(userID);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace zv::discovery
