/*
 * Builds usbmuxd requests as framed XML property lists and reads replies back into plain structs.
 * Going out, baseRequest or connectRequest fills a Request, and EncodeFrame puts a binary header
 * in front of its XML. Coming in, DecodeHeader and PayloadLength tell how many bytes follow,
 * DecodeDict turns those bytes into an owning Dict, and parseDeviceList or connectResult picks
 * values out of it. Node pointers obtained from a Dict are borrowed and become invalid once it is
 * destroyed.
 */
#include "usb/muxproto.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <plist/plist.h>

#include "base/xmltext.h"

namespace zv::usb {

namespace {

void putLE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened to 32 unsigned bits before its shift; left to promote to int, a top byte of
// 0x80 or more would be shifted into the sign bit.
std::uint32_t getLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string stringValue(void* node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  // By pointer and length: plist_get_string_val asserts (aborting the
  // process) on a string that holds a NUL byte.
  std::uint64_t n = 0;
  const char* s = plist_get_string_ptr(node, &n);
  return s ? std::string(s, n) : std::string();
}

// Opening tags of arrays and dictionaries, empty ones included: an upper
// bound on how deep libplist would nest what it builds.
std::size_t containerTags(std::string_view xml) {
  std::size_t n = 0;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    const std::string_view rest = xml.substr(at + 1);
    // A closing tag has a slash after the bracket, so it is not counted. Matching by prefix can
    // only count too much, for instance a tag inside a comment, which keeps the total an upper
    // bound.
    if (rest.starts_with("array") || rest.starts_with("dict")) ++n;
  }
  return n;
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  putLE32(out.data(), h.Length);
  putLE32(out.data() + 4, h.Version);
  putLE32(out.data() + 8, h.Type);
  putLE32(out.data() + 12, h.Tag);
  return out;
}

FrameHeader DecodeHeader(std::span<const std::uint8_t, kHeaderSize> b) {
  return FrameHeader{getLE32(b.data()), getLE32(b.data() + 4), getLE32(b.data() + 8), getLE32(b.data() + 12)};
}

base::Result<std::size_t> PayloadLength(const FrameHeader& h) {
  // The lower bound has to hold before the subtraction below: 12 - 16 would wrap to a huge
  // unsigned size. A length of 16 is valid and means an empty payload.
  if (h.Length < kHeaderSize || h.Length > kMaxFrameLength) {
    return base::Fail(base::Error(fmt::format("usbmux: bad frame length {}", h.Length)));
  }
  return h.Length - kHeaderSize;
}

void Request::Set(std::string key, RequestValue value) {
  // Replacing in place keeps a repeated key at its first position, and EncodePlist writes the
  // entries in that order.
  for (auto& [k, v] : Entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  Entries.emplace_back(std::move(key), std::move(value));
}

Request baseRequest(std::string_view messageType) {
  Request r;
  r.Set("MessageType", std::string(messageType));
  r.Set("ProgName", std::string("Zorvane"));
  r.Set("ClientVersionString", std::string("zorvane-helper"));
  r.Set("kLibUSBMuxVersion", std::uint64_t{3});
  return r;
}

std::uint16_t swapPort(int port) {
  // Port 54330 is 0xD43A and becomes 0x3AD4, which is 15060. The left shift is done in int, so the
  // outer cast is what drops the bits above the low 16.
  const auto p = static_cast<std::uint16_t>(port);
  return static_cast<std::uint16_t>((p >> 8) | (p << 8));
}

Request connectRequest(std::int64_t deviceID, int port) {
  Request r = baseRequest("Connect");
  r.Set("DeviceID", static_cast<std::uint64_t>(deviceID));
  r.Set("PortNumber", std::uint64_t{swapPort(port)});
  return r;
}

std::string EncodePlist(const Request& r) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
      R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd"><plist version="1.0"><dict>)";
  for (const auto& [key, value] : r.Entries) {
    out += "<key>";
    out += base::XMLText(key);
    out += "</key>";
    if (const auto* s = std::get_if<std::string>(&value)) {
      out += "<string>";
      out += base::XMLText(*s);
      out += "</string>";
    } else {
      out += fmt::format("<integer>{}</integer>", std::get<std::uint64_t>(value));
    }
  }
  out += "</dict></plist>";
  return out;
}

std::string EncodeFrame(std::uint32_t tag, const Request& r) {
  // Encoded before the header because Length must include the payload's size. Version and Type are
  // not set here and keep FrameHeader's defaults.
  const std::string payload = EncodePlist(r);
  const auto head = EncodeHeader(
      FrameHeader{.Length = static_cast<std::uint32_t>(kHeaderSize + payload.size()), .Tag = tag});
  std::string out(reinterpret_cast<const char*>(head.data()), head.size());
  out += payload;
  return out;
}

void Dict::free::operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }

