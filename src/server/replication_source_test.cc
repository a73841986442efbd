/*
 * Checks who may connect as a replica: parse_allowed_peer turns each listed text into an entry,
 * and peer_allowed judges a socket address against those entries. The address is built here from
 * text, so no connection is needed.
 */
#include "server/replication_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace server {
namespace {

sockaddr_storage peer(const std::string& text) {
  sockaddr_storage address{};
  auto& four = reinterpret_cast<sockaddr_in&>(address);
  auto& six = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, text.c_str(), &four.sin_addr) == 1) {
    four.sin_family = AF_INET;
  } else {
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &six.sin6_addr), 1) << text;
    six.sin6_family = AF_INET6;
  }
  return address;
}

TEST(AllowedPeers, LoopbackOnlyWithoutAListAndExactlyTheListWithOne) {
  struct peer_case {
    std::vector<std::string> allow;
    std::string from;
    bool allowed;
  };
  const std::vector<peer_case> cases = {
      {{}, "127.0.0.1", true},
      {{}, "127.1.2.3", true},
      {{}, "::1", true},
      {{}, "::ffff:127.0.0.1", true},
      {{}, "10.0.0.2", false},
      {{}, "::ffff:10.0.0.2", false},
      {{}, "fe80::1", false},
      {{"10.0.0.2"}, "10.0.0.2", true},
      {{"10.0.0.2"}, "::ffff:10.0.0.2", true},
      {{"10.0.0.2"}, "10.0.0.3", false},
      {{"10.0.0.2"}, "127.0.0.1", false},
      {{"::ffff:10.0.0.2"}, "10.0.0.2", true},
      {{"fd00::7", "10.0.0.2"}, "fd00::7", true},
      {{"fd00::7"}, "fd00::8", false},
  };
  for (const peer_case& c : cases) {
    std::vector<allowed_peer> allow;
    for (const std::string& text : c.allow) {
      result<allowed_peer> parsed = parse_allowed_peer(text);
      // Stops the test: an entry left out could empty the list and bring the loopback rule back.
      ASSERT_TRUE(parsed) << text;
      allow.push_back(*parsed);
    }
    EXPECT_EQ(peer_allowed(peer(c.from), allow), c.allowed)
        << c.from << " with " << c.allow.size() << " allowed";
  }
}

TEST(AllowedPeers, RefusesWhatIsNotANumericAddress) {
  // Ports, brackets and prefix lengths are refused too, so an entry names exactly one address.
  for (const char* text : {"", "localhost", "10.0.0", "10.0.0.2:7100", "[::1]", "10.0.0.0/8"})
    EXPECT_FALSE(parse_allowed_peer(text)) << text;
}

}  // namespace
}  // namespace server
