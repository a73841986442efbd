// The server's side of the evaluator processes: a pool of them, driven
// without blocking from the server's event loop.
//
// Each evaluator is the server's binary executed again as
// `value-server --evaluator` (evaluator_main.h), with its own channel
// (frame.h). An evaluator takes one expression at a time. The pool never
// waits: submit() hands an expression to a free evaluator and returns at
// once; the reply comes back through on_readable(), which the loop calls
// when the evaluator's channel, watched in the loop's own epoll set (see
// watch_in), is readable, and the deadlines are kept by expire(), which the
// loop calls when next_deadline() has come.
//
// Bounds and restarts: an evaluator that does not reply within
// kReplyDeadline of its submit (its own one-second limit did not stop it: a
// C function such as a long pattern match cannot be interrupted) is killed
// by expire() and its request gets the time-limit reply, and it is replaced
// at once, so its successor's state is ready for the next request. One that
// dies or breaks its channel gives its request the "ended unexpectedly"
// reply and is replaced by the next submit (so one that cannot even start
// is not restarted in a loop). Killed processes are reaped without waiting,
// on later expire() calls.
//
// Errors never leave as status once the pool runs: every failure of an
// evaluator is a reply text. Belongs to the server thread; not thread-safe.
// The destructor kills and reaps every evaluator.
#ifndef VALUE_EVAL_EVALUATOR_POOL_H_
#define VALUE_EVAL_EVALUATOR_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "eval/frame.h"
#include "eval/sandbox.h"

namespace eval {

using namespace std::chrono_literals;

// The server waits this long for a reply: the evaluator's own time limit
// plus a margin for starting, answering and sending a long reply.
inline constexpr std::chrono::milliseconds kReplyDeadline = kTimeLimit + 250ms;

inline constexpr size_t kMaxEvaluators = 64;

// One evaluator per processor this process may run on, at least 2 and at
// most 4.
size_t default_evaluator_count();

// A process of ours: killed by its pid and reaped exactly once.
class child_process {
 public:
  child_process() = default;
  explicit child_process(pid_t pid) : pid_(pid) {}
  child_process(child_process&& other) noexcept;
  child_process& operator=(child_process&& other) noexcept;
  ~child_process();  // kills and reaps (waits)
  pid_t pid() const { return pid_; }
  // Sends SIGKILL and gives up ownership; the caller reaps the pid.
  pid_t kill_and_release();

 private:
  pid_t pid_ = -1;
};

class evaluator_pool {
 public:
  using clock = std::chrono::steady_clock;

  struct finished {
    uint64_t ticket;
    std::string reply;
  };

  // Starts `count` evaluators, so their first states are ready before the
  // first request. A failure names the step. From then on this process
  // ignores SIGPIPE: a write to an evaluator that has died must fail, not end
  // the server. REQUIRES: 1 <= count <= kMaxEvaluators.
  static result<evaluator_pool> start(size_t count);

  evaluator_pool(evaluator_pool&&) noexcept = default;
  evaluator_pool& operator=(evaluator_pool&&) noexcept = default;
  ~evaluator_pool();

  size_t size() const { return evaluators_.size(); }

  // From now on the reply channel of the evaluator at index i is watched
  // (for EPOLLIN) in epoll_fd under the tag first_tag + i, also as
  // evaluators are replaced. epoll_fd must outlive the pool's use.
  status watch_in(int epoll_fd, uint64_t first_tag);

  // An evaluator can take an expression now (one that is idle, or a place
  // whose evaluator could not be restarted and is tried again).
  bool has_free() const;
  // Some evaluation runs.
  bool busy() const;

  // Hands "return " + expression to a free evaluator, its reply to come
  // back through on_readable() with this ticket; nullopt then. When it cannot be
  // handed over (no evaluator could be started, the expression is longer
  // than a channel takes at once), the reply text now.
  // REQUIRES: has_free().
  std::optional<std::string> submit(uint64_t ticket, std::string_view expression,
                                    clock::time_point now);

  // The channel of the evaluator at index (its tag - first_tag) is
  // readable: appends its reply if it is complete; an evaluator that has
  // ended or broke its channel is retired (and its request, if any, gets
  // the "ended unexpectedly" reply).
  void on_readable(size_t index, std::vector<finished>* out);

  // Looks, without waiting, for the reply of every busy evaluator, as
  // on_readable() does: the loop calls it while it works through a long
  // turn, so that an evaluator that has replied gets its next expression
  // without waiting for the turn's end.
  void poll_replies(std::vector<finished>* out);

  // Appends the time-limit reply of every evaluation past its deadline
  // (whose evaluator is killed and replaced), and reaps killed processes.
  void expire(clock::time_point now, std::vector<finished>* out);

  // When expire() must run at the latest: the earliest deadline of a
  // running evaluation, or soon while a killed process waits to be reaped;
  // time_point::max() when none.
  clock::time_point next_deadline(clock::time_point now) const;

  // The pids of the running evaluators (for tests and diagnostics).
  std::vector<pid_t> pids() const;

 private:
  struct evaluator {
    child_process process;  // declared first, so the pipes close before the kill
    unique_fd requests;     // write end, non-blocking
    unique_fd replies;      // read end, non-blocking
    bool busy = false;
    uint64_t ticket = 0;
    clock::time_point deadline{};
    clock::time_point idle_since{};  // when its last reply came
    frame_reader reader;
    bool running() const { return replies.get() >= 0; }
  };

  evaluator_pool() = default;
  status spawn(size_t index);
  status watch(size_t index);
  // Kills the evaluator at index (reaped later) and leaves its place empty.
  void retire(size_t index);
  // Retires, answers its request (if any) with reply, starts a successor.
  void replace(size_t index, std::string_view reply, std::vector<finished>* out);
  void read_reply(size_t index, std::vector<finished>* out);
  void reap_dying();

  int epoll_ = -1;  // the loop's, once watch_in was called
  uint64_t first_tag_ = 0;
  std::vector<evaluator> evaluators_;
  std::vector<pid_t> dying_;  // killed, not yet reaped
};

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_POOL_H_
