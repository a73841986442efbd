/*
 * Checks how listen addresses are read and how listeners are opened, using real sockets on the
 * machine that runs the tests. The parsing test has two tables: accepted texts must come back from
 * text() in normal form, refused ones must fail with a message that quotes them. The listener
 * tests bind port 0 and build later addresses or expected texts from the port the socket got, so
 * no fixed port has to be free. IPv6 cases are passed over where a probe finds none.
 */
#include "server/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace server {
namespace {

TEST(ListenAddress, ReadsNumericAddressesAndStrictPorts) {
  struct Case {
    const char* text;
    int family;
    const char* shown;
  } accepted[] = {
      {"127.0.0.1:7000", AF_INET, "127.0.0.1:7000"},
      {"0.0.0.0:0", AF_INET, "0.0.0.0:0"},
      {"10.1.2.3:65535", AF_INET, "10.1.2.3:65535"},
      {"127.0.0.1:07000", AF_INET, "127.0.0.1:7000"},
      {"[::1]:7000", AF_INET6, "[::1]:7000"},
      {"[::]:7000", AF_INET6, "[::]:7000"},
      {"[0:0:0:0:0:0:0:1]:1", AF_INET6, "[::1]:1"},
      {"[::ffff:127.0.0.1]:80", AF_INET6, "[::ffff:127.0.0.1]:80"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    result<listen_address> address = parse_listen_address(c.text);
    ASSERT_TRUE(address.ok()) << address.error().message();
    EXPECT_EQ(address->family(), c.family);
    EXPECT_EQ(address->text(), c.shown);
  }
  // Many are near misses of the accepted form: 65536 is one past the greatest port, "127.1" is a
  // short form that inet_pton does not take, and "::1:7000" has no brackets to tell the address
  // from the port.
  const char* refused[] = {
      "7000",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:7000x",
      "127.0.0.1:100000",
      "127.0.0.1: 80",
      "localhost:7000",
      "127.1:7000",
      "256.0.0.1:7000",
      "1.2.3.4.5:7000",
      ":7000",
      "::1:7000",
      "[::1:7000",
      "[::1]7000",
      "[]:7000",
      "[::1%lo]:7000",
      "[127.0.0.1]:7000",
      "[::1]:",
      "",
      " 127.0.0.1:7000",
      "127.0.0.1:7000 ",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    result<listen_address> address = parse_listen_address(text);
    ASSERT_FALSE(address.ok()) << address->text();
    EXPECT_NE(address.error().message().find(std::string("\"") + text + "\""), std::string::npos)
        << address.error().message();
  }
}

// Opens a listener for real, as "[::1]:0" is valid text even where the system has no IPv6
// loopback. Port 0 keeps the probe from failing on a port in use.
bool has_ipv6_loopback() {
  result<listen_address> address = parse_listen_address("[::1]:0");
  return address.ok() && open_listener(*address).ok();
}

TEST(OpenListener, ListensNonBlockingAndCloseOnExecOnTheAddress) {
  for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(text);
    if (std::string(text)[0] == '[' && !has_ipv6_loopback()) {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: " << text << " not tried";
      continue;
    }
    result<listen_address> address = parse_listen_address(text);
    ASSERT_TRUE(address.ok());
    result<unique_fd> listener = open_listener(*address);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    EXPECT_NE(::fcntl(listener->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(listener->get(), F_GETFD) & FD_CLOEXEC, 0);
    uint16_t port = bound_port(listener->get());
    EXPECT_NE(port, 0);
    std::string shown = bound_address(listener->get());
    EXPECT_EQ(shown, std::string(text, std::string(text).size() - 1) + std::to_string(port));
  }
}

TEST(OpenListener, IPv6AnyAndIPv4AnyOnOnePortSideBySide) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 here";
  result<unique_fd> v4 = open_listener(uint16_t{0});
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  uint16_t port = bound_port(v4->get());
  result<listen_address> any6 = parse_listen_address("[::]:" + std::to_string(port));
  ASSERT_TRUE(any6.ok());
  // v4 still holds the port here. Without IPV6_V6ONLY the "[::]" socket would claim the IPv4 side
  // too, and its bind would fail.
  result<unique_fd> v6 = open_listener(*any6);
  EXPECT_TRUE(v6.ok()) << v6.error().message();
}

TEST(OpenListener, FailureNamesTheAddress) {
  result<unique_fd> first = open_listener(*parse_listen_address("127.0.0.1:0"));
  ASSERT_TRUE(first.ok());
  std::string taken = "127.0.0.1:" + std::to_string(bound_port(first->get()));
  result<unique_fd> second = open_listener(*parse_listen_address(taken));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "bind on " + taken + ": Address already in use");
  result<unique_fd> by_port = open_listener(bound_port(first->get()));
  ASSERT_FALSE(by_port.ok());
  EXPECT_EQ(by_port.error().message().rfind("bind on port ", 0), 0u) << by_port.error().message();
}

}  // namespace
}  // namespace server
