/*
 * Checks the usbmuxd encoding and decoding functions without a daemon. Requests are encoded and
 * then read back through DecodeHeader or DecodeDict, while replies are XML snippets that plistXML
 * wraps in a plist element. Most tests walk a table of cases, including lengths and container
 * counts on both sides of the limits. The nesting test decodes on a thread with a small stack,
 * since a tree that parses on a roomy main stack could still overflow there.
 */
#include "usb/muxproto.h"

#include <pthread.h>
#include <plist/plist.h>

#include <functional>

#include <gtest/gtest.h>

namespace zv::usb {
namespace {

std::string plistXML(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" + body + "</plist>";
}

TEST(MuxProto, ConnectRequest_FourCommonKeysAndSwappedPortWithoutIndentation) {
  const std::string xml = EncodePlist(connectRequest(7, 54330));
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  EXPECT_EQ(xml.find('\t'), std::string::npos);
  auto d = DecodeDict(xml);
  ASSERT_TRUE(d) << d.error().Text();
  // Keys returns them in document order, so this also pins the order in which the request was
  // filled.
  std::vector<std::string> keys = d->Keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "ProgName", "ClientVersionString", "kLibUSBMuxVersion",
                                            "DeviceID", "PortNumber"}));
  // Decoding does not undo the byte swap: 54330 is 0xD43A, and the value on the wire is 0x3AD4, or
  // 15060.
  EXPECT_EQ(toInt(d->Get("PortNumber")), 15060);
  EXPECT_EQ(toInt(d->Get("DeviceID")), 7);
  EXPECT_EQ(toInt(d->Get("kLibUSBMuxVersion")), 3);
  // 9527 is 0x2537, so its swapped bytes read 0x3725.
  EXPECT_EQ(swapPort(9527), 0x3725);
}

TEST(MuxProto, Frame_HeaderCountsItselfAndCarriesTheTag) {
  const std::string frame = EncodeFrame(5, baseRequest("ListDevices"));
  ASSERT_GT(frame.size(), kHeaderSize);
  std::array<std::uint8_t, kHeaderSize> head{};
  std::copy_n(frame.begin(), kHeaderSize, head.begin());
  const FrameHeader h = DecodeHeader(head);
  EXPECT_EQ(h.Length, frame.size());
  // EncodeFrame fills in just Length and Tag; the values of Version and Type checked here come
  // from FrameHeader's defaults.
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.Type, 8u);
  EXPECT_EQ(h.Tag, 5u);
}

TEST(MuxProto, PayloadLength_RejectsShortAndHugeFrames) {
  struct Case {
    std::uint32_t length;
    bool ok;
    std::string text;
  };
  // Both limits are tested at the edge: 16 and 262144 (256 << 10) pass, while 12 and 262145 fail.
  // The last case has all bits set and must be reported as an unsigned number, not as -1.
  for (const Case& c : std::vector<Case>{{12, false, "usbmux: bad frame length 12"},
                                         {0, false, "usbmux: bad frame length 0"},
                                         {16, true, ""},
                                         {300, true, ""},
                                         {256 << 10, true, ""},
                                         {(256 << 10) + 1, false, "usbmux: bad frame length 262145"},
                                         {4 << 20, false, "usbmux: bad frame length 4194304"},
                                         {0xFFFFFFFFu, false, "usbmux: bad frame length 4294967295"}}) {
    auto n = PayloadLength(FrameHeader{.Length = c.length});
    EXPECT_EQ(n.has_value(), c.ok) << c.length;
    if (n) {
      EXPECT_EQ(*n, c.length - 16);
    } else {
      EXPECT_EQ(n.error().Text(), c.text);
    }
  }
}

