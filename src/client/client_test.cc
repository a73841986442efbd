#include "client/client.h"

#include <gtest/gtest.h>

namespace client {
namespace {

TEST(ClientPortTest, AcceptsDecimalPortsInRange) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {{"1", 1}, {"80", 80}, {"7000", 7000}, {"65535", 65535}, {"007", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port(c.text), std::optional<uint16_t>(c.port)) << c.text;
  }
}

TEST(ClientPortTest, RefusesEverythingElse) {
  // 0 would let the system pick a port, which no server listens on; the
  // server's own atoi-and-wrap reading is not repeated here.
  for (const char* text : {"", "0", "65536", "70000", "-1", "+80", " 80", "80 ", "8o", "0x50",
                           "99999999999999999999"}) {
    EXPECT_EQ(parse_port(text), std::nullopt) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace client
