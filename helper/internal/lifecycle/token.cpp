/*
 * Makes the session token and compares texts with it; NewToken hands a token back only once its
 * file is written.
 */
#include "lifecycle/token.h"

#include <sys/random.h>

#include "base/files.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

bool Token::Matches(std::string_view text) const {
  // A default-made token is empty and must match nothing, not even ""; equal sizes also keep
  // text[i] in range below.
  if (value.empty() || text.size() != value.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    diff |= static_cast<unsigned char>(value[i] ^ text[i]);
  }
  // Keep the comparison from being turned into an early-exit loop.
  volatile unsigned char result = diff;
  return result == 0;
}

base::Result<Token> NewToken(const std::string& data_dir) {
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so this goes on until all 32
  // are in.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrapf(base::Error::LastErrno(), "read random"));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned char b : raw) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  if (auto r = base::WriteFileAtomic(Join(data_dir, "helper.token"), text, "token"); !r) return base::Fail(r.error());
  return Token(std::move(text));
}

}  // namespace zv::lifecycle
