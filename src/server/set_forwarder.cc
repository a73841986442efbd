#include "server/set_forwarder.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace server {
namespace {

using clock_type = std::chrono::steady_clock;

int milliseconds_left(clock_type::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

set_forwarder::set_forwarder(std::string host)
    : host_(std::move(host)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

set_forwarder::~set_forwarder() { stop(); }

status set_forwarder::start() {
  if (!wake_) return status::failure(std::string("eventfd: ") + std::strerror(errno));
  try {
    for (size_t i = 0; i < kForwarders; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& failed) {
    return status::failure(std::string("cannot start the set forwarders: ") + failed.what());
  }
  return ok_status();
}

void set_forwarder::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_.exchange(true)) return;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void set_forwarder::submit(connection_id connection, std::string_view request) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (in_flight_ < kMostForwards && !stopping_.load()) {
      ++in_flight_;
      jobs_.push_back({connection, std::string(request)});
      queued_.notify_one();
      return;
    }
  }
  finish(connection, false);
}

void set_forwarder::take(std::vector<forward_outcome>* out) {
  uint64_t count;
  ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
  (void)ignored;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const forward_outcome& outcome : outcomes_) out->push_back(outcome);
  outcomes_.clear();
}

void set_forwarder::finish(connection_id connection, bool done) {
  std::lock_guard<std::mutex> hold(mutex_);
  outcomes_.push_back({connection, done});
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void set_forwarder::work() {
  for (;;) {
    job next;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      queued_.wait(hold, [&] { return stopping_.load() || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    bool done = forward(next.request);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      --in_flight_;
    }
    finish(next.connection, done);
  }
}

bool set_forwarder::forward(const std::string& request) {
  uint16_t port = port_.load();
  if (port == 0) return false;
  clock_type::time_point deadline = clock_type::now() + kForwardTimeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host_.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  unique_fd fd;
  for (addrinfo* at = found; at != nullptr && !fd; at = at->ai_next) {
    unique_fd one(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           at->ai_protocol));
    if (!one) continue;
    if (::connect(one.get(), at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) continue;
    pollfd wait{one.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&wait, 1, milliseconds_left(deadline)) <= 0 ||
        ::getsockopt(one.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      continue;
    fd = std::move(one);
  }
  ::freeaddrinfo(found);
  if (!fd) return false;
  // One send of the whole request (at most 128 bytes: the socket takes it at once).
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  ::shutdown(fd.get(), SHUT_WR);
  // A set gets no reply: a clean end of stream is the primary's "durable".
  for (;;) {
    pollfd wait{fd.get(), POLLIN, 0};
    if (::poll(&wait, 1, milliseconds_left(deadline)) <= 0) return false;
    char buffer[256];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;  // a reset: not carried out
  }
}

}  // namespace server
