/*
 * Carries one request over one TCP connection: connect_to resolves the host and tries its
 * addresses until one connects, then exchange sends the request, closes the sending half and
 * collects bytes until the peer closes. The sockets are non-blocking, so a connect, send or
 * receive that cannot finish at once goes through wait_for, which polls until a steady-clock
 * deadline. The helpers report failure by return value plus an error number or message, and the
 * two public functions pass a one-line message on to their caller.
 */
#include "client/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace client {
namespace {

using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Waiting with a deadline

int milliseconds_left(clock_type::time_point deadline) {
  // Rounds up: with 0.4 ms left, truncation would give poll a wait of 0 and report a time-out
  // before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
  // A passed deadline must become 0, because a negative time-out makes poll wait without end.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for events: 1 when ready, 0 at the deadline, -1 on
// error (errno set).
int wait_for(int fd, short events, clock_type::time_point deadline) {
  // The time left is worked out again on each round, so repeated signals cannot stretch the wait
  // beyond the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, milliseconds_left(deadline));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

std::string duration_text(std::chrono::milliseconds timeout) {
  return std::to_string(timeout.count()) + " ms";
}

// ---------------------------------------------------------------------------
// Connecting

struct addrinfo_deleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

addrinfo_list resolve(const std::string& host, uint16_t port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (status != 0) {
    *error = "cannot resolve " + host + ": " + ::gai_strerror(status);
    return nullptr;
  }
  return addrinfo_list(list);
}

// Connects a non-blocking socket to one address, waiting until the deadline.
// Returns 0 or the error number.
int connect_one(int fd, const addrinfo& address, clock_type::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // EINTR leaves the connection going on in the background, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  // A pending connect becomes writable when it finishes, whether it succeeded or failed. Readiness
  // alone therefore proves nothing, and the result has to be fetched from SO_ERROR below, where 0
  // means connected.
  int ready = wait_for(fd, POLLOUT, deadline);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int status = 0;
  socklen_t length = sizeof status;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0) return errno;
  return status;
}

// ---------------------------------------------------------------------------
// Sending and receiving on a connected non-blocking socket

std::string reset_message() {
  return "the server reset the connection (for a set request: the value was not saved)";
}

bool send_request(int fd, std::string_view request, clock_type::time_point deadline,
                  std::string* error) {
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, handled below; without it
    // SIGPIPE would end the process by default.
    ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // A send may take only part of the request: if 60 of 100 bytes go out, the next round sends
      // the remaining 40.
      request.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_for(fd, POLLOUT, deadline) > 0) continue;
      *error = "timed out sending the request";
      return false;
    }
    *error = errno == ECONNRESET || errno == EPIPE ? reset_message()
                                                   : std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Appends everything the server sends to *reply until it closes.
bool read_to_end(int fd, clock_type::time_point deadline, std::string* reply, std::string* error) {
  char buffer[4096];
  for (;;) {
    ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly close is the only successful end, and it may come before any byte has arrived,
    // which leaves *reply as it was.
    if (received == 0) return true;
    if (received > 0) {
      reply->append(buffer, static_cast<size_t>(received));
      // Checked after appending, so a reply of exactly kReplyLimit bytes passes, and *reply can
      // exceed the limit by at most one buffer before the read is given up.
      if (reply->size() > kReplyLimit) {
        *error = "the reply is longer than " + std::to_string(kReplyLimit) + " bytes";
        return false;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // When the wait itself fails, control falls through to the general message below, with errno
      // set by poll.
      int ready = wait_for(fd, POLLIN, deadline);
      if (ready > 0) continue;
      if (ready == 0) {
        *error = "timed out waiting for the server to close the connection";
        return false;
      }
    }
    *error =
        errno == ECONNRESET ? reset_message() : std::string("receive: ") + std::strerror(errno);
    return false;
  }
}

}  // namespace

bool stores_nothing(std::string_view request) {
  // Without a zero byte find returns npos, and substr then keeps the whole request.
  request = request.substr(0, request.find('\0'));
  if (request.find('=') == std::string_view::npos) return false;
  size_t bars = 0;
  for (char ch : request) bars += ch == '|' ? 1 : 0;
  // Bars count wherever they stand: "|1|2|77=5;" has three, so the result is true, while
  // "=7;|1|2|3|" has four and gives false.
  return bars < 4;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  // For an unsigned value from_chars takes no sign, space or "0x" prefix. "80 " stops before the
  // end, a number too big for unsigned sets status, and 65536 parses but fails the range check.
  auto [stop, status] = std::from_chars(text.data(), end, value);
  if (text.empty() || status != std::errc() || stop != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

unique_fd connect_to(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     std::string* error) {
  addrinfo_list addresses = resolve(host, port, error);
  if (!addresses) return unique_fd();
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    unique_fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    // The deadline starts afresh for each address, so with a 10 s time-out two silent addresses
    // can take 20 s together.
    last_error = connect_one(fd.get(), *address, clock_type::now() + timeout);
    if (last_error == 0) return fd;
  }
  *error = "cannot connect to " + host + " port " + std::to_string(port) + ": " +
           (last_error == ETIMEDOUT ? "no answer within " + duration_text(timeout)
                                    : std::string(std::strerror(last_error)));
  return unique_fd();
}

outcome exchange(const unique_fd& connection, std::string_view request,
                 std::chrono::milliseconds timeout) {
  outcome result;
  // Sending and receiving share this one deadline: if sending takes 3 s of 10, 7 s are left for
  // the reply. On an early return ok stays false, and reply may hold the bytes read so far.
  auto deadline = clock_type::now() + timeout;
  if (!send_request(connection.get(), request, deadline, &result.error)) return result;
  // Nothing more is coming: a server waiting for the rest of the request
  // (or for any request at all) sees the end of it at once.
  ::shutdown(connection.get(), SHUT_WR);
  if (!read_to_end(connection.get(), deadline, &result.reply, &result.error)) return result;
  result.ok = true;
  return result;
}

}  // namespace client
