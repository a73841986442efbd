/*
 * Tests the endpoint from outside, through real sockets on the loopback address. start_endpoint
 * runs one on a port the kernel picks and counts the calls for its page, while connect_to,
 * exchange and read_to_close play a blocking client that takes the end of the connection as the
 * end of the answer. The tests cover a table of requests, the time-out, the cap on clients and a
 * stop with a client open.
 */
#include "server/metrics_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "server/net.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// 20 bytes with its line feed, which the Content-Length in page_answer below must match.
constexpr const char* kPage = "value_server_keys 3\n";

// Gives an empty descriptor on failure. The kernel completes the connection from the listen
// backlog, so success does not mean that the endpoint has accepted it.
unique_fd connect_to(uint16_t port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Everything the endpoint sends until it closes; "(timed out)" appended
// when it had not closed by the deadline.
std::string read_to_close(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string text;
  auto deadline = clock_type::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    pollfd ready{fd, POLLIN, 0};
    // The count is checked before poll sees it, because a negative timeout would wait without end.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0)
      return text + "(timed out)";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An error such as a reset ends the text just as a close does.
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::string exchange(uint16_t port, const std::string& request) {
  unique_fd fd = connect_to(port);
  if (!fd) return "(no connection)";
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // The client keeps its own sending side open; the read ends once the endpoint has shut its side
  // after the answer.
  return read_to_close(fd.get());
}

struct running_endpoint {
  std::unique_ptr<metrics_endpoint> endpoint;
  uint16_t port = 0;
  // Atomic because the page callback adds to it on the endpoint's thread while the test reads it.
  std::atomic<int> pages{0};
};

std::unique_ptr<running_endpoint> start_endpoint(metrics_endpoint_settings settings = {}) {
  // On the heap, so that the pointer the callback keeps stays valid when this is returned.
  auto running = std::make_unique<running_endpoint>();
  result<unique_fd> listener = open_listener(*parse_listen_address("127.0.0.1:0"));
  EXPECT_TRUE(listener.ok());
  // Port 0 let the kernel choose, so the real port is asked for here, before the listener is moved
  // into the endpoint.
  running->port = bound_port(listener->get());
  running_endpoint* counts = running.get();
  result<std::unique_ptr<metrics_endpoint>> endpoint = metrics_endpoint::start(
      std::move(*listener),
      [counts] {
        ++counts->pages;
        return std::string(kPage);
      },
      settings);
  EXPECT_TRUE(endpoint.ok());
  running->endpoint = std::move(*endpoint);
  return running;
}

TEST(MetricsEndpoint, AnswersEachKindOfRequest) {
  // The head of a 200 without its body. It is also the whole answer to HEAD, whose Content-Length
  // is still 20.
  std::string page_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: 20\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string expected;  // the whole answer, or its status line when it ends with "\r\n"
    bool page_made;
  } cases[] = {
      {"GET 1.1", "GET /metrics HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
       page_answer + kPage, true},
      {"GET 1.0", "GET /metrics HTTP/1.0\r\n\r\n", page_answer + kPage, true},
      {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", page_answer + kPage, true},
      {"a query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", page_answer + kPage, true},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", page_answer, true},
      {"another path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
      {"a longer path", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
      {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed\r\n", false},
      {"HTTP/2", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n",
       false},
      {"not HTTP", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
      {"a head too long", "GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
  };
  // Default settings: the header of 5000 characters in the last case overflows the head_limit of
  // 4096.
  std::unique_ptr<running_endpoint> running = start_endpoint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pages_before = running->pages;
    std::string got = exchange(running->port, c.request);
    // The HEAD answer also ends with "\r\n" but must match in full, so the length separates it:
    // the longest status line here, the 431, has 46 characters, while page_answer has well over
    // 60.
    if (c.expected.size() < 60 && c.expected.substr(c.expected.size() - 2) == "\r\n") {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // The callback has run before the answer is sent, so the count is settled once exchange
    // returns. It shows that refused requests never make a page.
    EXPECT_EQ(running->pages - pages_before, c.page_made ? 1 : 0);
  }
  std::string not_allowed = exchange(running->port, "PUT /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(not_allowed.find("Allow: GET, HEAD\r\n"), std::string::npos) << not_allowed;
}

TEST(MetricsEndpoint, ASilentClientIsClosedAfterTheTimeOut) {
  metrics_endpoint_settings settings;
  // Far below the 10 s that the read allows, so a slow machine does not fail the test.
  settings.timeout = 200ms;
  std::unique_ptr<running_endpoint> running = start_endpoint(settings);
  unique_fd silent = connect_to(running->port);
  ASSERT_TRUE(silent);
  // Closed without an answer; the deadline here is only a bound.
  EXPECT_EQ(read_to_close(silent.get(), 10s), "");
}

TEST(MetricsEndpoint, BeyondItsCapAClientWaitsForAPlace) {
  metrics_endpoint_settings settings;
  settings.most_clients = 2;
  std::unique_ptr<running_endpoint> running = start_endpoint(settings);
  unique_fd first = connect_to(running->port);
  unique_fd second = connect_to(running->port);
  // A third is accepted by the kernel but not served while two are open.
  unique_fd third = connect_to(running->port);
  ASSERT_TRUE(first && second && third);
  std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  ::send(third.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // 300 ms is well under the default timeout of 3 s, after which the two idle clients would be
  // closed and free a place anyway.
  EXPECT_EQ(read_to_close(third.get(), 300ms), "(timed out)");
  // The endpoint reads the close, drops this client and watches its listener again. The third
  // client's request has been waiting in the kernel's buffer and is answered without being sent
  // again.
  first.reset();
  EXPECT_EQ(read_to_close(third.get()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(MetricsEndpoint, StopsWithClientsOpen) {
  std::unique_ptr<running_endpoint> running = start_endpoint();
  unique_fd silent = connect_to(running->port);
  ASSERT_TRUE(silent);
  running->endpoint.reset();  // joins its thread, closing the client
  // The endpoint may not have accepted the client before it stopped; the read ends with no bytes
  // either way.
  EXPECT_EQ(read_to_close(silent.get()), "");
}

}  // namespace
}  // namespace server
