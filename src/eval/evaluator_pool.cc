#include "eval/evaluator_pool.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace eval {
namespace {

constexpr std::string_view kEvaluatorFailedReply =
    "evaluation failed: the evaluator process ended unexpectedly";
// About how long an evaluator takes after a reply to close the used state
// and prepare the next one.
constexpr auto kPrepareTime = std::chrono::microseconds(60);
// How soon expire() looks again for a killed process to reap.
constexpr auto kReapInterval = 5ms;
// An expression goes to its evaluator in one write to an empty pipe, which
// the pipe takes whole (the server's expressions, at most 128 bytes with 32
// references substituted, are far shorter).
constexpr size_t kExpressionLimit = PIPE_BUF - kFrameHeaderSize;

std::string with_reason(const char* step, int error) {
  return std::string("cannot start an evaluator: ") + step + ": " + std::strerror(error);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class spawn_actions {
 public:
  spawn_actions() : result_(::posix_spawn_file_actions_init(&actions_)) {}
  ~spawn_actions() {
    if (result_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  // 0, or the error number of the initialisation.
  int init_result() const { return result_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int result_;
};

struct pipe_ends {
  unique_fd read;
  unique_fd write;
};

result<pipe_ends> make_pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | flags) != 0) return status::failure(with_reason("pipe", errno));
  pipe_ends pipe{unique_fd(ends[0]), unique_fd(ends[1])};
  // The child's ends are duplicated onto 0 and 1; one already there would
  // keep close-on-exec or be overwritten, so none may be below 3.
  for (unique_fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    *end = unique_fd(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!*end) return status::failure(with_reason("fcntl", errno));
  }
  return pipe;
}

}  // namespace

size_t default_evaluator_count() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                               : ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<size_t>(std::clamp(count, 2L, 4L));
}

// ---------------------------------------------------------------------------

child_process::child_process(child_process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) reap(kill_and_release());
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

child_process::~child_process() {
  if (pid_ > 0) reap(kill_and_release());
}

pid_t child_process::kill_and_release() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);  // not yet reaped, so the pid is still ours
  return std::exchange(pid_, -1);
}

// ---------------------------------------------------------------------------

result<evaluator_pool> evaluator_pool::start(size_t count) {
  // A write to an evaluator that has died must fail, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  evaluator_pool pool;
  pool.evaluators_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    status started = pool.spawn(i);
    if (!started) return started;
  }
  return pool;
}

evaluator_pool::~evaluator_pool() {
  for (pid_t pid : dying_) reap(pid);
}

