// The server's event loop: one thread, one epoll set, every connection at
// once.
//
// The loop owns the listener and the connections; it is handed the store
// file and the evaluator pool by run_server, which owns them, and it is the
// only one to touch them, and the value store, for as long as it runs. Each
// turn of the loop:
//   1. waits (epoll) for the listener, connections, the evaluator pool, the
//      store file's background work, or the earliest deadline;
//   2. accepts every pending connection and makes its first receive as soon
//      as it is readable; a receive that holds more than kRequestLimit bytes
//      resets the connection, and applies nothing;
//   3. takes the evaluators' replies, and ends connections whose receive or
//      send time-out has passed;
//   4. carries out the received requests one at a time in the order their
//      receive completed: a set is applied to the store at once and joins
//      the turn's batch; an evaluation is substituted at once (after saving
//      the batch first if it reads a slot a set of the batch wrote, so that
//      no reply ever shows a value that is not durable) and goes to a free
//      evaluator, or waits in order for one;
//   5. saves the batch with one save_batch; on success each set's
//      connection gets its clean close, on failure the batch is undone in
//      the store and each of them is reset;
//   6. calls the store file's tick, and writes the turn's console marks.
// So every client sees what serving the requests strictly one after another
// would give, while no client waits for another's silence, evaluation or
// slow reading.
#ifndef VALUE_SERVER_LOOP_H_
#define VALUE_SERVER_LOOP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "eval/evaluator_pool.h"
#include "persist/store_file.h"
#include "server/connection.h"
#include "server/console.h"
#include "store/record.h"

namespace server {

using namespace std::chrono_literals;

struct loop_settings {
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds receive_timeout = 5s;
  // A reply not taken by the client within this long (in all) is abandoned.
  std::chrono::milliseconds send_timeout = 5s;
  // Pause before accepting again when the process is out of descriptors or
  // memory: retrying at once would spin without making progress.
  std::chrono::milliseconds accept_pause = 100ms;
  // Connections open at once; one more is closed at once (with a reset, no
  // console mark, nothing read).
  size_t connection_cap = 10'000;
  // Where the turn's console marks go; standard output when null.
  console* marks = nullptr;
};

// The connection cap the descriptor limit allows: at most 10,000, and room
// left below the soft RLIMIT_NOFILE for the evaluators' channels, the store
// file's work and standard descriptors.
size_t connection_cap_for_descriptor_limit();

class event_loop {
 public:
  // listeners: non-blocking and listening, at least one. file: loaded. The
  // loop keeps references to file and pool (and settings.marks); they must
  // outlive it.
  event_loop(std::vector<unique_fd> listeners, persist::store_file& file,
             eval::evaluator_pool& pool, loop_settings settings = {});
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Serves until the loop itself fails (its epoll set); then the failure.
  status run();

 private:
  using clock = loop_clock;
  struct timer {
    clock::time_point when;
    connection_ref ref;
  };
  struct waiting_evaluation {
    connection_ref ref;
    std::string expression;
  };

  status watch(int fd, uint32_t events, uint64_t tag, bool* watched);
  void accept_pending(clock::time_point now);
  void pause_accepting(clock::time_point now);
  void receive(connection& c, clock::time_point now);
  void expire(std::deque<timer>* timers, phase expected, clock::time_point now);
  void carry_out_requests(clock::time_point now);
  void dispatch_evaluations(clock::time_point now);
  void take_evaluator_replies(clock::time_point now);
  // Within a long turn, at most every kPollInterval: takes the replies that
  // have come, sends them, and hands the waiting evaluations to the
  // evaluators that are free again.
  void keep_evaluators_busy();
  bool reads_batch(std::string_view text) const;
  void save_batch();
  void start_reply(connection& c, std::string reply, clock::time_point now);
  void send_reply(connection& c, clock::time_point now);
  // Closes c: cleanly (its request was carried out, or it sent nothing), or
  // with a reset (its reset-on-close is left as the listener gave it).
  void close_connection(connection& c, bool clean);
  connection* find(connection_ref ref);
  void watch_background();
  clock::time_point next_wake() const;
  void flush_marks();

  struct listener {
    unique_fd socket;
    bool watched = false;
  };

  unique_fd epoll_;
  std::vector<listener> listeners_;
  persist::store_file& file_;
  eval::evaluator_pool& pool_;
  loop_settings settings_;

  // Open connections by descriptor.
  std::vector<std::unique_ptr<connection>> connections_;
  size_t open_ = 0;
  uint64_t next_serial_ = 1;

  bool accepting_ = true;
  clock::time_point accept_resume_{};
  int background_fd_ = -1;  // the store file's, as watched
  bool background_watched_ = false;
  clock::time_point pool_wake_ = clock::time_point::max();  // the pool's next deadline
  clock::time_point spin_until_{};
  clock::time_point last_poll_{};  // when keep_evaluators_busy last looked

  // Deadlines in the order they were set, which is their order: every
  // connection's time-out is the same.
  std::deque<timer> receive_timers_;
  std::deque<timer> send_timers_;
  // Received requests in the order their receive completed.
  std::deque<connection_ref> received_;
  // Substituted evaluations waiting, in order, for a free evaluator.
  std::deque<waiting_evaluation> waiting_;
  // The turn's batch: each set as carried out, its connection, and the
  // slots its sets wrote.
  std::vector<store::applied_set> batch_;
  std::vector<connection_ref> batch_connections_;
  std::unordered_set<int32_t> batch_slots_;

  std::vector<eval::evaluator_pool::finished> finished_;
  std::string marks_;  // console marks of this turn, written before the next wait
};

}  // namespace server

#endif  // VALUE_SERVER_LOOP_H_
