// The evaluator processes, shared by the server's I/O threads: an
// evaluation goes from the I/O thread that received it straight to an
// evaluator, and its reply straight back, with no other thread on its way
// but, sometimes, the one that reads that evaluator's replies.
//
// Each evaluator is a process (evaluator_process.h) with its own channel
// (frame.h). Every thread that uses the pool is a client, with an epoll set
// of its own; each evaluator has a home among the clients (they take
// turns), whose set watches its replies and which reads them
// (on_readable). submit() hands an expression to an evaluator at once: a
// ready one (one at home on the submitting thread first, then the most
// recently ready), else one whose channel has room (up to eight evaluations
// at once, so that under load an evaluator finds its next one waiting
// instead of sleeping until it is handed one) and whose evaluation in hand
// has not run long; otherwise it queues it in order, and the thread that
// reads the next reply hands it over. Every submitted ticket gets exactly
// one outcome, unless it is cancelled: in the caller's vector when the
// caller finds it (its reply came home to it), else posted to its client
// (pool_client::post).
//
// Two lanes. The pool's own evaluators (settings.evaluators) take every
// evaluation. One whose evaluation has used its slice of processor time
// (the evaluator says so) moves, with its evaluation, to the long lane at
// the lowest priority, and a new evaluator takes its place, so the pool
// stays free for short requests however many runaways arrive. The long lane
// holds at most settings.long_runners; while it is full, such evaluators
// keep their places until it has room. A long runner that replies is
// retired.
//
// Bounds and losses, all kept by the pool's own thread (the keeper, which
// also starts, reaps and logs the processes):
//   - the time limit is the evaluator's own (processor time, sandbox.h and
//     evaluator_main.h); an evaluation not answered within kWallBackstop of
//     wall time is killed once its evaluator uses no processor time for a
//     quarter of that (stopped from outside, stuck) or has used more than
//     its own limits allow, and is tried again as below; one that works on,
//     only slowly on a busy host, ends at its own limit, unless it is still
//     running after six times kWallBackstop: then it is killed and reset
//     (not_run), not tried again;
//   - an evaluation queued for settings.queue_deadline is given up
//     (not_run), as are those waiting when no evaluator can be started;
//   - an evaluation whose evaluator dies or is killed from outside is tried
//     once more on another; if that one ends too, an evaluator that ended by
//     itself (a crash, an exit) gives the failure text, since the expression
//     caused it twice, and one killed from outside gives not_run;
//   - an evaluator that dies is replaced at once, so the pool keeps its
//     size, with one log line once it is reaped (rate-limited); one that
//     cannot start is tried again with a backoff, logged once.
// Replies are held within the reply budget: a reply takes its share before
// its payload is allocated, and one that does not fit is read and dropped
// (too_large).
//
// Thread-safe: submit, cancel and on_readable may be called by any client
// at once. Errors never leave as status once the pool runs: every failure
// of an evaluator is an outcome, and no allocation failure escapes. The
// destructor stops the keeper, kills and reaps every evaluator.
#ifndef VALUE_EVAL_EVALUATOR_POOL_H_
#define VALUE_EVAL_EVALUATOR_POOL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/memory_budget.h"
#include "common/result.h"
#include "eval/sandbox.h"

namespace eval {

using namespace std::chrono_literals;

struct pool_state;  // pool_state.h

// An evaluation not answered within this long of wall time is killed (and
// tried once more): its evaluator is stopped or starved, since its own
// processor-time limit would have ended it far sooner.
inline constexpr std::chrono::seconds kWallBackstop{10};

inline constexpr size_t kMaxEvaluators = 64;
inline constexpr size_t kMaxLongRunners = 64;
inline constexpr size_t kMaxClients = 64;

// One evaluator per processor this process may run on, at least 2 and at
// most kMaxEvaluators.
size_t default_evaluator_count();

// The long lane's default size: 32, or fewer on a machine whose memory
// would not hold that many evaluators at their memory limit (one per
// 256 MiB of physical memory, at least 4), or under a descriptor limit
// that would not leave room for connections (one per 16 descriptors, at
// least 2).
size_t default_long_runners();

// How an evaluation ended.
enum class outcome : uint8_t {
  reply,              // the text of its last value
  error,              // Lua's error message
  time_limit,         // stopped by the time limit (kTimeLimitReply)
  memory_limit,       // stopped by the memory limit (kMemoryLimitReply)
  evaluator_failure,  // it ended two evaluators, or cannot be run (a failure text)
  not_run,            // not carried out: queued past its deadline, or its evaluators killed
  too_large,          // its reply did not fit the reply budget; nothing is kept
};

// True for the outcomes that have a reply text to send; the others mean the
// request was not carried out, and its connection is reset.
inline bool has_reply(outcome o) { return o != outcome::not_run && o != outcome::too_large; }

struct pool_settings {
  size_t evaluators = 2;  // REQUIRES: 1 <= evaluators <= kMaxEvaluators
  // The long lane's places. REQUIRES: long_runners <= kMaxLongRunners (0:
  // no long lane; runaways keep their places until their limit).
  size_t long_runners = default_long_runners();
  // Processor time after which an evaluation moves to the long lane
  // (1 ms to 1 s).
  std::chrono::milliseconds slice = 10ms;
  // An evaluation that waits this long for an evaluator is given up.
  std::chrono::milliseconds queue_deadline = 5s;
  // The wall-clock bound of a handed evaluation (and of preparing the next
  // state after it). REQUIRES: at least 100 ms.
  std::chrono::milliseconds wall_backstop = kWallBackstop;
  // Reply bytes held by the pool and by the finished replies handed out;
  // null: unbounded. REQUIRES: outlives the pool and every finished entry.
  memory_budget* reply_budget = nullptr;
  // Run as `program --evaluator SLICE_MS`; the server runs itself.
  std::string program = "/proc/self/exe";
};

// What the pool has done since it started, for the server's metrics.
struct pool_counts {
  uint64_t restarts_runaway = 0;    // ended at the time limit, or killed past the backstop
  uint64_t restarts_died = 0;       // ended, was killed from outside, or broke its channel
  uint64_t restarts_cancelled = 0;  // stopped because its client had gone
  uint64_t start_failures = 0;      // could not start (tried again after a backoff)
  uint64_t moved_to_long_lane = 0;  // used its slice; replaced in the pool
  uint64_t retried = 0;             // evaluations tried again after their evaluator ended
};

struct finished {
  uint64_t ticket = 0;
  eval::outcome outcome = eval::outcome::not_run;
  std::string reply;   // empty unless has_reply(outcome)
  budget_share bytes;  // the reply's share of the reply budget
};

// A thread that uses the pool.
struct pool_client {
  // Its epoll set: the pool adds (and removes) the channels of the
  // evaluators at home there, under tags for which is_pool_tag() is true.
  // REQUIRES: outlives the pool.
  int epoll_fd = -1;
  // Takes an outcome of this client's tickets that another thread found.
  // Called without the pool's lock, from any thread; must not block long.
  std::function<void(finished)> post;
};

class evaluator_pool {
 public:
  using clock = std::chrono::steady_clock;

