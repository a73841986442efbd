// The evaluator pool's shared state, and the jobs that work on it, one file
// each (internal to the pool: evaluator_pool.h is the contract for its
// users).
//
//   pool_places.cc     the places and the queue: handing evaluations over
//                      (to a ready evaluator, into a channel with room, or
//                      queued), their outcomes, and giving places up;
//   long_lane.cc       the long lane: moving a place whose evaluation has
//                      used its slice, and its priority;
//   channel_reading.cc a home reading its channels: frames into outcomes;
//   pool_keeper.cc     the keeper's thread: starting processes, reaping and
//                      logging them, and every deadline;
//   evaluator_pool.cc  the pool's public calls, its start and its end.
//
// Locking: `mutex` guards every place's state and the evaluations it
// holds, the queue, the long lane, the dying processes and the counts. An
// evaluation is appended to a place, and its frame to the place's outbox,
// under it; the outbox is written to the channel once `mutex` is released
// (by run(), or by the client's flush for what a client's call handed over),
// under the place's own `writing` lock, whoever comes first writing every
// frame waiting. So a channel's evaluations are in the order its
// evaluator takes them, and no thread holds the pool's lock across a write
// to a channel (a system call that wakes the evaluator, long enough for the
// other threads to queue on the lock behind it). `writing` is taken after
// `mutex` or alone, never the other way round. Each place has a home, one client,
// whose epoll set watches its replies; the home alone reads them (without
// the lock, which it takes for each frame read) and alone closes the
// channel, when the channel ends: anyone else who wants an evaluator gone
// kills its process (under the lock), and the home sees the end. Processes
// are signalled only under the lock and reaped only under it (by the
// keeper), so a signal never reaches a pid that has been reaped. Whatever
// must not be done under the lock (posting an outcome to another client,
// writing a log line, waking the keeper) is gathered under it in an
// `after_unlock` and done by run() once it is released.
//
// A channel holds up to kChannelDepth evaluations (jobs, the first
// running): its evaluator finds the next one waiting when it replies,
// instead of sleeping until it is handed one. Replies go to the home, which
// keeps those of its own client and posts the others to theirs.
#ifndef VALUE_EVAL_POOL_STATE_H_
#define VALUE_EVAL_POOL_STATE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/memory_budget.h"
#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "eval/evaluator_pool.h"
#include "eval/evaluator_process.h"
#include "eval/frame.h"

namespace eval {

inline constexpr size_t kNoHolder = SIZE_MAX;
// Evaluations a channel holds at once: under load an evaluator reads several
// with one read, as they came, instead of one per wake-up. Sixteen did a
// little better still under load, but left ordinary evaluations waiting for
// seconds behind others' large replies.
inline constexpr size_t kChannelDepth = 8;
// The longest expression a channel takes. The server's expressions, at most
// 128 bytes with their references substituted, are far shorter. A channel's
// depth of frames is at most half a pipe's default capacity (64 KiB), so a
// write to a channel never waits for its evaluator to read.
inline constexpr size_t kExpressionLimit = 4096 - kFrameHeaderSize;
static_assert(kChannelDepth * (kExpressionLimit + kFrameHeaderSize) <= 32 * 1024);
// The keeper's own epoll tags, beside the channel tags (top byte 0xFE): its
// wake descriptor, and pidfds (kind in the top byte, index or id below).
inline constexpr uint64_t kWakeTag = 1;
inline constexpr uint64_t kPlaceEndTag = uint64_t{2} << 56;
inline constexpr uint64_t kDyingEndTag = uint64_t{3} << 56;
// An evaluator whose first state is not ready by then is given up.
inline constexpr std::chrono::seconds kStartDeadline{5};
// A process that ended its channel itself has this long to exit before it
// is killed.
inline constexpr std::chrono::seconds kExitGrace{1};

struct pool_state {
  using clock = std::chrono::steady_clock;
  enum class lane : uint8_t { none, pool, long_runners };
  enum class phase : uint8_t {
    empty,      // no process (a pool place waits for its next start)
    starting,   // started; its first state is not ready yet
    ready,      // waits for an evaluation
    busy,       // evaluating: jobs is not empty
    preparing,  // replied; its next state is not ready yet, and no job waits
  };
  // Why an evaluator is given up; says what is counted and logged.
  enum class loss : uint8_t {
    runaway,         // killed past the wall-clock bound, having stopped working
    overran_wall,    // killed at the far wall-clock limit: its evaluation is reset
    stopped_itself,  // answered the time limit from its own timer and ended
    died,
    broken,
    cancelled,
    stuck,
    start_failed,
    retired,  // a long runner that has replied
  };

  // An evaluation, queued or in a channel.
  struct evaluation {
    size_t client = 0;
    uint64_t ticket = 0;
    std::string expression;
    int attempt = 1;
    uint64_t seq = 0;              // in a channel: its frame's number there
    clock::time_point deadline{};  // queued: when it is given up
    bool dropped = false;          // its outcome is not wanted (cancelled)
    // In a channel only to have its reply dropped: it was handed on when
    // the evaluation ahead of it ran long.
    bool ghost = false;
  };

