// The store thread's loop: the one thread that touches the value store, the
// store file and the evaluator pool, fed by the I/O threads (io_loop.h).
//
// Requests arrive in its mailbox in the order their receives completed on
// each I/O thread, and are carried out one at a time in the order they are
// taken, so every client sees what serving the requests strictly one after
// another would give. Each turn, in this order:
//   1. waits (epoll) for its mailbox, the evaluators' channels, the store
//      file's background work, a signal, or the earliest deadline (an
//      evaluation's, the store file's next tick, or systemd's watchdog and
//      status); spins instead for a short while after work, when more is
//      likely within microseconds;
//   2. takes the evaluators' outcomes that have come, and every request
//      posted so far;
//   3. carries the requests out in order: a set is applied to the store at
//      once and joins the turn's batch; an evaluation is substituted at once
//      (after saving the batch first if it reads a slot a set of the batch
//      wrote, so that no reply ever shows a value that is not durable) and
//      goes to the pool, which runs it or queues it; a client that has gone
//      has its evaluation cancelled;
//   4. posts the evaluations' outcomes to their connections' I/O threads
//      (they read durable values only, so they need not wait for the sync);
//   5. saves the batch with one save_batch: on success each set's
//      connection is closed in order, on failure the batch is undone in the
//      store and each of them is reset; posts those outcomes;
//   6. with the clock read again: runs the pool's deadlines and the store
//      file's tick (compaction), and tells systemd what is due (WATCHDOG=1,
//      the count of keys: service_notifier, systemd.h).
// Nothing re-enters a turn from inside another step.
//
// Stopping (request_stop, or SIGTERM/SIGINT on its signal descriptor): the
// I/O threads stop accepting; what is in flight is finished within
// kStopBound; the last batch is saved; the I/O threads are stopped and run
// returns. A second SIGTERM or SIGINT ends the process at once; SIGHUP is
// logged and changes nothing.
#ifndef VALUE_SERVER_STORE_LOOP_H_
#define VALUE_SERVER_STORE_LOOP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/epoll.h>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "common/yielding_spin.h"
#include "eval/evaluator_pool.h"
#include "persist/store_file.h"
#include "server/hand_off.h"
#include "server/io_loop.h"
#include "server/mailbox.h"
#include "server/metrics.h"
#include "server/systemd.h"
#include "store/record.h"

namespace server {

using namespace std::chrono_literals;

// How long a stop waits for what is in flight.
inline constexpr std::chrono::milliseconds kStopBound = 3s;

class store_loop {
 public:
  // The loop keeps references to all of these; they must outlive it. io:
  // every I/O thread, at its index. listeners: those the I/O threads watch;
  // the loop closes them when it stops, once every I/O thread has let go of
  // them, so that new clients are refused at once. signals: a signalfd for
  // SIGTERM, SIGINT and SIGHUP (blocked in every thread), or empty.
  store_loop(persist::store_file& file, eval::evaluator_pool& pool,
             mailbox<request_message>& inbox, std::span<io_loop* const> io,
             std::vector<unique_fd>& listeners, unique_fd signals, metrics& counters);
  store_loop(const store_loop&) = delete;
  store_loop& operator=(const store_loop&) = delete;

  // Makes its epoll set and watches its mailbox, the signals, the pool and
  // the store file's background work. Before run.
  status open();

  // Serves until stopped, then returns ok; or the failure of its epoll set.
  status run();

 private:
  using clock = std::chrono::steady_clock;

  void on_signal();
  void begin_stop(const char* why);
  // One turn after the wait: false when the loop is to end.
  bool turn(const epoll_event* events, int ready);
  void carry_out(clock::time_point now);
  void carry_out_one(const request_message& message, clock::time_point now);
  bool reads_batch(std::string_view text) const;
  void save_batch();
  void take_finished();
  void answer(connection_id id, outcome_message::kind what,
              reset_reason why = reset_reason::save_failed);
  void count_restarts();
  void post_outcomes();
  bool drained() const;
  void close_listeners_once_released();
  int wait_timeout(clock::time_point now);

  persist::store_file& file_;
  eval::evaluator_pool& pool_;
  mailbox<request_message>& inbox_;
  std::vector<io_loop*> io_;
  std::vector<unique_fd>& listeners_;
  unique_fd signals_;
  metrics& counters_;
  service_notifier notifier_;  // systemd's watchdog and status, at every turn
  // A failing save: said once, then at most every few seconds, and when
  // saving works again.
  logging::repeated_line save_failures_{logging::level::error};
  eval::pool_counts restarts_seen_;

  unique_fd epoll_;
  epoll_watch inbox_watch_;
  epoll_watch signals_watch_;

  bool stopping_ = false;
  clock::time_point stop_deadline_{};
  std::optional<yielding_spin> spin_;  // after work, while it lasts
  clock::time_point pool_wake_ = clock::time_point::max();  // the pool's deadline, as of the wait

  std::vector<request_message> received_;
  std::vector<eval::evaluator_pool::finished> finished_;
  // Outcomes of the turn, by I/O thread.
  std::vector<std::vector<outcome_message>> outcomes_;
  // The turn's batch: each set as carried out, its connection, and the
  // slots its sets wrote.
  std::vector<store::applied_set> batch_;
  std::vector<connection_id> batch_connections_;
  std::unordered_set<int32_t> batch_slots_;
};

}  // namespace server

#endif  // VALUE_SERVER_STORE_LOOP_H_
