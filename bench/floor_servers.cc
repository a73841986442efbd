#include "floor_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/unique_fd.h"

namespace bench {
namespace {

// A request is received once, in at most this many bytes (the table's
// requests are shorter).
constexpr size_t kNullReceiveSize = 129;
constexpr int kEventsPerWait = 256;
constexpr char kReply[] = "5";

unique_fd open_null_listener(uint16_t port, bool reuse_port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int on = 1;
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (reuse_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0))
    return unique_fd();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return unique_fd();
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

[[noreturn]] void fail(const char* server, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", server, what, std::strerror(errno));
  std::_Exit(1);
}

unique_fd epoll_with_listener(const char* server, int listener, bool exclusive) {
  unique_fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event interest{};
  interest.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
  interest.data.fd = listener;
  if (!epoll || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener, &interest) != 0)
    fail(server, "epoll");
  return epoll;
}

// Takes every pending connection of `listener`, calling `take` with each
// (which owns it from then on).
template <class Take>
void accept_all(int listener, Take take) {
  for (;;) {
    unique_fd connection(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      // EMFILE and the like: let the backlog wait a moment.
      if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(1ms);
      return;
    }
    take(std::move(connection));
  }
}

// Watches a connection whose request has not come yet, once.
bool wait_for_request(int epoll, unique_fd& connection) {
  epoll_event wait_for{};
  wait_for.events = EPOLLIN | EPOLLONESHOT;
  wait_for.data.fd = connection.get();
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection.get(), &wait_for) != 0) return false;
  connection.release();  // closed when answered; closing leaves the epoll set
  return true;
}

// ---------------------------------------------------------------------------
// null

// The loop's shape with no request handling, on one thread with its own
// epoll. `exclusive`: the listener is shared with other threads, which
// EPOLLEXCLUSIVE wakes one at a time.
void null_loop(int listener, bool exclusive) {
  unique_fd epoll = epoll_with_listener("null-server", listener, exclusive);
  // Answers fd if its request is there; false when it must wait.
  auto answer = [](int fd) {
    char buffer[kNullReceiveSize];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ::send(fd, kReply, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return true;
  };
  epoll_event events[kEventsPerWait];
  for (;;) {
    int ready = ::epoll_wait(epoll.get(), events, kEventsPerWait, -1);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd != listener) {
        answer(events[i].data.fd);
        continue;
      }
      accept_all(listener, [&](unique_fd connection) {
        if (answer(connection.get())) {
          connection.release();
          return;
        }
        wait_for_request(epoll.get(), connection);
      });
    }
  }
}

// ---------------------------------------------------------------------------
// null_iso

// A frame on a worker channel, either way: the connection's descriptor and
// the payload's length as two 32-bit words in host order (both ends are
// this program on this machine), then the payload.
constexpr size_t kFrameHeaderSize = 8;

void append_frame(std::string* out, int32_t connection, std::string_view payload) {
  uint32_t words[2] = {static_cast<uint32_t>(connection), static_cast<uint32_t>(payload.size())};
  out->append(reinterpret_cast<const char*>(words), sizeof words);
  out->append(payload);
}

// Calls each(connection, payload) for every complete frame at the front of
// `buffer`, then removes them; a partial frame stays for the next read.
template <class Each>
void take_frames(std::string* buffer, Each each) {
  size_t at = 0;
  while (buffer->size() - at >= kFrameHeaderSize) {
    uint32_t words[2];
    std::memcpy(words, buffer->data() + at, sizeof words);
    if (buffer->size() - at - kFrameHeaderSize < words[1]) break;
    each(static_cast<int32_t>(words[0]),
         std::string_view(*buffer).substr(at + kFrameHeaderSize, words[1]));
    at += kFrameHeaderSize + words[1];
  }
  buffer->erase(0, at);
}

// The worker: a blocking loop that answers every request frame with the
// fixed reply, until its channel closes.
[[noreturn]] void iso_worker(int channel) {
  std::string in;
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(channel, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(0);
    in.append(chunk, static_cast<size_t>(n));
    out.clear();
    take_frames(
        &in, [&](int32_t connection, std::string_view) { append_frame(&out, connection, kReply); });
    for (std::string_view left = out; !left.empty();) {
      ssize_t written = ::write(channel, left.data(), left.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) std::_Exit(0);
      left.remove_prefix(static_cast<size_t>(written));
    }
  }
}

