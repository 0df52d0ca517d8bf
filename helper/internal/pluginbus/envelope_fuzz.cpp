// libFuzzer target: whatever a plug-in sends as text must decode or fail
// cleanly, through the envelope and every payload decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pluginbus/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::pluginbus;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = ParseEnvelope(text);
  std::string_view payload = env ? std::string_view(env->Payload) : text;
  (void)DecodeHelloAck(payload);
  (void)DecodeArtboardList(payload);
  (void)DecodeCurrentArtboard(payload);
  (void)DecodePixmapMeta(payload);
  (void)DecodeSetUSBEnabled(payload);
  (void)DecodeImageUploadResult(payload);
  (void)DecodeClientLog(payload);
  (void)DecodeAuthLogin(payload);
  (void)DecodeUploadLogs(payload);
  if (auto obj = DecodeObject(payload)) (void)SettingsChangeFrom(*obj);
  if (auto ip = DecodeAddDeviceIP(payload)) (void)ParseDeviceIP(*ip);
  return 0;
}
