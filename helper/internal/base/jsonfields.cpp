/*
 * Reads typed fields out of a Boost.JSON object, tolerating absent and null ones. Each typed
 * reader looks its key up through one shared lookup, checks the stored type, and then either
 * writes the target or records a mismatch. Only the first mismatch survives, so a caller can read
 * many fields in a row and ask for the outcome once at the end. The object is borrowed, not
 * copied, and must outlive the reader.
 */
#include "base/jsonfields.h"

#include <climits>

#include <fmt/format.h>

namespace json = boost::json;

namespace zv::base {

const json::value* JSONFields::raw(std::string_view key) const {
  if (!obj_) return nullptr;
  const json::value* v = obj_->if_contains(key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

void JSONFields::fail(std::string_view key, std::string_view want) {
  // Later mismatches are dropped, so the order of the reads decides which one is reported.
  if (!err_) err_ = Errorf("{}: want {}", key, want);
}

Result<void> JSONFields::result() const {
  if (err_) return Fail(*err_);
  return {};
}

void JSONFields::str(std::string_view key, std::string& out) {
  const json::value* v = raw(key);
  if (!v) return;
  if (!v->is_string()) return fail(key, "string");
  out = std::string(v->get_string());
}

namespace {

std::optional<std::int64_t> asInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Boost.JSON's parser uses uint64 only for integers above INT64_MAX, but a value built in code
  // may hold a small one, which is accepted here. Doubles fall through to nullopt, even 2.0.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

void JSONFields::i64(std::string_view key, std::int64_t& out) {
  const json::value* v = raw(key);
  if (!v) return;
  if (auto n = asInt64(*v)) {
    out = *n;
  } else {
    fail(key, "integer");
  }
}

void JSONFields::i32(std::string_view key, int& out) {
  const json::value* v = raw(key);
  if (!v) return;
  auto n = asInt64(*v);
  // The range test must precede the cast: 4294967296 fits int64 but would narrow to 0.
  if (!n || *n < INT_MIN || *n > INT_MAX) return fail(key, "32-bit integer");
  out = static_cast<int>(*n);
}

void JSONFields::f64(std::string_view key, double& out) {
  const json::value* v = raw(key);
  if (!v) return;
  if (!v->is_number()) return fail(key, "number");
  // Integers are converted too, so 2 reads as 2.0.
  out = v->to_number<double>();
}

void JSONFields::boolean(std::string_view key, bool& out) {
  const json::value* v = raw(key);
  if (!v) return;
  if (!v->is_bool()) return fail(key, "boolean");
  out = v->get_bool();
}

void JSONFields::strings(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = raw(key);
  if (!v) return;
  const json::array* a = v->if_array();
  if (!a) return fail(key, "list of strings");
  // Filled aside and moved in at the end, so earlier contents of the target are replaced, not
  // appended to.
  std::vector<std::string> list;
  list.reserve(a->size());
  for (const json::value& item : *a) {
    if (item.is_string()) {
      list.emplace_back(item.get_string());
    } else {
      // A bad element doesn't stop the loop; its empty placeholder keeps later positions:
      // ["a",null,3,"b"] gives "a", "", "", "b".
      if (!item.is_null()) fail(key, "list of strings");
      list.emplace_back();
    }
  }
  out = std::move(list);
}

std::string FieldString(const json::value& obj, std::string_view key) {
  std::string out;
  // The reader is a temporary, so any mismatch it records is discarded with it.
  JSONFields(obj).str(key, out);
  return out;
}

std::int64_t FieldInt(const json::value& obj, std::string_view key) {
  std::int64_t out = 0;
  JSONFields(obj).i64(key, out);
  return out;
}

double FieldNumber(const json::value& obj, std::string_view key) {
  double out = 0;
  JSONFields(obj).f64(key, out);
  return out;
}

bool FieldBool(const json::value& obj, std::string_view key) {
  bool out = false;
  JSONFields(obj).boolean(key, out);
  return out;
}

std::vector<std::string> FieldStrings(const json::value& obj, std::string_view key) {
  std::vector<std::string> out;
  JSONFields(obj).strings(key, out);
  return out;
}

}  // namespace zv::base
