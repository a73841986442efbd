// The server's side of the evaluator processes: a pool of them, driven
// without blocking from the server's store thread.
//
// Each evaluator is a program (the server's own binary by default) executed
// as `PROGRAM --evaluator` (evaluator_main.h), with its own channel
// (frame.h). An evaluator takes one expression at a time, and only once it
// has said that its next state is ready. The pool never waits: submit()
// hands an expression to a ready evaluator, or queues it in order until one
// is, and returns at once; the outcome comes back through on_readable(),
// which the loop calls when an evaluator's channel, watched in the loop's
// own epoll set (see watch_in), is readable, and the deadlines are kept by
// expire(), which the loop calls when next_deadline() has come. Every
// submitted ticket gets exactly one finished entry, unless it is cancelled.
//
// Two lanes. The pool's own evaluators (settings.evaluators of them) take
// every evaluation. One that has run longer than settings.slice (far longer
// than an ordinary evaluation: it is probably a runaway) moves, with its
// evaluation, to the lane of long runners, at the lowest processor priority
// (nice 19 and the idle scheduling policy), and a new evaluator takes its
// place in the pool at once, so the pool stays free for short requests
// however many runaways arrive. The long lane holds at most
// settings.long_runners; while it is full, long runners keep their places in
// the pool, and evaluations beyond the pool wait in the queue. A long runner
// that replies is retired (a process cannot be given back its priority).
//
// Bounds and restarts: an evaluator that does not reply within
// kReplyDeadline of being handed its evaluation (its own one-second limit
// did not stop it: a C function such as a long pattern match cannot be
// interrupted) is killed by expire() and its request gets the time-limit
// reply; an evaluation queued for longer than settings.queue_deadline is
// given up (outcome not_run). An evaluator that is killed or dies is
// replaced at once, so the pool keeps its size, with one log line once it is
// reaped (its exit status or signal, rate-limited under attack); one that
// cannot even start is tried again with a backoff, logged once. At most
// most_processes(settings) evaluators run at once, each holding two
// descriptors of this process.
//
// Replies are held within the reply budget: a reply takes its share before
// its payload is allocated, and one that does not fit is read and discarded
// (outcome too_large), so the pool never holds more reply bytes than the
// budget allows; each finished reply carries its share until the caller
// drops it.
//
// Errors never leave as status once the pool runs: every failure of an
// evaluator is an outcome, and no allocation failure escapes (a reply that
// cannot be allocated is too_large). Belongs to one thread; not
// thread-safe. The destructor kills and reaps every evaluator.
#ifndef VALUE_EVAL_EVALUATOR_POOL_H_
#define VALUE_EVAL_EVALUATOR_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/memory_budget.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "eval/frame.h"
#include "eval/sandbox.h"

namespace eval {

using namespace std::chrono_literals;

// The server waits this long for a reply: the evaluator's own time limit
// plus a margin for starting, answering and sending a long reply.
inline constexpr std::chrono::milliseconds kReplyDeadline = kTimeLimit + 250ms;

inline constexpr size_t kMaxEvaluators = 64;
inline constexpr size_t kMaxLongRunners = 64;

// One evaluator per processor this process may run on, at least 2 and at
// most kMaxEvaluators.
size_t default_evaluator_count();

// The long lane's default size: 32, or fewer on a machine whose memory
// would not hold that many evaluators at their memory limit (one per
// 256 MiB of physical memory, at least 4), or under a descriptor limit
// that would not leave room for connections (one per 16 descriptors, at
// least 2, so the lane's channels take at most an eighth of them).
size_t default_long_runners();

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
  // Gives up ownership without a signal; the caller reaps the pid.
  pid_t release() { return std::exchange(pid_, -1); }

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
  // The long lane's places. REQUIRES: long_runners <= kMaxLongRunners (0:
  // no long lane; runaways keep their places until kReplyDeadline).
  size_t long_runners = default_long_runners();
  // An evaluation that has run this long moves to the long lane.
  std::chrono::milliseconds slice = 10ms;
  // An evaluation that waits this long for an evaluator is given up.
  std::chrono::milliseconds queue_deadline = 5s;
  // Reply bytes held by the pool and by the finished replies handed out;
  // null: unbounded. REQUIRES: outlives the pool and every finished entry.
  memory_budget* reply_budget = nullptr;
  // Run as `program --evaluator`; the server runs itself.
  std::string program = "/proc/self/exe";
};

// What the pool has done since it started, for the server's metrics.
struct pool_counts {
  uint64_t restarts_runaway = 0;    // killed: no reply within kReplyDeadline
  uint64_t restarts_died = 0;       // ended, was killed from outside, or broke its channel
  uint64_t restarts_cancelled = 0;  // stopped because its client had gone
  uint64_t start_failures = 0;      // could not start (tried again after a backoff)
  uint64_t moved_to_long_lane = 0;  // ran past the slice; replaced in the pool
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

