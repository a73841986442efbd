#include "eval/evaluator_pool.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/watched_fd.h"

namespace eval {
namespace {

constexpr std::string_view kEvaluatorFailedReply =
    "evaluation failed: the evaluator process ended unexpectedly";
// An evaluator whose first state is not ready by then is given up.
constexpr auto kStartDeadline = 5s;
// Starting again after a failed start: the first wait, doubled up to the last.
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{2000};
// A process that ended its channel itself has this long to exit before it
// is killed.
constexpr auto kExitGrace = 1s;
// How soon expire() looks again for a killed process to reap.
constexpr auto kReapInterval = 5ms;
// A readable channel is read this far per call, so that one long reply
// does not hold up the loop's turn.
constexpr size_t kReadPerCall = size_t{1} << 20;
constexpr const char* kRetrying =
    "; trying again after a backoff (up to every 2 s) until one starts";
static_assert(kLongestBackoff == std::chrono::seconds(2));
// Restart lines: at most this many per window; the others are counted.
constexpr size_t kLinesPerWindow = 10;
constexpr auto kLogWindow = 10s;
// The nice value of the long lane: the lowest priority.
constexpr int kLongLaneNice = 19;
// An expression goes to its evaluator in one write to an empty pipe, which
// the pipe takes whole (the server's expressions, at most 128 bytes with 32
// references substituted, are far shorter).
constexpr size_t kExpressionLimit = PIPE_BUF - kFrameHeaderSize;

std::string with_reason(const char* step, int error) {
  return std::string(step) + ": " + std::strerror(error);
}

// What waitpid said of a process's end.
std::string describe_end(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(", ") + name : "");
  }
  return "wait status " + std::to_string(wait_status);
}

std::string seconds_text(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for a child to end by itself until kill_at, then kills it; its
// wait status. For start-up only: it blocks.
int wait_for_end(pid_t pid, std::chrono::steady_clock::time_point kill_at) {
  int wait_status = 0;
  for (;;) {
    pid_t reaped = ::waitpid(pid, &wait_status, WNOHANG);
    if (reaped == pid) return wait_status;
    if (reaped < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= kill_at) break;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return wait_status;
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

outcome outcome_of(frame_kind kind) {
  switch (kind) {
    case frame_kind::value:
      return outcome::reply;
    case frame_kind::error:
      return outcome::error;
    case frame_kind::time_limit:
      return outcome::time_limit;
    case frame_kind::memory_limit:
      return outcome::memory_limit;
    default:
      return outcome::evaluator_failure;
  }
}

}  // namespace

namespace {

// Executes the program as an evaluator: clean memory, an empty environment,
// child_in and child_out as standard input and output, standard error
// shared. Every other descriptor of the server is close-on-exec. The pid,
// or why not.
result<pid_t> spawn_evaluator(const std::string& program, int child_in, int child_out) {
  spawn_actions actions;
  if (int error = actions.init_result(); error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_init", error));
  if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), child_in, STDIN_FILENO);
      error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_adddup2", error));
  if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), child_out, STDOUT_FILENO);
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
  if (int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv,
                                no_environment);
      error != 0)
    return status::failure(with_reason(("posix_spawn " + program).c_str(), error));
  return pid;
}

}  // namespace

// What the spawner reports of one start: the place and generation it was
// for, and the process or why there is none.
struct evaluator_pool::spawned {
  size_t index = 0;
  uint64_t generation = 0;
  pid_t pid = -1;
  std::string failure;
};

// The thread that starts evaluator processes while the pool goes on: the
// pool posts a job (a place, a generation, the child's ends of its pipes)
// and takes the reports after report_fd() has become readable. Processes
// are started by this one long-lived thread, which they are made to die
// with (PR_SET_PDEATHSIG follows the thread that started them). Stopping it
// drops the jobs not yet done and kills the processes not yet taken.
class evaluator_pool::spawner {
 public:
  struct job {
    size_t index;
    uint64_t generation;
    unique_fd child_in;
    unique_fd child_out;
  };

