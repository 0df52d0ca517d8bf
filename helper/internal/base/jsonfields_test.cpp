/*
 * Checks the field readers against parsed JSON, covering both what lands in the targets and which
 * mismatch is reported. A table drives one fixed sequence of reads into a record, then compares
 * every field and the final result. A separate case passes values that aren't objects to the
 * one-field helpers.
 */
#include "base/jsonfields.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zv::base {
namespace {

namespace json = boost::json;

// The defaults double as expectations: a case names only the fields that should differ from zero.
struct Record {
  std::string name{};
  std::int64_t width = 0;
  int port = 0;
  double ratio = 0;
  bool alpha = false;
  std::vector<std::string> ips{};
};

// Takes the reader by reference so the recorded mismatch is still there for the caller. Name is
// read before alpha, which is why a record with both mistyped reports name.
Record read(JSONFields& f) {
  Record r;
  f.str("name", r.name);
  f.i64("width", r.width);
  f.i32("port", r.port);
  f.f64("ratio", r.ratio);
  f.boolean("alpha", r.alpha);
  f.strings("ips", r.ips);
  return r;
}

// A mistyped field reads as its zero value and the others still count; the
// first mismatch is what a strict caller reports.
TEST(JSONFields, MistypedFieldsKeepTheRest) {
  struct Case {
    const char* json;
    Record want;
    const char* err;  // "" when the record decodes cleanly
  };
  // The big width is the uint64 maximum, beyond int64; the big port is 2^32, which fits int64 but
  // not int.
  const Case cases[] = {
      {R"({"name":"a","width":3,"port":80,"ratio":1.5,"alpha":true,"ips":["x","y"]})",
       {.name = "a", .width = 3, .port = 80, .ratio = 1.5, .alpha = true, .ips = {"x", "y"}},
       ""},
      {R"({})", {}, ""},
      {R"({"name":null,"width":null,"ips":null})", {}, ""},
      {R"({"name":7,"width":3})", {.width = 3}, "name: want string"},
      {R"({"name":"a","width":"3","port":1})", {.name = "a", .port = 1}, "width: want integer"},
      {R"({"width":2.5})", {}, "width: want integer"},
      {R"({"width":18446744073709551615})", {}, "width: want integer"},
      {R"({"port":4294967296})", {}, "port: want 32-bit integer"},
      {R"({"ratio":2})", {.ratio = 2.0}, ""},
      {R"({"alpha":1})", {}, "alpha: want boolean"},
      {R"({"ips":"10.0.0.1"})", {}, "ips: want list of strings"},
      {R"({"ips":["a",null,3,"b"]})", {.ips = {"a", "", "", "b"}}, "ips: want list of strings"},
      {R"({"name":1,"alpha":"no"})", {}, "name: want string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Must stay alive while f is in use, since f keeps a pointer into it.
    const json::value v = json::parse(c.json);
    JSONFields f(v);
    const Record got = read(f);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.ratio, c.want.ratio);
    EXPECT_EQ(got.alpha, c.want.alpha);
    EXPECT_EQ(got.ips, c.want.ips);
    const auto res = f.result();
    // Tests the first character: an empty string means success is expected.
    if (*c.err) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), c.err);
    } else {
      EXPECT_TRUE(res);
    }
  }
}

// An array, a string, null and a number all give the reader no object, so each lookup ends as if
// the key were absent.
TEST(JSONFields, NonObjectsHaveNoFields) {
  for (const char* text : {"[1,2]", "\"s\"", "null", "3"}) {
    const json::value v = json::parse(text);
    EXPECT_EQ(FieldString(v, "name"), "");
    EXPECT_EQ(FieldInt(v, "width"), 0);
    EXPECT_TRUE(FieldStrings(v, "ips").empty());
  }
}

}  // namespace
}  // namespace zv::base