  // Starts settings.evaluators evaluators and waits (at most a few seconds)
  // until each has its first state ready. A failure names the step, or says
  // that an evaluator ended before it was ready (it logged why). From then
  // on this process ignores SIGPIPE: a write to an evaluator that has died
  // must fail, not end the server.
  static result<evaluator_pool> start(const pool_settings& settings);

  evaluator_pool(evaluator_pool&&) noexcept;
  evaluator_pool& operator=(evaluator_pool&&) noexcept;
  ~evaluator_pool();

  // The pool's size (settings.evaluators), not counting the long lane.
  size_t size() const { return evaluators_; }
  // The most evaluator processes a pool with these settings runs at once,
  // the long lane's included, each holding two descriptors of this process
  // (killed ones being reaped hold none; one being started holds two more
  // for a moment), for the caller's descriptor reserve.
  static size_t most_processes(const pool_settings& settings) {
    return settings.evaluators + settings.long_runners;
  }

  // From now on the reply channel of every evaluator is watched (for
  // EPOLLIN, level-triggered) in epoll_fd under a tag in
  // [first_tag, first_tag + tag_count()), also as evaluators are replaced;
  // the pool adds and removes its own descriptors. epoll_fd must outlive the
  // pool's use.
  status watch_in(int epoll_fd, uint64_t first_tag);
  static constexpr uint64_t tag_count() { return kMaxEvaluators + kMaxLongRunners + 1; }
  // The spawner's reports come under the last of these tags.
  static constexpr uint64_t kSpawnerTagIndex = kMaxEvaluators + kMaxLongRunners;

  // Hands "return " + expression to a ready evaluator, or queues it until
  // one is. Its outcome comes back through on_readable() or expire() with
  // this ticket, or at once in *out when it cannot be run at all (an
  // expression longer than a channel takes, no evaluator can be started).
  // REQUIRES: ticket is not already submitted.
  void submit(uint64_t ticket, std::string expression, clock::time_point now,
              std::vector<finished>* out);

  // The client of ticket has gone: a queued evaluation is dropped; a running
  // one that has run longer than the slice is stopped and its evaluator
  // replaced at once; a shorter one is left to finish and its reply is
  // discarded (it is stopped if it reaches the slice). Nothing comes back
  // for ticket any more. Unknown tickets are ignored.
  void cancel(uint64_t ticket, clock::time_point now);

  // The channel with this tag (minus first_tag) is readable: appends its
  // outcome if complete, and hands queued evaluations to evaluators that are
  // ready again; an evaluator that has ended or broke its channel is
  // replaced. Reads at most about a MiB per call: the loop comes back while
  // the channel stays readable.
  void on_readable(uint64_t tag_index, clock::time_point now, std::vector<finished>* out);

  // Appends the outcome of every evaluation past its deadline (running or
  // queued), moves long runners to the long lane, replaces killed
  // evaluators, starts again those whose backoff is over, and reaps killed
  // processes.
  void expire(clock::time_point now, std::vector<finished>* out);

  // When expire() must run at the latest (time_point::max() when never).
  clock::time_point next_deadline(clock::time_point now) const;

  // Some evaluation runs or waits.
  bool busy() const;
  size_t queued() const { return queue_.size(); }
  const pool_counts& counts() const { return counts_; }

  // The pids of the pool's running evaluators, and of the long lane's (for
  // tests and diagnostics).
  std::vector<pid_t> pids() const;
  std::vector<pid_t> long_runner_pids() const;

 private:
  enum class lane : uint8_t { none, pool, long_runners };
  enum class phase : uint8_t {
    empty,      // no process (a pool place waits for its next start)
    starting,   // started; its first state is not ready yet
    ready,      // waits for an evaluation
    busy,       // evaluating
    preparing,  // replied; its next state is not ready yet
  };
  struct evaluator {
    child_process process;  // declared first, so the pipes close before the kill
    // Counts the processes started in this place, so that a process whose
    // start the spawner reports late is known for its place's or not.
    uint64_t generation = 0;
    bool spawn_pending = false;  // the spawner has not said its pid yet
    unique_fd requests;     // write end, non-blocking
    unique_fd replies;      // read end, non-blocking
    epoll_watch watch;      // of replies, in the loop's set; goes before replies closes
    frame_reader reader;
    lane where = lane::none;
    phase state = phase::empty;
    uint64_t ticket = 0;
    bool cancelled = false;  // its outcome is not reported
    clock::time_point handed_at{};  // busy: when it got its evaluation
    clock::time_point deadline{};   // starting, busy, preparing: when it is given up
    clock::time_point ready_at{};   // ready: since when
    clock::time_point start_at{};   // an empty pool place: when to start its next
  };
  struct waiting {
    uint64_t ticket;
    std::string expression;
    clock::time_point deadline;
  };
  // A killed process to reap, and the line to log then: what happened, how
  // it ended (from waitpid), then what follows; none if `what` is empty.
  struct dying {
    pid_t pid;
    std::string what;
    std::string detail;  // said before how it ended
    std::string then;
    bool start_failure = false;  // logged as an error, not rate-limited
    // One that ended its channel itself is left to exit, so that its own
    // status is what is logged, and killed only if it has not by then.
    clock::time_point kill_at = clock::time_point::max();
  };
  // Why an evaluator is given up; says what is counted and logged.
  enum class loss : uint8_t { runaway, died, broken, cancelled, stuck, start_failed };