  static result<std::unique_ptr<spawner>> start(std::string program) {
    auto made = std::unique_ptr<spawner>(new spawner(std::move(program)));
    made->report_ = unique_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!made->report_) return status::failure(with_reason("eventfd", errno));
    try {
      made->thread_ = std::thread([raw = made.get()] { raw->run(); });
    } catch (const std::system_error& failed) {
      return status::failure(std::string("cannot start the evaluators' spawner: ") +
                             failed.what());
    }
    return made;
  }

  ~spawner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (const spawned& s : reports_) {
      if (s.pid > 0) reap(child_process(s.pid).kill_and_release());
    }
  }

  int report_fd() const { return report_.get(); }

  void post(job j) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(j));
    }
    wake_.notify_one();
  }

  // The reports so far.
  std::vector<spawned> take() {
    uint64_t count;
    while (::read(report_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(reports_, {});
  }

 private:
  explicit spawner(std::string program) : program_(std::move(program)) {}

  void run() {
    for (;;) {
      job next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        next = std::move(jobs_.front());
        jobs_.pop_front();
      }
      spawned report{next.index, next.generation, -1, {}};
      try {
        result<pid_t> pid = spawn_evaluator(program_, next.child_in.get(), next.child_out.get());
        if (pid) {
          report.pid = *pid;
        } else {
          report.failure = pid.error().message();
        }
      } catch (const std::bad_alloc&) {
        report.failure = "out of memory";
      }
      // The child holds its ends now (or, failed, nobody): a failed start
      // shows at the pool as the end of the channel too.
      next.child_in.reset();
      next.child_out.reset();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          if (report.pid > 0) reap(child_process(report.pid).kill_and_release());
          return;
        }
        reports_.push_back(std::move(report));
      }
      uint64_t one = 1;
      while (::write(report_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  const std::string program_;
  unique_fd report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<job> jobs_;
  std::vector<spawned> reports_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

size_t default_evaluator_count() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                               : ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<size_t>(std::clamp(count, 2L, static_cast<long>(kMaxEvaluators)));
}

size_t default_long_runners() {
  size_t runners = 32;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    auto memory =
        static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    runners = std::min<size_t>(runners, std::max<unsigned long long>(memory >> 28, 4));
  }
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
    runners = std::min<size_t>(runners, std::max<rlim_t>(descriptors.rlim_cur / 16, 2));
  return runners;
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
// Starting

result<evaluator_pool> evaluator_pool::start(const pool_settings& settings) {
  try {
    return start_pool(settings);
  } catch (const std::bad_alloc&) {
    return status::failure("cannot start the evaluators: out of memory");
  }
}

result<evaluator_pool> evaluator_pool::start_pool(const pool_settings& settings) {
  if (settings.evaluators < 1 || settings.evaluators > kMaxEvaluators)
    return status::failure("the pool takes 1 to " + std::to_string(kMaxEvaluators) +
                           " evaluators, not " + std::to_string(settings.evaluators));
  if (settings.long_runners > kMaxLongRunners)
    return status::failure("the long lane takes at most " + std::to_string(kMaxLongRunners) +
                           " evaluators, not " + std::to_string(settings.long_runners));
  // A write to an evaluator that has died must fail, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  evaluator_pool pool;
  pool.evaluators_ = settings.evaluators;
  pool.long_runners_ = settings.long_runners;
  pool.slice_ = settings.slice;
  pool.queue_deadline_ = settings.queue_deadline;
  pool.reply_budget_ = settings.reply_budget;
  pool.program_ = settings.program;
  pool.slots_.resize(settings.evaluators + settings.long_runners);
  clock::time_point now = clock::now();
  for (size_t i = 0; i < settings.evaluators; ++i) {
    pool.slots_[i].where = lane::pool;
    if (status started = pool.spawn(i, now, true); !started)
      return started.with_context("cannot start an evaluator: ");
  }
  // Each says when its first state is ready.
  std::vector<finished> none;
  clock::time_point deadline = now + kStartDeadline;
  for (;;) {
    std::vector<pollfd> starting;
    std::vector<size_t> indexes;
    for (size_t i = 0; i < settings.evaluators; ++i) {
      if (pool.slots_[i].state != phase::starting) continue;
      starting.push_back({pool.slots_[i].replies.get(), POLLIN, 0});
      indexes.push_back(i);
    }
    if (starting.empty()) break;
    now = clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int ready = ::poll(starting.data(), starting.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return status::failure(with_reason("poll", errno));
    for (size_t k = 0; k < starting.size() && ready > 0; ++k) {
      if (starting[k].revents != 0) pool.read_channel(indexes[k], clock::now(), &none);
    }
  }
  for (size_t i = 0; i < settings.evaluators; ++i) {
    if (pool.slots_[i].state == phase::ready) continue;
    // The refusal says how the first that failed ended; nothing is retried.
    std::string why = pool.start_failure_.empty() ? "it was not ready in time" : pool.start_failure_;
    for (dying& d : pool.dying_) {
      if (d.what.empty()) continue;
      why += " (" + describe_end(wait_for_end(d.pid, d.kill_at)) + ")";
      d.pid = -1;
      break;
    }
    std::erase_if(pool.dying_, [](const dying& d) { return d.pid < 0; });
    for (dying& d : pool.dying_) d.what.clear();
    return status::failure("cannot start an evaluator: " + why);
  }
  result<std::unique_ptr<spawner>> made = spawner::start(pool.program_);
  if (!made) return made.error();
  pool.spawner_ = std::move(*made);
  return pool;
}

evaluator_pool::~evaluator_pool() {
  // No process starts after this; those started and not yet taken go.
  spawner_watch_.remove();
  spawner_.reset();
  for (const dying& d : dying_) {
    ::kill(d.pid, SIGKILL);
    reap(d.pid);
  }
}

evaluator_pool::evaluator_pool() = default;
evaluator_pool::evaluator_pool(evaluator_pool&&) noexcept = default;
evaluator_pool& evaluator_pool::operator=(evaluator_pool&&) noexcept = default;

status evaluator_pool::spawn(size_t index, clock::time_point now, bool here) {
  // Both ends of the request pipe are non-blocking: the evaluator spins on
  // its end. Only the server's end of the reply pipe is.
  result<pipe_ends> requests = make_pipe(O_NONBLOCK);
  if (!requests) return requests.error();
  result<pipe_ends> replies = make_pipe(0);
  if (!replies) return replies.error();
  int flags = ::fcntl(replies->read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(replies->read.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return status::failure(with_reason("fcntl", errno));

  evaluator& e = slots_[index];
  ++e.generation;
  if (here || !spawner_) {
    result<pid_t> pid =
        spawn_evaluator(program_, requests->read.get(), replies->write.get());
    if (!pid) return pid.error();
    e.process = child_process(*pid);
  } else {
    spawner_->post({index, e.generation, std::move(requests->read), std::move(replies->write)});
    e.spawn_pending = true;
  }
  e.requests = std::move(requests->write);
  e.replies = std::move(replies->read);
  e.reader = frame_reader(reply_budget_);
  e.state = phase::starting;
  e.cancelled = false;
  e.deadline = now + kStartDeadline;
  status watched = watch(index);
  if (!watched) retire(index, {});
  return watched;
}

void evaluator_pool::on_spawned(clock::time_point now, std::vector<finished>* out) {
  for (spawned& s : spawner_->take()) {
    auto given_up = std::find_if(awaiting_pid_.begin(), awaiting_pid_.end(), [&](const awaiting_pid& a) {
      return a.index == s.index && a.generation == s.generation;
    });
    if (given_up != awaiting_pid_.end()) {
      // Given up before its pid came: reaped (killed first if it was
      // killed), and logged as its loss said.
      dying line = std::move(given_up->line);
      awaiting_pid_.erase(given_up);
      if (s.pid <= 0) {
        // Never started: there is no end to wait for, so its line is said
        // now, with the spawner's reason.
        log_unstarted(line, s.failure);
      } else {
        line.pid = s.pid;
        if (line.kill_at == clock::time_point::min()) {
          ::kill(s.pid, SIGKILL);
          line.kill_at = clock::time_point::max();
        }
        dying_.push_back(std::move(line));
      }
      continue;
    }
    child_process process(s.pid);  // killed and reaped unless its place takes it
    if (s.index >= slots_.size()) continue;
    evaluator& e = slots_[s.index];
    // (The process may have said it is ready, or even answered, before the
    // spawner's report came: that is its place's still.)
    if (e.generation != s.generation || e.state == phase::empty || e.process.pid() > 0)
      continue;  // its place was given up meanwhile
    e.spawn_pending = false;
    if (s.pid <= 0) {
      // Nothing to reap either: the line is said here, once.
      bool first = start_failure_.empty();
      lose(s.index, loss::start_failed, s.failure, now, out);
      if (first) logging::error("cannot start an evaluator: " + s.failure + kRetrying);
      continue;
    }
    e.process = std::move(process);
    // Moved to the long lane before its pid was known.
    if (e.where == lane::long_runners) lower_priority(e.process.pid());
  }
}

status evaluator_pool::watch(size_t index) {
  if (epoll_ < 0) return ok_status();
  evaluator& e = slots_[index];
  result<epoll_watch> watch = epoll_watch::add(epoll_, e.replies.get(), EPOLLIN, first_tag_ + index);
  if (!watch) return watch.error();
  e.watch = std::move(*watch);
  return ok_status();
}

status evaluator_pool::watch_in(int epoll_fd, uint64_t first_tag) {
  epoll_ = epoll_fd;
  first_tag_ = first_tag;
  if (spawner_) {
    result<epoll_watch> watch = epoll_watch::add(epoll_fd, spawner_->report_fd(), EPOLLIN,
                                                 first_tag + kSpawnerTagIndex);
    if (!watch) return watch.error();
    spawner_watch_ = std::move(*watch);
  }
  for (size_t index = 0; index < slots_.size(); ++index) {
    if (!slots_[index].replies) continue;
    if (status watched = watch(index); !watched) return watched;
  }
  return ok_status();
}

void evaluator_pool::start_in(size_t index, clock::time_point now) {
  status started = spawn(index, now);
  if (!started && note_start_failure(started.message(), now))
    logging::error("cannot start an evaluator: " + started.message() + kRetrying);
}

bool evaluator_pool::note_start_failure(const std::string& why, clock::time_point now) {
  ++counts_.start_failures;
  backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kLongestBackoff);
  for (evaluator& e : slots_) {
    if (e.where == lane::pool && e.state == phase::empty) e.start_at = now + backoff_;
  }
  bool first = start_failure_.empty();
  start_failure_ = why;
  return first;
}

// ---------------------------------------------------------------------------
// Giving evaluators up

void evaluator_pool::retire(size_t index, dying line, bool channel_ended) {
  evaluator& e = slots_[index];
  // The descriptor leaves the epoll set before its number can be reused;
  // closing the request pipe is the evaluator's end of input.
  e.watch.remove();
  e.requests.reset();
  e.replies.reset();
  e.reader = frame_reader(reply_budget_);
  e.state = phase::empty;
  e.cancelled = false;
  if (channel_ended) {
    line.pid = e.process.release();
    line.kill_at = clock::now() + kExitGrace;
  } else {
    line.pid = e.process.kill_and_release();
  }
  if (line.pid > 0) {
    dying_.push_back(std::move(line));
  } else if (e.spawn_pending) {
    if (!channel_ended) line.kill_at = clock::time_point::min();  // killed once its pid is known
    awaiting_pid_.push_back({index, e.generation, std::move(line)});
  }
  e.spawn_pending = false;
}

void evaluator_pool::lose(size_t index, loss why, std::string_view detail, clock::time_point now,
                          std::vector<finished>* out) {
  evaluator& e = slots_[index];
  bool was_busy = e.state == phase::busy;
  bool in_pool = e.where == lane::pool;
  if (was_busy && !e.cancelled && out != nullptr) {
    if (why == loss::runaway) {
      finish(e.ticket, outcome::time_limit, kTimeLimitReply, out);
    } else {
      finish(e.ticket, outcome::evaluator_failure, kEvaluatorFailedReply, out);
    }
  }
  dying line;
  line.what = "evaluator " + std::to_string(e.process.pid()) + " ";
  switch (why) {
    case loss::runaway:
      ++counts_.restarts_runaway;
      line.what += "gave no reply within " + seconds_text(kReplyDeadline) + " and was killed";
      break;
    case loss::stuck:
      ++counts_.restarts_runaway;
      line.what += "did not prepare its next state within " + seconds_text(kReplyDeadline) +
                   " and was killed";
      break;
    case loss::died:
      ++counts_.restarts_died;
      line.what += std::string("ended ") + (was_busy ? "while evaluating" : "between evaluations");
      line.detail = detail;
      break;
    case loss::broken:
      ++counts_.restarts_died;
      line.what += "broke its channel (" + std::string(detail) + ") and was killed";
      break;
    case loss::cancelled:
      ++counts_.restarts_cancelled;
      line.what += "was stopped after " + seconds_text(now - e.handed_at) + " because its client had gone";
      break;
    case loss::start_failed:
      line.what = "cannot start an evaluator: " + std::string(detail);
      break;
  }
  bool channel_ended = why == loss::died || why == loss::start_failed;
  if (why == loss::start_failed) {
    // Said once, with how the process ended, when it is reaped (which may
    // be after the spawner has said its pid).
    if (start_failure_.empty()) {
      line.then = kRetrying;
      line.start_failure = true;
    } else {
      line.what.clear();
    }
    retire(index, std::move(line), channel_ended);
    note_start_failure(std::string(detail), now);
    return;
  }
  line.then = in_pool ? "; a new one took its place" : "; it was in the long lane";
  retire(index, std::move(line), channel_ended);
  if (in_pool) {
    start_in(index, now);
  } else {
    slots_[index].where = lane::none;
    move_overdue(now);
  }
}

void evaluator_pool::log_restart(std::string line) {
  clock::time_point now = clock::now();
  if (now - log_window_ >= kLogWindow) {
    log_window_ = now;
    logged_in_window_ = 0;
    if (not_logged_ > 0) {
      line += "; " + std::to_string(not_logged_) + " such lines were left out before this one";
      not_logged_ = 0;
    }
  }
  if (logged_in_window_ >= kLinesPerWindow) {
    ++not_logged_;
    return;
  }
  ++logged_in_window_;
  logging::warning(line);
}

void evaluator_pool::log_end(const dying& d, int wait_status) {
  if (d.what.empty()) return;
  std::string line = d.what + " (" + (d.detail.empty() ? "" : d.detail + "; ") +
                     describe_end(wait_status) + ")" + d.then;
  if (d.start_failure) {
    logging::error(line);
  } else {
    log_restart(std::move(line));
  }
}

void evaluator_pool::reap_dying(clock::time_point now) {
  std::erase_if(dying_, [&](dying& d) {
    if (now >= d.kill_at) {
      ::kill(d.pid, SIGKILL);  // not yet reaped, so the pid is still ours
      d.kill_at = clock::time_point::max();
    }
    int wait_status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(d.pid, &wait_status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0) return false;
    if (reaped == d.pid) log_end(d, wait_status);
    return true;  // reaped, or not ours to wait for any more
  });
}

// ---------------------------------------------------------------------------
// The long lane

bool evaluator_pool::long_lane_has_room() const {
  size_t long_runners = static_cast<size_t>(std::count_if(
      slots_.begin(), slots_.end(), [](const evaluator& e) { return e.where == lane::long_runners; }));
  return long_runners < long_runners_;
}

void evaluator_pool::move_to_long_lane(size_t index, clock::time_point now) {
  auto free_place = std::find_if(slots_.begin(), slots_.end(), [](const evaluator& e) {
    return e.where == lane::none && e.state == phase::empty;
  });
  if (free_place == slots_.end()) return;
  evaluator& e = slots_[index];
  // Its pid may not be known yet (the spawner reports it): then on_spawned
  // lowers its priority.
  if (e.process.pid() > 0) lower_priority(e.process.pid());
  e.where = lane::long_runners;
  ++counts_.moved_to_long_lane;
  free_place->where = lane::pool;
  start_in(static_cast<size_t>(free_place - slots_.begin()), now);
}

void evaluator_pool::lower_priority(pid_t pid) {
  // Lowering a child's priority is always allowed; should it fail, the
  // evaluator still leaves the pool's places, which is what matters. Nice
  // 19, and the idle policy: it runs only on processor time that no other
  // thread wants, so the server's threads and the pool's evaluators, woken,
  // take the processor from it at once.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kLongLaneNice);
  sched_param idle{};
  ::sched_setscheduler(pid, SCHED_IDLE, &idle);
}

void evaluator_pool::log_unstarted(const dying& line, const std::string& failure) {
  if (line.what.empty()) return;
  std::string text = line.what + " (" + failure + ")" + line.then;
  if (line.start_failure) {
    logging::error(text);
  } else {
    log_restart(std::move(text));
  }
}

void evaluator_pool::move_overdue(clock::time_point now) {
  for (size_t index = 0; index < slots_.size() && long_lane_has_room(); ++index) {
    const evaluator& e = slots_[index];
    if (e.where == lane::pool && e.state == phase::busy && !e.cancelled &&
        now - e.handed_at >= slice_)
      move_to_long_lane(index, now);
  }
}

// ---------------------------------------------------------------------------
// Evaluations

bool evaluator_pool::busy() const {
  return !queue_.empty() || std::any_of(slots_.begin(), slots_.end(), [](const evaluator& e) {
           return e.state == phase::busy;
         });
}

void evaluator_pool::finish(uint64_t ticket, outcome o, std::string_view reply,
                            std::vector<finished>* out) {
  budget_share bytes;
  if (reply_budget_ != nullptr && !reply.empty()) {
    bytes = reply_budget_->try_take(reply.size());
    if (!bytes) {
      out->push_back({ticket, outcome::too_large, std::string(), budget_share()});
      return;
    }
  }
  out->push_back({ticket, o, std::string(reply), std::move(bytes)});
}

void evaluator_pool::submit(uint64_t ticket, std::string expression, clock::time_point now,
                            std::vector<finished>* out) {
  try {
    out->reserve(out->size() + slots_.size() + 1);
    if (expression.size() > kExpressionLimit) {
      finish(ticket, outcome::evaluator_failure,
             "evaluation failed: the expression is longer than " +
                 std::to_string(kExpressionLimit) + " bytes",
             out);
      return;
    }
    queue_.push_back({ticket, std::move(expression), now + queue_deadline_});
    dispatch(now, out);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while taking an evaluation");
    out->push_back({ticket, outcome::not_run, std::string(), budget_share()});
  }
}

void evaluator_pool::cancel(uint64_t ticket, clock::time_point now) {
  try {
    cancel_evaluation(ticket, now);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while stopping an evaluation");
  }
}

void evaluator_pool::cancel_evaluation(uint64_t ticket, clock::time_point now) {
  for (auto w = queue_.begin(); w != queue_.end(); ++w) {
    if (w->ticket == ticket) {
      queue_.erase(w);
      return;
    }
  }
  for (size_t index = 0; index < slots_.size(); ++index) {
    evaluator& e = slots_[index];
    if (e.state != phase::busy || e.ticket != ticket || e.cancelled) continue;
    e.cancelled = true;
    if (e.where == lane::long_runners || now - e.handed_at >= slice_) {
      lose(index, loss::cancelled, {}, now, nullptr);
    } else {
      e.reader.discard_reply();
    }
    return;
  }
}

bool evaluator_pool::hand_over(size_t index, const waiting& next, clock::time_point now) {
  evaluator& e = slots_[index];
  std::string frame = encode_frame(frame_kind::expression, next.expression);
  ssize_t written;
  do {
    written = ::write(e.requests.get(), frame.data(), frame.size());
  } while (written < 0 && errno == EINTR);
  // Died (EPIPE), or a channel that does not take the frame whole.
  if (written != static_cast<ssize_t>(frame.size())) return false;
  e.state = phase::busy;
  e.ticket = next.ticket;
  e.cancelled = false;
  e.handed_at = now;
  e.deadline = now + kReplyDeadline;
  return true;
}

bool evaluator_pool::some_pool_evaluator_lives() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const evaluator& e) {
    return e.where == lane::pool && e.state != phase::empty;
  });
}

void evaluator_pool::dispatch(clock::time_point now, std::vector<finished>* out) {
  while (!queue_.empty()) {
    // The evaluator ready most recently: it is the one most likely still
    // awake (see spin_policy), and the others may sleep.
    auto chosen = slots_.end();
    for (auto e = slots_.begin(); e != slots_.end(); ++e) {
      if (e->where != lane::pool || e->state != phase::ready) continue;
      if (chosen == slots_.end() || e->ready_at > chosen->ready_at) chosen = e;
    }
    if (chosen == slots_.end()) {
      if (some_pool_evaluator_lives()) return;  // it waits for one
      // None can be started: waiting would not help.
      std::string reply = "evaluation failed: no evaluator can be started: " + start_failure_;
      while (!queue_.empty()) {
        finish(queue_.front().ticket, outcome::evaluator_failure, reply, out);
        queue_.pop_front();
      }
      return;
    }
    size_t index = static_cast<size_t>(chosen - slots_.begin());
    if (!hand_over(index, queue_.front(), now)) {
      lose(index, loss::died, "it took no request", now, out);
      continue;
    }
    queue_.pop_front();
  }
}

// ---------------------------------------------------------------------------
// Replies

bool evaluator_pool::on_frame(size_t index, frame f, clock::time_point now,
                              std::vector<finished>* out) {
  evaluator& e = slots_[index];
  frame_kind kind = f.header.kind;
  if ((e.state == phase::starting || e.state == phase::preparing) && kind == frame_kind::ready &&
      f.header.length == 0) {
    if (e.state == phase::starting && !start_failure_.empty()) {
      logging::info("evaluators start again");
      start_failure_.clear();
    }
    if (e.state == phase::starting) backoff_ = 0ms;
    e.state = phase::ready;
    e.ready_at = now;
    return true;
  }
  if (e.state == phase::busy && is_reply(kind)) {
    if (!e.cancelled) {
      if (f.dropped) {
        out->push_back({e.ticket, outcome::too_large, std::string(), budget_share()});
      } else {
        out->push_back({e.ticket, outcome_of(kind), std::move(f.payload), std::move(f.bytes)});
      }
    }
    if (e.where == lane::long_runners) {
      // Done; its place in the pool was taken when it moved.
      retire(index, {});
      e.where = lane::none;
      move_overdue(now);
      return false;
    }
    e.cancelled = false;
    if ((f.header.flags & kReadyFlag) != 0) {
      e.state = phase::ready;
      e.ready_at = now;
    } else {
      e.state = phase::preparing;
      e.deadline = now + kReplyDeadline;
    }
    return true;
  }
  lose(index, e.state == phase::starting ? loss::start_failed : loss::broken,
       "a frame of kind " + std::to_string(static_cast<int>(kind)) + " out of turn", now, out);
  return false;
}

void evaluator_pool::read_channel(size_t index, clock::time_point now, std::vector<finished>* out) {
  size_t total = 0;
  while (total < kReadPerCall) {
    evaluator& e = slots_[index];
    std::span<char> space = e.reader.space();
    ssize_t n = ::read(e.replies.get(), space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // End of input or an error: the evaluator has died.
      std::string detail = n < 0 ? with_reason("read", errno) : std::string();
      if (e.state == phase::starting) {
        lose(index, loss::start_failed, "it ended before it was ready", now, out);
      } else {
        lose(index, loss::died, detail, now, out);
      }
      return;
    }
    total += static_cast<size_t>(n);
    status taken = e.reader.received(static_cast<size_t>(n));
    while (taken && e.reader.complete()) {
      if (!on_frame(index, e.reader.take(), now, out)) return;
      taken = e.reader.received(0);
    }
    if (!taken) {
      lose(index, e.state == phase::starting ? loss::start_failed : loss::broken,
           taken.message(), now, out);
      return;
    }
    // Less than there was room for: the pipe is empty now (the watch is
    // level-triggered, so whatever comes later is reported again).
    if (static_cast<size_t>(n) < space.size()) return;
  }
}

void evaluator_pool::on_readable(uint64_t tag_index, clock::time_point now,
                                 std::vector<finished>* out) {
  try {
    out->reserve(out->size() + slots_.size() + 1);
    if (tag_index == kSpawnerTagIndex && spawner_) on_spawned(now, out);
    if (tag_index < slots_.size() && slots_[tag_index].replies)
      read_channel(static_cast<size_t>(tag_index), now, out);
    dispatch(now, out);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while reading a reply");
  }
}

void evaluator_pool::expire(clock::time_point now, std::vector<finished>* out) {
  try {
    out->reserve(out->size() + slots_.size() + queue_.size());
    for (size_t index = 0; index < slots_.size(); ++index) {
      const evaluator& e = slots_[index];
      switch (e.state) {
        case phase::busy:
          if (e.deadline <= now) {
            lose(index, loss::runaway, {}, now, out);
          } else if (e.cancelled && now - e.handed_at >= slice_) {
            lose(index, loss::cancelled, {}, now, out);
          }
          break;
        case phase::starting:
          if (e.deadline <= now) lose(index, loss::start_failed, "it was not ready in time", now, out);
          break;
        case phase::preparing:
          if (e.deadline <= now) lose(index, loss::stuck, {}, now, out);
          break;
        case phase::empty:
          if (e.where == lane::pool && e.start_at <= now) start_in(index, now);
          break;
        case phase::ready:
          break;
      }
    }
    move_overdue(now);
    while (!queue_.empty() && queue_.front().deadline <= now) {
      out->push_back({queue_.front().ticket, outcome::not_run, std::string(), budget_share()});
      queue_.pop_front();
    }
    dispatch(now, out);
    reap_dying(now);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while keeping its deadlines");
  }
}

evaluator_pool::clock::time_point evaluator_pool::next_deadline(clock::time_point now) const {
  clock::time_point next = clock::time_point::max();
  bool room = long_lane_has_room();
  for (const evaluator& e : slots_) {
    switch (e.state) {
      case phase::busy:
        next = std::min(next, e.deadline);
        if (e.where == lane::pool && (room || e.cancelled)) next = std::min(next, e.handed_at + slice_);
        break;
      case phase::starting:
      case phase::preparing:
        next = std::min(next, e.deadline);
        break;
      case phase::empty:
        if (e.where == lane::pool) next = std::min(next, e.start_at);
        break;
      case phase::ready:
        break;
    }
  }
  if (!queue_.empty()) next = std::min(next, queue_.front().deadline);
  if (!dying_.empty()) next = std::min(next, now + kReapInterval);
  return next;
}

std::vector<pid_t> evaluator_pool::pids() const {
  std::vector<pid_t> pids;
  for (const evaluator& e : slots_) {
    if (e.where == lane::pool && e.process.pid() > 0) pids.push_back(e.process.pid());
  }
  return pids;
}

std::vector<pid_t> evaluator_pool::long_runner_pids() const {
  std::vector<pid_t> pids;
  for (const evaluator& e : slots_) {
    if (e.where == lane::long_runners && e.process.pid() > 0) pids.push_back(e.process.pid());
  }
  return pids;
}

}  // namespace eval
