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

#include "server/link_stream.h"
#include "server/net.h"

namespace server {
namespace {

using clock_type = std::chrono::steady_clock;

int milliseconds_left(clock_type::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One send of the whole request (at most 128 bytes: the socket takes it at
// once), the end of the sending side, then the primary's end: a clean end
// of stream is its "durable", a reset is not.
bool forward_plain(int fd, const std::string& request, clock_type::time_point deadline) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  ::shutdown(fd, SHUT_WR);
  // A set gets no reply: a clean end of stream is the primary's "durable".
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, milliseconds_left(deadline)) <= 0) return false;
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;  // a reset: not carried out
  }
}

// Waits until fd is ready for events, or the deadline; false at the deadline.
bool wait_for(int fd, short events, clock_type::time_point deadline) {
  pollfd wait{fd, events, 0};
  return ::poll(&wait, 1, milliseconds_left(deadline)) > 0;
}

// Over TLS, as value-client's TLS exchange: the request, nothing after it
// (no close_notify and no end of the sending side: bytes the primary never
// reads would make its close a reset), then the primary's close_notify and
// its orderly close of the connection for "durable". Anything else is not.
bool forward_tls(tls_stream& stream, int fd, const std::string& request,
                 clock_type::time_point deadline) {
  if (stream.send(request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return false;
  char buffer[256];
  for (;;) {
    if (!stream.flush()) return false;
    if (!stream.buffered() && !wait_for(fd, stream.events(POLLIN), deadline)) return false;
    ssize_t n = stream.receive(buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  if (stream.ended() != tls_end::close_notify) return false;
  if (stream.socket_ended()) return true;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n > 0) continue;  // nothing may follow a close_notify; it is not read as a reply
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;  // a reset: not carried out
    if (!wait_for(fd, POLLIN, deadline)) return false;
  }
}

}  // namespace

owned_tls_session forwarded_session::offer(const std::shared_ptr<const peer_contexts>& contexts,
                                           uint16_t port) {
  std::shared_ptr<const peer_contexts> stale;
  owned_tls_session dropped;
  std::lock_guard<std::mutex> hold(mutex_);
  if (session_ && contexts_ == contexts && port_ == port) return copy_tls_session(session_.get());
  // Freed after the lock is let go (declared before `hold`).
  stale = std::move(contexts_);
  dropped = std::move(session_);
  return nullptr;
}

void forwarded_session::keep(std::shared_ptr<const peer_contexts> contexts, uint16_t port,
                             owned_tls_session session) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The ones held before go with the arguments, after the lock is let go.
  std::swap(contexts_, contexts);
  std::swap(session_, session);
  port_ = port;
}

void forwarded_session::drop() {
  std::shared_ptr<const peer_contexts> stale;
  owned_tls_session dropped;
  std::lock_guard<std::mutex> hold(mutex_);
  stale = std::move(contexts_);
  dropped = std::move(session_);
}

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
  uint16_t port = tls_ != nullptr ? tls_port_.load() : port_.load();
  if (port == 0) {
    // Known once the link is up; a TLS primary without a TLS client
    // listener never names one.
    if (tls_ != nullptr && announced_.load()) {
      failing_.occurred("passing a set on to the primary " + host_ +
                        ": it names no TLS client port (no --tls-listen there), and sets go "
                        "over TLS only; not carried out");
    }
    return false;
  }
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
  if (tls_ == nullptr) return forward_plain(fd.get(), request, deadline);
  // The handshake's last flight and the request are two writes: the second
  // goes at once, not after the primary's delayed acknowledgement.
  if (!set_no_delay(fd.get())) return false;
  std::shared_ptr<const peer_contexts> contexts = tls_->current();
  result<std::unique_ptr<tls_stream>> stream =
      tls_stream::dial(contexts, fd.get(), host_, session_.offer(contexts, port));
  status shaken = stream ? (*stream)->handshake(deadline) : stream.error();
  if (!shaken) {
    session_.drop();
    failing_.occurred("passing a set on to the primary " + host_ + " port " +
                      std::to_string(port) + ": " + shaken.message() + "; not carried out");
    return false;
  }
  bool done = forward_tls(**stream, fd.get(), request, deadline);
  // A reset is the primary's "not carried out"; TLS failing is more (in TLS
  // 1.3 the primary's refusal of this replica's certificate comes here).
  if ((*stream)->tls_failed()) {
    session_.drop();
    failing_.occurred("passing a set on to the primary " + host_ + " port " +
                      std::to_string(port) + ": " + (*stream)->failure() + "; not carried out");
  } else {
    failing_.ended("passing sets on to the primary " + host_ + " over TLS works again");
  }
  // Only a session that ended in good order is offered again.
  if (done) {
    if (owned_tls_session next = (*stream)->resumable_session())
      session_.keep(std::move(contexts), port, std::move(next));
  }
  return done;
}

}  // namespace server
