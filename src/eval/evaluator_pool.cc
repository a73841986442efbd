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

#include "common/log.h"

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

class spawn_attributes {
 public:
  spawn_attributes() : result_(::posix_spawnattr_init(&attributes_)) {}
  ~spawn_attributes() {
    if (result_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  spawn_attributes(const spawn_attributes&) = delete;
  spawn_attributes& operator=(const spawn_attributes&) = delete;
  int init_result() const { return result_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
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

result<evaluator_pool> evaluator_pool::start(const pool_settings& settings) {
  // A write to an evaluator that has died must fail, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  evaluator_pool pool;
  pool.queue_deadline_ = settings.queue_deadline;
  pool.reply_budget_ = settings.reply_budget;
  pool.evaluators_.resize(settings.evaluators);
  for (size_t i = 0; i < settings.evaluators; ++i) {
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
  // The server blocks its stop signals in every thread (it takes them from
  // a signalfd); the evaluator starts with none blocked.
  spawn_attributes attributes;
  if (int error = attributes.init_result(); error != 0)
    return status::failure(with_reason("posix_spawnattr_init", error));
  sigset_t none;
  sigemptyset(&none);
  if (int error = ::posix_spawnattr_setsigmask(attributes.get(), &none); error != 0)
    return status::failure(with_reason("posix_spawnattr_setsigmask", error));
  if (int error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK); error != 0)
    return status::failure(with_reason("posix_spawnattr_setflags", error));
  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, "/proc/self/exe", actions.get(), attributes.get(), argv,
                                no_environment);
      error != 0)
    return status::failure(with_reason("posix_spawn", error));

  evaluator& e = evaluators_[index];
  e.process = child_process(pid);
  e.requests = std::move(requests->write);
  e.replies = std::move(replies->read);
  e.busy = false;
  e.cancelled = false;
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
  // descriptor leaves the epoll set before its number can be reused.
  if (epoll_ >= 0 && e.replies) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e.replies.get(), nullptr);
  e.requests.reset();
  e.replies.reset();
  e.busy = false;
  e.cancelled = false;
  pid_t pid = e.process.kill_and_release();
  if (pid > 0) {
    if (::waitpid(pid, nullptr, WNOHANG) != pid) dying_.push_back(pid);
  }
}

void evaluator_pool::finish(uint64_t ticket, outcome o, std::string reply,
                            std::vector<finished>* out) {
  budget_share bytes;
  if (has_reply(o) && !reply.empty()) {
    bytes = reply_budget_ != nullptr ? reply_budget_->try_take(reply.size()) : budget_share();
    if (reply_budget_ != nullptr && !bytes) {
      o = outcome::too_large;
      reply = std::string();
    }
  }
  out->push_back({ticket, o, std::move(reply), std::move(bytes)});
}

void evaluator_pool::replace(size_t index, outcome why, std::string_view reply,
                             std::vector<finished>* out) {
  evaluator& e = evaluators_[index];
  if (e.busy && !e.cancelled) finish(e.ticket, why, std::string(reply), out);
  if (why == outcome::time_limit) {
    ++counts_.restarts_runaway;
  } else {
    ++counts_.restarts_died;
  }
  retire(index);
  // One that cannot be started now is tried again at the next dispatch.
  status started = spawn(index);
  if (!started) logging::error("cannot replace an evaluator: " + started.message());
}

bool evaluator_pool::busy() const {
  return !queue_.empty() || std::any_of(evaluators_.begin(), evaluators_.end(),
                                        [](const evaluator& e) { return e.busy; });
}

void evaluator_pool::submit(uint64_t ticket, std::string expression, clock::time_point now,
                            std::vector<finished>* out) {
  queue_.push_back({ticket, std::move(expression), now + queue_deadline_});
  dispatch(now, out);
}

void evaluator_pool::cancel(uint64_t ticket, clock::time_point) {
  for (auto w = queue_.begin(); w != queue_.end(); ++w) {
    if (w->ticket == ticket) {
      queue_.erase(w);
      return;
    }
  }
  for (evaluator& e : evaluators_) {
    if (e.busy && e.ticket == ticket) e.cancelled = true;
  }
}

bool evaluator_pool::hand_over(size_t index, uint64_t ticket, std::string_view expression,
                               clock::time_point now) {
  evaluator& e = evaluators_[index];
  std::string frame = encode_frame(expression);
  ssize_t written;
  do {
    written = ::write(e.requests.get(), frame.data(), frame.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(frame.size())) {
    // Died (EPIPE), or a channel that does not take the frame whole.
    retire(index);
    return false;
  }
  e.busy = true;
  e.cancelled = false;
  e.ticket = ticket;
  e.deadline = now + kReplyDeadline;
  return true;
}

void evaluator_pool::dispatch(clock::time_point now, std::vector<finished>* out) {
  while (!queue_.empty()) {
    waiting& next = queue_.front();
    if (next.expression.size() > kExpressionLimit) {
      finish(next.ticket, outcome::evaluator_failure,
             "evaluation failed: the expression is longer than " +
                 std::to_string(kExpressionLimit) + " bytes",
             out);
      queue_.pop_front();
      continue;
    }
    // After each reply an evaluator prepares its next state, which takes
    // kPrepareTime; after its spin it sleeps, and waking it costs more than
    // an evaluation. So: the evaluator that replied most recently among
    // those that have had time to prepare (few evaluators stay awake when
    // the load is light), else the one idle longest.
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
      // A place whose evaluator could not be started is tried again.
      auto empty = std::find_if(evaluators_.begin(), evaluators_.end(),
                                [](const evaluator& e) { return !e.running(); });
      if (empty == evaluators_.end()) return;  // all busy: it waits
      size_t index = static_cast<size_t>(empty - evaluators_.begin());
      if (status started = spawn(index); !started) {
        finish(next.ticket, outcome::evaluator_failure, "evaluation failed: " + started.message(),
               out);
        queue_.pop_front();
        continue;
      }
      idle = evaluators_.begin() + static_cast<std::ptrdiff_t>(index);
    }
    size_t index = static_cast<size_t>(idle - evaluators_.begin());
    if (hand_over(index, next.ticket, next.expression, now)) {
      queue_.pop_front();
      continue;
    }
    // Its evaluator had died: a fresh one takes it, or it fails.
    ++counts_.restarts_died;
    if (status started = spawn(index);
        !started || !hand_over(index, next.ticket, next.expression, now)) {
      finish(next.ticket, outcome::evaluator_failure,
             std::string("evaluation failed: the evaluator process does not take requests"), out);
      queue_.pop_front();
      if (evaluators_[index].running()) continue;
      (void)spawn(index);
      continue;
    }
    queue_.pop_front();
  }
}

namespace {

// The outcome a reply text stands for.
outcome outcome_of(std::string_view reply, bool failed) {
  if (reply == kTimeLimitReply) return outcome::time_limit;
  if (reply == kMemoryLimitReply) return outcome::memory_limit;
  return failed ? outcome::error : outcome::reply;
}

}  // namespace

void evaluator_pool::read_reply(size_t index, std::vector<finished>* out) {
  evaluator& e = evaluators_[index];
  for (;;) {
    std::span<char> space = e.reader.space();
    ssize_t n = ::read(e.replies.get(), space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of input, an error, or bytes while nothing was asked: the
    // evaluator has died or its channel is broken. It is replaced at once.
    if (n <= 0 || !e.busy || !e.reader.received(static_cast<size_t>(n))) {
      replace(index, outcome::evaluator_failure, kEvaluatorFailedReply, out);
      return;
    }
    if (e.reader.complete()) {
      std::string reply = e.reader.take();
      if (!e.cancelled) finish(e.ticket, outcome_of(reply, false), std::move(reply), out);
      e.busy = false;
      e.cancelled = false;
      e.idle_since = clock::now();  // close enough to when it began preparing
      return;
    }
  }
}

void evaluator_pool::on_readable(uint64_t tag_index, clock::time_point now,
                                 std::vector<finished>* out) {
  if (tag_index < evaluators_.size() && evaluators_[tag_index].running())
    read_reply(static_cast<size_t>(tag_index), out);
  dispatch(now, out);
}

void evaluator_pool::expire(clock::time_point now, std::vector<finished>* out) {
  for (size_t index = 0; index < evaluators_.size(); ++index) {
    const evaluator& e = evaluators_[index];
    if (e.busy && e.deadline <= now) replace(index, outcome::time_limit, kTimeLimitReply, out);
  }
  while (!queue_.empty() && queue_.front().deadline <= now) {
    finish(queue_.front().ticket, outcome::not_run, std::string(), out);
    queue_.pop_front();
  }
  dispatch(now, out);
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
  if (!queue_.empty()) next = std::min(next, queue_.front().deadline);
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
