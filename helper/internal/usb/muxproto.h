// The usbmuxd wire format, apart from any socket: the 16-byte frame header,
// the XML property-list requests, and the replies read back into plain
// values. Pure functions, so hostile replies can be fuzzed without a daemon.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zv::usb {

inline constexpr std::size_t kHeaderSize = 16;
// usbmuxd's replies are a few kilobytes even with many devices attached
// (about a kilobyte per device). A length field above this is a broken or
// hostile peer.
inline constexpr std::uint32_t kMaxFrameLength = 256u << 10;
// libplist builds and frees arrays and dictionaries by recursion, so a reply
// nested deeply enough overflows the stack (a few thousand levels are too
// many for a 512 KiB thread stack). Every level needs an opening tag of its
// own, so counting the opening tags bounds the depth, whatever the text does
// with comments, attributes or closing tags. A device list needs two per
// device and two more.
inline constexpr std::size_t kMaxContainers = 512;

struct FrameHeader {
  std::uint32_t Length = 0;  // header included
  std::uint32_t Version = 1;
  std::uint32_t Type = 8;  // property list
  std::uint32_t Tag = 0;
};

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& h);
FrameHeader DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes);
// How many payload bytes follow a header; "usbmux: bad frame length %d"
// when its length field is below the header's size or above the cap.
base::Result<std::size_t> PayloadLength(const FrameHeader& h);

// A request dictionary: keys in order, each a string or an unsigned integer.
using RequestValue = std::variant<std::string, std::uint64_t>;
struct Request {
  std::vector<std::pair<std::string, RequestValue>> Entries;
  void Set(std::string key, RequestValue value);
};

// A fresh request with the four keys every request carries.
Request baseRequest(std::string_view messageType);
// "Connect" to `port` on a device: the port goes in network byte order read
// as a little-endian number, i.e. its two bytes swapped.
Request connectRequest(std::int64_t deviceID, int port);
std::uint16_t swapPort(int port);

// The request as an XML property list without indentation.
std::string EncodePlist(const Request& r);
// Header and payload, ready for the socket.
std::string EncodeFrame(std::uint32_t tag, const Request& r);

// A reply's root dictionary, owned.
class Dict {
 public:
  Dict() = default;
  explicit Dict(void* node);
  void* Node() const { return node_.get(); }
  // The value under `key`, or null.
  void* Get(const char* key) const;
  std::vector<std::string> Keys() const;

 private:
  struct free {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, free> node_;
};

// Decodes a reply payload; "unmarshal plist: %w" unless it is a property
// list whose root is a dictionary and holds at most kMaxContainers arrays
// and dictionaries.
base::Result<Dict> DecodeDict(std::string_view payload);

// A property-list value read as an integer: signed, unsigned, or a real
// number truncated; anything else (and a real out of range) reads as 0.
std::int64_t toInt(void* node);

struct Device {
  std::int64_t DeviceID = 0;
  std::string SerialNumber;
  std::string ConnType;
};

struct MuxListDiag {
  bool HasList = false;
  int Listed = 0;
  int Unparsable = 0;
  std::vector<std::string> ReplyKeys;  // sorted; only without a list

  std::string String() const;
};

struct DeviceList {
  std::vector<Device> Devices;
  MuxListDiag Diag;
};

// The reply to "ListDevices".
DeviceList parseDeviceList(const Dict& reply);
// The result code of a "Connect" reply: "Number", 0 when missing.
std::int64_t connectResult(const Dict& reply);

}  // namespace zv::usb