  class spawner;  // starts evaluator processes on a thread of its own
  struct spawned;  // what it reports of one

  evaluator_pool();
  static result<evaluator_pool> start_pool(const pool_settings& settings);
  void cancel_evaluation(uint64_t ticket, clock::time_point now);
  // Starts an evaluator in the place at index: its channel at once, its
  // process on this thread (at start) or, once serving, on the spawner's
  // (posix_spawn holds its caller for milliseconds under load), whose report
  // on_spawned takes.
  status spawn(size_t index, clock::time_point now, bool here = false);
  void on_spawned(clock::time_point now, std::vector<finished>* out);
  status watch(size_t index);
  // Starts an evaluator in the empty pool place at index, or arranges the
  // next try after a backoff.
  void start_in(size_t index, clock::time_point now);
  // Counts a failed start and sets the backoff. True for the first failure
  // since evaluators last started, which is the one logged.
  bool note_start_failure(const std::string& why, clock::time_point now);
  // Kills the evaluator at index (reaped later, then logged as `line` says)
  // and leaves its place empty. One whose channel has ended is given a
  // moment to exit first.
  void retire(size_t index, dying line, bool channel_ended = false);
  // Gives up the evaluator at index for `why`: answers its evaluation (if
  // any, and not cancelled), counts, logs, and starts a successor in a pool
  // place.
  void lose(size_t index, loss why, std::string_view detail, clock::time_point now,
            std::vector<finished>* out);
  void read_channel(size_t index, clock::time_point now, std::vector<finished>* out);
  // False if the evaluator was given up.
  bool on_frame(size_t index, frame f, clock::time_point now, std::vector<finished>* out);
  // Hands queued evaluations to ready evaluators, in order.
  void dispatch(clock::time_point now, std::vector<finished>* out);
  bool hand_over(size_t index, const waiting& next, clock::time_point now);
  bool long_lane_has_room() const;
  // Moves the pool's evaluator at index to the long lane; a new one takes
  // its place.
  void move_to_long_lane(size_t index, clock::time_point now);
  // Moves those past their slice while the long lane has room.
  void move_overdue(clock::time_point now);
  bool some_pool_evaluator_lives() const;
  void finish(uint64_t ticket, outcome o, std::string_view reply, std::vector<finished>* out);
  void log_restart(std::string line);
  void reap_dying(clock::time_point now);
  // Moves a process to the long lane's priority (nice 19, SCHED_IDLE).
  static void lower_priority(pid_t pid);
  // The line of a process that never started, which has no end to reap.
  void log_unstarted(const dying& line, const std::string& failure);
  void log_end(const dying& d, int wait_status);

  int epoll_ = -1;  // the loop's, once watch_in was called
  uint64_t first_tag_ = 0;
  size_t evaluators_ = 0;
  size_t long_runners_ = 0;
  std::chrono::milliseconds slice_{10};
  std::chrono::milliseconds queue_deadline_{5000};
  memory_budget* reply_budget_ = nullptr;
  std::string program_;
  std::unique_ptr<spawner> spawner_;
  epoll_watch spawner_watch_;  // after spawner_: removed before its descriptor closes
  std::vector<evaluator> slots_;  // the pool's places and the long lane's, in any order
  std::deque<waiting> queue_;
  std::vector<dying> dying_;  // killed, not yet reaped
  // Given up before the spawner said their pid: reaped and logged once it
  // does. (Place, generation.)
  struct awaiting_pid {
    size_t index;
    uint64_t generation;
    dying line;
  };
  std::vector<awaiting_pid> awaiting_pid_;
  pool_counts counts_;
  // Starting: the next backoff, and the failure being retried (logged once).
  std::chrono::milliseconds backoff_{0};
  std::string start_failure_;
  // Restart lines: at most a burst per window, the rest counted.
  clock::time_point log_window_{};
  size_t logged_in_window_ = 0;
  size_t not_logged_ = 0;
};

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_POOL_H_
