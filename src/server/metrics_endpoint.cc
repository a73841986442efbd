/*
 * Serves a metrics page over HTTP/1.x from one thread around poll. metrics_endpoint::start moves
 * the listener, a fresh eventfd and the page callback into a serving object and launches run on
 * it. Each round of run waits, lets the ready clients advance, drops those that are finished or
 * overdue, and then accepts new ones. A client goes from reading through writing to draining;
 * metrics_answer turns its head into the bytes to send. The client list needs no lock, since it is
 * touched on that thread until the destructor has written to the eventfd and joined.
 */
#include "server/metrics_endpoint.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "server/net.h"

namespace server {
namespace {

using clock = std::chrono::steady_clock;

// After its answer, a client has this long at most to end its side, so
// that closing does not reset the connection under an answer it has not
// read yet.
constexpr auto kLinger = std::chrono::milliseconds(1000);

// Content-Length counts the body even when with_body is false, so a HEAD answer reports the size a
// GET would get. An extra_header must bring its own "\r\n", because the empty line that ends the
// head follows it directly.
std::string answer(const char* status_line, std::string_view content_type, std::string_view body,
                   bool with_body, std::string_view extra_header = {}) {
  std::string out = "HTTP/1.1 ";
  out += status_line;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  out += "\r\nConnection: close\r\n";
  out += extra_header;
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

// The body repeats the status line with a line feed: "404 Not Found" gives 14 bytes.
std::string plain_answer(const char* status_line, std::string_view extra_header = {}) {
  std::string body = std::string(status_line) + "\n";
  return answer(status_line, "text/plain; charset=utf-8", body, true, extra_header);
}

// Where the head ends (after its empty line), or npos.
size_t head_end(std::string_view bytes) {
  size_t crlf = bytes.find("\r\n\r\n");
  size_t lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  // The empty line that comes first wins, in either style. A missing one must stay npos: npos + 4
  // would wrap round to 3 and win the min.
  return std::min(crlf == std::string_view::npos ? std::string_view::npos : crlf + 4,
                  lf == std::string_view::npos ? std::string_view::npos : lf + 2);
}

// Rounds up, so that poll does not return just before the deadline and make the loop spin on zero
// timeouts: 0.3 ms left gives 1. The cap keeps the value within an int; waking early is harmless,
// as run computes the wait anew each round.
int milliseconds_until(clock::time_point when, clock::time_point now) {
  if (when <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

std::string metrics_answer(std::string_view head, const metrics_endpoint::page_source& page) {
  std::string_view request_line = head.substr(0, head.find('\n'));
  if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);
  size_t first = request_line.find(' ');
  size_t second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  // Exactly two spaces are accepted, with something before the first and between the two. "GET
  // /metrics" has one and "GET  /metrics HTTP/1.1" has three, so both get 400.
  if (second == std::string_view::npos ||
      request_line.find(' ', second + 1) != std::string_view::npos || first == 0 ||
      second == first + 1) {
    return plain_answer("400 Bad Request");
  }
  std::string_view method = request_line.substr(0, first);
  std::string_view target = request_line.substr(first + 1, second - first - 1);
  std::string_view version = request_line.substr(second + 1);
  if (version.rfind("HTTP/", 0) != 0) return plain_answer("400 Bad Request");
  // The order of the checks decides which error wins: "FTP/1.1" is a 400, "HTTP/2.0" a 505, and a
  // POST to an unknown path gets 405 rather than 404.
  if (version != "HTTP/1.0" && version != "HTTP/1.1")
    return plain_answer("505 HTTP Version Not Supported");
  bool head_only = method == "HEAD";
  if (method != "GET" && !head_only)
    return plain_answer("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  // The query is cut off before comparing, so "/metrics?x=1" matches.
  if (target.substr(0, target.find('?')) != "/metrics") return plain_answer("404 Not Found");
  return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", page(), !head_only);
}

struct metrics_endpoint::serving {
  enum class phase { reading, writing, draining };
  struct client {
    unique_fd socket;
    phase state = phase::reading;
    std::string in;
    std::string out;
    // How much of out the kernel has taken; after a partial send, the next one resumes here.
    size_t sent = 0;
    // Set at accept and later only shortened, so a client cannot gain time by sending its head
    // byte by byte.
    clock::time_point deadline;
  };

  void run();
  void accept_clients(clock::time_point now);
  // False once the client is done with.
  bool on_ready(client& c, clock::time_point now);
  bool read_head(client& c, clock::time_point now);
  bool send_answer(client& c, clock::time_point now);

  unique_fd listener;
  // Becomes readable when the destructor writes to it. Nothing reads it back, so a stop requested
  // in the middle of a round is still seen by the next poll.
  unique_fd wake;
  page_source page;
  metrics_endpoint_settings settings;
  std::vector<client> clients;
};

void metrics_endpoint::serving::accept_clients(clock::time_point now) {
  while (clients.size() < settings.most_clients) {
    unique_fd socket = accept_connection(listener.get());
    if (!socket) {
      // These two concern a single attempt or a connection that has already gone, so the next
      // pending one is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none pending, or out of descriptors: looked at again next time
    }
    client c;
    c.socket = std::move(socket);
    c.deadline = now + settings.timeout;
    clients.push_back(std::move(c));
  }
}

bool metrics_endpoint::serving::read_head(client& c, clock::time_point now) {
  char buffer[4096];
  for (;;) {
    // One byte beyond the limit is enough to tell a head that is too long from one that just fits:
    // with a limit of 4096 and 4000 bytes held, room is 97. A client still reading holds at most
    // head_limit bytes, so room is at least 1 and a recv of 0 does mean the peer closed.
    size_t room = settings.head_limit + 1 - c.in.size();
    ssize_t n = ::recv(c.socket.get(), buffer, std::min(room, sizeof buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;  // gone before its request was whole
    c.in.append(buffer, static_cast<size_t>(n));
    size_t end = head_end(c.in);
    // An empty line found beyond the limit does not count: a head of 4097 bytes under a limit of
    // 4096 falls to the 431 branch.
    if (end != std::string::npos && end <= settings.head_limit) {
      // The page callback runs here, on the serving thread, so the other clients wait while it
      // makes the page.
      c.out = metrics_answer(std::string_view(c.in).substr(0, end), page);
    } else if (c.in.size() > settings.head_limit) {
      c.out = plain_answer("431 Request Header Fields Too Large");
    } else {
      continue;
    }
    c.in.clear();
    c.state = phase::writing;
    // Tried at once rather than after a POLLOUT; if the socket takes it all, the client reaches
    // draining in this same round.
    return send_answer(c, now);
  }
}

bool metrics_endpoint::serving::send_answer(client& c, clock::time_point now) {
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.socket.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The client stays in writing, for which run asks poll for POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) return false;
    c.sent += static_cast<size_t>(n);
  }
  ::shutdown(c.socket.get(), SHUT_WR);
  c.state = phase::draining;
  c.out.clear();
  // The linger never extends the client's overall time. With a timeout of 3000 ms, an answer sent
  // 500 ms after the accept leaves until 1500, and one sent at 2500 still ends at 3000.
  c.deadline = std::min(c.deadline, now + kLinger);
  return true;
}

bool metrics_endpoint::serving::on_ready(client& c, clock::time_point now) {
  switch (c.state) {
    case phase::reading:
      return read_head(c, now);
    case phase::writing:
      return send_answer(c, now);
    // Input is read and thrown away, such as a POST's body, because closing a socket with unread
    // bytes would reset the connection. The peer's close (0) or an error ends the client.
    case phase::draining: {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(c.socket.get(), buffer, sizeof buffer, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
  }
  return false;
}

void metrics_endpoint::serving::run() {
  std::vector<pollfd> watched;
  for (;;) {
    clock::time_point now = clock::now();
    watched.clear();
    watched.push_back({wake.get(), POLLIN, 0});
    // Remembered for after the poll. The listener's entry is pushed even at the cap, as -1, which
    // poll ignores, so that client i stays at index i + 2.
    bool room = clients.size() < settings.most_clients;
    // At the cap the listener is not watched: further clients wait in the
    // backlog rather than making this loop spin.
    watched.push_back({room ? listener.get() : -1, POLLIN, 0});
    clock::time_point next = clock::time_point::max();
    for (const client& c : clients) {
      watched.push_back(
          {c.socket.get(), static_cast<short>(c.state == phase::writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    // With no clients there is no deadline, and -1 waits until a connection or the stop arrives.
    int timeout = next == clock::time_point::max() ? -1 : milliseconds_until(next, now);
    int ready = ::poll(watched.data(), watched.size(), timeout);
    // After an interrupted poll the round goes on with revents at 0, so it does no more than check
    // deadlines.
    if (ready < 0 && errno != EINTR) {
      logging::error(std::string("metrics endpoint: poll: ") + std::strerror(errno) +
                     "; it no longer serves");
      return;
    }
    if (watched[0].revents != 0) return;  // stopping
    // Taken again because the wait may have passed a deadline.
    now = clock::now();
    // Clients first, by their index in `watched`, then newly accepted ones.
    std::vector<client> kept;
    kept.reserve(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
      client& c = clients[i];
      bool alive = true;
      // Any event counts, POLLHUP and POLLERR included; the recv or send then finds out what
      // happened.
      if (watched[i + 2].revents != 0) alive = on_ready(c, now);
      if (alive && now >= c.deadline) alive = false;
      if (alive) kept.push_back(std::move(c));
    }
    clients = std::move(kept);
    // Last, because accepting appends to clients, whose indices must match `watched` in the loop
    // above.
    if (room && watched[1].revents != 0) accept_clients(now);
  }
}

metrics_endpoint::metrics_endpoint(std::unique_ptr<serving> state) : state_(std::move(state)) {}

result<std::unique_ptr<metrics_endpoint>> metrics_endpoint::start(
    unique_fd listener, page_source page, metrics_endpoint_settings settings) {
  auto state = std::make_unique<serving>();
  state->wake = unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake)
    return status::failure(std::string("metrics endpoint: eventfd: ") + std::strerror(errno));
  state->listener = std::move(listener);
  state->page = std::move(page);
  state->settings = settings;
  // Plain new, since make_unique cannot reach the private constructor.
  std::unique_ptr<metrics_endpoint> endpoint(new metrics_endpoint(std::move(state)));
  // The thread gets a pointer to the state itself, which stays put on the heap while the
  // endpoint's owner changes.
  serving* serving_state = endpoint->state_.get();
  try {
    endpoint->thread_ = std::thread([serving_state] { serving_state->run(); });
  } catch (const std::system_error& e) {
    return status::failure(std::string("metrics endpoint: cannot start its thread: ") + e.what());
  }
  return endpoint;
}

metrics_endpoint::~metrics_endpoint() {
  // Not joinable when start failed to make the thread. Otherwise the join must come before state_
  // is destroyed, as run uses it to its end.
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
    (void)written;  // an eventfd below its maximum always takes it
    thread_.join();
  }
}

}  // namespace server
