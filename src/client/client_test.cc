#include "client/client.h"

#include <gtest/gtest.h>

#include <string_view>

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

// A set that names no complete key stores nothing; every other request does
// something (an evaluation, or a set of at least one key).
TEST(ClientRequestTest, TellsSetsThatStoreNothing) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view request;
    bool stores_nothing;
  } cases[] = {
      {"|1|2|77=5;", true},     {"local t=1", true}, {"a==b", true},
      {"|1|2|=5;", true},       {"=", true},         {"|1|2|3|=5;", false},
      {"=7;|1|2|3|", false},    {"||||=1", false},   {"|1|2|3|*2", false},
      {"1+1", false},           {"", false},         {"|1|2|3|", false},
      {"=5;\0|1|2|3|"sv, true},  // the request ends at its first zero byte
  };
  for (const auto& c : cases) EXPECT_EQ(stores_nothing(c.request), c.stores_nothing) << c.request;
}

}  // namespace
}  // namespace client
