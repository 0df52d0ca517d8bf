/*
 * Checks the port file in both directions: which texts count as a port, and what exactly is
 * written, with which mode and which error.
 */
#include "lifecycle/port.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/testing/test_util.h"

namespace zv::lifecycle {
namespace {

TEST(PortFile, ReadPortFile_AcceptsOnlyValidPorts) {
  TempHome home;
  const std::string dir = *EnsureDataDir();
  EXPECT_EQ(ReadPortFile(dir), 0);  // missing
  struct Case {
    const char* text;
    // "95 28" fails because parsing stops at the inner space, before the end of the text; only
    // outer white space is stripped. 65535 and 70000 lie on either side of the upper limit.
    int want;
  } cases[] = {{"9528", 9528}, {"9529\n", 9529}, {"  19528 \t\n", 19528}, {"70000", 0}, {"0", 0},
               {"word", 0},    {"", 0},         {"95 28", 0},             {"-1", 0},    {"65535", 65535}};
  for (const auto& c : cases) {
    std::ofstream(Join(dir, "helper.port"), std::ios::trunc) << c.text;
    EXPECT_EQ(ReadPortFile(dir), c.want) << '"' << c.text << '"';
  }
}

TEST(PortFile, WritePortFile_WritesDecimalWithoutNewline) {
  TempHome home;
  const std::string dir = *EnsureDataDir();
  ASSERT_TRUE(WritePortFile(dir, 19528));
  EXPECT_EQ(*base::ReadFile(Join(dir, "helper.port")), "19528");
  EXPECT_EQ(ReadPortFile(dir), 19528);
  struct stat st {};
  stat(Join(dir, "helper.port").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The parent folder does not exist, so the write already fails at the temporary file, before any
  // rename.
  auto r = WritePortFile(Join(dir, "missing"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("write tmp port: ", 0), 0u);
}

}  // namespace
}  // namespace zv::lifecycle