TEST(MuxProto, DecodeDict_OnlyADictionaryRootIsAReply) {
  // The literals with embedded NUL bytes carry explicit lengths, 4 and 139, because a std::string
  // built from the pointer alone would stop at the first NUL. Anyone editing the longer literal
  // must update 139, or the text is cut short or read past its end.
  for (const std::string& bad : {std::string(), std::string("not xml at all"), plistXML("<array/>"),
                                 plistXML("<string>x</string>"), std::string("<plist><dict><key>a</key>"),
                                 std::string("\0\0\0\0", 4),
                                 plistXML(std::string("<dict><key>DeviceList</key><array><dict><key>Properties</key>"
                                                      "<dict><key>SerialNumber</key><string>a\0b</string></dict>"
                                                      "</dict></array></dict>",
                                                      139))}) {
    auto d = DecodeDict(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().Text().starts_with("unmarshal plist: ")) << d.error().Text();
  }
  // An empty dictionary is still an acceptable root; missing keys are left to parseDeviceList and
  // connectResult.
  EXPECT_TRUE(DecodeDict(plistXML("<dict/>")));
}

// Runs `fn` on a thread with the 512 KiB stack that macOS gives secondary
// threads, where the I/O threads read usbmuxd's replies.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t t;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // fn has to travel through the void* argument. Its address stays valid because the join below
  // waits for the thread before this function returns.
  auto call = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // A failure here returns from this helper alone: fn has not run, and the calling test goes on.
  ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each entry opens two containers, the device dictionary and its Properties.
std::string deviceEntry(int id) {
  return "<dict><key>DeviceID</key><integer>" + std::to_string(id) +
         "</integer><key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
         "<key>SerialNumber</key><string>00008030-001A2D3E0C43802E</string></dict></dict>";
}

// Opens 2 * devices + 2 containers, counting the root dictionary and the array. For 255 devices
// that is 512, exactly kMaxContainers; for 256 it is 514.
std::string deviceList(int devices) {
  std::string body = "<dict><key>DeviceList</key><array>";
  for (int i = 0; i < devices; ++i) body += deviceEntry(i + 1);
  return plistXML(body + "</array></dict>");
}

TEST(MuxProto, DecodeDict_NestingThatWouldExhaustTheStackIsRefused) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  // These payloads also exceed kMaxFrameLength, as 200,000 opening array tags alone take 1.4 MB.
  // DecodeDict is called directly, so PayloadLength does not step in and the container count has
  // to refuse them.
  const std::size_t deep = 200000;
  const std::vector<Case> cases = {
      {"200,000 nested arrays", plistXML("<dict><key>a</key>" + repeat("<array>", deep) + repeat("</array>", deep) + "</dict>"), false},
      {"nested, never closed", plistXML("<dict><key>a</key>" + repeat("<array>", deep)), false},
      {"nested dictionaries", plistXML(repeat("<dict><key>k</key>", deep) + "<true/>" + repeat("</dict>", deep)), false},
      // Closing tags in a comment or an attribute do not hide the depth.
      {"closings in comments", plistXML("<dict><key>a</key>" + repeat("<array><!--</array>-->", deep)), false},
      {"just inside the cap, all nested",
       plistXML(repeat("<dict><key>k</key>", kMaxContainers) + "<true/>" + repeat("</dict>", kMaxContainers)), true},
      {"255 devices", deviceList(255), true},
      {"256 devices", deviceList(256), false},
  };
  for (const auto& c : cases) {
    // Parsed and freed where the helper would, on a small stack.
    bool ok = false;
    std::string err;
    // The result must stay local to the lambda: moved outside it, the recursive free would run on
    // the test's own larger stack. Writing ok and err by reference works because OnSmallStack
    // joins the thread before they are read.
    OnSmallStack([&] {
      auto d = DecodeDict(c.payload);
      ok = d.has_value();
      if (!d) err = d.error().Text();
    });
    EXPECT_EQ(ok, c.ok) << c.name << ": " << err;
    if (!c.ok) {
      EXPECT_TRUE(err.starts_with("unmarshal plist: ")) << c.name << ": " << err;
    }
  }
  // A full device list stays far below the frame cap.
  EXPECT_LT(deviceList(255).size() + kHeaderSize, kMaxFrameLength);
}

