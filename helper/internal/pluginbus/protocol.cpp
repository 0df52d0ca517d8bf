/*
 * Turns the JSON text of plug-in messages into typed records, and records back into JSON.
 * ParseEnvelope reads the outer fields and keeps the payload as text, which the decoder for that
 * message type then parses on its own. Most decoders run through decodeWith, which parses, lets a
 * lambda read the fields and then returns the record or an error. SettingsChangeFrom is more
 * lenient and ignores settings of the wrong type. The functions share only constant tables.
 */
#include "pluginbus/protocol.h"

#include <array>
#include <charconv>
#include <cmath>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/jsonfields.h"

namespace json = boost::json;

namespace zv::pluginbus {

namespace {

// The sizes are part of the types: a new name needs a higher count, and a count raised without a
// name leaves an empty entry that would match "". A sandboxed tool belongs in both tables, because
// IsValid and IsSandboxed each search only their own.
constexpr std::array<std::string_view, 7> kTools = {"photoshop", "sketch", "illustrator", "xd",
                                                    "figma",     "jsdesign", "mastergo"};
constexpr std::array<std::string_view, 4> kSandboxed = {"xd", "figma", "jsdesign", "mastergo"};

using fields = base::JSONFields;

// Parses a payload that must be an object; an absent or null payload is an
// empty record.
base::Result<std::optional<json::value>> parsePayload(std::string_view text) {
  // Must come before the parse, which would report empty input as an error. ParseEnvelope sets no
  // payload text when the payload is missing or null.
  if (text.empty()) return std::optional<json::value>{};
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail(base::Errorf("invalid JSON: {}", ec.message()));
  if (v.is_null()) return std::optional<json::value>{};
  if (!v.is_object()) return base::Fail(base::Error("payload is not a JSON object"));
  return std::optional<json::value>(std::move(v));
}

// The lambda returns nothing and reports problems through f, so f.result() has to be checked after
// it has run. Fields it leaves alone keep the values from T out{}.
template <typename T, typename Fn>
base::Result<T> decodeWith(std::string_view text, Fn&& read) {
  auto parsed = parsePayload(text);
  if (!parsed) return base::Fail(parsed.error());
  // Tests the optional, not the JSON value; nullptr stands for the empty record. obj points into
  // parsed, which therefore has to outlive f.
  const json::object* obj = *parsed ? &(*parsed)->get_object() : nullptr;
  fields f(obj);
  T out{};
  read(f, out);
  if (auto r = f.result(); !r) return base::Fail(r.error());
  return out;
}

// A null item counts as an empty artboard and keeps its place in the list; any other non-object is
// an error.
base::Result<sync::Artboard> decodeArtboard(const json::value& v) {
  if (v.is_null()) return sync::Artboard{};
  if (!v.is_object()) return base::Fail(base::Error("artboards: want object"));
  fields f(&v.get_object());
  sync::Artboard a;
  f.str("id", a.ID);
  f.str("name", a.Name);
  f.i64("width", a.Width);
  f.i64("height", a.Height);
  f.str("docId", a.DocID);
  f.str("docName", a.DocName);
  f.str("baseName", a.BaseName);
  if (auto r = f.result(); !r) return base::Fail(base::Wrapf(r.error(), "artboards"));
  return a;
}

}  // namespace

// The comparison is exact, so "Figma" is not valid while "figma" is.
bool Tool::IsValid(std::string_view tool) {
  for (auto t : kTools) {
    if (t == tool) return true;
  }
  return false;
}

// An unknown name also gives false, so false alone does not mean a known tool outside the
// sandboxed group.
bool Tool::IsSandboxed(std::string_view tool) {
  for (auto t : kSandboxed) {
    if (t == tool) return true;
  }
  return false;
}

// Unlike a payload, a top-level null is an error here.
base::Result<Envelope> ParseEnvelope(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail(base::Errorf("invalid JSON: {}", ec.message()));
  if (!v.is_object()) return base::Fail(base::Error("not a JSON object"));
  const json::object& obj = v.get_object();
  Envelope env;
  fields f(&obj);
  f.str("type", env.Type);
  f.str("id", env.ID);
  f.i64("ts", env.Ts);
  if (auto r = f.result(); !r) return base::Fail(r.error());
  // The payload is written out again from the parsed value, so its spacing can differ from what
  // arrived: {"a": 1} becomes {"a":1}. It may be of any JSON type at this point; parsePayload
  // later refuses what is not an object.
  if (const json::value* p = obj.if_contains("payload"); p && !p->is_null()) env.Payload = json::serialize(*p);
  return env;
}

// An empty id is left out, but payload is written even when null, which ParseEnvelope reads back
// as absent.
std::string EncodeEnvelope(std::string_view type, std::string_view id, std::int64_t ts,
                           const json::value& payload) {
  json::object env;
  env["type"] = type;
  if (!id.empty()) env["id"] = id;
  env["ts"] = ts;
  env["payload"] = payload;
  return json::serialize(env);
}

// The first four keys are always present. An empty resolution or status, or a pixelRatio of 0,
// means not known and is left out, so a reader must cope with missing keys.
json::value DeviceJSON(const Device& d) {
  json::object o;
  o["id"] = d.ID;
  o["name"] = d.Name;
  o["platform"] = d.Platform;
  o["transport"] = d.Transport;
  if (!d.Resolution.empty()) o["resolution"] = d.Resolution;
  if (!d.Status.empty()) o["status"] = d.Status;
  if (d.PixelRatio != 0) o["pixelRatio"] = d.PixelRatio;
  return o;
}

json::array DevicesJSON(const std::vector<Device>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& d : list) a.push_back(DeviceJSON(d));
  return a;
}

