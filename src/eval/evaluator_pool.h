// The server's side of the evaluator processes: a pool of them, driven
// without blocking from the server's store thread.
//
// Each evaluator is the server's binary executed again as
// `value-server --evaluator` (evaluator_main.h), with its own channel
// (frame.h). An evaluator takes one expression at a time. The pool never
// waits: submit() hands an expression to a free evaluator, or queues it in
// order until one is free, and returns at once; the outcome comes back
// through on_readable(), which the loop calls when an evaluator's channel,
// watched in the loop's own epoll set (see watch_in), is readable, and the
// deadlines are kept by expire(), which the loop calls when next_deadline()
// has come. Every submitted ticket gets exactly one finished entry, unless
// it is cancelled first.
//
// Bounds and restarts: an evaluator that does not reply within
// kReplyDeadline of its submit (its own one-second limit did not stop it: a
// C function such as a long pattern match cannot be interrupted) is killed
// by expire() and its request gets the time-limit reply; an evaluation
// queued for longer than the queue deadline is given up (outcome not_run).
// An evaluator that is killed or dies is replaced at once, so the pool keeps
// its size. Killed processes are reaped without waiting, on later expire()
// calls.
//
// Replies are held within the reply budget given at start: a reply that
// does not fit is not kept (outcome too_large), so the pool never holds
// more reply bytes than the budget allows, and each finished reply carries
// its share of the budget until the caller drops it.
//
// Errors never leave as status once the pool runs: every failure of an
// evaluator is an outcome. Belongs to one thread; not thread-safe. The
// destructor kills and reaps every evaluator.
#ifndef VALUE_EVAL_EVALUATOR_POOL_H_
#define VALUE_EVAL_EVALUATOR_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "common/memory_budget.h"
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

// How an evaluation ended.
enum class outcome : uint8_t {
  reply,              // the text of its last value
  error,              // Lua's error message
  time_limit,         // stopped by the time limit (kTimeLimitReply)
  memory_limit,       // stopped by the memory limit (kMemoryLimitReply)
  evaluator_failure,  // its evaluator died or could not take it (a failure text)
  not_run,            // given up before it ran: queued past the queue deadline
  too_large,          // its reply did not fit the reply budget; nothing is kept
};

// True for the outcomes that have a reply text to send; the others mean the
// request was not carried out, and its connection is reset.
inline bool has_reply(outcome o) { return o != outcome::not_run && o != outcome::too_large; }

struct pool_settings {
  size_t evaluators = 2;  // REQUIRES: 1 <= evaluators <= kMaxEvaluators
  // An evaluation that waits this long for an evaluator is given up.
  std::chrono::milliseconds queue_deadline = 5s;
  // Reply bytes held by the pool and by the finished replies handed out.
  // REQUIRES: not null; outlives the pool and every finished entry.
  memory_budget* reply_budget = nullptr;
};

// What the pool has done since it started, for the server's metrics.
struct pool_counts {
  uint64_t restarts_runaway = 0;  // killed past kReplyDeadline
  uint64_t restarts_died = 0;     // ended or broke its channel on its own (or killed from outside)
  uint64_t restarts_cancelled = 0;  // stopped because its client had gone
};

class evaluator_pool {
 public:
  using clock = std::chrono::steady_clock;

  struct finished {
    uint64_t ticket;
    eval::outcome outcome;
    std::string reply;   // empty unless has_reply(outcome)
    budget_share bytes;  // the reply's share of the reply budget
  };

  // Starts settings.evaluators evaluators, so their first states are ready
  // before the first request. A failure names the step. From then on this
  // process ignores SIGPIPE: a write to an evaluator that has died must fail,
  // not end the server.
  static result<evaluator_pool> start(const pool_settings& settings);

  evaluator_pool(evaluator_pool&&) noexcept = default;
  evaluator_pool& operator=(evaluator_pool&&) noexcept = default;
  ~evaluator_pool();

