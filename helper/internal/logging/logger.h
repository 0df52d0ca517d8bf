// The structured logger: one JSON object per line.
//
//   {"time":"2026-11-25T10:33:56.5+08:00","level":"INFO","msg":"data dir ready",
//    "helperVersion":"4.0.26","helperBuild":"...","component":"usb","path":"/..."}
//
// Keys come in this order: time, level, msg, the attributes fixed on the
// logger in the order they were attached, then the call's attributes. A
// Logger is a small value; copies share the output and may be used from any
// thread. A default-constructed Logger discards everything.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zv::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Where finished lines go. Write returns the bytes written or the error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
};

// A typed attribute value: texts and numbers as JSON scalars, errors as their
// text, durations as whole nanoseconds, lists as arrays.
class Value {
 public:
  struct Raw {
    std::string json;
  };

  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(const base::Error& e) : v_(e.Text()) {}
  Value(const std::optional<base::Error>& e) {
    if (e) {
      v_ = e->Text();
    } else {
      v_ = nullptr;
    }
  }
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}
  Value(const std::vector<std::int64_t>& list) : v_(list) {}
  Value(const std::vector<int>& list) : v_(std::vector<std::int64_t>(list.begin(), list.end())) {}
  Value(Raw raw) : v_(std::move(raw)) {}

  void AppendJSON(std::string& out) const;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, std::vector<std::string>,
               std::vector<std::int64_t>, Raw>
      v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

// Appends `s` to `out` as JSON string content (no quotes): control characters,
// quotes, backslashes, U+2028/U+2029 escaped; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<Writer> out, Level level, const base::Clock* clock = &base::SystemClock());

  // A logger whose lines carry `attrs` after the ones already fixed.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger WithComponent(std::string_view name) const { return With({{"component", name}}); }

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

 private:
  struct Core {
    std::shared_ptr<Writer> out;
    Level level;
    const base::Clock* clock;
    std::mutex mu;  // one line at a time reaches the writer
  };
  std::shared_ptr<Core> core_;
  std::string fixed_;  // the fixed attributes, already as ',"k":v' JSON
};

// Collects lines in memory; for tests of components that log.
class CaptureWriter : public Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override;
  std::vector<std::string> Lines() const;
  // Lines whose "msg" is exactly `msg`.
  std::vector<std::string> WithMsg(std::string_view msg) const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace zv::logging