TEST(MuxProto, ParseDeviceList) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Device> devices;
    std::string diag;
  };
  // In the last case 7.9 truncates to 7, -4 survives its unsigned storage, the string 12 is not a
  // number and reads as 0, and 1e300 is out of range and also reads as 0. All four entries are
  // dictionaries, so none counts as unparsable despite the wrongly typed Properties and
  // SerialNumber.
  const std::vector<Case> cases = {
      {"two dictionaries and a string",
       "<dict><key>DeviceList</key><array>"
       "<dict><key>DeviceID</key><integer>3</integer><key>Properties</key><dict>"
       "<key>SerialNumber</key><string>00008030-001A</string><key>ConnectionType</key><string>USB</string></dict></dict>"
       "<string>junk</string>"
       "<dict><key>DeviceID</key><integer>9</integer></dict>"
       "</array></dict>",
       {{3, "00008030-001A", "USB"}, {9, "", ""}},
       "DeviceList=3 (+1 unparsable)"},
      {"an error reply", "<dict><key>Number</key><integer>1</integer><key>MessageType</key><string>Result</string></dict>",
       {}, "no DeviceList key; reply keys=[MessageType Number]"},
      {"a list that is not an array", "<dict><key>DeviceList</key><string>none</string></dict>", {},
       "no DeviceList key; reply keys=[DeviceList]"},
      {"empty list", "<dict><key>DeviceList</key><array/></dict>", {}, "DeviceList=0"},
      {"integers in every form",
       "<dict><key>DeviceList</key><array>"
       "<dict><key>DeviceID</key><real>7.9</real></dict>"
       "<dict><key>DeviceID</key><integer>-4</integer></dict>"
       "<dict><key>DeviceID</key><string>12</string><key>Properties</key><string>x</string></dict>"
       "<dict><key>DeviceID</key><real>1e300</real><key>Properties</key><dict>"
       "<key>SerialNumber</key><integer>5</integer></dict></dict>"
       "</array></dict>",
       {{7, "", ""}, {-4, "", ""}, {0, "", ""}, {0, "", ""}},
       "DeviceList=4"},
  };
  for (const auto& c : cases) {
    auto d = DecodeDict(plistXML(c.body));
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    DeviceList list = parseDeviceList(*d);
    // Stops the test on a size mismatch, because the loop below indexes both vectors by the same
    // position.
    ASSERT_EQ(list.Devices.size(), c.devices.size()) << c.name;
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      EXPECT_EQ(list.Devices[i].DeviceID, c.devices[i].DeviceID) << c.name << " #" << i;
      EXPECT_EQ(list.Devices[i].SerialNumber, c.devices[i].SerialNumber) << c.name << " #" << i;
      EXPECT_EQ(list.Devices[i].ConnType, c.devices[i].ConnType) << c.name << " #" << i;
    }
    // Listed includes skipped entries, hence DeviceList=3 beside two devices in the first case.
    EXPECT_EQ(list.Diag.String(), c.diag) << c.name;
  }
}

TEST(MuxProto, ConnectResult_MissingOrNonNumericIsZero) {
  // The temporary holding the Dict lives until the end of the full expression, so its nodes are
  // still there while connectResult reads them.
  EXPECT_EQ(connectResult(*DecodeDict(plistXML("<dict><key>Number</key><integer>3</integer></dict>"))), 3);
  EXPECT_EQ(connectResult(*DecodeDict(plistXML("<dict/>"))), 0);
  // The key is present here, but a boolean node is neither an integer nor a real, so toInt takes
  // its default branch.
  EXPECT_EQ(connectResult(*DecodeDict(plistXML("<dict><key>Number</key><true/></dict>"))), 0);
}

}  // namespace
}  // namespace zv::usb
