// The session token plug-ins present on connect. A new one is made at every
// start of the helper and written to "helper.token"; it never changes while
// the helper runs, so Matches may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::lifecycle {

class Token {
 public:
  Token() = default;
  explicit Token(std::string value) : value(std::move(value)) {}

  // Exact comparison in time that depends only on the lengths, never on where
  // the texts differ.
  bool Matches(std::string_view text) const;
  const std::string& Text() const { return value; }

 private:
  std::string value;
};

// 32 bytes from the system's random source as 64 lower-case hex digits,
// written to "helper.token". Errors: "read random: %w", "write tmp token: %w",
// "rename token: %w".
base::Result<Token> NewToken(const std::string& data_dir);

}  // namespace zv::lifecycle