Dict::Dict(void* node) : node_(node) {}

void* Dict::Get(const char* key) const { return node_ ? plist_dict_get_item(node_.get(), key) : nullptr; }

std::vector<std::string> Dict::Keys() const {
  std::vector<std::string> keys;
  if (!node_) return keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node_.get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(node_.get(), it, &key, &val);
    if (val == nullptr) {
      std::free(key);
      break;
    }
    keys.emplace_back(key ? key : "");
    // libplist allocates a new key string at each step and leaves it to the caller to release.
    // Inside Dict the bare name free means the nested deleter struct, so the C function needs its
    // std:: prefix.
    std::free(key);
  }
  std::free(it);
  return keys;
}

base::Result<Dict> DecodeDict(std::string_view payload) {
  // XML has no place for a NUL byte, and libplist's string getters abort on
  // one that its parser let through.
  if (payload.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error("unmarshal plist: NUL byte in the property list"));
  }
  // Has to run before the parse, because building the tree already recurses. Exactly 512 opening
  // tags pass and 513 are refused.
  if (containerTags(payload) > kMaxContainers) {
    return base::Fail(base::Error(fmt::format("unmarshal plist: more than {} arrays and dictionaries", kMaxContainers)));
  }
  plist_t root = nullptr;
  if (!payload.empty()) plist_from_xml(payload.data(), static_cast<std::uint32_t>(payload.size()), &root);
  if (root == nullptr) return base::Fail(base::Error("unmarshal plist: not an XML property list"));
  // Takes ownership before the type check, so the error return below frees the tree as well.
  Dict d(root);
  if (plist_get_node_type(root) != PLIST_DICT) {
    return base::Fail(base::Error("unmarshal plist: the root is not a dictionary"));
  }
  return d;
}

std::int64_t toInt(void* node) {
  if (node == nullptr) return 0;
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      // Negative integers are kept as their two's complement.
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<std::int64_t>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      // Converting a double outside the int64_t range is undefined behaviour, and 9.2e18 lies just
      // under 2^63 (about 9.223e18). NaN compares false with both limits, so isfinite is needed to
      // catch it.
      if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
      return static_cast<std::int64_t>(v);
    }
    default:
      return 0;
  }
}

std::string MuxListDiag::String() const {
  if (!HasList) return fmt::format("no DeviceList key; reply keys=[{}]", fmt::join(ReplyKeys, " "));
  std::string s = fmt::format("DeviceList={}", Listed);
  if (Unparsable > 0) s += fmt::format(" (+{} unparsable)", Unparsable);
  return s;
}

DeviceList parseDeviceList(const Dict& reply) {
  DeviceList out;
  void* list = reply.Get("DeviceList");
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) {
    // A DeviceList of the wrong type also ends up here, so the keys may include DeviceList itself.
    // Sorting makes the message independent of the order in the reply.
    out.Diag.ReplyKeys = reply.Keys();
    std::sort(out.Diag.ReplyKeys.begin(), out.Diag.ReplyKeys.end());
    return out;
  }
  out.Diag.HasList = true;
  const std::uint32_t n = plist_array_get_size(list);
  out.Diag.Listed = static_cast<int>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t entry = plist_array_get_item(list, i);
    // Only entries that are not dictionaries are skipped, so Listed equals Devices.size() plus
    // Unparsable at the end. A dictionary without an id or Properties still yields a Device, with
    // 0 or empty strings in those fields.
    if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) {
      ++out.Diag.Unparsable;
      continue;
    }
    Device d;
    d.DeviceID = toInt(plist_dict_get_item(entry, "DeviceID"));
    plist_t props = plist_dict_get_item(entry, "Properties");
    if (props != nullptr && plist_get_node_type(props) == PLIST_DICT) {
      d.SerialNumber = stringValue(plist_dict_get_item(props, "SerialNumber"));
      d.ConnType = stringValue(plist_dict_get_item(props, "ConnectionType"));
    }
    out.Devices.push_back(std::move(d));
  }
  return out;
}

std::int64_t connectResult(const Dict& reply) { return toInt(reply.Get("Number")); }

}  // namespace zv::usb
