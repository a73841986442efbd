// The store thread's loop: the one thread that writes the value store and
// the store file, fed with sets by the I/O threads (io_loop.h). Evaluations
// never come here: they read the durable view (store/durable_view.h), which
// this loop publishes.
//
// Sets arrive in its mailbox in the order their receives completed on each
// I/O thread, and are carried out in the order they are taken. Each turn,
// in this order:
//   1. waits (epoll) for its mailbox, the store file's background work, or
//      the earliest deadline (the store file's next tick, systemd's
//      watchdog);
//   2. takes every set posted so far: that is the batch, gathered while the
//      previous batch was being synced;
//   3. applies the batch to the store (a set of a client that has gone
//      before it was taken is dropped);
//   4. saves it with one save_batch (one write, one sync); on success it
//      publishes the batch's values to the durable view, and only then
//      posts each set's outcome (its connection is closed in order), so a
//      set acknowledged is seen by every evaluation that begins after; on
//      failure the batch is undone in the store and each set is reset;
//   5. with the clock read again: the store file's tick (compaction), and
//      what is due for systemd (WATCHDOG=1, the count of keys:
//      service_notifier, systemd.h), from this thread, so that a store
//      thread that is stuck is seen as stuck.
// Nothing re-enters a turn from inside another step. The thread runs with
// short scheduler slices (short_slices.h): a set's way is several wake-ups,
// and none waits behind a CPU-bound evaluator for a scheduler tick.
//
// Stopping (request_stop, from the signal thread or any other): the I/O
// threads stop accepting; what is in flight is finished within kStopBound;
// the last batch is saved; the I/O threads are stopped and run returns.
#ifndef VALUE_SERVER_STORE_LOOP_H_
#define VALUE_SERVER_STORE_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "persist/store_file.h"
#include "server/hand_off.h"
#include "server/io_loop.h"
#include "server/mailbox.h"
#include "replication/applier.h"
#include "server/metrics.h"
#include "server/replication_follower.h"
#include "server/replication_source.h"
#include "server/set_forwarder.h"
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
  // them, so that new clients are refused at once.
  store_loop(persist::store_file& file, mailbox<request_message>& inbox,
             std::span<io_loop* const> io, std::vector<unique_fd>& listeners, metrics& counters);
  store_loop(const store_loop&) = delete;
  store_loop& operator=(const store_loop&) = delete;

  // Replication (doc/replication.md), chosen before open. A primary hands
  // every durable change of the store file to source, after the batch's
  // values are published and before its sets are acknowledged (and after
  // each compaction). A replica takes the stream from follower at every
  // turn, has applier make it durable and apply it, and never saves or
  // compacts the file. Its sets go to forwarder, which passes them on to the
  // primary: one the primary carried out is closed in order once the
  // replica has applied the primary's batch (a sync through follower, the
  // stream's synced after it), so that its client reads its own set on this
  // replica right after; any other is reset (reset_reason::replica).
  void set_replication_source(replication_source* source);
  // With a source: a saved set is acknowledged only once `replicas` replicas
  // have its batch durably (replication_source::replicas_having); one that
  // waits longer than `timeout` is reset (reset_reason::sync_replicas), though
  // it stays saved here. Evaluations never wait for replicas.
  void set_sync_replicas(size_t replicas, std::chrono::milliseconds timeout);
  void set_replica(replication_follower* follower, replication::applier* applier,
                   set_forwarder* forwarder);

  // Makes its epoll set and watches its mailbox and the store file's
  // background work. Before run.
  status open();

  // Serves until stopped, then returns ok; or the failure of its epoll set.
  status run();

  // From any thread: begin the orderly stop, saying why ("SIGTERM").
  // REQUIRES: why lives for the process's life (a literal).
  void request_stop(const char* why);

 private:
  using clock = std::chrono::steady_clock;

  void begin_stop(const char* why);
  // One turn after the wait: false when the loop is to end.
  bool turn(const epoll_event* events, int ready);
  void carry_out();
  void save_batch();
  void answer(connection_id id, outcome_message::kind what,
              reset_reason why = reset_reason::save_failed);
  void post_outcomes();
  bool drained() const;
  void close_listeners_once_released();
  int wait_timeout(clock::time_point now);
  void hand_changes_over();
  void follow(clock::time_point now);
  // Makes what follow took durable and applied, and tells the follower
  // where the copy stands. drop: the link ends (the stream did not fit).
  void settle_following(bool drop);
  void take_forwarded();
  void answer_synced(clock::time_point now);

  persist::store_file& file_;
  mailbox<request_message>& inbox_;
  std::vector<io_loop*> io_;
  std::vector<unique_fd>& listeners_;
  metrics& counters_;
  // A failing save: said once, then at most every few seconds, and when
  // saving works again.
  logging::repeated_line save_failures_{logging::level::error};
  service_notifier notifier_;  // systemd's watchdog and status, at every turn

  unique_fd epoll_;
  epoll_watch inbox_watch_;

  std::atomic<const char*> stop_asked_{nullptr};
  bool stopping_ = false;
  clock::time_point stop_deadline_{};

  std::vector<request_message> received_;
  // Outcomes of the turn, by I/O thread.
  std::vector<std::vector<outcome_message>> outcomes_;
  // The turn's batch: each set as carried out, and its connection.
  std::vector<store::applied_set> batch_;
  std::vector<connection_id> batch_connections_;
  std::vector<connection_id> gone_;  // the turn's sets whose clients have gone

  replication_source* source_ = nullptr;
  std::vector<persist::store_file::file_change> changes_;
  replication_follower* follower_ = nullptr;
  replication::applier* applier_ = nullptr;
  epoll_watch follower_watch_;
  std::vector<stream_item> stream_;
  bool dropping_ = false;     // the stream of this link no longer fits: skipped to its end
  bool said_caught_up_ = false;  // in this link
  // The primary waits for each acknowledgement (--sync-replicas there).
  bool prompt_acknowledgements_ = true;
  // When bytes taken but not yet synced are to be made durable at the
  // latest (time_point::max() when there are none).
  clock::time_point settle_due_ = clock::time_point::max();
  set_forwarder* forwarder_ = nullptr;
  epoll_watch forwarder_watch_;
  std::vector<forward_outcome> forwarded_;
  // Sets the primary carried out, waiting for the synced of their token.
  struct awaiting_sync {
    connection_id connection;
    uint64_t token;
  };
  std::vector<awaiting_sync> awaiting_;
  uint64_t last_token_ = 0;
  uint64_t copies_in_link_ = 0;  // full copies taken since the link began

  // Synchronous replication: saved sets waiting for their replicas, in order.
  size_t sync_replicas_ = 0;
  std::chrono::milliseconds sync_timeout_{0};
  struct awaiting_replicas {
    connection_id connection;
    replication_source::place at;
    clock::time_point deadline;
  };
  std::vector<awaiting_replicas> unreplicated_;
  epoll_watch acknowledged_watch_;
};

}  // namespace server

#endif  // VALUE_SERVER_STORE_LOOP_H_
