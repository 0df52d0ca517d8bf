/*
 * Records the plug-in bus port as text in the data directory and reads it back strictly, with 0
 * standing for "no usable port" so that a lookup can fall back to the default.
 */
#include "lifecycle/port.h"

#include <charconv>

#include "base/files.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

base::Result<void> WritePortFile(const std::string& data_dir, int port) {
  return base::WriteFileAtomic(Join(data_dir, "helper.port"), std::to_string(port), "port");
}

int ReadPortFile(const std::string& data_dir) {
  auto text = base::ReadFile(Join(data_dir, "helper.port"));
  if (!text) return 0;
  std::string_view s = *text;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty()) return 0;
  // from_chars takes a minus sign but no plus, so "+9528" needs this to be read as 9528. A number
  // too large for long sets ec and also gives 0.
  if (s.front() == '+') s.remove_prefix(1);
  long port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) return 0;
  return static_cast<int>(port);
}

int pluginBusPortNow() {
  if (auto dir = DataDir()) {
    if (int port = ReadPortFile(*dir); port != 0) return port;
  }
  return 9528;
}

}  // namespace zv::lifecycle