  size_t size() const { return evaluators_.size(); }
  // The most evaluator processes a pool with these settings has at once
  // (replacements being started included), for the caller's descriptor
  // reserve.
  static size_t most_processes(const pool_settings& settings) { return settings.evaluators + 1; }

  // From now on the reply channel of every evaluator is watched (for
  // EPOLLIN) in epoll_fd under a tag in [first_tag, first_tag + tag_count()),
  // also as evaluators are replaced; the pool adds and removes its own
  // descriptors. epoll_fd must outlive the pool's use.
  status watch_in(int epoll_fd, uint64_t first_tag);
  static constexpr uint64_t tag_count() { return 2 * kMaxEvaluators; }

  // Hands "return " + expression to a free evaluator, or queues it until
  // one is free. Its outcome comes back through on_readable() or expire()
  // with this ticket, or at once in *out when it cannot be run at all (an
  // expression longer than a channel takes, no evaluator can be started).
  // REQUIRES: ticket is not already submitted.
  void submit(uint64_t ticket, std::string expression, clock::time_point now,
              std::vector<finished>* out);

  // The client of ticket has gone: a queued evaluation is dropped, a
  // running one's outcome will not be reported (and its evaluator may be
  // stopped and replaced). Nothing comes back for ticket any more. Unknown
  // tickets are ignored.
  void cancel(uint64_t ticket, clock::time_point now);

  // The channel with this tag (minus first_tag) is readable: appends its
  // outcome if complete, and hands queued evaluations to evaluators that are
  // free again; an evaluator that has ended or broke its channel is replaced.
  void on_readable(uint64_t tag_index, clock::time_point now, std::vector<finished>* out);

  // Appends the outcome of every evaluation past its deadline (running or
  // queued), replaces killed evaluators, and reaps killed processes.
  void expire(clock::time_point now, std::vector<finished>* out);

  // When expire() must run at the latest (time_point::max() when never).
  clock::time_point next_deadline(clock::time_point now) const;

  // Some evaluation runs or waits.
  bool busy() const;
  size_t queued() const { return queue_.size(); }
  const pool_counts& counts() const { return counts_; }

  // The pids of the running evaluators (for tests and diagnostics).
  std::vector<pid_t> pids() const;

 private:
  struct evaluator {
    child_process process;  // declared first, so the pipes close before the kill
    unique_fd requests;     // write end, non-blocking
    unique_fd replies;      // read end, non-blocking
    bool busy = false;
    uint64_t ticket = 0;
    bool cancelled = false;  // its outcome is not reported
    clock::time_point deadline{};
    clock::time_point idle_since{};  // when its last reply came
    frame_reader reader;
    bool running() const { return replies.get() >= 0; }
  };
  struct waiting {
    uint64_t ticket;
    std::string expression;
    clock::time_point deadline;
  };

  evaluator_pool() = default;
  status spawn(size_t index);
  status watch(size_t index);
  // Kills the evaluator at index (reaped later) and leaves its place empty.
  void retire(size_t index);
  // Retires, answers its request (if any), starts a successor.
  void replace(size_t index, outcome why, std::string_view reply, std::vector<finished>* out);
  void read_reply(size_t index, std::vector<finished>* out);
  // Hands queued evaluations to free evaluators, in order.
  void dispatch(clock::time_point now, std::vector<finished>* out);
  // Hands one expression to the free evaluator at index; false if it could
  // not take it (then retired).
  bool hand_over(size_t index, uint64_t ticket, std::string_view expression,
                 clock::time_point now);
  void finish(uint64_t ticket, outcome o, std::string reply, std::vector<finished>* out);
  void reap_dying();

  int epoll_ = -1;  // the loop's, once watch_in was called
  uint64_t first_tag_ = 0;
  std::chrono::milliseconds queue_deadline_{5000};
  memory_budget* reply_budget_ = nullptr;
  std::vector<evaluator> evaluators_;
  std::deque<waiting> queue_;
  std::vector<pid_t> dying_;  // killed, not yet reaped
  pool_counts counts_;
};

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_POOL_H_
