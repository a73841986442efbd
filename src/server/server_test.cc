/*
 * Checks parse_port against a table of plain, overflowing and malformed arguments.
 */
#include "server/server.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// 70000 leaves 4464 once 65536 is taken off, and -1 wraps to 65535.
TEST(ParsePort, ReadsLikeAtoiAndKeepsTheLow16Bits) {
  struct Case {
    const char* argument;
    uint16_t port;
  } cases[] = {
      {"7000", 7000}, {"70000", 4464}, {"65536", 0},  {"abc", 0},
      {"", 0},        {" 80x", 80},    {"-1", 65535}, {"+443", 443},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.argument), c.port) << c.argument;
}

}  // namespace
}  // namespace server
