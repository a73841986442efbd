#include "server/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace server {
namespace {

status failed(const char* step, uint16_t port) {
  return status::failure(std::string(step) + " on port " + std::to_string(port) + ": " +
                         std::strerror(errno));
}

}  // namespace

result<unique_fd> open_listener(uint16_t port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket", port);
  // Lets a restarted server bind while connections it closed sit in
  // TIME_WAIT; Linux still refuses a second listener on the same port.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failed("setsockopt", port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return failed("bind", port);
  if (::listen(fd.get(), kListenBacklog) != 0) return failed("listen", port);
  return fd;
}

uint16_t bound_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

unique_fd accept_connection(int listener) {
  return unique_fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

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
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

status set_reset_on_close(int fd, bool on) {
  linger option{on ? 1 : 0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0)
    return status::failure(std::string("setsockopt SO_LINGER: ") + std::strerror(errno));
  return ok_status();
}

}  // namespace server
