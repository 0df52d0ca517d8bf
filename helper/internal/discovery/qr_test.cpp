/*
 * Checks BuildQRPayload against whole expected strings, row by row, covering the address list, the
 * optional account pair, its escaping and the inputs that give an empty payload.
 */
#include "discovery/qr.h"

#include <gtest/gtest.h>

namespace zv::discovery {
namespace {

TEST(BuildQRPayload, FormsConnectURL) {
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    int port;
    std::string uid, email;
    std::string want;
  };
  const std::vector<std::string> two = {"192.168.1.5", "10.0.0.7"};
  // The escaping rows guard the round trip: a query decoder reads a bare "+" as a space, so
  // "ann+qa" must go out as "ann%2Bqa" or it would arrive as "ann qa".
  const Case cases[] = {
      {"NoAccount", two, 9527, "", "", "zorvane://connect?h=192.168.1.5,10.0.0.7&p=9527&v=4"},
      {"Account", {"192.168.1.5"}, 9527, "u1", "a@b.c",
       "zorvane://connect?h=192.168.1.5&p=9527&v=4&uid=u1&email=a%40b.c"},
      {"PlusInEmail", {"192.168.1.5"}, 9527, "u1", "ann+qa@x.io",
       "zorvane://connect?h=192.168.1.5&p=9527&v=4&uid=u1&email=ann%2Bqa%40x.io"},
      {"ReservedAndSpaceInUID", {"192.168.1.5"}, 9527, "a b&c=d/e?", "x@y.z",
       "zorvane://connect?h=192.168.1.5&p=9527&v=4&uid=a+b%26c%3Dd%2Fe%3F&email=x%40y.z"},
      {"UnreservedKept", {"192.168.1.5"}, 9527, "A-z_0.9~", "e@x",
       "zorvane://connect?h=192.168.1.5&p=9527&v=4&uid=A-z_0.9~&email=e%40x"},
      {"UIDWithoutEmail", {"192.168.1.5"}, 9527, "u1", "", "zorvane://connect?h=192.168.1.5&p=9527&v=4"},
      {"EmailWithoutUID", {"192.168.1.5"}, 9527, "", "a@b.c", "zorvane://connect?h=192.168.1.5&p=9527&v=4"},
      {"PortZero", two, 0, "u1", "a@b.c", ""},
      {"NoAddresses", {}, 9527, "u1", "a@b.c", ""},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(BuildQRPayload(c.addrs, c.port, c.uid, c.email), c.want) << c.name;
}

}  // namespace
}  // namespace zv::discovery
