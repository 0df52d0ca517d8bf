// JSON documents for the helper's stored files.
//
// Boost.JSON's DOM merges repeated object keys and turns numbers into
// binary values. Our stored files need both kept: a repeated key is decided
// by its last occurrence, keys are matched without regard to ASCII letter
// case, and some numbers must keep their literal text ("1.5e3" stays
// "1.5e3"). JSONNode is a plain tree that keeps every member in source order
// and every number as written; the Decode* helpers read one member into a
// typed field the way a strict typed decoder does (null leaves the field
// alone, a value of another type is an error).
//
// PrettyJSON writes the stored-file layout: two spaces per level, one member
// or element per line, "{}" and "[]" for empty containers, no trailing
// newline. Strings are escaped as JSON requires; invalid UTF-8 becomes
// U+FFFD so that what we write always parses again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zv::base {

struct JSONNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // A string's decoded value, or a number's literal text.
  std::string text;
  std::vector<JSONNode> items;
  std::vector<std::pair<std::string, JSONNode>> members;

  bool IsNull() const { return kind == Kind::Null; }
};

// Parses one JSON text (surrounding white space allowed, nothing else).
// Nesting deeper than 64 levels is refused.
Result<JSONNode> ParseJSON(std::string_view text);

// The node as compact JSON text; numbers keep their literal text.
std::string CompactJSON(const JSONNode& node);

// ASCII case-insensitive key comparison.
bool KeyEquals(std::string_view a, std::string_view b);

// Kind names used in decode errors ("string", "number", ...).
std::string_view KindName(JSONNode::Kind kind);

Result<void> DecodeString(const JSONNode& node, std::string& out);
// Accepts only integer literals (no fraction, no exponent) within int64.
Result<void> DecodeInt64(const JSONNode& node, std::int64_t& out);
Result<void> DecodeBool(const JSONNode& node, bool& out);
// null makes the list absent; null elements become empty strings.
Result<void> DecodeStringList(const JSONNode& node, std::optional<std::vector<std::string>>& out);

// Appends `s` escaped for a JSON string, without the quotes: quotes,
// backslashes and control characters escaped, U+2028/U+2029 too (they end
// lines in JavaScript); invalid UTF-8 becomes U+FFFD.
void AppendJSONEscaped(std::string& out, std::string_view s);
// Appends `s` as a quoted JSON string.
void AppendQuotedJSON(std::string& out, std::string_view s);

class PrettyJSON {
 public:
  PrettyJSON& BeginObject();
  PrettyJSON& EndObject();
  PrettyJSON& BeginArray();
  PrettyJSON& EndArray();
  PrettyJSON& Key(std::string_view key);
  PrettyJSON& String(std::string_view s);
  PrettyJSON& Int(std::int64_t n);
  PrettyJSON& Bool(bool b);
  PrettyJSON& Null();
  // Member shorthands.
  PrettyJSON& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  PrettyJSON& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  PrettyJSON& Field(std::string_view key, const std::string& s) { return Key(key).String(s); }
  PrettyJSON& Field(std::string_view key, std::int64_t n) { return Key(key).Int(n); }
  PrettyJSON& Field(std::string_view key, bool b) { return Key(key).Bool(b); }

  const std::string& Text() const { return out_; }

 private:
  void beginValue();
  void end(char close);

  struct level {
    bool empty = true;
  };
  std::string out_;
  std::vector<level> stack_;
  bool afterKey_ = false;
};

}  // namespace zv::base
