// The server's counters, gauges and histograms, and their page in the
// Prometheus text format (version 0.0.4): the server's own, prefixed
// value_server_; the state of the store file's saves, prefixed value_store_;
// and the standard process_ metrics of the client libraries, read from /proc
// when the page is rendered.
//
// run_server owns one `metrics` for the process's life and hands it by
// reference to whatever counts (the loop and its threads, the store file's
// owner) and to the metrics endpoint, which renders it. Every update is one
// or two relaxed atomic operations, from any thread, without a lock; the
// counters are kept per thread and summed when the page is rendered, so the
// I/O threads' counting shares no cache line between them. A page is not a snapshot
// across metrics (a request may show in one family and not yet in another);
// within a histogram the count is always the sum of its buckets.
//
// Which member counts what, and where it is to be updated, is said beside
// each; the page's HELP lines say the same to whoever reads it.
#ifndef VALUE_SERVER_METRICS_H_
#define VALUE_SERVER_METRICS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/tls_session.h"

namespace server {

// handshake_failure's reasons but none: no_client_certificate .. timeout.
inline constexpr size_t kHandshakeFailureReasons = static_cast<size_t>(handshake_failure::timeout);

// The slot of a counter (or level) that the calling thread adds to: each
// thread takes the next of kCounterSlots on its first count, so that up to
// that many threads (the I/O threads, the store thread, the pool's) never
// write the same cache line; more threads share slots, which stays correct.
constexpr size_t kCounterSlots = 16;
size_t counter_slot();

// A count that only grows, kept per thread and summed when it is read: an
// add is one uncontended relaxed atomic add on the thread's own line.
class counter {
 public:
  void add(uint64_t n = 1) {
    slots_[counter_slot()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t value() const {
    uint64_t sum = 0;
    for (const slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) slot {
    std::atomic<uint64_t> value{0};
  };
  std::array<slot, kCounterSlots> slots_;
};

// A count that goes up and down from any threads (one thread may add what
// another takes away), kept per thread like a counter; its value is the sum.
class level {
 public:
  void add(int64_t n) { slots_[counter_slot()].value.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const {
    int64_t sum = 0;
    for (const slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) slot {
    std::atomic<int64_t> value{0};
  };
  std::array<slot, kCounterSlots> slots_;
};

// A value set as a whole, by one thread at a time (the store thread's).
class gauge {
 public:
  void set(double value) { value_.store(value, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted in buckets with fixed upper bounds (ascending,
// finite, at most kMostBounds); one above the last bound goes to +Inf.
class histogram {
 public:
  static constexpr size_t kMostBounds = 16;
  // REQUIRES: 1 to kMostBounds bounds, strictly ascending.
  explicit histogram(std::initializer_list<double> upper_bounds);

  void observe(double value);

  size_t bound_count() const { return bound_count_; }
  double bound(size_t i) const { return bounds_[i]; }
  // Observations in bucket i alone (i == bound_count(): above every bound).
  uint64_t in_bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::array<double, kMostBounds> bounds_{};
  size_t bound_count_ = 0;
  std::array<std::atomic<uint64_t>, kMostBounds + 1> buckets_{};
  std::atomic<double> sum_{0};
};

// Label values. Each enumeration's last member is its count.
enum class request_kind : uint8_t { set, evaluation, count };
enum class request_outcome : uint8_t {
  done,     // a set saved (clean close), an evaluation's reply sent
  reset,    // taken, then reset: its save failed, its reply was not taken, the server stopped
  refused,  // more than 128 bytes: nothing of it carried out
  abandoned,  // its client reset the connection (or went) before the outcome
  count
};
enum class reset_reason : uint8_t {
  too_long,         // a receive of more than 128 bytes
  save_failed,      // its batch could not be saved
  receive_timeout,  // silent for the receive time-out
  send_timeout,     // its reply not taken within the send time-out
  connection_cap,   // more connections open than the cap
  stopping,         // in flight when the server stopped
  not_run,          // an evaluation that waited past its deadline for an evaluator
  reply_budget,     // a reply that did not fit the memory budget for replies
  out_of_memory,    // memory ran out while it was carried out
  store_deadline,   // the store thread did not answer in time (a last resort)
  tls_handshake,    // its TLS handshake failed (or did not end within the receive time-out)
  replica,          // a set sent to a replica: its primary did not carry it out, or was not reached
  sync_replicas,    // saved, but not on enough replicas in time (--sync-replicas)
  count
};
enum class evaluation_outcome : uint8_t {
  reply,              // a result's text
  error,              // Lua's error message
  time_limit,         // stopped by the time limit
  memory_limit,       // stopped by the memory limit
  evaluator_failure,  // the evaluator died or could not be reached
  count
};
enum class restart_reason : uint8_t {
  time_limit,  // stopped at its time limit, or killed by the wall-clock bounds
  died,        // ended, crashed, or broke its channel (by itself, or killed from outside)
  cancelled,   // stopped because the client of its long evaluation had gone
  count
};
enum class compaction_outcome : uint8_t { done, failed, count };

template <class Label>
constexpr size_t count_of() {
  return static_cast<size_t>(Label::count);
}

struct metrics {
  metrics();

  // value_server_requests_total{kind,outcome}: once per request, when its
  // connection ends (in close_connection, say).
  counter& requests(request_kind kind, request_outcome outcome) {
    return requests_[static_cast<size_t>(kind)][static_cast<size_t>(outcome)];
  }
  // value_server_resets_total{reason}: once per connection reset by the
  // server.
  counter& resets(reset_reason reason) { return resets_[static_cast<size_t>(reason)]; }
  // value_server_evaluations_total{outcome}: once per evaluation that has
  // its reply.
  counter& evaluations(evaluation_outcome outcome) {
    return evaluations_[static_cast<size_t>(outcome)];
  }
  // value_server_evaluator_restarts_total{reason}: once per evaluator
  // process replaced.
  counter& evaluator_restarts(restart_reason reason) {
    return evaluator_restarts_[static_cast<size_t>(reason)];
  }
  // value_server_compactions_total{outcome}: once per compaction ended.
  counter& compactions(compaction_outcome outcome) {
    return compactions_[static_cast<size_t>(outcome)];
  }

  // value_server_tls_handshakes_total{resumed}: once per TLS handshake
  // that ended well, resumed from a session ticket or not.
  counter& tls_handshakes(bool resumed) { return tls_handshakes_[resumed ? 1 : 0]; }
  // value_server_tls_handshake_failures_total{reason}: once per TLS
  // handshake that failed (REQUIRES: reason is not none), timeout included.
  counter& tls_handshake_failures(handshake_failure reason) {
    return tls_handshake_failures_[static_cast<size_t>(reason) - 1];
  }
  // value_server_tls_reloads_total{outcome}: once per SIGHUP's reload of the
  // TLS files, done or failed (the old ones kept).
  counter& tls_reloads(bool done) { return tls_reloads_[done ? 0 : 1]; }

  histogram batch_sets;          // sets in one saved batch (one append or replace, one sync)
  histogram sync_seconds;        // one save's sync of the store file
  histogram compaction_seconds;  // one compaction, start to rename
  level open_connections;        // +1 on accept, -1 on close
  gauge keys;                    // keys in the store, after each save and at start
  gauge store_file_bytes;        // db.qeldb's size, after each save or compaction and at start
  gauge load_seconds;            // the store file's load at start
  counter metrics_pages;         // pages served by the metrics endpoint (it counts them itself)
  counter long_lane_moves;       // evaluations moved to the long lane, having run past the slice
  counter evaluator_start_failures;  // evaluator processes that could not be started

  // After each batch's save, with whether it succeeded: sets
  // value_store_save_failing (1 after a failed save, 0 after a good one)
  // and, on success, value_store_last_save_timestamp_seconds to now (Unix
  // time; 0 until the first save since start).
  void note_save(bool saved);
  gauge save_failing;
  gauge last_save_timestamp;

  // Replication (doc/replication.md). role: 0 none, 1 primary, 2 replica,
  // set at start. The rest are set by the replication threads (source and
  // follower) as they go, and rendered for the role in use.
  gauge replication_role;
  gauge replication_epoch;             // the term served (primary) or followed (replica)
  gauge replication_tls;               // 1 when the replication link is TLS (peer_tls.h)
  gauge replication_position_bytes;    // the store file's replicated length
  gauge replicas_connected;            // primary: replicas being sent to
  gauge replica_lag_bytes;             // primary: the largest replica lag; replica: its own
  counter replication_full_copies;     // primary: full copies begun; replica: taken
  counter replication_reconnects;      // replica: links to the primary lost or refused
  gauge replica_caught_up;             // replica: 1 while its file is the primary's length
  // Primary: each replica's lag, in bytes of the store file it has not
  // acknowledged and in seconds since the oldest change it has not; the
  // source sets them all at once, from any thread.
  struct replica_lag {
    std::string replica;  // its address, "10.0.0.2:41234"
    double bytes = 0;
    double seconds = 0;
  };
  void set_replica_lags(std::vector<replica_lag> lags);
  std::vector<replica_lag> replica_lags() const;

 private:
  friend std::string render_metrics(const metrics& m);
  // The highest process_cpu_seconds_total rendered so far: the page never
  // shows less, should a child end between two readings of /proc.
  mutable std::atomic<double> cpu_seconds_shown_{0};
  mutable std::mutex lags_mutex_;
  std::vector<replica_lag> lags_;
  std::array<std::array<counter, count_of<request_outcome>()>, count_of<request_kind>()> requests_;
  std::array<counter, count_of<reset_reason>()> resets_;
  std::array<counter, count_of<evaluation_outcome>()> evaluations_;
  std::array<counter, count_of<restart_reason>()> evaluator_restarts_;
  std::array<counter, count_of<compaction_outcome>()> compactions_;
  std::array<counter, 2> tls_handshakes_;
  std::array<counter, kHandshakeFailureReasons> tls_handshake_failures_;
  std::array<counter, 2> tls_reloads_;
};

// This process as the standard process metrics describe it, read from /proc
// (each field empty when it cannot be read). Costs a few small reads: this
// process's stat, its threads' lists of children and each child's stat.
struct process_sample {
  // User and system time in seconds of this process (all its threads), of
  // its children still running (the evaluators, a compaction), and of
  // those ended and waited for.
  std::optional<double> cpu_seconds;
  std::optional<double> resident_bytes;  // this process alone
  std::optional<double> open_fds;
  std::optional<double> max_fds;             // the soft RLIMIT_NOFILE
  std::optional<double> start_time_seconds;  // Unix time
};
process_sample sample_process();

// The page: every metric with its HELP and TYPE lines, every label value
// listed (also at zero), value_server_info{version="..."} 1, and the process
// metrics of sample_process() that could be read.
std::string render_metrics(const metrics& m);

}  // namespace server

#endif  // VALUE_SERVER_METRICS_H_