// Uses the same keys that decodeArtboard reads. Width and height are written even when 0; only the
// empty document and base names are dropped.
json::value ArtboardJSON(const sync::Artboard& a) {
  json::object o;
  o["id"] = a.ID;
  o["name"] = a.Name;
  o["width"] = a.Width;
  o["height"] = a.Height;
  if (!a.DocID.empty()) o["docId"] = a.DocID;
  if (!a.DocName.empty()) o["docName"] = a.DocName;
  if (!a.BaseName.empty()) o["baseName"] = a.BaseName;
  return o;
}

base::Result<HelloAckPayload> DecodeHelloAck(std::string_view payload) {
  return decodeWith<HelloAckPayload>(payload, [](fields& f, HelloAckPayload& p) {
    f.str("pluginVersion", p.PluginVersion);
    f.str("build", p.Build);
    f.i64("pid", p.Pid);
    f.str("startedAt", p.StartedAt);
    if (const json::value* h = f.raw("host")) {
      if (!h->is_object()) return f.fail("host", "object");
      // The nested reader collects its own errors, and decodeWith looks only at f. The failure is
      // therefore passed on to f below, or a bad host would go unnoticed.
      fields hf(&h->get_object());
      hf.str("tool", p.Host.Tool);
      hf.str("toolVersion", p.Host.ToolVersion);
      hf.str("os", p.Host.OS);
      hf.str("osVersion", p.Host.OSVersion);
      if (auto r = hf.result(); !r) f.fail("host", "object of strings");
    }
  });
}

base::Result<ArtboardListPayload> DecodeArtboardList(std::string_view payload) {
  // Carries an item's ready-made error out of the lambda, since f.fail takes a field name and a
  // wanted type instead. One bad artboard fails the whole list, and those read before it are
  // discarded.
  std::optional<base::Error> listErr;
  auto out = decodeWith<ArtboardListPayload>(payload, [&](fields& f, ArtboardListPayload& p) {
    f.str("documentId", p.DocumentID);
    f.str("documentName", p.DocumentName);
    const json::value* list = f.raw("artboards");
    if (!list) return;
    if (!list->is_array()) return f.fail("artboards", "array");
    for (const auto& item : list->get_array()) {
      auto a = decodeArtboard(item);
      if (!a) {
        listErr = a.error();
        return;
      }
      p.Artboards.push_back(std::move(*a));
    }
  });
  // An error from decodeWith itself takes precedence and is returned through out.
  if (out && listErr) return base::Fail(*listErr);
  return out;
}

base::Result<std::string> DecodeCurrentArtboard(std::string_view payload) {
  return decodeWith<std::string>(payload, [](fields& f, std::string& id) { f.str("artboardId", id); });
}

