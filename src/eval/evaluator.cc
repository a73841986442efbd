// The evaluator process and the server's side of it.
//
// The channel is two pipes: requests on the evaluator's standard input,
// replies on its standard output (pipes cost a third of what a socket pair
// costs per message here). Frames, in both directions: a 4-byte length in
// host byte order (both ends are the same binary on the same host), then that
// many bytes. The server sends one expression and reads one reply; as there
// is at most one frame in flight, a reader may take all that is there. A
// channel whose exchange was abandoned is never reused: its process is
// killed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "common/unique_fd.h"
#include "eval/eval.h"
#include "eval/sandbox.h"
#include "eval/syscall_filter.h"

namespace eval {
namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// No frame is longer: a reply is at most a Lua string within kMemoryLimit.
constexpr uint32_t kFrameLimit = uint32_t{128} << 20;
constexpr size_t kHeaderSize = sizeof(uint32_t);
// The server waits this long for a reply: the evaluator's own time limit
// plus a margin for starting, answering and sending a long reply.
constexpr auto kReplyDeadline = kTimeLimit + 250ms;

// Each side reads without sleeping for a while before it blocks: waking a
// sleeping process costs about 10 µs per direction here, more than a whole
// evaluation, and most replies come within a few µs. The evaluator spins
// longer, once its next state is ready, so that a busy server finds it
// awake; when the server is idle that costs half a millisecond of processor
// time per request.
constexpr auto kServerSpin = 100us;
constexpr auto kEvaluatorSpin = 500us;

constexpr std::string_view kEvaluatorFailedReply =
    "evaluation failed: the evaluator process ended unexpectedly";

int milliseconds_until(clock_type::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events, or until the deadline if it has one.
// False on time-out (*timed_out set) or error.
bool wait_ready(int fd, short events, std::optional<clock_type::time_point> deadline,
                bool* timed_out) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, deadline ? milliseconds_until(*deadline) : -1);
    if (ready > 0) return true;
    if (ready == 0) {
      *timed_out = true;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Reads at least `least` and at most `size` bytes from a non-blocking fd,
// spinning for up to `spin` before it sleeps in poll. The count; 0 at end of
// input before `least` bytes; -1 on error or at the deadline.
ssize_t read_at_least(int fd, char* data, size_t least, size_t size, std::chrono::microseconds spin,
                      std::optional<clock_type::time_point> deadline, bool* timed_out) {
  auto spin_end = clock_type::now() + spin;
  size_t have = 0;
  while (have < least) {
    ssize_t n = ::read(fd, data + have, size - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      return 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (clock_type::now() < spin_end) {
        ::sched_yield();
      } else if (!wait_ready(fd, POLLIN, deadline, timed_out)) {
        return -1;
      }
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(have);
}

bool write_all(int fd, std::string_view data, std::optional<clock_type::time_point> deadline) {
  bool timed_out = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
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

// A short frame goes in one write; a long one is not copied.
bool write_frame(int fd, std::string_view payload, std::optional<clock_type::time_point> deadline) {
  constexpr size_t kCopiedUpTo = 4096;
  auto length = static_cast<uint32_t>(payload.size());
  std::string header(reinterpret_cast<const char*>(&length), kHeaderSize);
  if (payload.size() <= kCopiedUpTo) return write_all(fd, header.append(payload), deadline);
  return write_all(fd, header, deadline) && write_all(fd, payload, deadline);
}

enum class read_result { complete, ended, timed_out, failed };

// One frame's payload into *payload. A short frame takes one read.
read_result read_frame(int fd, std::chrono::microseconds spin,
                       std::optional<clock_type::time_point> deadline, std::string* payload) {
  bool timed_out = false;
  char first[4096];
  ssize_t have = read_at_least(fd, first, kHeaderSize, sizeof first, spin, deadline, &timed_out);
  if (have <= 0)
    return have == 0   ? read_result::ended
           : timed_out ? read_result::timed_out
                       : read_result::failed;
  uint32_t length = 0;
  std::memcpy(&length, first, kHeaderSize);
  size_t received = static_cast<size_t>(have) - kHeaderSize;
  if (length > kFrameLimit || received > length) return read_result::failed;
  payload->assign(first + kHeaderSize, received);
  payload->resize(length);
  size_t missing = length - received;
  if (missing > 0) {
    have =
        read_at_least(fd, payload->data() + received, missing, missing, spin, deadline, &timed_out);
    if (have <= 0)
      return have == 0   ? read_result::ended
             : timed_out ? read_result::timed_out
                         : read_result::failed;
  }
  return read_result::complete;
}

// ---------------------------------------------------------------------------
// Server side: the process.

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
  child_process process;  // declared first, so the pipes close before the kill
  unique_fd requests;     // write end, non-blocking
  unique_fd replies;      // read end, non-blocking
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

struct pipe_ends {
  unique_fd read;
  unique_fd write;
};

std::optional<pipe_ends> make_pipe(int flags, std::string* error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | flags) != 0) {
    *error = std::string("cannot start the evaluator: pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  pipe_ends pipe{unique_fd(ends[0]), unique_fd(ends[1])};
  // The child's ends are duplicated onto 0 and 1; one already there would
  // keep close-on-exec or be overwritten, so none may be below 3.
  for (unique_fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    *end = unique_fd(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!*end) {
      *error = std::string("cannot start the evaluator: fcntl: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  return pipe;
}

// Executes this binary again as the evaluator: clean memory, an empty
// environment, the pipes as standard input and output, standard error
// shared. Every other descriptor of the server is close-on-exec.
std::optional<evaluator_link> spawn_evaluator(std::string* error) {
  // A write to an evaluator that has died must fail, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  // Both ends of the request pipe are non-blocking: the evaluator spins on
  // its end. Only the server's end of the reply pipe is.
  std::optional<pipe_ends> requests = make_pipe(O_NONBLOCK, error);
  std::optional<pipe_ends> replies = make_pipe(0, error);
  if (!requests || !replies) return std::nullopt;
  int flags = ::fcntl(replies->read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(replies->read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = std::string("cannot start the evaluator: fcntl: ") + std::strerror(errno);
    return std::nullopt;
  }

  spawn_actions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), requests->read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), replies->write.get(), STDOUT_FILENO);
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
  return evaluator_link{child_process(pid), std::move(requests->write), std::move(replies->read)};
}

// The running evaluator, if any. Its destructor at exit kills it.
std::optional<evaluator_link>& evaluator() {
  static std::optional<evaluator_link> link;
  return link;
}

enum class outcome { replied, not_sent, timed_out, failed };

outcome exchange_frames(const evaluator_link& link, std::string_view expression,
                        std::string* reply) {
  auto deadline = clock_type::now() + kReplyDeadline;
  if (!write_frame(link.requests.get(), expression, deadline)) return outcome::not_sent;
  switch (read_frame(link.replies.get(), kServerSpin, deadline, reply)) {
    case read_result::complete:
      return outcome::replied;
    case read_result::timed_out:
      return outcome::timed_out;
    default:
      return outcome::failed;
  }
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
    outcome result = exchange_frames(*link, expression, &reply);
    if (result == outcome::replied) return reply;
    link.reset();  // kill and reap
    if (result == outcome::not_sent) continue;
    // Replaced at once, so its state is ready for the next request.
    start_evaluator(&error);
    return std::string(result == outcome::timed_out ? kTimeLimitReply : kEvaluatorFailedReply);
  }
  return "evaluation failed: the evaluator process does not take requests";
}

std::string evaluate_request(std::string_view text) {
  return run_expression(substitute_references(text));
}

int evaluator_main() {
  // Ends with the server even when stuck in a C function; a server already
  // gone shows as end of input.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "value-eval");  // not "exe", after the path it was run by
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  // Nothing here opens files; should a flaw let a script try, the store file
  // is not even in its working directory.
  if (::chdir("/") != 0) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  // os.date needs the time zone; it is read now, while files can be opened.
  ::tzset();
  // The filter is a second wall behind the sandbox: on a kernel that lacks
  // it, evaluations go on inside the sandbox alone, and the server says so.
  std::string error;
  if (!restrict_system_calls(&error)) {
    std::fprintf(stderr, "value-server: evaluator: %s; going on without it\n", error.c_str());
  }

  // The next state is prepared while the server has no request for it.
  std::optional<prepared_state> next;
  next.emplace();
  std::string expression;
  while (read_frame(STDIN_FILENO, kEvaluatorSpin, std::nullopt, &expression) ==
         read_result::complete) {
    std::string reply = next->run(expression);
    if (!write_frame(STDOUT_FILENO, reply, std::nullopt)) return 0;
    next.emplace();  // closes the used state, then prepares its successor
  }
  return 0;
}

}  // namespace eval
