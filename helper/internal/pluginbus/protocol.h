// The plug-in bus wire format: the JSON envelope every text message travels
// in, the tool names, and the payload records of the messages the helper
// reads. Everything here is pure (no sockets, no clocks), so it is tested and
// fuzzed on its own.
//
// Payload decoding follows one rule: every field is optional and decodes to
// empty, zero or false when absent or null, while a field of the wrong JSON
// type (a number where text belongs, a fraction where an integer belongs)
// fails the whole payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "sync/types.h"

namespace zv::pluginbus {

// The protocol version the helper speaks and offers in `hello`.
inline constexpr std::string_view kProtocolVersion = "1.0";
// The WebSocket subprotocol chosen when a plug-in asks for it.
inline constexpr std::string_view kSubprotocol = "zorvane-plugin.v1";

// A design tool's name as plug-ins send it in the `tool` query parameter.
struct Tool {
  // One of the seven tools the bus serves.
  static bool IsValid(std::string_view tool);
  // Tools whose plug-ins run sandboxed: they may connect without a token and
  // receive uploaded images inline.
  static bool IsSandboxed(std::string_view tool);
};

// One message. `Payload` is the raw JSON text of the body, kept undecoded
// until a handler decodes it; empty when the message had none.
struct Envelope {
  std::string Type;
  std::string ID;
  std::int64_t Ts = 0;
  std::string Payload;
};

// Decodes one text message. Errors describe what was wrong ("not a JSON
// object", "type: want string").
base::Result<Envelope> ParseEnvelope(std::string_view text);

// Serialises an envelope with `payload` as its body; `id` is left out when
// empty.
std::string EncodeEnvelope(std::string_view type, std::string_view id, std::int64_t ts,
                           const boost::json::value& payload);

// A phone as shown to plug-ins.
struct Device {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Transport;
  std::string Resolution;  // omitted from JSON when empty
  std::string Status;      // omitted from JSON when empty
  double PixelRatio = 0;   // omitted from JSON when zero

  bool operator==(const Device&) const = default;
};

boost::json::value DeviceJSON(const Device& d);
boost::json::array DevicesJSON(const std::vector<Device>& list);

// The artboard record as plug-ins send and receive it.
boost::json::value ArtboardJSON(const sync::Artboard& a);

// --- payloads the helper reads ---

struct HelloAckHost {
  std::string Tool;
  std::string ToolVersion;
  std::string OS;
  std::string OSVersion;
};

struct HelloAckPayload {
  std::string PluginVersion;
  std::string Build;
  std::int64_t Pid = 0;
  std::string StartedAt;
  HelloAckHost Host;
};

struct ArtboardListPayload {
  std::string DocumentID;
  std::string DocumentName;
  std::vector<sync::Artboard> Artboards;
};

struct PixmapMeta {
  std::int64_t Seq = 0;
  std::string ArtboardID;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double Scale = 0;
  std::string Format;
  std::int64_t ByteLength = 0;
};

struct ImageUploadResultPayload {
  std::string UploadID;
  std::string Status;
  std::string Message;
};

struct ClientLogPayload {
  std::string Level;
  std::string Source;
  std::string Msg;
};

struct AuthLoginPayload {
  std::string Email;
  std::string Password;
};

base::Result<HelloAckPayload> DecodeHelloAck(std::string_view payload);
base::Result<ArtboardListPayload> DecodeArtboardList(std::string_view payload);
base::Result<std::string> DecodeCurrentArtboard(std::string_view payload);  // the artboardId
base::Result<PixmapMeta> DecodePixmapMeta(std::string_view payload);
base::Result<bool> DecodeSetUSBEnabled(std::string_view payload);        // enabled
base::Result<std::string> DecodeAddDeviceIP(std::string_view payload);   // ip
base::Result<ImageUploadResultPayload> DecodeImageUploadResult(std::string_view payload);
base::Result<ClientLogPayload> DecodeClientLog(std::string_view payload);
base::Result<AuthLoginPayload> DecodeAuthLogin(std::string_view payload);
base::Result<std::string> DecodeUploadLogs(std::string_view payload);    // meta
// `set_settings`: any JSON object (null decodes as an empty one).
base::Result<boost::json::object> DecodeObject(std::string_view payload);

// The settings a plug-in may change with `set_settings`; a field is set only
// when the message carried a usable value for it.
struct SettingsChange {
  std::optional<std::string> Quality;
  std::optional<std::string> Language;
  std::optional<int> ExportScale;
  // Only from a plug-in that presented the session token.
  std::optional<bool> PrivatePreview;
};
SettingsChange SettingsChangeFrom(const boost::json::object& payload);

// An export scale from `set_settings`: a JSON number without fraction, or a
// string holding a decimal integer, whose value is 0 to 4. Anything else is
// no value.
std::optional<int> exportScaleFrom(const boost::json::value* v);

// A manual-connect address: surrounding white space trimmed, then a dotted
// IPv4 quad or an IPv4-mapped IPv6 address. Returns the trimmed text as sent,
// or nothing for any other input.
std::optional<std::string> ParseDeviceIP(std::string_view text);

}  // namespace zv::pluginbus