// Executes this binary again as an evaluator: clean memory, an empty
// environment, the pipes as standard input and output, standard error
// shared. Every other descriptor of the server is close-on-exec.
status evaluator_pool::spawn(size_t index) {
  // Both ends of the request pipe are non-blocking: the evaluator spins on
  // its end. Only the server's end of the reply pipe is.
  result<pipe_ends> requests = make_pipe(O_NONBLOCK);
  if (!requests) return requests.error();
  result<pipe_ends> replies = make_pipe(0);
  if (!replies) return replies.error();
  int flags = ::fcntl(replies->read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(replies->read.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return status::failure(with_reason("fcntl", errno));

  spawn_actions actions;
  if (int error = actions.init_result(); error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_init", error));
  if (int error =
          ::posix_spawn_file_actions_adddup2(actions.get(), requests->read.get(), STDIN_FILENO);
      error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_adddup2", error));
  if (int error =
          ::posix_spawn_file_actions_adddup2(actions.get(), replies->write.get(), STDOUT_FILENO);
      error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_adddup2", error));
  char name[] = "value-server";
  char mode[] = "--evaluator";
  char* argv[] = {name, mode, nullptr};
  char* no_environment[] = {nullptr};
  pid_t pid = -1;
  if (int error =
          ::posix_spawn(&pid, "/proc/self/exe", actions.get(), nullptr, argv, no_environment);
      error != 0)
    return status::failure(with_reason("posix_spawn", error));

  evaluator& e = evaluators_[index];
  e.process = child_process(pid);
  e.requests = std::move(requests->write);
  e.replies = std::move(replies->read);
  e.busy = false;
  e.reader = frame_reader();
  status watched = watch(index);
  if (!watched) retire(index);
  return watched;
}

status evaluator_pool::watch(size_t index) {
  if (epoll_ < 0) return ok_status();
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.u64 = first_tag_ + index;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, evaluators_[index].replies.get(), &interest) != 0)
    return status::failure(with_reason("epoll_ctl", errno));
  return ok_status();
}

status evaluator_pool::watch_in(int epoll_fd, uint64_t first_tag) {
  epoll_ = epoll_fd;
  first_tag_ = first_tag;
  for (size_t index = 0; index < evaluators_.size(); ++index) {
    if (!evaluators_[index].running()) continue;
    if (status watched = watch(index); !watched) return watched;
  }
  return ok_status();
}

void evaluator_pool::retire(size_t index) {
  evaluator& e = evaluators_[index];
  // Closing the pipes first: the evaluator's end of input, and its reply
  // descriptor leaves the epoll set.
  e.requests.reset();
  e.replies.reset();
  e.busy = false;
  pid_t pid = e.process.kill_and_release();
  if (pid > 0) {
    if (::waitpid(pid, nullptr, WNOHANG) != pid) dying_.push_back(pid);
  }
}

void evaluator_pool::replace(size_t index, std::string_view reply, std::vector<finished>* out) {
  evaluator& e = evaluators_[index];
  if (e.busy) out->push_back({e.ticket, std::string(reply)});
  retire(index);
  // One that cannot be started now is tried again at the next submit.
  status started = spawn(index);
  (void)started;
}

bool evaluator_pool::has_free() const {
  return std::any_of(evaluators_.begin(), evaluators_.end(),
                     [](const evaluator& e) { return !e.busy; });
}

bool evaluator_pool::busy() const {
  return std::any_of(evaluators_.begin(), evaluators_.end(),
                     [](const evaluator& e) { return e.busy; });
}

std::optional<std::string> evaluator_pool::submit(uint64_t ticket, std::string_view expression,
                                                  clock::time_point now) {
  if (expression.size() > kExpressionLimit) {
    return "evaluation failed: the expression is longer than " + std::to_string(kExpressionLimit) +
           " bytes";
  }
  // After each reply an evaluator prepares its next state, which takes
  // kPrepareTime; after kEvaluatorSpin of that it sleeps, and waking it
  // costs more than an evaluation. So: the evaluator that replied most
  // recently among those that have had time to prepare (few evaluators stay
  // awake when the load is light), else the one idle longest. Else a place
  // to start one in.
  auto idle = evaluators_.end();
  auto prepared = evaluators_.end();
  for (auto e = evaluators_.begin(); e != evaluators_.end(); ++e) {
    if (e->busy || !e->running()) continue;
    if (idle == evaluators_.end() || e->idle_since < idle->idle_since) idle = e;
    if (now - e->idle_since >= kPrepareTime &&
        (prepared == evaluators_.end() || e->idle_since > prepared->idle_since))
      prepared = e;
  }
  if (prepared != evaluators_.end()) idle = prepared;
  if (idle == evaluators_.end()) {
    idle = std::find_if(evaluators_.begin(), evaluators_.end(),
                        [](const evaluator& e) { return !e.busy; });
  }
  size_t index = static_cast<size_t>(idle - evaluators_.begin());
  std::string frame = encode_frame(expression);
  // A second attempt only when the request could not be handed over: the
  // evaluator had died before it, so a fresh one takes it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    evaluator& e = evaluators_[index];
    if (!e.running()) {
      status started = spawn(index);
      if (!started) return "evaluation failed: " + started.message();
    }
    ssize_t written;
    do {
      written = ::write(e.requests.get(), frame.data(), frame.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(frame.size())) {
      e.busy = true;
      e.ticket = ticket;
      e.deadline = now + kReplyDeadline;
      return std::nullopt;
    }
    // Died (EPIPE), or a channel that does not take the frame whole.
    retire(index);
  }
  return "evaluation failed: the evaluator process does not take requests";
}

void evaluator_pool::read_reply(size_t index, std::vector<finished>* out) {
  evaluator& e = evaluators_[index];
  for (;;) {
    std::span<char> space = e.reader.space();
    ssize_t n = ::read(e.replies.get(), space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of input, an error, or bytes while nothing was asked: the
    // evaluator has died or its channel is broken. Its successor is started
    // by the next submit, not now: one that cannot even start would
    // otherwise be restarted over and over.
    if (n <= 0 || !e.busy || !e.reader.received(static_cast<size_t>(n))) {
      if (e.busy) out->push_back({e.ticket, std::string(kEvaluatorFailedReply)});
      retire(index);
      return;
    }
    if (e.reader.complete()) {
      out->push_back({e.ticket, e.reader.take()});
      e.busy = false;
      e.idle_since = clock::now();  // close enough to when it began preparing
      return;
    }
  }
}

void evaluator_pool::on_readable(size_t index, std::vector<finished>* out) {
  if (index < evaluators_.size() && evaluators_[index].running()) read_reply(index, out);
}

void evaluator_pool::poll_replies(std::vector<finished>* out) {
  for (size_t index = 0; index < evaluators_.size(); ++index) {
    if (evaluators_[index].busy && evaluators_[index].running()) read_reply(index, out);
  }
}

void evaluator_pool::expire(clock::time_point now, std::vector<finished>* out) {
  for (size_t index = 0; index < evaluators_.size(); ++index) {
    const evaluator& e = evaluators_[index];
    if (e.busy && e.deadline <= now) replace(index, kTimeLimitReply, out);
  }
  reap_dying();
}

void evaluator_pool::reap_dying() {
  std::erase_if(dying_, [](pid_t pid) {
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, nullptr, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    return reaped != 0;  // reaped, or not ours to wait for any more
  });
}

evaluator_pool::clock::time_point evaluator_pool::next_deadline(clock::time_point now) const {
  clock::time_point next = clock::time_point::max();
  for (const evaluator& e : evaluators_) {
    if (e.busy) next = std::min(next, e.deadline);
  }
  if (!dying_.empty()) next = std::min(next, now + kReapInterval);
  return next;
}

std::vector<pid_t> evaluator_pool::pids() const {
  std::vector<pid_t> pids;
  for (const evaluator& e : evaluators_) {
    if (e.process.pid() > 0) pids.push_back(e.process.pid());
  }
  return pids;
}

}  // namespace eval
