// Readers for the fields of a JSON object as peers send it (plug-ins,
// phones, the signaling service).
//
// A field that is absent or null leaves its target alone. A field of another
// JSON type leaves it alone too, and the first such mismatch is kept:
// callers that must refuse a malformed record check `result()`, lenient ones
// simply go on with the fields that did decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace zv::base {

class JSONFields {
 public:
  // No fields at all when `obj` is null.
  explicit JSONFields(const boost::json::object* obj) : obj_(obj) {}
  // A value that is not an object has no fields.
  explicit JSONFields(const boost::json::value& v) : obj_(v.if_object()) {}

  void str(std::string_view key, std::string& out);
  // Integers within int64 only; a fraction or a float is a mismatch.
  void i64(std::string_view key, std::int64_t& out);
  void i32(std::string_view key, int& out);
  void f64(std::string_view key, double& out);
  void boolean(std::string_view key, bool& out);
  // A list of strings; a null element reads as "", any other non-string
  // element as "" and a mismatch.
  void strings(std::string_view key, std::vector<std::string>& out);
  // The field's value, or null when absent or null.
  const boost::json::value* raw(std::string_view key) const;

  void fail(std::string_view key, std::string_view want);
  Result<void> result() const;

 private:
  const boost::json::object* obj_;
  std::optional<Error> err_;
};

// One-field lenient reads: the zero value when absent or mistyped.
std::string FieldString(const boost::json::value& obj, std::string_view key);
std::int64_t FieldInt(const boost::json::value& obj, std::string_view key);
double FieldNumber(const boost::json::value& obj, std::string_view key);
bool FieldBool(const boost::json::value& obj, std::string_view key);
std::vector<std::string> FieldStrings(const boost::json::value& obj, std::string_view key);

}  // namespace zv::base