  // Starts settings.evaluators evaluators and waits (at most a few seconds)
  // until each has its first state ready. A failure names the step, or says
  // how an evaluator ended before it was ready. From then on this process
  // ignores SIGPIPE: a write to an evaluator that has died must fail, not
  // end the server.
  static result<std::unique_ptr<evaluator_pool>> start(const pool_settings& settings);
  ~evaluator_pool();
  evaluator_pool(const evaluator_pool&) = delete;
  evaluator_pool& operator=(const evaluator_pool&) = delete;

  // Gives every evaluator its home among the clients, registers its
  // channel there and starts the keeper; from then on the pool serves.
  // Client i is named i below. REQUIRES: called once, before any other call
  // but size(); 1 <= clients.size() <= kMaxClients.
  status serve(std::vector<pool_client> clients);

  static bool is_pool_tag(uint64_t tag) { return (tag >> 56) == kTagMark; }

  // Hands "return " + expression to a ready evaluator, or queues it. Its
  // outcome comes later (see above), or at once in *out when it cannot be
  // run at all (an expression longer than a channel takes, no evaluator can
  // be started). REQUIRES: ticket is not already submitted; the client
  // calls flush() before it sleeps.
  void submit(size_t client, uint64_t ticket, std::string expression, clock::time_point now,
              std::vector<finished>* out);

  // Writes to their channels what this client's submit() and on_readable()
  // have handed to evaluators since its last flush. They leave it in the
  // channels' outboxes, so that the evaluations of one turn of the client's
  // go to each evaluator in one write (one wake-up). The client calls this
  // before it sleeps, and may call it sooner (every few events, or at once
  // for an evaluation that has nothing to be gathered with).
  void flush(size_t client);

  // The client's epoll set reported this tag: reads the channel (the
  // client is its home), appending the outcomes of the client's own tickets
  // to *out and posting the others', and hands queued evaluations to the
  // evaluators that replied (written at the client's flush). Reads at most about a MiB per call (the
  // watch is level-triggered: the rest is reported again).
  void on_readable(size_t client, uint64_t tag, clock::time_point now,
                   std::vector<finished>* out);

  // The ticket's client has gone: a queued evaluation is dropped; a running
  // one that has used its slice (or is in the long lane) is stopped and its
  // evaluator replaced; a shorter one is left to finish and its reply is
  // discarded (it is stopped if it uses its slice). Nothing comes back for
  // ticket any more. Unknown tickets are ignored.
  void cancel(size_t client, uint64_t ticket);

  // The pool's size (settings.evaluators), not counting the long lane.
  size_t size() const { return evaluators_; }
  // The most evaluator processes a pool with these settings runs at once,
  // the long lane's included, each holding three descriptors of this
  // process (its channel and its pidfd), and one being started two more.
  static size_t most_processes(const pool_settings& settings) {
    return settings.evaluators + settings.long_runners;
  }
  // Descriptors the pool holds besides its processes' (the keeper's epoll
  // set and its wake descriptor).
  static constexpr size_t kOwnDescriptors = 2;

  pool_counts counts() const;
  // Evaluations running or queued.
  bool busy() const;
  // The pids of the pool's running evaluators, and of the long lane's (for
  // tests and diagnostics).
  std::vector<pid_t> pids() const;
  std::vector<pid_t> long_runner_pids() const;

 private:
  static constexpr uint64_t kTagMark = 0xFE;
  explicit evaluator_pool(std::unique_ptr<pool_state> shared);
  std::unique_ptr<pool_state> state_;
  size_t evaluators_ = 0;
};

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_POOL_H_
