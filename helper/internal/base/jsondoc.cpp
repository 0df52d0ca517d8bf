/*
 * Parses JSON into a tree of nodes, decodes nodes into C++ values and writes JSON back, compact or
 * indented. The parser's events feed a stack of open containers, and each finished value is moved
 * into the container around it until the root remains. Numbers keep their source text, so compact
 * output repeats them digit for digit and range is checked only on decoding. Both writers share
 * one escaping routine, which also replaces invalid UTF-8, since parsing lets it through. The
 * indented writer keeps its own stack and depends on properly nested Begin, Key, value and End
 * calls.
 */
#include "base/jsondoc.h"

#include <charconv>

#include <boost/json/basic_parser_impl.hpp>

namespace zv::base {

namespace {

namespace json = boost::json;

// Deeper input is rejected by the parser, which also bounds the recursion of appendCompact for
// parsed trees.
constexpr std::size_t kMaxDepth = 64;

// Builds a JSONNode tree from the parser's events. Strings, keys and
// numbers may arrive in parts; the parts are joined before the node is made.
class treeBuilder {
 public:
  // The parser requires these limits from its handler; -1 turns into the largest size_t, so none
  // is set here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(JSONNode::Kind::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(JSONNode::Kind::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    // The key waits in its object's frame, not in part_, because a nested value may bring its own
    // keys and strings before it is added.
    stack_.back().key = std::move(part_);
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return text(JSONNode::Kind::String, s); }
  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored and the literal kept: 1.50 stays "1.50", and integers beyond 64
  // bits lose no digits.
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return text(JSONNode::Kind::Number, s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return text(JSONNode::Kind::Number, s); }
  bool on_double(double, json::string_view s, json::error_code&) { return text(JSONNode::Kind::Number, s); }
  bool on_bool(bool b, json::error_code&) {
    JSONNode n;
    n.kind = JSONNode::Kind::Bool;
    n.boolean = b;
    return add(std::move(n));
  }
  bool on_null(json::error_code&) { return add(JSONNode{}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  JSONNode root;

 private:
  struct frame {
    JSONNode node;
    std::string key;
  };

  bool text(JSONNode::Kind kind, json::string_view s) {
    JSONNode n;
    n.kind = kind;
    // part_ holds earlier pieces and `s` the last: "hel" and "lo" give "hello". A moved-from
    // string has no defined content, hence the clear.
    n.text = std::move(part_);
    n.text.append(s.data(), s.size());
    part_.clear();
    return add(std::move(n));
  }
  bool open(JSONNode::Kind kind) {
    frame f;
    f.node.kind = kind;
    stack_.push_back(std::move(f));
    return true;
  }
  // A container joins its parent only now, complete; the pop must come first so that add sees the
  // parent on top.
  bool close() {
    JSONNode n = std::move(stack_.back().node);
    stack_.pop_back();
    return add(std::move(n));
  }
  bool add(JSONNode n) {
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    frame& top = stack_.back();
    if (top.node.kind == JSONNode::Kind::Object) {
      // Duplicate keys are all kept, in input order.
      top.node.members.emplace_back(std::move(top.key), std::move(n));
      top.key.clear();
    } else {
      top.node.items.push_back(std::move(n));
    }
    return true;
  }

  std::vector<frame> stack_;
  std::string part_;
};

// Judges by spelling, not value: 1.0 and 1e3 do not count as integers.
bool isIntegerLiteral(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// Quotes a number's text but names only the kind of other values, so string contents stay out of
// messages.
Error typeError(const JSONNode& node, std::string_view want) {
  if (node.kind == JSONNode::Kind::Number) return Errorf("cannot read number {} as {}", node.text, want);
  return Errorf("cannot read {} as {}", KindName(node.kind), want);
}

void appendCompact(std::string& out, const JSONNode& n) {
  switch (n.kind) {
    case JSONNode::Kind::Null:
      out += "null";
      break;
    case JSONNode::Kind::Bool:
      out += n.boolean ? "true" : "false";
      break;
    case JSONNode::Kind::Number:
      out += n.text;
      break;
    case JSONNode::Kind::String:
      AppendQuotedJSON(out, n.text);
      break;
    case JSONNode::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ',';
        appendCompact(out, n.items[i]);
      }
      out += ']';
      break;
    case JSONNode::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        if (i) out += ',';
        AppendQuotedJSON(out, n.members[i].first);
        out += ':';
        appendCompact(out, n.members[i].second);
      }
      out += '}';
      break;
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Len(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Six bits per continuation byte: E2 82 AC builds 0x2, 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects values that fit a shorter form, such as E0 80 80 for 0, and those above the Unicode
  // limit.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

}  // namespace

Result<JSONNode> ParseJSON(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD when written back
  json::basic_parser<treeBuilder> p(opt);
  json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after the first complete value and its trailing whitespace, so unread bytes
  // mean extra input, as in "[1] x".
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return Fail(Errorf("parse json: {}", ec.message()));
  if (!p.done()) return Fail(Error("parse json: incomplete"));
  return std::move(p.handler().root);
}

std::string CompactJSON(const JSONNode& node) {
  std::string out;
  appendCompact(out, node);
  return out;
}

// Folds only ASCII letters: "UserID" equals "userid", while bytes outside ASCII must match
// exactly.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view KindName(JSONNode::Kind kind) {
  switch (kind) {
    case JSONNode::Kind::Null:
      return "null";
    case JSONNode::Kind::Bool:
      return "boolean";
    case JSONNode::Kind::Number:
      return "number";
    case JSONNode::Kind::String:
      return "string";
    case JSONNode::Kind::Array:
      return "array";
    case JSONNode::Kind::Object:
      return "object";
  }
  return "value";
}

// Null succeeds and leaves `out` as it was, so a caller's default survives; a type error does not
// touch it either.
Result<void> DecodeString(const JSONNode& node, std::string& out) {
  if (node.IsNull()) return {};
  if (node.kind != JSONNode::Kind::String) return Fail(typeError(node, "string"));
  out = node.text;
  return {};
}

Result<void> DecodeInt64(const JSONNode& node, std::int64_t& out) {
  if (node.IsNull()) return {};
  if (node.kind != JSONNode::Kind::Number || !isIntegerLiteral(node.text)) return Fail(typeError(node, "integer"));
  std::int64_t v = 0;
  const char* first = node.text.data();
  const char* last = first + node.text.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Rejects what does not fit, such as 9223372036854775808, one above the maximum.
  if (ec != std::errc() || ptr != last) return Fail(typeError(node, "integer"));
  out = v;
  return {};
}

Result<void> DecodeBool(const JSONNode& node, bool& out) {
  if (node.IsNull()) return {};
  if (node.kind != JSONNode::Kind::Bool) return Fail(typeError(node, "boolean"));
  out = node.boolean;
  return {};
}

// Unlike the scalar decoders, null clears `out`, which keeps it apart from [], an empty list. The
// list is built aside, so a bad item leaves `out` unchanged.
Result<void> DecodeStringList(const JSONNode& node, std::optional<std::vector<std::string>>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  if (node.kind != JSONNode::Kind::Array) return Fail(typeError(node, "list of strings"));
  std::vector<std::string> list;
  list.reserve(node.items.size());
  for (const JSONNode& item : node.items) {
    std::string s;
    // A null item leaves `s` empty and so becomes an empty string.
    if (auto r = DecodeString(item, s); !r) return r;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

void AppendJSONEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    std::size_t len = utf8Len(s);
    if (len == 0) {
      // Only one byte is dropped, so reading resumes at the next possible start: E2 82 followed by
      // "a" gives two replacements, then "a".
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    std::string_view seq = s.substr(0, len);
    // U+2028 and U+2029 end lines in JavaScript; escape them for readers that eval.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    s.remove_prefix(len);
  }
}

void AppendQuotedJSON(std::string& out, std::string_view s) {
  out += '"';
  AppendJSONEscaped(out, s);
  out += '"';
}

// Places the separator and indentation due before a value or key. In {"a": 1} the key takes a new
// line and two spaces, and the value then finds afterKey_ set and stays on that line. The root
// gets neither.
void PrettyJSON::beginValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

// Popping first puts the bracket at the enclosing level's indentation; an empty container closes
// on the same line, as {} or []. Needs a matching Begin, since back() on an empty stack is
// undefined.
void PrettyJSON::end(char close) {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) {
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
  }
  out_ += close;
}

PrettyJSON& PrettyJSON::BeginObject() {
  // Before the push, because the comma and indentation belong to the enclosing container.
  beginValue();
  out_ += '{';
  stack_.push_back({});
  return *this;
}

PrettyJSON& PrettyJSON::EndObject() {
  end('}');
  return *this;
}

PrettyJSON& PrettyJSON::BeginArray() {
  beginValue();
  out_ += '[';
  stack_.push_back({});
  return *this;
}

PrettyJSON& PrettyJSON::EndArray() {
  end(']');
  return *this;
}

PrettyJSON& PrettyJSON::Key(std::string_view key) {
  beginValue();
  AppendQuotedJSON(out_, key);
  out_ += ": ";
  // Keeps the next value on this line; one value must follow before another key.
  afterKey_ = true;
  return *this;
}

// Like the other scalars, works as root, array item or value after a key; beginValue tells them
// apart.
PrettyJSON& PrettyJSON::String(std::string_view s) {
  beginValue();
  AppendQuotedJSON(out_, s);
  return *this;
}

PrettyJSON& PrettyJSON::Int(std::int64_t n) {
  beginValue();
  out_ += std::to_string(n);
  return *this;
}

PrettyJSON& PrettyJSON::Bool(bool b) {
  beginValue();
  out_ += b ? "true" : "false";
  return *this;
}

PrettyJSON& PrettyJSON::Null() {
  beginValue();
  out_ += "null";
  return *this;
}

}  // namespace zv::base
