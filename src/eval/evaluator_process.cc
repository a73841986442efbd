#include "eval/evaluator_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "eval/evaluator_main.h"

namespace eval {
namespace {

// The nice value of the long lane: low enough that its runaways yield to the
// pool's evaluators and the I/O threads (a tenth of their weight), not so low
// that on a busy host they wait minutes for the processor time their limit
// counts.
constexpr int kLongLaneNice = 10;

std::string with_reason(const char* step, int error) {
  return std::string(step) + ": " + std::strerror(error);
}

class spawn_actions {
 public:
  spawn_actions() : result_(::posix_spawn_file_actions_init(&actions_)) {}
  ~spawn_actions() {
    if (result_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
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

// A close-on-exec pipe whose ends are all above the standard descriptors
// (the child's ends are duplicated onto 0 and 1; one already there would
// keep close-on-exec or be overwritten).
result<pipe_ends> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return status::failure(with_reason("pipe", errno));
  pipe_ends pipe{unique_fd(ends[0]), unique_fd(ends[1])};
  for (unique_fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    *end = unique_fd(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!*end) return status::failure(with_reason("fcntl", errno));
  }
  return pipe;
}

status set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return status::failure(with_reason("fcntl", errno));
  return ok_status();
}

result<pid_t> spawn(const std::string& program, std::chrono::milliseconds slice, int child_in,
                    int child_out) {
  spawn_actions actions;
  if (int error = actions.init_result(); error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_init", error));
  if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), child_in, STDIN_FILENO);
      error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_adddup2", error));
  if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), child_out, STDOUT_FILENO);
      error != 0)
    return status::failure(with_reason("posix_spawn_file_actions_adddup2", error));
  // The slice is said only when it is not the evaluator's default.
  std::string slice_text = std::to_string(slice.count());
  char name[] = "value-server";
  char mode[] = "--evaluator";
  char* argv[] = {name, mode, slice == kDefaultSlice ? nullptr : slice_text.data(), nullptr};
  char* no_environment[] = {nullptr};
  // The server blocks its signals in every thread (one thread of its own
  // takes them); the evaluator starts with none blocked, in a process group
  // of its own.
  spawn_attributes attributes;
  if (int error = attributes.init_result(); error != 0)
    return status::failure(with_reason("posix_spawnattr_init", error));
  sigset_t none;
  sigemptyset(&none);
  if (int error = ::posix_spawnattr_setsigmask(attributes.get(), &none); error != 0)
    return status::failure(with_reason("posix_spawnattr_setsigmask", error));
  if (int error = ::posix_spawnattr_setpgroup(attributes.get(), 0); error != 0)
    return status::failure(with_reason("posix_spawnattr_setpgroup", error));
  if (int error = ::posix_spawnattr_setflags(attributes.get(),
                                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
      error != 0)
    return status::failure(with_reason("posix_spawnattr_setflags", error));
  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv,
                                no_environment);
      error != 0)
    return status::failure(with_reason(("posix_spawn " + program).c_str(), error));
  return pid;
}

}  // namespace

result<evaluator_ends> start_evaluator(const std::string& program,
                                       std::chrono::milliseconds slice) {
  result<pipe_ends> requests = make_pipe();
  if (!requests) return requests.error();
  result<pipe_ends> replies = make_pipe();
  if (!replies) return replies.error();
  // The server's ends never block it; the evaluator's reading end does.
  if (status made = set_non_blocking(requests->write.get()); !made) return made;
  if (status made = set_non_blocking(replies->read.get()); !made) return made;
  result<pid_t> pid = spawn(program, slice, requests->read.get(), replies->write.get());
  if (!pid) return pid.error();
  evaluator_ends ends;
  ends.pid = *pid;
  ends.pidfd = unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!ends.pidfd) {
    int error = errno;
    kill_and_reap(*pid);
    return status::failure(with_reason("pidfd_open", error));
  }
  ends.requests = std::move(requests->write);
  ends.replies = std::move(replies->read);
  return ends;
}

std::string describe_end(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(", ") + name : "");
  }
  return "wait status " + std::to_string(wait_status);
}

bool reap_if_ended(pid_t pid, int pidfd, int* wait_status) {
  (void)pidfd;
  for (;;) {
    int status_seen = 0;
    pid_t reaped = ::waitpid(pid, &status_seen, WNOHANG);
    if (reaped == pid) {
      *wait_status = status_seen;
      return true;
    }
    if (reaped == 0) return false;
    if (errno == EINTR) continue;
    *wait_status = 0;
    return true;  // not ours to wait for any more
  }
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);  // not yet reaped, so the pid is still ours
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid) {
  clockid_t clock;
  if (::clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return std::nullopt;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void lower_priority(pid_t pid) {
  // Lowering a child's priority is always allowed; should it fail, the
  // evaluator still leaves the pool's places, which is what matters.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kLongLaneNice);
}

}  // namespace eval
