/*
 * Opens listening TCP sockets and does the small socket operations that their connections need. An
 * address given as text passes through parse_listen_address into a listen_address, a ready socket
 * address with its length, which open_listener hands to bind as it is. bound_port and
 * bound_address ask the kernel instead, so they also tell the port it picked when port 0 was asked
 * for. Functions that take a plain descriptor leave it open, also on failure; new sockets come
 * back in a unique_fd that owns them.
 */
#include "server/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "common/gcc12_restrict.h"

namespace server {
namespace {

// Reads errno, so it must be called right after the call that failed, before another one can
// change it.
status failed(const char* step, const std::string& where) {
  return status::failure(std::string(step) + " on " + where + ": " + std::strerror(errno));
}

// Copies the address into the struct of its family rather than casting the pointer. IPv6 gets
// brackets to keep its colons apart from the port's, as in [::1]:7000, the form
// parse_listen_address reads.
std::string address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
  }
  return "?";
}

// Decimal digits only, 0 to 65535.
std::optional<uint16_t> strict_port(std::string_view text) {
  // Five digits make at most 99999, so value cannot overflow before the range check. Leading zeros
  // pass ("00080" is 80); a sign or a space does not.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(digit - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// `where` serves only the failure messages. The options are set before bind, which is where they
// matter, and each early return closes the socket through fd.
result<unique_fd> open_listener_named(const listen_address& address, const std::string& where) {
  unique_fd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket", where);
  // Lets a restarted server bind while connections it closed sit in
  // TIME_WAIT; Linux still refuses a second listener on the same port.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failed("setsockopt SO_REUSEADDR", where);
  // An IPv6 listener takes IPv6 only, whatever the system's default: "[::]"
  // would otherwise also take IPv4 and collide with "0.0.0.0" on the port.
  if (address.family() == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    return failed("setsockopt IPV6_V6ONLY", where);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.socket_address),
             address.length) != 0)
    return failed("bind", where);
  if (::listen(fd.get(), kListenBacklog) != 0) return failed("listen", where);
  return fd;
}

}  // namespace

std::string listen_address::text() const { return address_text(socket_address); }

result<listen_address> parse_listen_address(std::string_view text) {
  auto refused = [&](const char* why) {
    return status::failure("not an address to listen on: \"" + std::string(text) + "\" (" + why +
                           "; e.g. 127.0.0.1:7000 or [::1]:7000)");
  };
  // The last colon, because an IPv6 address has colons of its own: "[::1]:7000" splits into
  // "[::1]" and "7000". "[::1]" alone leaves "1]" as the port and is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refused("no :PORT");
  std::optional<uint16_t> port = strict_port(text.substr(colon + 1));
  if (!port) return refused("the port must be a number from 0 to 65535");
  std::string_view host = text.substr(0, colon);
  listen_address address;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return refused("an IPv6 address ends with ]");
    // inet_pton needs a terminated string, which a string_view does not promise. It takes numeric
    // addresses only, so no name is looked up; "[]" gives an empty string, which it refuses.
    std::string inside(host.substr(1, host.size() - 2));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, inside.c_str(), &v6.sin6_addr) != 1)
      return refused("not a numeric IPv6 address");
    std::memcpy(&address.socket_address, &v6, sizeof v6);
    // The size of this form, not of the larger storage it sits in; bind is given this length.
    address.length = sizeof v6;
    return address;
  }
  // An empty host, as in ":7000", ends up here and is refused; listening on every IPv4 interface
  // has to be written 0.0.0.0.
  std::string v4_text(host);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  if (::inet_pton(AF_INET, v4_text.c_str(), &v4.sin_addr) != 1)
    return refused("not a numeric IPv4 address, nor an IPv6 address in brackets");
  std::memcpy(&address.socket_address, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

listen_address every_ipv4_interface(uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(port);
  listen_address address;
  std::memcpy(&address.socket_address, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

result<unique_fd> open_listener(const listen_address& address) {
  return open_listener_named(address, address.text());
}

result<unique_fd> open_listener(uint16_t port) {
  return open_listener_named(every_ipv4_interface(port), "port " + std::to_string(port));
}

// 0 stands for failure, which is unambiguous for a listening socket, as its real port is never 0.
uint16_t bound_port(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // The port sits at the same place in both forms.
  static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return 0;
  in_port_t port;
  std::memcpy(&port, reinterpret_cast<const char*>(&address) + offsetof(sockaddr_in, sin_port),
              sizeof port);
  return ntohs(port);
}

std::string bound_address(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  return address_text(address);
}

status make_nonblocking_and_close_on_exec(int fd) {
  // Reads the flags first so that setting one keeps the others. If the second half fails, the
  // descriptor stays non-blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return status::failure(std::string("fcntl O_NONBLOCK: ") + std::strerror(errno));
  int descriptor_flags = ::fcntl(fd, F_GETFD);
  if (descriptor_flags < 0 || ::fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) != 0)
    return status::failure(std::string("fcntl FD_CLOEXEC: ") + std::strerror(errno));
  return ok_status();
}

// accept4 sets both flags as it makes the descriptor, so no other thread's fork and exec can
// inherit it in between. The result is empty on failure, also when no connection is waiting; errno
// tells which.
unique_fd accept_connection(int listener) {
  return unique_fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

// On false, part of the data may already have been sent. MSG_DONTWAIT gives the same behaviour on
// a blocking socket, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Time
// is checked only when the socket takes no more, so even a timeout of 0 gets a first try.
bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Rounds up: 0.4 ms left becomes a wait of 1 ms, where rounding down would make it 0 and give
    // up early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    // Whether poll saw room, an error or its timeout does not matter here: the next send finds
    // out, and the deadline is checked again if the socket is still full.
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

status set_reset_on_close(int fd, bool on) {
  // Switched on with a time of 0, close drops unsent data and resets the connection; switched off,
  // close ends it in the usual orderly way.
  linger option{on ? 1 : 0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0)
    return status::failure(std::string("setsockopt SO_LINGER: ") + std::strerror(errno));
  return ok_status();
}

status set_no_delay(int fd) {
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return status::failure(std::string("setsockopt TCP_NODELAY: ") + std::strerror(errno));
  return ok_status();
}

status ack_now(int fd) {
  // Linux does not keep this setting for good and may return to delayed acknowledgements by
  // itself, so one call does not cover the connection's whole life.
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0)
    return status::failure(std::string("setsockopt TCP_QUICKACK: ") + std::strerror(errno));
  return ok_status();
}

}  // namespace server
