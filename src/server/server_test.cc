/*
 * Checks parse_port from both sides: digits of any length give their value modulo 65,536, and text
 * holding anything else, or nothing, gives nullopt.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <optional>

namespace server {
namespace {

TEST(ParsePort, DecimalDigitsModulo65536) {
  struct Case {
    const char* argument;
    uint16_t port;
  } cases[] = {
      {"7000", 7000},  {"07000", 7000}, {"1", 1},         {"65535", 65535},
      {"65536", 0},    {"70000", 4464}, {"0", 0},         {"000", 0},
      {"131071", 65535},
      // Far past any integer type: still its value modulo 65,536.
      {"18446744073709551616", 0},      {"99999999999999999999", 65535},
  };
  // The port is compared with the optional itself, so a nullopt fails the check and is never
  // dereferenced.
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.argument), c.port) << c.argument;
}

TEST(ParsePort, RefusesWhatIsNotADecimalNumber) {
  for (const char* argument :
       {"", "seven", "7000x", "x7000", "-", "-1", "+443", " 80", "80 ", "0x50", "7e3", "7.0"}) {
    EXPECT_EQ(parse_port(argument), std::nullopt) << '"' << argument << '"';
  }
}

}  // namespace
}  // namespace server