  struct place {
    place() = default;
    place(place&&) = delete;

    // Under the lock.
    lane where = lane::none;
    phase state = phase::empty;
    uint32_t generation = 0;
    size_t home = 0;              // the client that reads its replies
    std::deque<evaluation> jobs;  // in the channel, in its order: the first runs
    bool slice_over = false;      // busy: the first has said it used its slice
    bool killed = false;          // its process was killed; the home sees the end
    loss kill_reason = loss::died;  // killed: why
    bool awaiting_ready = false;  // busy: its next state is being prepared
    bool said_time_limit = false;  // preparing: its reply was the time limit
    bool unwritable = false;       // a write to its channel failed: it is ending
    clock::time_point since{};     // busy: when the first began; ready: since when
    // busy, past the wall-clock bound: the keeper's last reading of its
    // process's processor time, for the busy period that began at
    // cpu_seen_for, and when it looks again.
    std::chrono::nanoseconds cpu_seen{0};
    clock::time_point cpu_seen_for{};
    clock::time_point look_again_at{};
    clock::time_point deadline{};  // starting, preparing: when it is given up
    clock::time_point start_at{};  // an empty pool place: when to start its next
    bool start_wanted = false;     // an empty pool place the keeper is to start
    bool spawning = false;         // the keeper is starting its process now
    pid_t pid = -1;
    unique_fd pidfd;
    epoll_watch pidfd_watch;  // in the keeper's set
    bool ended = false;       // its process was reaped (wait_status holds how)
    int wait_status = 0;
    // The channel's writing end, and the frames not written to it yet.
    // Under `writing` (changed under both locks, but for a flush's).
    std::mutex writing;
    uint64_t next_seq = 0;  // the number of the last frame appended to the outbox
    unique_fd requests;
    std::string outbox;
    uint64_t written_through = 0;  // every frame up to this number is in the channel
    bool write_failed = false;     // a write failed: the channel takes no more
    // The home's.
    unique_fd replies;
    frame_reader reader;
    epoll_watch watch;  // replies, in the home's set

    uint64_t tag(size_t index) const {
      return (uint64_t{0xFE} << 56) | (uint64_t{generation} << 8) | index;
    }
  };

  // A killed or ended process to reap, and the line to log then: what
  // happened, how it ended (from its wait status), then what follows; none
  // if `what` is empty. An evaluation that ended its second evaluator waits
  // here for how this one ended.
  struct dying {
    uint64_t id = 0;
    pid_t pid = -1;
    unique_fd pidfd;
    epoll_watch watch;
    bool ended = false;
    int wait_status = 0;
    std::string what;
    std::string detail;
    std::string then;
    bool start_failure = false;
    clock::time_point kill_at = clock::time_point::max();
    std::optional<evaluation> verdict;
  };

  struct after_unlock {
    std::vector<size_t> flushes;  // places whose outboxes hold frames
    std::vector<finished> posts;  // with their clients in post_clients
    std::vector<size_t> post_clients;
    std::vector<std::pair<logging::level, std::string>> lines;
    bool wake_keeper = false;
  };

  ~pool_state();

  // Settings.
  size_t evaluators = 0;
  size_t long_runners = 0;
  std::chrono::milliseconds slice{10};
  std::chrono::milliseconds queue_deadline{5000};
  std::chrono::milliseconds wall_backstop{kWallBackstop};
  // An evaluation still running this many wall_backstops after it began is
  // killed and reset, however it works: a bound on how long any request
  // holds its client, far past the processor-time limit.
  static constexpr int kWallLimitTimes = 6;
  memory_budget* reply_budget = nullptr;
  std::string program;

  mutable std::mutex mutex;
  std::vector<place> places;  // the pool's places and the long lane's, in any order; made once
  std::deque<evaluation> queue;
  std::vector<dying> dying_list;
  uint64_t next_dying_id = 1;
  pool_counts counts;
  std::chrono::milliseconds backoff{0};
  std::string start_failure;  // the failure being retried (logged once)
  clock::time_point log_window{};
  size_t logged_in_window = 0;
  size_t not_logged = 0;

  // Set once by serve.
  std::vector<pool_client> clients;
  // Per client, its own alone: the places whose outboxes hold evaluations
  // it has submitted and not flushed yet.
  std::vector<std::vector<size_t>> unflushed;
  unique_fd keeper_epoll;
  unique_fd keeper_wake;
  epoll_watch keeper_wake_watch;
  std::atomic<bool> stopping{false};
  clock::time_point keeper_wakes_at = clock::time_point::max();  // as it sleeps
  std::thread keeper;

