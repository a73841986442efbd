// The evaluator process and the server's side of it.
//
// Frames on the channel, in both directions: a 4-byte length in host byte
// order (both ends are the same binary on the same host), then that many
// bytes. The server sends one expression and reads one reply; the evaluator
// has at most one request outstanding, so a channel whose exchange was
// abandoned is never reused: its process is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "common/unique_fd.h"
#include "eval/eval.h"
#include "eval/sandbox.h"

namespace eval {
namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No frame is longer: a reply is at most a Lua string within kMemoryLimit.
constexpr uint32_t kFrameLimit = uint32_t{128} << 20;
// The server waits this long for a reply: the evaluator's own time limit
// plus a margin for starting, answering and sending a long reply.
constexpr auto kReplyDeadline = kTimeLimit + 250ms;

constexpr std::string_view kEvaluatorFailedReply = "evaluation failed: the evaluator process ended unexpectedly";

// ---------------------------------------------------------------------------
// Evaluator process: blocking frames on its standard input and output.

bool read_exact(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_frame(int fd) {
  uint32_t length = 0;
  if (!read_exact(fd, reinterpret_cast<char*>(&length), sizeof length) || length > kFrameLimit) {
    return std::nullopt;
  }
  std::string payload(length, '\0');
  if (!read_exact(fd, payload.data(), length)) return std::nullopt;
  return payload;
}

bool write_frame(int fd, std::string_view payload) {
  uint32_t length = static_cast<uint32_t>(payload.size());
  iovec parts[2] = {{&length, sizeof length}, {const_cast<char*>(payload.data()), payload.size()}};
  iovec* part = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = ::writev(fd, part, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    auto written = static_cast<size_t>(n);
    while (count > 0 && written >= part->iov_len) {
      written -= part->iov_len;
      ++part;
      --count;
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + written;
      part->iov_len -= written;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Server side: the process, and frames against a deadline.

int milliseconds_until(clock_type::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events; false at the deadline or on error.
bool wait_ready(int fd, short events, clock_type::time_point deadline, bool* timed_out) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0) {
      *timed_out = true;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

bool send_until(int fd, std::string_view data, clock_type::time_point deadline) {
  bool timed_out = false;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLOUT, deadline, &timed_out)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool receive_until(int fd, char* data, size_t size, clock_type::time_point deadline, bool* timed_out) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0) {
      return false;  // the evaluator is gone
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, deadline, timed_out)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Sole owner of a child process: killed by its pid and reaped exactly once.
class child_process {
 public:
  child_process() = default;
  explicit child_process(pid_t pid) : pid_(pid) {}
  child_process(child_process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  child_process& operator=(child_process&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~child_process() { stop(); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // not yet reaped, so the pid is still ours
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

struct evaluator_link {
  child_process process;  // declared first, so the channel closes before the kill
  unique_fd channel;
};

class spawn_actions {
 public:
  spawn_actions() { ::posix_spawn_file_actions_init(&actions_); }
  ~spawn_actions() { ::posix_spawn_file_actions_destroy(&actions_); }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Executes this binary again as the evaluator: clean memory, an empty
// environment, the channel as standard input and output, standard error
// shared. Every other descriptor of the server is close-on-exec.
std::optional<evaluator_link> spawn_evaluator(std::string* error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    *error = std::string("cannot start the evaluator: socketpair: ") + std::strerror(errno);
    return std::nullopt;
  }
  unique_fd server_end(ends[0]);
  unique_fd child_end(ends[1]);
  // Duplicating a descriptor onto its own number would keep close-on-exec.
  if (child_end.get() <= STDERR_FILENO) {
    child_end = unique_fd(::fcntl(child_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!child_end) {
      *error = std::string("cannot start the evaluator: fcntl: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  spawn_actions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), STDOUT_FILENO);
  char name[] = "value-server";
  char mode[] = "--evaluator";
  char* argv[] = {name, mode, nullptr};
  char* no_environment[] = {nullptr};
  pid_t pid = -1;
  int result = ::posix_spawn(&pid, "/proc/self/exe", actions.get(), nullptr, argv, no_environment);
  if (result != 0) {
    *error = std::string("cannot start the evaluator: ") + std::strerror(result);
    return std::nullopt;
  }
  return evaluator_link{child_process(pid), std::move(server_end)};
}

// The running evaluator, if any. Its destructor at exit kills it.
std::optional<evaluator_link>& evaluator() {
  static std::optional<evaluator_link> link;
  return link;
}

enum class outcome { replied, not_sent, timed_out, failed };

outcome exchange_frames(int channel, std::string_view expression, std::string* reply) {
  auto deadline = clock_type::now() + kReplyDeadline;
  auto length = static_cast<uint32_t>(expression.size());
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame.append(expression);
  if (!send_until(channel, frame, deadline)) return outcome::not_sent;

  bool timed_out = false;
  uint32_t reply_length = 0;
  if (!receive_until(channel, reinterpret_cast<char*>(&reply_length), sizeof reply_length, deadline,
                     &timed_out)) {
    return timed_out ? outcome::timed_out : outcome::failed;
  }
  if (reply_length > kFrameLimit) return outcome::failed;
  reply->assign(reply_length, '\0');
  if (!receive_until(channel, reply->data(), reply_length, deadline, &timed_out)) {
    return timed_out ? outcome::timed_out : outcome::failed;
  }
  return outcome::replied;
}

}  // namespace

// ---------------------------------------------------------------------------

bool start_evaluator(std::string* error) {
  std::optional<evaluator_link>& link = evaluator();
  if (!link) link = spawn_evaluator(error);
  return link.has_value();
}

std::string run_expression(std::string_view expression) {
  if (expression.size() > kFrameLimit) return std::string(kMemoryLimitReply);
  std::optional<evaluator_link>& link = evaluator();
  std::string error;
  // A second attempt only when the request could not be handed over: the
  // evaluator had died before it, so a fresh one takes it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!link && !start_evaluator(&error)) return "evaluation failed: " + error;
    std::string reply;
    outcome result = exchange_frames(link->channel.get(), expression, &reply);
    if (result == outcome::replied) return reply;
    link.reset();  // kill and reap
    if (result == outcome::not_sent) continue;
    // Replaced at once, so its state is ready for the next request.
    start_evaluator(&error);
    return std::string(result == outcome::timed_out ? kTimeLimitReply : kEvaluatorFailedReply);
  }
  return "evaluation failed: the evaluator process does not take requests";
}

std::string evaluate_request(std::string_view text) { return run_expression(substitute_references(text)); }

int evaluator_main() {
  // Ends with the server even when stuck in a C function; a server already
  // gone shows as end of input.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "value-eval");  // not "exe", after the path it was run by
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  std::signal(SIGPIPE, SIG_IGN);

  // The next state is prepared while the server has no request for it.
  std::optional<prepared_state> next;
  next.emplace();
  for (;;) {
    std::optional<std::string> expression = read_frame(STDIN_FILENO);
    if (!expression) return 0;
    std::string reply = next->run(*expression);
    if (!write_frame(STDOUT_FILENO, reply)) return 0;
    next.emplace();
  }
}

}  // namespace eval