// Nothing here compares byteLength with width, height or format; code that relies on their
// agreement has to check it.
base::Result<PixmapMeta> DecodePixmapMeta(std::string_view payload) {
  return decodeWith<PixmapMeta>(payload, [](fields& f, PixmapMeta& m) {
    f.i64("seq", m.Seq);
    f.str("artboardId", m.ArtboardID);
    f.i64("width", m.Width);
    f.i64("height", m.Height);
    f.f64("scale", m.Scale);
    f.str("format", m.Format);
    f.i64("byteLength", m.ByteLength);
  });
}

base::Result<bool> DecodeSetUSBEnabled(std::string_view payload) {
  return decodeWith<bool>(payload, [](fields& f, bool& on) { f.boolean("enabled", on); });
}

base::Result<std::string> DecodeAddDeviceIP(std::string_view payload) {
  return decodeWith<std::string>(payload, [](fields& f, std::string& ip) { f.str("ip", ip); });
}

base::Result<ImageUploadResultPayload> DecodeImageUploadResult(std::string_view payload) {
  return decodeWith<ImageUploadResultPayload>(payload, [](fields& f, ImageUploadResultPayload& p) {
    f.str("uploadId", p.UploadID);
    f.str("status", p.Status);
    f.str("message", p.Message);
  });
}

base::Result<ClientLogPayload> DecodeClientLog(std::string_view payload) {
  return decodeWith<ClientLogPayload>(payload, [](fields& f, ClientLogPayload& p) {
    f.str("level", p.Level);
    f.str("source", p.Source);
    f.str("msg", p.Msg);
  });
}

base::Result<AuthLoginPayload> DecodeAuthLogin(std::string_view payload) {
  return decodeWith<AuthLoginPayload>(payload, [](fields& f, AuthLoginPayload& p) {
    f.str("email", p.Email);
    f.str("password", p.Password);
  });
}

base::Result<std::string> DecodeUploadLogs(std::string_view payload) {
  return decodeWith<std::string>(payload, [](fields& f, std::string& meta) { f.str("meta", meta); });
}

// An absent or null payload gives an empty object, from which SettingsChangeFrom reads no changes.
base::Result<json::object> DecodeObject(std::string_view payload) {
  auto parsed = parsePayload(payload);
  if (!parsed) return base::Fail(parsed.error());
  if (!*parsed) return json::object{};
  return std::move((*parsed)->get_object());
}

// Accepts a whole number from 0 to 4 as a JSON number or a decimal string: 2, 2.0 and "2" all give
// 2, while 2.5, "2x" and 5 give nothing.
std::optional<int> exportScaleFrom(const json::value* v) {
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    if (v->get_uint64() > 4) return std::nullopt;
    n = static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    // The range is tested before the cast because converting a double such as 1e300 to an integer
    // is undefined. -1 and 5 still pass here and are refused by the final check.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -1 || d > 5) return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else if (v->is_string()) {
    std::string_view s = v->get_string();
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character it cannot use, so end must be the end of the string:
    // "2x" parses a 2 but leaves the x.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (n < 0 || n > 4) return std::nullopt;
  return static_cast<int>(n);
}

// A setting of the wrong type is treated as missing, so the others still apply. The texts of
// quality and language are passed on without checking them against known values.
SettingsChange SettingsChangeFrom(const json::object& payload) {
  SettingsChange c;
  if (const json::value* q = payload.if_contains("quality"); q && q->is_string()) {
    c.Quality = std::string(q->get_string());
  }
  if (const json::value* l = payload.if_contains("language"); l && l->is_string()) {
    c.Language = std::string(l->get_string());
  }
  c.ExportScale = exportScaleFrom(payload.if_contains("exportScale"));
  if (const json::value* p = payload.if_contains("privatePreview"); p && p->is_bool()) c.PrivatePreview = p->get_bool();
  return c;
}

std::optional<std::string> ParseDeviceIP(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  auto last = text.find_last_not_of(kSpace);
  std::string trimmed(text.substr(first, last - first + 1));
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(trimmed, ec);
  if (ec) return std::nullopt;
  // Has to come before to_v6(), which throws for an IPv4 address.
  if (addr.is_v4()) return trimmed;
  auto v6 = addr.to_v6();
  // A zone ("::ffff:1.2.3.4%eth0") names an interface, not a phone.
  if (v6.scope_id() != 0 || trimmed.find('%') != std::string::npos) return std::nullopt;
  if (v6.is_v4_mapped()) return trimmed;
  return std::nullopt;
}

}  // namespace zv::pluginbus
