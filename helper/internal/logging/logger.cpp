/*
 * Builds each log record as one line of JSON by appending to a single string, then hands the
 * finished line to a writer. With renders its attributes once into a stored fragment, and Log puts
 * that fragment between the message and the call's own attributes, so both kinds take the same
 * path through AppendAttr and Value::AppendJSON. Copies of a logger share one core, whose mutex
 * guards the write. The capturing writer keeps the raw text and splits it into lines on request.
 */
#include "logging/logger.h"

#include <cmath>

#include <fmt/format.h>

#include "base/jsondoc.h"
#include "base/timefmt.h"

namespace zv::logging {

namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a Level cast from a number that matches no enumerator; such a line is
  // labelled INFO.
  return "INFO";
}

void AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {  // NaN and infinities have no JSON form
    // Quoted so that the line still parses: NaN becomes the string "nan".
    out += fmt::format("\"{}\"", d);
    return;
  }
  out += fmt::format("{}", d);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { base::AppendJSONEscaped(out, s); }

void Value::AppendJSON(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          AppendJSONString(out, v);
          out += '"';
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += '"';
            AppendJSONString(out, v[i]);
            out += '"';
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += fmt::format("{}", v[i]);
          }
          out += ']';
        } else {
          // Raw is the one alternative left. Its text goes out unescaped, so it must itself be
          // valid JSON or the whole line is broken.
          out += v.json;
        }
      },
      v_);
}

namespace {
void AppendAttr(std::string& out, const Attr& a) {
  // The attribute brings its own leading comma, which fits because "msg" comes before it: port
  // 9527 adds ,"port":9527.
  out += ",\"";
  AppendJSONString(out, a.key);
  out += "\":";
  a.value.AppendJSON(out);
}
}  // namespace

Logger::Logger(std::shared_ptr<Writer> out, Level level, const base::Clock* clock)
    : core_(std::make_shared<Core>()) {
  core_->out = std::move(out);
  core_->level = level;
  // Kept as a bare pointer, so the clock must outlive every copy of this logger.
  core_->clock = clock;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  // Rendering now means the key views in attrs need not outlive this call.
  for (const auto& a : attrs) AppendAttr(l.fixed_, a);
  return l;
}

bool Logger::Enabled(Level level) const { return core_ && core_->out && level >= core_->level; }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(160 + fixed_.size() + msg.size());
  line += "{\"time\":\"";
  line += base::FormatRFC3339NanoLocal(core_->clock->Now());
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":\"";
  AppendJSONString(line, msg);
  line += '"';
  line += fixed_;
  for (const auto& a : attrs) AppendAttr(line, a);
  line += "}\n";
  // Formatting is done before the lock, so threads queue only for the write; two lines can
  // therefore land in the opposite order to their times.
  std::lock_guard lock(core_->mu);
  (void)core_->out->Write(line);
}

base::Result<std::size_t> CaptureWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return data.size();
}

std::vector<std::string> CaptureWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline is left out: "a\nb" yields just "a".
  for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buf_.substr(start, nl - start));
  }
  return lines;
}

std::vector<std::string> CaptureWriter::WithMsg(std::string_view msg) const {
  std::string needle = "\"msg\":\"";
  // Escaped the same way as in Log, so a message with quotes still matches; the closing quote
  // keeps "usb" from matching "usb connect failed".
  AppendJSONString(needle, msg);
  needle += '"';
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace zv::logging
