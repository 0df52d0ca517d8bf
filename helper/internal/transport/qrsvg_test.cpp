// The share code checked by a QR reader that is not ours: the SVG's squares
// are painted into a bitmap and handed to zbarimg.
#include "transport/qrsvg.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>


namespace zv::transport {
namespace {

// The dark modules of a QRCodeSVG document, painted `scale` pixels each into
// a binary PGM.
std::string paint(const std::string& svg, int scale) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")));
  const int side = std::stoi(m[1]);
  // Starts all white. A 21-module code has side 29, so scale 4 gives 116 x 116 bytes.
  std::vector<unsigned char> px(static_cast<std::size_t>(side * scale) * side * scale, 255);
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-\d+z)");
  // Only subpaths in the exact form QRCodeSVG writes are matched; a run written any other way
  // would stay white and could make the decode fail.
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator(); ++it) {
    const int x0 = std::stoi((*it)[1]), y0 = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    for (int y = y0 * scale; y < (y0 + 1) * scale; ++y) {
      for (int x = x0 * scale; x < (x0 + n) * scale; ++x) px[static_cast<std::size_t>(y) * side * scale + x] = 0;
    }
  }
  std::string pgm = "P5\n" + std::to_string(side * scale) + " " + std::to_string(side * scale) + "\n255\n";
  pgm.append(reinterpret_cast<const char*>(px.data()), px.size());
  return pgm;
}

// The text zbarimg reads from the image, without trailing line ends. Its error output is
// discarded, so an unreadable image shows up as a mismatch in the caller's comparison. The path
// goes between single quotes and must not contain one.
std::string zbarimg(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("zbarimg --quiet --raw '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(QRCodeSVG, ReadsBackThroughAnIndependentDecoder) {
  char tmpl[] = "/tmp/zv-qr-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Two short addresses, and a text of over 300 bytes that needs a larger matrix.
  const std::vector<std::string> texts = {"http://192.168.1.20:53123/", "http://10.0.0.7:8080/",
                                          "http://172.16.254.254:65535/?tool=figma&x=" + std::string(300, 'a')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto svg = QRCodeSVG(text);
    ASSERT_TRUE(svg) << svg.error().Text();
    EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    const std::string path = dir + "/code.pgm";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // zbarimg opens it.
    std::ofstream(path, std::ios::binary) << paint(*svg, 4);
    EXPECT_EQ(zbarimg(path), text);
  }
  std::filesystem::remove_all(dir);
}

// Level M holds at most 2331 bytes in 8-bit mode, so 4000 must give an error.
TEST(QRCodeSVG, TextTooLongForAnyCode_Fails) {
  EXPECT_FALSE(QRCodeSVG(std::string(4000, 'x')));
}

}  // namespace
}  // namespace zv::transport
