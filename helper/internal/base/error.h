// Error values and Result<T>.
//
// An Error is a text with an optional wrapped cause, like the errors the helper
// reports in logs and to peers ("bind lan server 0.0.0.0:9527: address in use").
// Errors that callers compare (another helper instance running, a cancelled
// context) are sentinels: `Is` walks the cause chain looking for one by
// identity, never by text. Errors are cheap to copy (one shared node) and
// immutable, so they may cross threads freely.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zv::base {

class Error {
 public:
  // A fresh error with the given text and no identity of its own.
  explicit Error(std::string text);

  // A comparable error value: copies of it are found again by `Is`.
  static Error Sentinel(std::string text);

  // A system error: its text is the system's message for the code; `Code()`
  // gives the code back so callers can tell ECONNREFUSED from a time-out.
  static Error FromCode(std::error_code code);
  static Error FromErrno(int err) { return FromCode(std::error_code(err, std::system_category())); }
  static Error LastErrno() { return FromErrno(errno); }

  const std::string& Text() const { return node_->text; }

  // The first system error code found along the cause chain (empty if none).
  std::error_code Code() const;

  // True when `target` (a sentinel) is this error or one of its causes.
  bool Is(const Error& target) const;

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // Wraps `cause` as "<context>: <cause text>".
  static Error Wrap(std::string_view context, const Error& cause);

  // "<cause text>: <detail>", still matching `cause`: a sentinel that
  // carries what went wrong underneath it ("could not reach server: ...").
  static Error Annotate(const Error& cause, std::string_view detail);

 private:
  struct Node {
    std::string text;
    std::error_code code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Formats a new error: Errorf("bad port {}", port).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a context and wraps `cause` behind it: Wrapf(err, "lock {}", path)
// gives "lock /x/helper.lock: <cause>". Covers the "...: %w" texts.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a Result-returning function.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zv::base

template <>
struct fmt::formatter<zv::base::Error> : fmt::formatter<std::string_view> {
  auto format(const zv::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