  // --- pool_places.cc: under the lock --------------------------------------
  // The outcome of client's ticket: into *out when client is the caller,
  // else posted to it once the lock is released.
  void finish(size_t client, uint64_t ticket, outcome o, std::string_view reply,
              after_unlock* after, size_t caller, std::vector<finished>* out);
  void deliver(size_t client, finished f, after_unlock* after, size_t caller,
               std::vector<finished>* out);
  // Whether queued evaluations can hope for an evaluator.
  bool some_pool_place_lives() const;
  // Hands job to a place at once (a ready one, or one with room in its
  // channel), or queues it behind those already queued; when no evaluator
  // can be started, its outcome is the failure text.
  void place_or_queue(evaluation job, clock::time_point now, after_unlock* after, size_t caller,
                      std::vector<finished>* out);
  // Hands queued evaluations to places with room, in order.
  void dispatch(clock::time_point now, after_unlock* after, size_t caller,
                std::vector<finished>* out);
  // The place for an evaluation of client's: a ready pool place (client's
  // own first), else one whose channel has room and whose first has not
  // run long (the fewest waiting, client's own first); kNoHolder if none.
  size_t choose_place(size_t client, clock::time_point now) const;
  // Appends job to the place's channel (its frame to the outbox, written by
  // run()); false (job not taken) if the channel takes no more.
  bool hand(size_t index, evaluation& job, clock::time_point now, after_unlock* after);
  // Whether the place's first evaluation reached its evaluator and ran (or
  // is running): its frame was written, and its turn had come.
  bool front_ran(place& p);
  // The evaluations of a place being given up go elsewhere: the first (if
  // it ran: front_ran) once more, or judged by how its process ended
  // (dying_id); the others, which never ran, back to the queue's front.
  void rehome(std::deque<evaluation> jobs, bool front_ran, uint64_t dying_id,
              clock::time_point now, after_unlock* after, size_t caller,
              std::vector<finished>* out);
  // Kills the place's process for `why`; its home sees the channel end.
  void kill_place(size_t index, loss why);
  // The id of the dying record made for the place's process (0 if none).
  // REQUIRES: the caller is the place's home (it closes the channel).
  uint64_t retire(size_t index, dying line, bool channel_ended, clock::time_point now);
  uint64_t lose(size_t index, loss why, std::string_view detail, clock::time_point now,
                after_unlock* after, size_t caller, std::vector<finished>* out);
  void want_start(size_t index, clock::time_point at, after_unlock* after);
  bool note_start_failure(const std::string& why, clock::time_point now);
  void log_restart(std::string line, after_unlock* after);
  void log_end(const dying& d, after_unlock* after);
  void install(size_t index, evaluator_ends ends, clock::time_point now);

  // --- pool_places.cc: without the lock --------------------------------------
  // Writes the outboxes, then posts, logs and wakes the keeper.
  void run(after_unlock* after);
  // Leaves after's outboxes to the client's flush (evaluator_pool::flush;
  // the caller is that client), instead of run().
  void defer_flushes(size_t client, after_unlock* after);
  // Writes what the place's outbox holds to its channel, under `writing`.
  void flush(size_t index);
  void wake();

  // --- long_lane.cc: under the lock ------------------------------------------
  bool long_lane_has_room() const;
  // Moves the pool's place at index, whose first evaluation has used its
  // slice, to the long lane, with only that evaluation (the others are
  // handed on); a new evaluator takes its place in the pool.
  void move_to_long_lane(size_t index, clock::time_point now, after_unlock* after,
                         size_t caller, std::vector<finished>* out);
  // Moves those that have used their slice while the lane has room.
  void move_overdue(clock::time_point now, after_unlock* after, size_t caller,
                    std::vector<finished>* out);

  // --- channel_reading.cc ----------------------------------------------------
  // The home's read of its channel (takes the lock itself).
  void read_channel(size_t client, uint64_t tag, clock::time_point now,
                    std::vector<finished>* out);
  // Under the lock: one frame read; false when the channel is given up.
  bool on_frame(size_t index, frame f, size_t caller, clock::time_point now,
                after_unlock* after, std::vector<finished>* out);
  void channel_ended(size_t index, std::string detail, size_t caller, clock::time_point now,
                     after_unlock* after, std::vector<finished>* out);

  // --- pool_keeper.cc --------------------------------------------------------
  void keeper_loop();
  void keeper_turn(const epoll_event* events, int ready);
  void keep_deadlines(clock::time_point now, after_unlock* after, std::vector<size_t>* starts);
  clock::time_point next_deadline(clock::time_point now) const;
  // A busy place past the wall-clock bound: when the keeper looks at it
  // next, and what it does then (kills it, or leaves it to work on).
  clock::time_point backstop_look_at(const place& p) const;
  void keep_backstop(size_t index, clock::time_point now);
  void start_places(const std::vector<size_t>& starts);
  void on_place_ended(size_t index);
  void on_dying_ended(uint64_t id, after_unlock* after);
};

}  // namespace eval

#endif  // VALUE_EVAL_POOL_STATE_H_
