#include "server/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace server {

unique_fd open_listener(uint16_t port, std::string* step) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *step = "socket";
    return fd;
  }
  // Lets a restarted server bind while connections it closed sit in
  // TIME_WAIT; Linux still refuses a second listener on the same port.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    *step = "setsockopt";
    return unique_fd();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *step = "bind";
    return unique_fd();
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    *step = "listen";
    return unique_fd();
  }
  return fd;
}

uint16_t bound_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

unique_fd accept_connection(int listener) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  return unique_fd(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
}

static timeval to_timeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

bool set_io_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  timeval rcv = to_timeval(receive);
  timeval snd = to_timeval(send);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
}

std::optional<std::string> receive_request(int fd) {
  char buffer[kRequestLimit];
  ssize_t received;
  do {
    received = ::recv(fd, buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::nullopt;
  std::string_view text(buffer, static_cast<size_t>(received));
  return std::string(text.substr(0, text.find('\0')));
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

bool set_reset_on_close(int fd, bool on) {
  linger option{on ? 1 : 0, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
}

}  // namespace server
