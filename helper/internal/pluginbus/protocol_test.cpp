/*
 * Exercises the wire-format functions with literal inputs and compares what comes back, mostly
 * through tables that hold one input and its expected result per row. Failure messages in the
 * table loops carry the input, so a broken row names itself. Results are asserted to hold a value
 * before they are dereferenced, because a missing one would stop the whole run instead of failing
 * one test. The tests share no state and need no order.
 */
#include "pluginbus/protocol.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace json = boost::json;

namespace zv::pluginbus {
namespace {

TEST(Tool, Predicates_MatchTheSevenTools) {
  struct Case {
    const char* tool;
    bool valid;
    bool sandboxed;
  } cases[] = {
      {"photoshop", true, false}, {"sketch", true, false},  {"illustrator", true, false},
      {"xd", true, true},         {"figma", true, true},    {"jsdesign", true, true},
      {"mastergo", true, true},   {"", false, false},       {"Figma", false, false},
      {"figma ", false, false},   {"gimp", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tool::IsValid(c.tool), c.valid) << c.tool;
    EXPECT_EQ(Tool::IsSandboxed(c.tool), c.sandboxed) << c.tool;
  }
}

// A missing body and an explicit null both leave Payload empty, while an empty object stays as the
// text "{}". A missing type is accepted here as an empty string, so whoever dispatches the message
// has to cope with it.
TEST(ParseEnvelope, ValidAndMalformedTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    const char* id;
    const char* payload;
  } cases[] = {
      {R"({"type":"ping","id":"7","ts":1700000000000,"payload":{}})", true, "ping", "7", "{}"},
      {R"({"type":"artboard_list","payload":{"artboards":[{"id":"a"}]}})", true, "artboard_list", "",
       R"({"artboards":[{"id":"a"}]})"},
      {R"({"type":"logout"})", true, "logout", "", ""},
      {R"({"type":"logout","payload":null})", true, "logout", "", ""},
      {R"({"type":"x","payload":[1,2]})", true, "x", "", "[1,2]"},  // handlers judge the payload
      {R"({"type":"x","unknown":1})", true, "x", "", ""},
      {R"({})", true, "", "", ""},
      {R"([])", false},
      {R"("ping")", false},
      {R"({"type":"ping")", false},
      {"", false},
      {R"({"type":5})", false},
      {R"({"type":"ping","id":5})", false},
      {R"({"type":"ping","ts":"now"})", false},
      {R"({"type":"ping","ts":1.5})", false},
  };
  for (const auto& c : cases) {
    auto env = ParseEnvelope(c.text);
    ASSERT_EQ(env.has_value(), c.ok) << c.text;
    // The failing rows leave type, id and payload as null pointers, so they must leave the loop
    // before the string comparisons.
    if (!c.ok) continue;
    EXPECT_EQ(env->Type, c.type) << c.text;
    EXPECT_EQ(env->ID, c.id) << c.text;
    EXPECT_EQ(env->Payload, c.payload) << c.text;
  }
}

// The whole text is compared, which makes the key order type, id, ts, payload part of the
// contract.
TEST(EncodeEnvelope, OmitsEmptyIDAndKeepsKeyOrder) {
  EXPECT_EQ(EncodeEnvelope("pong", "", 12, json::object{}), R"({"type":"pong","ts":12,"payload":{}})");
  EXPECT_EQ(EncodeEnvelope("pong", "r1", 12, json::object{}), R"({"type":"pong","id":"r1","ts":12,"payload":{}})");
}

TEST(DeviceJSON, OmitsEmptyOptionalFields) {
  // The three trailing members are left to their defaults, two empty strings and a zero, so their
  // keys must not appear.
  Device bare{"d1", "Phone", "ios", "wifi"};
  EXPECT_EQ(json::serialize(DeviceJSON(bare)), R"({"id":"d1","name":"Phone","platform":"ios","transport":"wifi"})");
  Device full{"d1", "Phone", "ios", "usb", "1170x2532", "connected", 3};
  // The ratio is a double, and Boost.JSON writes the double 3 as 3E0.
  EXPECT_EQ(json::serialize(DeviceJSON(full)),
            R"({"id":"d1","name":"Phone","platform":"ios","transport":"usb","resolution":"1170x2532",)"
            R"("status":"connected","pixelRatio":3E0})");
}

TEST(DecodePayloads, WrongTypesFailAndAbsentFieldsAreZero) {
  EXPECT_FALSE(DecodePixmapMeta(R"({"artboardId":1})"));
  EXPECT_FALSE(DecodePixmapMeta(R"({"width":"10"})"));
  EXPECT_FALSE(DecodePixmapMeta(R"({"byteLength":1.5})"));
  EXPECT_FALSE(DecodePixmapMeta(R"("meta")"));
  EXPECT_FALSE(DecodePixmapMeta(R"({"seq":)"));
  auto m = DecodePixmapMeta(R"({"artboardId":"a","width":600,"height":400,"scale":2,"format":"png","byteLength":9})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ArtboardID, "a");
  EXPECT_EQ(m->Width, 600);
  EXPECT_EQ(m->Scale, 2.0);
  EXPECT_EQ(m->ByteLength, 9);
  // An envelope without a body hands its decoder an empty text, so that must succeed like an empty
  // object and not fail as broken JSON.
  auto empty = DecodePixmapMeta("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ArtboardID, "");

  EXPECT_FALSE(DecodeArtboardList(R"({"artboards":"a,b"})"));
  EXPECT_FALSE(DecodeArtboardList(R"({"artboards":[{"id":"a","width":"wide"}]})"));
  auto list = DecodeArtboardList(
      R"({"documentId":"d","artboards":[{"id":"a","name":"A","width":3,"height":4,"docId":"d"},null]})");
  // The null element counts as an artboard with empty fields and is not dropped, hence two
  // entries.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Artboards.size(), 2u);
  EXPECT_EQ(list->Artboards[0].DocID, "d");

  EXPECT_FALSE(DecodeSetUSBEnabled(R"({"enabled":"yes"})"));
  EXPECT_FALSE(DecodeHelloAck(R"({"host":"mac"})"));
  auto ack = DecodeHelloAck(R"({"pluginVersion":"2","build":"b7","pid":42,"host":{"tool":"sketch","os":"mac"}})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Build, "b7");
  EXPECT_EQ(ack->Host.OS, "mac");
  EXPECT_FALSE(DecodeObject("[1]"));
  EXPECT_TRUE(DecodeObject("null"));
}

// The two huge integers guard the range check. Narrowed to int before the check,
// 18446744073709551615 would typically become -1, but -9223372036854775808 would become 0 and pass
// as a valid scale.
TEST(ExportScaleFrom, AcceptsWholeNumbersAndIntegerStringsFromZeroToFour) {
  struct Case {
    const char* json;
    std::optional<int> want;
  } cases[] = {
      {"2", 2},         {"0", 0},          {"4", 4},           {"\"3\"", 3},        {"2.0", 2},
      {"2.5", {}},      {"5", {}},         {"-1", {}},         {"\"2.5\"", {}},     {"\"x\"", {}},
      {"\"\"", {}},     {"\" 3\"", {}},    {"true", {}},       {"null", {}},        {"[2]", {}},
      {"1e300", {}},    {"18446744073709551615", {}},          {"-9223372036854775808", {}},
  };
  for (const auto& c : cases) {
    json::value v = json::parse(c.json);
    EXPECT_EQ(exportScaleFrom(&v), c.want) << c.json;
  }
  // A null pointer is what a lookup with if_contains yields for a missing key.
  EXPECT_EQ(exportScaleFrom(nullptr), std::nullopt);
}

TEST(SettingsChangeFrom, TakesOnlyUsableValues) {
  // An unusable value drops just its own field: the numeric quality is ignored while language and
  // the string "3" are still taken.
  auto c = SettingsChangeFrom(json::parse(R"({"quality":5,"language":"en","exportScale":"3","other":1})").as_object());
  EXPECT_FALSE(c.Quality);
  EXPECT_EQ(c.Language, "en");
  EXPECT_EQ(c.ExportScale, 3);
}

// The mapped form comes back as it was sent, not reduced to its IPv4 part. Octets with leading
// zeros are refused, as is an address with a port.
TEST(ParseDeviceIP, AcceptsIPv4AndMappedIPv4Only) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"  192.168.1.20\t", "192.168.1.20"},
      {"::ffff:192.168.1.20", "::ffff:192.168.1.20"},
      {"fe80::1", {}},
      {"::1", {}},
      {"192.168.1", {}},
      {"192.168.001.020", {}},
      {"192.168.1.20:8080", {}},
      {"phone.local", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeviceIP(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::pluginbus