// One I/O thread of null_iso: its epoll watches the shared listener, its
// worker's channel and the connections whose request has not come yet.
class iso_loop {
 public:
  iso_loop(int listener, int channel, bool exclusive)
      : epoll_(epoll_with_listener("null-iso-server", listener, exclusive)),
        listener_(listener),
        channel_(channel) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = channel_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, channel_, &interest) != 0)
      fail("null-iso-server", "epoll channel");
  }

  [[noreturn]] void run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
      int ready = ::epoll_wait(epoll_.get(), events, kEventsPerWait, -1);
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          accept_all(listener_,
                     [this](unique_fd connection) { on_accepted(std::move(connection)); });
        } else if (fd == channel_) {
          if ((events[i].events & EPOLLOUT) != 0) flush_channel();
          if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) on_replies();
        } else {
          receive_and_forward(fd);
        }
      }
    }
  }

 private:
  void on_accepted(unique_fd connection) {
    if (receive_and_forward(connection.get())) {
      connection.release();
      return;
    }
    wait_for_request(epoll_.get(), connection);
  }

  // Receives once and hands the request on; false when it has not come yet
  // (the connection stays with the caller). A connection that failed is
  // handed on all the same, with an empty request: its reply then fails to
  // send and it is closed, as the null floor does.
  bool receive_and_forward(int fd) {
    char buffer[kNullReceiveSize];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    append_frame(&out_, fd, std::string_view(buffer, n > 0 ? static_cast<size_t>(n) : 0));
    flush_channel();
    return true;
  }

  // Writes what the worker has not taken yet, as far as the channel takes
  // it now; the rest waits for EPOLLOUT.
  void flush_channel() {
    while (!out_.empty()) {
      ssize_t sent = ::send(channel_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent <= 0) fail("null-iso-server", "send to worker");
      out_.erase(0, static_cast<size_t>(sent));
    }
    bool want_out = !out_.empty();
    if (want_out == watching_out_) return;
    epoll_event interest{};
    interest.events = EPOLLIN | (want_out ? EPOLLOUT : 0u);
    interest.data.fd = channel_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, channel_, &interest) != 0)
      fail("null-iso-server", "epoll channel");
    watching_out_ = want_out;
  }

  // Every reply the worker has written: sent to its connection, which is
  // then closed.
  void on_replies() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(channel_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) fail("null-iso-server", "the worker's channel closed");
      in_.append(chunk, static_cast<size_t>(n));
    }
    take_frames(&in_, [](int32_t connection, std::string_view reply) {
      ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(connection);
    });
  }

  unique_fd epoll_;
  int listener_;
  int channel_;
  std::string out_;  // request frames the worker has not taken yet
  std::string in_;   // a partial reply frame
  bool watching_out_ = false;
};

}  // namespace

// `threads` loops: with their own SO_REUSEPORT listeners on one port (the
// kernel spreads connections over them by address hash), or sharing one
// listener through EPOLLEXCLUSIVE.
int null_server_main(int threads, bool exclusive) {
  std::signal(SIGPIPE, SIG_IGN);
  ::alarm(kNullServerLifetimeSeconds);
  // One thread: a plain listener, as the one-thread floor always had.
  exclusive = exclusive && threads > 1;
  std::vector<unique_fd> listeners;
  listeners.push_back(open_null_listener(0, !exclusive && threads > 1));
  uint16_t port = listeners[0] ? bound_port(listeners[0].get()) : 0;
  for (int i = 1; i < threads && !exclusive; ++i)
    listeners.push_back(open_null_listener(port, true));
  for (const unique_fd& listener : listeners) {
    if (!listener) fail("null-server", "listener");
  }
  std::fprintf(stderr, "null-server: %s%u\n", kPortMarker, port);
  std::vector<std::thread> loops;
  for (int i = 1; i < threads; ++i) {
    int listener = listeners[exclusive ? 0 : static_cast<size_t>(i)].get();
    loops.emplace_back([listener, exclusive] { null_loop(listener, exclusive); });
  }
  null_loop(listeners[0].get(), exclusive);
  return 0;
}

int null_iso_server_main(int threads) {
  std::signal(SIGPIPE, SIG_IGN);
  ::alarm(kNullServerLifetimeSeconds);
  unique_fd listener = open_null_listener(0, false);
  if (!listener) fail("null-iso-server", "listener");
  // Every worker is forked before any thread starts, so each child is a
  // copy of a one-thread process.
  std::vector<unique_fd> channels;
  pid_t parent = ::getpid();
  for (int i = 0; i < threads; ++i) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      fail("null-iso-server", "socketpair");
    unique_fd mine(ends[0]);
    unique_fd theirs(ends[1]);
    pid_t pid = ::fork();
    if (pid < 0) fail("null-iso-server", "fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(0);
      ::prctl(PR_SET_NAME, "null-iso-worker");
      listener.reset();
      mine.reset();
      channels.clear();
      iso_worker(theirs.get());
    }
    if (::fcntl(mine.get(), F_SETFL, O_NONBLOCK) != 0) fail("null-iso-server", "fcntl");
    channels.push_back(std::move(mine));
  }
  std::fprintf(stderr, "null-iso-server: %s%u\n", kPortMarker, bound_port(listener.get()));
  bool exclusive = threads > 1;
  std::vector<std::thread> loops;
  for (int i = 1; i < threads; ++i) {
    int channel = channels[static_cast<size_t>(i)].get();
    loops.emplace_back(
        [&listener, channel, exclusive] { iso_loop(listener.get(), channel, exclusive).run(); });
  }
  iso_loop(listener.get(), channels[0].get(), exclusive).run();
}

}  // namespace bench
