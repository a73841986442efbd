// The evaluator pool: its places, the hand-over of evaluations and the
// reading of replies (on the clients' threads), and the keeper's thread.
//
// Locking: one mutex guards every place's state, the queue, the long lane
// and the counts. A place's channel (its descriptors and frame reader)
// belongs to its holder: the client whose epoll set has it armed, or, while
// the place is being handed an evaluation, the thread handing it; only the
// holder reads, writes or closes it, without the lock. A place with no
// holder (ready, or empty) may have its channel closed by whoever holds the
// lock. Processes are signalled only under the lock and reaped only under
// it (by the keeper), so a signal never reaches a pid that has been reaped.
// Whatever must not be done under the lock (writing a frame, arming a
// channel, posting an outcome to another client, writing a log line) is
// gathered under it in an `after_unlock` and done once it is released.
#include "eval/evaluator_pool.h"

#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "eval/evaluator_process.h"
#include "eval/frame.h"

namespace eval {
namespace {

constexpr std::string_view kEvaluatorFailedReply =
    "evaluation failed: the evaluator process ended unexpectedly";
// An evaluator whose first state is not ready by then is given up.
constexpr auto kStartDeadline = 5s;
// Starting again after a failed start: the first wait, doubled up to the last.
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{2000};
constexpr const char* kRetrying =
    "; trying again after a backoff (up to every 2 s) until one starts";
static_assert(kLongestBackoff == std::chrono::seconds(2));
// A process that ended its channel itself has this long to exit before it
// is killed.
constexpr auto kExitGrace = 1s;
// A readable channel is read this far per call, so that one long reply
// does not hold up its client's turn.
constexpr size_t kReadPerCall = size_t{1} << 20;
// Restart lines: at most this many per window; the others are counted.
constexpr size_t kLinesPerWindow = 10;
constexpr auto kLogWindow = 10s;
// An expression goes to its evaluator in one write to an empty pipe, which
// the pipe takes whole (the server's expressions, at most 128 bytes with 32
// references substituted, are far shorter).
constexpr size_t kExpressionLimit = PIPE_BUF - kFrameHeaderSize;
// The keeper looks at its deadlines at least this often. A deadline
// another thread sets (a queued or handed evaluation's) that is nearer than
// the keeper's next look wakes it; with the usual settings none is.
constexpr auto kKeeperLooksEvery = 1s;
static_assert(kKeeperLooksEvery < 5s && kKeeperLooksEvery < kWallBackstop);


constexpr size_t kNoHolder = SIZE_MAX;

// The keeper's own epoll tags, beside the channel tags (top byte 0xFE):
// its wake descriptor, and pidfds (kind in the top byte, index below).
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kPlaceEndTag = uint64_t{2} << 56;
constexpr uint64_t kDyingEndTag = uint64_t{3} << 56;

std::string seconds_text(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

outcome outcome_of(frame_kind kind) {
  switch (kind) {
    case frame_kind::value:
      return outcome::reply;
    case frame_kind::error:
      return outcome::error;
    case frame_kind::time_limit:
      return outcome::time_limit;
    case frame_kind::memory_limit:
      return outcome::memory_limit;
    default:
      return outcome::evaluator_failure;
  }
}

// Whether a process that ended so ended by itself (a fault, an abort, an
// exit) rather than by a signal from outside.
bool ended_by_itself(int wait_status) {
  if (!WIFSIGNALED(wait_status)) return true;
  switch (WTERMSIG(wait_status)) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGSYS:
    case SIGABRT:
    case SIGTRAP:
    case SIGXCPU:
    case SIGXFSZ:
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t default_evaluator_count() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                               : ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<size_t>(std::clamp(count, 2L, static_cast<long>(kMaxEvaluators)));
}

size_t default_long_runners() {
  size_t runners = 32;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    auto memory =
        static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    runners = std::min<size_t>(runners, std::max<unsigned long long>(memory >> 28, 4));
  }
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
    runners = std::min<size_t>(runners, std::max<rlim_t>(descriptors.rlim_cur / 16, 2));
  return runners;
}

// ---------------------------------------------------------------------------
// The shared state

struct evaluator_pool::state {
  using clock = evaluator_pool::clock;

  enum class lane : uint8_t { none, pool, long_runners };
  enum class phase : uint8_t {
    empty,      // no process (a pool place waits for its next start)
    starting,   // started; its first state is not ready yet (the keeper holds it)
    ready,      // waits for an evaluation
    busy,       // evaluating
    preparing,  // replied; its next state is not ready yet
  };
  // Why an evaluator is given up; says what is counted and logged.
  enum class loss : uint8_t {
    runaway,         // killed past the wall-clock bound
    stopped_itself,  // answered the time limit from its own timer and ended
    died,
    broken,
    cancelled,
    stuck,
    start_failed,
    retired,  // a long runner that has replied
  };

  // An evaluation, queued or in hand.
  struct evaluation {
    size_t client = 0;
    uint64_t ticket = 0;
    std::string expression;
    int attempt = 1;
    clock::time_point deadline{};  // queued: when it is given up
  };

  struct place {
    // Under the lock.
    lane where = lane::none;
    phase state = phase::empty;
    uint32_t generation = 0;
    size_t holder = kNoHolder;
    evaluation job;              // busy: what it evaluates
    bool cancelled = false;      // busy: its outcome is not reported
    bool slice_over = false;     // busy: it has said it used its slice
    bool killed = false;         // busy: the keeper killed it past the backstop
    bool said_time_limit = false;  // preparing: its reply was the time limit
    clock::time_point since{};   // busy: when it was handed; ready: since when
    clock::time_point deadline{};  // starting, preparing: when it is given up
    clock::time_point start_at{};  // an empty pool place: when to start its next
    bool start_wanted = false;   // an empty pool place the keeper is to start
    bool spawning = false;       // the keeper is starting its process now
    pid_t pid = -1;
    unique_fd pidfd;
    epoll_watch pidfd_watch;      // in the keeper's set
    bool ended = false;           // its process was reaped (wait_status holds how)
    int wait_status = 0;
    // The holder's.
    unique_fd requests;
    unique_fd replies;
    frame_reader reader;
    std::vector<epoll_watch> watches;  // replies, in every client's set (the keeper's last)

    place() = default;
    place(place&&) = delete;

    uint64_t tag(size_t index) const {
      return (kTagMark << 56) | (uint64_t{generation} << 8) | index;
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

  // An evaluation to write to a place's channel, whose client's set then
  // has the channel armed.
  struct hand_off {
    size_t index;
    uint32_t generation;
    size_t client;
    std::string frame;
  };

  // What is done once the lock is released.
  struct after_unlock {
    std::vector<hand_off> hands;
    std::vector<finished> posts;  // with their clients in post_clients
    std::vector<size_t> post_clients;
    std::vector<std::pair<logging::level, std::string>> lines;
    bool wake_keeper = false;
  };

  // Settings.
  size_t evaluators = 0;
  size_t long_runners = 0;
  std::chrono::milliseconds slice{10};
  std::chrono::milliseconds queue_deadline{5000};
  std::chrono::milliseconds wall_backstop{kWallBackstop};
  memory_budget* reply_budget = nullptr;
  std::string program;

  mutable std::mutex mutex;
  // The pool's places and the long lane's, in any order; made once.
  std::vector<place> places;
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
  std::vector<pool_client> clients;  // the keeper's is the last
  size_t keeper_client = kNoHolder;
  unique_fd keeper_epoll;
  unique_fd keeper_wake;
  epoll_watch keeper_wake_watch;
  std::atomic<bool> stopping{false};
  clock::time_point keeper_wakes_at = clock::time_point::max();  // as it sleeps
  std::thread keeper;

  ~state();

  // --- Under the lock ------------------------------------------------------
  void finish(size_t client, uint64_t ticket, outcome o, std::string_view reply,
              after_unlock* after, size_t caller, std::vector<finished>* out);
  void deliver(size_t client, finished f, after_unlock* after, size_t caller,
               std::vector<finished>* out);
  bool some_pool_place_lives() const;
  size_t choose_ready() const;
  void take(size_t index, evaluation job, clock::time_point now, after_unlock* after);
  void dispatch(clock::time_point now, after_unlock* after, size_t caller,
                std::vector<finished>* out);
  // The id of the dying record made for its process; 0 if it had none.
  uint64_t retire(size_t index, dying line, bool channel_ended, clock::time_point now);
  uint64_t lose(size_t index, loss why, std::string_view detail, clock::time_point now,
                after_unlock* after, size_t caller, std::vector<finished>* out);
  void try_again(evaluation job, clock::time_point now, after_unlock* after, size_t caller,
                 std::vector<finished>* out);
  bool long_lane_has_room() const;
  void move_to_long_lane(size_t index, clock::time_point now, after_unlock* after);
  void move_overdue(clock::time_point now, after_unlock* after);
  void want_start(size_t index, clock::time_point at, after_unlock* after);
  bool note_start_failure(const std::string& why, clock::time_point now);
  void log_restart(std::string line, after_unlock* after);
  void log_end(const dying& d, after_unlock* after);
  bool on_frame(size_t index, frame f, size_t caller, clock::time_point now,
                after_unlock* after, std::vector<finished>* out);
  void channel_ended(size_t index, std::string detail, size_t caller, clock::time_point now,
                     after_unlock* after, std::vector<finished>* out);
  status install(size_t index, evaluator_ends ends, clock::time_point now);
  void watch_channel(size_t index);

  // --- Without the lock ------------------------------------------------------
  void run(after_unlock* after, size_t caller, clock::time_point now,
           std::vector<finished>* out);
  void read_channel(size_t client, uint64_t tag, clock::time_point now,
                    std::vector<finished>* out);
  void arm(size_t index, size_t client);
  void wake();

  // --- The keeper --------------------------------------------------------------
  void keeper_loop();
  void keeper_turn(const epoll_event* events, int ready);
  void keep_deadlines(clock::time_point now, after_unlock* after, std::vector<size_t>* starts);
  clock::time_point next_deadline(clock::time_point now) const;
  void start_places(const std::vector<size_t>& starts);
  void on_place_ended(size_t index, clock::time_point now, after_unlock* after);
  void on_dying_ended(uint64_t id, after_unlock* after);
};

evaluator_pool::state::~state() {
  if (keeper.joinable()) {
    stopping.store(true);
    wake();
    keeper.join();
  }
  for (place& p : places) {
    p.watches.clear();
    p.pidfd_watch.remove();
    if (p.pid > 0 && !p.ended) kill_and_reap(p.pid);
  }
  for (dying& d : dying_list) {
    d.watch.remove();
    if (d.pid > 0 && !d.ended) kill_and_reap(d.pid);
  }
}

// ---------------------------------------------------------------------------
// Outcomes

void evaluator_pool::state::deliver(size_t client, finished f, after_unlock* after,
                                    size_t caller, std::vector<finished>* out) {
  if (client == caller && out != nullptr) {
    out->push_back(std::move(f));
    return;
  }
  after->posts.push_back(std::move(f));
  after->post_clients.push_back(client);
}

void evaluator_pool::state::finish(size_t client, uint64_t ticket, outcome o,
                                   std::string_view reply, after_unlock* after, size_t caller,
                                   std::vector<finished>* out) {
  finished f;
  f.ticket = ticket;
  f.outcome = o;
  if (has_reply(o) && !reply.empty()) {
    if (reply_budget != nullptr) {
      f.bytes = reply_budget->try_take(reply.size());
      if (!f.bytes) f.outcome = outcome::too_large;
    }
    if (f.outcome != outcome::too_large) f.reply.assign(reply);
  }
  deliver(client, std::move(f), after, caller, out);
}

// ---------------------------------------------------------------------------
// Handing evaluations over

bool evaluator_pool::state::some_pool_place_lives() const {
  // A place waiting for its replacement counts, unless starting has failed
  // (then waiting would not help until a start succeeds again).
  bool starting_works = start_failure.empty();
  return std::any_of(places.begin(), places.end(), [&](const place& p) {
    return p.where == lane::pool &&
           (p.state != phase::empty || p.spawning || (p.start_wanted && starting_works));
  });
}

size_t evaluator_pool::state::choose_ready() const {
  // The evaluator ready most recently: the one most likely still in cache.
  size_t chosen = kNoHolder;
  for (size_t i = 0; i < places.size(); ++i) {
    const place& p = places[i];
    if (p.where != lane::pool || p.state != phase::ready) continue;
    if (chosen == kNoHolder || p.since > places[chosen].since) chosen = i;
  }
  return chosen;
}

void evaluator_pool::state::take(size_t index, evaluation job, clock::time_point now,
                                 after_unlock* after) {
  place& p = places[index];
  p.state = phase::busy;
  p.holder = job.client;
  p.job = std::move(job);
  p.cancelled = false;
  p.slice_over = false;
  p.killed = false;
  p.since = now;
  if (now + wall_backstop < keeper_wakes_at) after->wake_keeper = true;
  after->hands.push_back(
      {index, p.generation, p.job.client, encode_frame(frame_kind::expression, p.job.expression)});
}

void evaluator_pool::state::dispatch(clock::time_point now, after_unlock* after, size_t caller,
                                     std::vector<finished>* out) {
  while (!queue.empty()) {
    size_t chosen = choose_ready();
    if (chosen == kNoHolder) {
      if (some_pool_place_lives()) return;  // it waits for one
      // None can be started: waiting would not help.
      std::string reply = "evaluation failed: no evaluator can be started: " + start_failure;
      while (!queue.empty()) {
        finish(queue.front().client, queue.front().ticket, outcome::evaluator_failure, reply,
               after, caller, out);
        queue.pop_front();
      }
      return;
    }
    take(chosen, std::move(queue.front()), now, after);
    queue.pop_front();
  }
}

void evaluator_pool::state::try_again(evaluation job, clock::time_point now, after_unlock* after,
                                      size_t caller, std::vector<finished>* out) {
  job.deadline = now + queue_deadline;
  queue.push_front(std::move(job));
  dispatch(now, after, caller, out);
}

void evaluator_pool::state::arm(size_t index, size_t client) {
  place& p = places[index];
  // The holder's watch in its own set; EPOLLONESHOT, so that no other
  // client is woken by it, and this one once.
  epoll_watch& watch = p.watches[client];
  if (watch) (void)watch.modify(EPOLLIN | EPOLLONESHOT);
}

void evaluator_pool::state::wake() {
  uint64_t one = 1;
  while (::write(keeper_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void evaluator_pool::state::run(after_unlock* after, size_t caller, clock::time_point now,
                                std::vector<finished>* out) {
  while (!after->hands.empty()) {
    hand_off h = std::move(after->hands.back());
    after->hands.pop_back();
    place& p = places[h.index];
    // This thread holds the place's channel until it is armed for its
    // client, who holds it from then on. Meanwhile nobody else closes it:
    // its client's cancel() stops an evaluation only once it has read that
    // it used its slice, which needs the channel armed.
    ssize_t written;
    do {
      written = ::write(p.requests.get(), h.frame.data(), h.frame.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(h.frame.size())) {
      arm(h.index, h.client);
      continue;
    }
    // Died (EPIPE) before it took the expression, which never ran: it goes
    // to another evaluator as it is.
    std::lock_guard<std::mutex> lock(mutex);
    if (p.generation != h.generation || p.state != phase::busy) continue;
    evaluation job = std::move(p.job);
    p.cancelled = true;  // nothing for lose() to answer
    lose(h.index, loss::died, "it took no request", now, after, caller, out);
    job.deadline = now + queue_deadline;
    queue.push_front(std::move(job));
    dispatch(now, after, caller, out);
  }
  for (size_t i = 0; i < after->posts.size(); ++i) {
    size_t client = after->post_clients[i];
    if (client < clients.size() && clients[client].post) clients[client].post(std::move(after->posts[i]));
  }
  after->posts.clear();
  after->post_clients.clear();
  for (auto& [at, line] : after->lines) logging::write(at, line);
  after->lines.clear();
  if (after->wake_keeper) {
    after->wake_keeper = false;
    wake();
  }
}

// ---------------------------------------------------------------------------
// Giving evaluators up

void evaluator_pool::state::watch_channel(size_t index) {
  place& p = places[index];
  p.watches.clear();
  for (size_t c = 0; c < clients.size(); ++c) {
    // Registered disarmed but for the end of the channel, which every set
    // reports once; only the holder acts on it.
    result<epoll_watch> watch =
        epoll_watch::add(clients[c].epoll_fd, p.replies.get(), EPOLLONESHOT, p.tag(index));
    p.watches.push_back(watch ? std::move(*watch) : epoll_watch());
  }
}

uint64_t evaluator_pool::state::retire(size_t index, dying line, bool channel_ended,
                                       clock::time_point now) {
  place& p = places[index];
  // The registrations go before the descriptor can be reused; closing the
  // request pipe is the evaluator's end of input.
  p.watches.clear();
  p.requests.reset();
  p.replies.reset();
  p.reader = frame_reader(reply_budget);
  p.state = phase::empty;
  p.holder = kNoHolder;
  p.cancelled = false;
  p.slice_over = false;
  p.killed = false;
  p.said_time_limit = false;
  p.pidfd_watch.remove();
  line.id = next_dying_id++;
  line.pid = std::exchange(p.pid, -1);
  line.pidfd = std::move(p.pidfd);
  line.ended = std::exchange(p.ended, false);
  line.wait_status = p.wait_status;
  if (line.pid <= 0) return 0;
  if (!line.ended) {
    if (channel_ended) {
      line.kill_at = now + kExitGrace;
    } else {
      ::kill(line.pid, SIGKILL);  // not yet reaped, so the pid is still ours
    }
  }
  uint64_t id = line.id;
  dying_list.push_back(std::move(line));
  return id;
}

void evaluator_pool::state::want_start(size_t index, clock::time_point at,
                                       after_unlock* after) {
  place& p = places[index];
  p.start_at = at;
  p.start_wanted = true;
  after->wake_keeper = true;
}

uint64_t evaluator_pool::state::lose(size_t index, loss why, std::string_view detail,
                                     clock::time_point now, after_unlock* after, size_t caller,
                                     std::vector<finished>* out) {
  place& p = places[index];
  bool was_busy = p.state == phase::busy;
  bool in_pool = p.where == lane::pool;
  if (was_busy && !p.cancelled) {
    switch (why) {
      case loss::runaway:
        finish(p.job.client, p.job.ticket, outcome::time_limit, kTimeLimitReply, after, caller,
               out);
        break;
      case loss::cancelled:
      case loss::retired:
        break;
      default:
        finish(p.job.client, p.job.ticket, outcome::evaluator_failure, kEvaluatorFailedReply,
               after, caller, out);
        break;
    }
  }
  dying line;
  line.what = "evaluator " + std::to_string(p.pid) + " ";
  switch (why) {
    case loss::runaway:
      ++counts.restarts_runaway;
      line.what += "gave no reply within " + seconds_text(wall_backstop) + " and was killed";
      break;
    case loss::stopped_itself:
      ++counts.restarts_runaway;
      line.what += "stopped itself at the time limit";
      break;
    case loss::stuck:
      ++counts.restarts_runaway;
      line.what += "did not prepare its next state within " + seconds_text(wall_backstop) +
                   " and was killed";
      break;
    case loss::died:
      ++counts.restarts_died;
      line.what += std::string("ended ") + (was_busy ? "while evaluating" : "between evaluations");
      line.detail = detail;
      break;
    case loss::broken:
      ++counts.restarts_died;
      line.what += "broke its channel (" + std::string(detail) + ") and was killed";
      break;
    case loss::cancelled:
      ++counts.restarts_cancelled;
      line.what += "was stopped after " + seconds_text(now - p.since) +
                   " because its client had gone";
      break;
    case loss::start_failed:
      line.what = "cannot start an evaluator: " + std::string(detail);
      break;
    case loss::retired:
      line.what.clear();  // a long runner that has replied: nothing to say
      break;
  }
  bool channel_ended =
      why == loss::died || why == loss::start_failed || why == loss::stopped_itself;
  if (why == loss::start_failed) {
    if (start_failure.empty()) {
      line.then = kRetrying;
      line.start_failure = true;
    } else {
      line.what.clear();
    }
    uint64_t id = retire(index, std::move(line), channel_ended, now);
    note_start_failure(std::string(detail), now);
    want_start(index, p.start_at, after);
    dispatch(now, after, caller, out);
    return id;
  }
  if (!line.what.empty())
    line.then = in_pool ? "; a new one took its place" : "; it was in the long lane";
  uint64_t id = retire(index, std::move(line), channel_ended, now);
  after->wake_keeper = true;  // a process to reap
  if (in_pool) {
    want_start(index, now, after);
  } else {
    places[index].where = lane::none;
    move_overdue(now, after);
  }
  return id;
}

bool evaluator_pool::state::note_start_failure(const std::string& why, clock::time_point now) {
  ++counts.start_failures;
  backoff = std::clamp(backoff * 2, kFirstBackoff, kLongestBackoff);
  for (place& p : places) {
    if (p.where == lane::pool && p.state == phase::empty) p.start_at = now + backoff;
  }
  bool first = start_failure.empty();
  start_failure = why;
  return first;
}

void evaluator_pool::state::log_restart(std::string line, after_unlock* after) {
  clock::time_point now = clock::now();
  if (now - log_window >= kLogWindow) {
    log_window = now;
    logged_in_window = 0;
    if (not_logged > 0) {
      line += "; " + std::to_string(not_logged) + " such lines were left out before this one";
      not_logged = 0;
    }
  }
  if (logged_in_window >= kLinesPerWindow) {
    ++not_logged;
    return;
  }
  ++logged_in_window;
  after->lines.emplace_back(logging::level::warning, std::move(line));
}

void evaluator_pool::state::log_end(const dying& d, after_unlock* after) {
  if (d.what.empty()) return;
  std::string line = d.what + " (" + (d.detail.empty() ? "" : d.detail + "; ") +
                     describe_end(d.wait_status) + ")" + d.then;
  if (d.start_failure) {
    after->lines.emplace_back(logging::level::error, std::move(line));
  } else {
    log_restart(std::move(line), after);
  }
}

// ---------------------------------------------------------------------------
// The long lane

bool evaluator_pool::state::long_lane_has_room() const {
  auto in_lane = static_cast<size_t>(std::count_if(places.begin(), places.end(), [](const place& p) {
    return p.where == lane::long_runners;
  }));
  return in_lane < long_runners;
}

void evaluator_pool::state::move_to_long_lane(size_t index, clock::time_point now,
                                              after_unlock* after) {
  auto free_place = std::find_if(places.begin(), places.end(), [](const place& p) {
    return p.where == lane::none && p.state == phase::empty && p.pid <= 0;
  });
  if (free_place == places.end()) return;
  place& p = places[index];
  lower_priority(p.pid);
  p.where = lane::long_runners;
  ++counts.moved_to_long_lane;
  free_place->where = lane::pool;
  want_start(static_cast<size_t>(free_place - places.begin()), now, after);
}

void evaluator_pool::state::move_overdue(clock::time_point now, after_unlock* after) {
  for (size_t index = 0; index < places.size() && long_lane_has_room(); ++index) {
    const place& p = places[index];
    if (p.where == lane::pool && p.state == phase::busy && !p.cancelled && p.slice_over)
      move_to_long_lane(index, now, after);
  }
}

// ---------------------------------------------------------------------------
// Replies

bool evaluator_pool::state::on_frame(size_t index, frame f, size_t caller, clock::time_point now,
                                     after_unlock* after, std::vector<finished>* out) {
  place& p = places[index];
  frame_kind kind = f.header.kind;
  if ((p.state == phase::starting || p.state == phase::preparing) && kind == frame_kind::ready &&
      f.header.length == 0) {
    if (p.state == phase::starting) {
      if (!start_failure.empty()) {
        after->lines.emplace_back(logging::level::info, "evaluators start again");
        start_failure.clear();
      }
      backoff = 0ms;
    }
    p.state = phase::ready;
    p.holder = kNoHolder;
    p.since = now;
    dispatch(now, after, caller, out);
    return false;
  }
  if (p.state == phase::busy && kind == frame_kind::slice_over && f.header.length == 0) {
    p.slice_over = true;
    if (p.cancelled) {
      lose(index, loss::cancelled, {}, now, after, caller, out);
      return false;
    }
    if (p.where == lane::pool && long_lane_has_room()) move_to_long_lane(index, now, after);
    return true;
  }
  if (p.state == phase::busy && is_reply(kind)) {
    if (!p.cancelled) {
      finished done;
      done.ticket = p.job.ticket;
      if (f.dropped) {
        done.outcome = outcome::too_large;
      } else {
        done.outcome = outcome_of(kind);
        done.reply = std::move(f.payload);
        done.bytes = std::move(f.bytes);
      }
      deliver(p.job.client, std::move(done), after, caller, out);
    }
    p.job = evaluation{};
    if (p.where == lane::long_runners) {
      // Done; its place in the pool was taken when it moved.
      lose(index, loss::retired, {}, now, after, caller, out);
      return false;
    }
    p.cancelled = false;
    if ((f.header.flags & kReadyFlag) != 0) {
      p.state = phase::ready;
      p.holder = kNoHolder;
      p.since = now;
      dispatch(now, after, caller, out);
      return false;
    }
    p.state = phase::preparing;
    p.deadline = now + wall_backstop;
    p.said_time_limit = kind == frame_kind::time_limit;
    if (p.deadline < keeper_wakes_at) after->wake_keeper = true;
    return true;
  }
  lose(index, p.state == phase::starting ? loss::start_failed : loss::broken,
       "a frame of kind " + std::to_string(static_cast<int>(kind)) + " out of turn", now, after,
       caller, out);
  return false;
}

void evaluator_pool::state::channel_ended(size_t index, std::string detail, size_t caller,
                                          clock::time_point now, after_unlock* after,
                                          std::vector<finished>* out) {
  place& p = places[index];
  if (p.state == phase::starting) {
    lose(index, loss::start_failed, "it ended before it was ready", now, after, caller, out);
    return;
  }
  if (p.state == phase::preparing && p.said_time_limit) {
    lose(index, loss::stopped_itself, detail, now, after, caller, out);
    return;
  }
  if (p.state != phase::busy || p.cancelled) {
    lose(index, p.killed ? loss::runaway : loss::died, detail, now, after, caller, out);
    return;
  }
  // Its evaluation did not cause this, as far as anyone knows: it goes to
  // another evaluator once. A second loss is judged by how that process
  // ended, once it is reaped.
  evaluation job = std::move(p.job);
  bool killed = p.killed;
  p.cancelled = true;  // nothing for lose() to answer
  uint64_t id = lose(index, killed ? loss::runaway : loss::died, detail, now, after, caller, out);
  if (job.attempt == 1) {
    ++counts.retried;
    job.attempt = 2;
    try_again(std::move(job), now, after, caller, out);
    return;
  }
  auto d = std::find_if(dying_list.begin(), dying_list.end(),
                        [&](const dying& x) { return x.id == id; });
  if (id != 0 && d != dying_list.end()) {
    d->verdict = std::move(job);
    return;
  }
  finish(job.client, job.ticket, outcome::not_run, {}, after, caller, out);
}

// ---------------------------------------------------------------------------
// Starting processes

status evaluator_pool::state::install(size_t index, evaluator_ends ends, clock::time_point now) {
  place& p = places[index];
  ++p.generation;
  p.pid = ends.pid;
  p.pidfd = std::move(ends.pidfd);
  p.ended = false;
  p.requests = std::move(ends.requests);
  p.replies = std::move(ends.replies);
  p.reader = frame_reader(reply_budget);
  p.state = phase::starting;
  p.deadline = now + kStartDeadline;
  p.start_wanted = false;
  if (!clients.empty()) {
    watch_channel(index);
    p.holder = keeper_client;
    arm(index, keeper_client);
    result<epoll_watch> ended =
        epoll_watch::add(keeper_epoll.get(), p.pidfd.get(), EPOLLIN, kPlaceEndTag | index);
    if (ended) p.pidfd_watch = std::move(*ended);
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// The keeper

void evaluator_pool::state::on_place_ended(size_t index, clock::time_point now,
                                           after_unlock* after) {
  place& p = places[index];
  if (p.pid <= 0 || p.ended) return;
  if (!reap_if_ended(p.pid, p.pidfd.get(), &p.wait_status)) return;
  p.ended = true;
  p.pidfd_watch.remove();
  // Its holder, if any, sees the end of its channel and answers for it; an
  // evaluator nobody holds is given up here.
  if (p.holder == kNoHolder && p.state != phase::empty) {
    lose(index, loss::died, {}, now, after, kNoHolder, nullptr);
  }
}

void evaluator_pool::state::on_dying_ended(uint64_t id, after_unlock* after) {
  auto d = std::find_if(dying_list.begin(), dying_list.end(),
                        [&](const dying& x) { return x.id == id; });
  if (d == dying_list.end()) return;
  if (!d->ended) {
    if (!reap_if_ended(d->pid, d->pidfd.get(), &d->wait_status)) return;
    d->ended = true;
  }
  log_end(*d, after);
  if (d->verdict) {
    // The evaluation's second evaluator: the expression ended both itself,
    // or somebody killed them.
    bool by_itself = ended_by_itself(d->wait_status);
    finish(d->verdict->client, d->verdict->ticket,
           by_itself ? outcome::evaluator_failure : outcome::not_run,
           by_itself ? kEvaluatorFailedReply : std::string_view(), after, kNoHolder, nullptr);
  }
  dying_list.erase(d);
}

evaluator_pool::clock::time_point evaluator_pool::state::next_deadline(clock::time_point now) const {
  clock::time_point next = now + kKeeperLooksEvery;
  for (const place& p : places) {
    switch (p.state) {
      case phase::busy:
        if (!p.killed) next = std::min(next, p.since + wall_backstop);
        break;
      case phase::starting:
      case phase::preparing:
        next = std::min(next, p.deadline);
        break;
      case phase::empty:
        if (p.where == lane::pool && p.start_wanted) next = std::min(next, p.start_at);
        break;
      case phase::ready:
        break;
    }
  }
  if (!queue.empty()) next = std::min(next, queue.front().deadline);
  for (const dying& d : dying_list) next = std::min(next, d.kill_at);
  return next;
}

void evaluator_pool::state::keep_deadlines(clock::time_point now, after_unlock* after,
                                           std::vector<size_t>* starts) {
  for (size_t index = 0; index < places.size(); ++index) {
    place& p = places[index];
    switch (p.state) {
      case phase::busy:
        // Its holder sees the channel end, and answers for it.
        if (!p.killed && p.since + wall_backstop <= now && p.pid > 0 && !p.ended) {
          p.killed = true;
          ::kill(p.pid, SIGKILL);
        }
        break;
      case phase::preparing:
        if (p.deadline <= now && p.pid > 0 && !p.ended) {
          p.killed = true;
          ::kill(p.pid, SIGKILL);
        }
        break;
      case phase::starting:
        if (p.deadline <= now)
          lose(index, loss::start_failed, "it was not ready in time", now, after, kNoHolder,
               nullptr);
        break;
      case phase::empty:
        if (p.where == lane::pool && p.start_wanted && !p.spawning && p.start_at <= now) {
          p.start_wanted = false;
          p.spawning = true;
          starts->push_back(index);
        }
        break;
      case phase::ready:
        break;
    }
  }
  while (!queue.empty() && queue.front().deadline <= now) {
    finish(queue.front().client, queue.front().ticket, outcome::not_run, {}, after, kNoHolder,
           nullptr);
    queue.pop_front();
  }
  for (dying& d : dying_list) {
    if (d.kill_at <= now && !d.ended) {
      ::kill(d.pid, SIGKILL);
      d.kill_at = clock::time_point::max();
    }
    if (!d.watch && d.pidfd) {
      result<epoll_watch> watch =
          epoll_watch::add(keeper_epoll.get(), d.pidfd.get(), EPOLLIN, kDyingEndTag | d.id);
      if (watch) d.watch = std::move(*watch);
    }
  }
  // Those that have already ended (their pidfd was reaped with the place).
  std::vector<uint64_t> ended;
  for (const dying& d : dying_list) {
    if (d.ended) ended.push_back(d.id);
  }
  for (uint64_t id : ended) on_dying_ended(id, after);
}

void evaluator_pool::state::start_places(const std::vector<size_t>& starts) {
  for (size_t index : starts) {
    result<evaluator_ends> ends = start_evaluator(program, slice);
    clock::time_point now = clock::now();
    after_unlock after;
    {
      std::lock_guard<std::mutex> lock(mutex);
      place& p = places[index];
      p.spawning = false;
      if (p.state != phase::empty || p.where != lane::pool) {
        if (ends) kill_and_reap(ends->pid);
        continue;
      }
      if (ends) {
        (void)install(index, std::move(*ends), now);
      } else {
        bool first = note_start_failure(ends.error().message(), now);
        if (first)
          after.lines.emplace_back(logging::level::error, "cannot start an evaluator: " +
                                                              ends.error().message() + kRetrying);
        want_start(index, p.start_at, &after);
        after.wake_keeper = false;  // this is the keeper
        dispatch(now, &after, kNoHolder, nullptr);
      }
    }
    run(&after, kNoHolder, now, nullptr);
  }
}

void evaluator_pool::state::keeper_turn(const epoll_event* events, int ready) {
  clock::time_point now = clock::now();
  after_unlock after;
  std::vector<finished> none;
  for (int i = 0; i < ready; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      uint64_t count;
      while (::read(keeper_wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
    } else if (is_pool_tag(tag)) {
      // A starting evaluator's first frame (it takes the lock itself).
      std::vector<finished> unused;
      read_channel(keeper_client, tag, now, &unused);
    } else if ((tag >> 56) == (kPlaceEndTag >> 56)) {
      std::lock_guard<std::mutex> lock(mutex);
      size_t index = static_cast<size_t>(tag & 0xFFFF);
      if (index < places.size()) on_place_ended(index, now, &after);
    } else if ((tag >> 56) == (kDyingEndTag >> 56)) {
      std::lock_guard<std::mutex> lock(mutex);
      on_dying_ended(tag & ((uint64_t{1} << 56) - 1), &after);
    }
  }
  std::vector<size_t> starts;
  {
    std::lock_guard<std::mutex> lock(mutex);
    keep_deadlines(clock::now(), &after, &starts);
  }
  after.wake_keeper = false;
  run(&after, kNoHolder, now, nullptr);
  start_places(starts);
}

void evaluator_pool::state::keeper_loop() {
  constexpr int kEventsPerWait = 64;
  epoll_event events[kEventsPerWait];
  while (!stopping.load()) {
    clock::time_point now = clock::now();
    clock::time_point next;
    {
      std::lock_guard<std::mutex> lock(mutex);
      next = next_deadline(now);
      keeper_wakes_at = next;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    int ready = ::epoll_wait(keeper_epoll.get(), events, kEventsPerWait, timeout);
    if (ready < 0) {
      if (errno != EINTR) logging::error(std::string("evaluator keeper: epoll_wait: ") +
                                         std::strerror(errno));
      ready = 0;
    }
    if (stopping.load()) return;
    try {
      keeper_turn(events, ready);
    } catch (const std::bad_alloc&) {
      logging::error("evaluator keeper: out of memory; going on");
      std::this_thread::sleep_for(10ms);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading a channel (its holder)

void evaluator_pool::state::read_channel(size_t client, uint64_t tag, clock::time_point now,
                                         std::vector<finished>* out) {
  auto index = static_cast<size_t>(tag & 0xFF);
  auto generation = static_cast<uint32_t>(tag >> 8);
  after_unlock after;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= places.size()) return;
    const place& p = places[index];
    // Another set's report of the channel's end, or an old generation's.
    if (p.generation != generation || p.holder != client || !p.replies) return;
  }
  // This thread holds the channel: its descriptors and reader are its own
  // until on_frame or channel_ended lets it go.
  place& p = places[index];
  size_t total = 0;
  bool held = true;
  while (held && total < kReadPerCall) {
    std::span<char> space = p.reader.space();
    ssize_t n = ::read(p.replies.get(), space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // End of input or an error: the evaluator has died.
      std::string detail = n < 0 ? std::string("read: ") + std::strerror(errno) : std::string();
      std::lock_guard<std::mutex> lock(mutex);
      channel_ended(index, std::move(detail), client, now, &after, out);
      held = false;
      break;
    }
    total += static_cast<size_t>(n);
    status taken = p.reader.received(static_cast<size_t>(n));
    while (taken && held && p.reader.complete()) {
      frame f = p.reader.take();
      {
        std::lock_guard<std::mutex> lock(mutex);
        held = on_frame(index, std::move(f), client, now, &after, out);
      }
      if (held) taken = p.reader.received(0);
    }
    if (!taken) {
      std::lock_guard<std::mutex> lock(mutex);
      lose(index, p.state == phase::starting ? loss::start_failed : loss::broken,
           taken.message(), now, &after, client, out);
      held = false;
    }
    // Less than there was room for: the pipe is empty now.
    if (static_cast<size_t>(n) < space.size()) break;
  }
  // More is to come (the rest of a long reply, the reply after a slice_over,
  // a ready frame): armed again, and reported again once it is there.
  if (held) arm(index, client);
  run(&after, client, now, out);
}

// ---------------------------------------------------------------------------
// The pool

evaluator_pool::evaluator_pool(std::unique_ptr<state> shared)
    : state_(std::move(shared)), evaluators_(state_->evaluators) {}

evaluator_pool::~evaluator_pool() = default;

result<std::unique_ptr<evaluator_pool>> evaluator_pool::start(const pool_settings& settings) {
  if (settings.evaluators < 1 || settings.evaluators > kMaxEvaluators)
    return status::failure("the pool takes 1 to " + std::to_string(kMaxEvaluators) +
                           " evaluators, not " + std::to_string(settings.evaluators));
  if (settings.long_runners > kMaxLongRunners)
    return status::failure("the long lane takes at most " + std::to_string(kMaxLongRunners) +
                           " evaluators, not " + std::to_string(settings.long_runners));
  if (settings.slice < 1ms || settings.slice > 1s)
    return status::failure("the slice must be 1 ms to 1 s");
  if (settings.wall_backstop < 100ms)
    return status::failure("the wall-clock bound must be at least 100 ms");
  // A write to an evaluator that has died must fail, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto shared = std::make_unique<state>();
    shared->evaluators = settings.evaluators;
    shared->long_runners = settings.long_runners;
    shared->slice = settings.slice;
    shared->queue_deadline = settings.queue_deadline;
    shared->wall_backstop = settings.wall_backstop;
    shared->reply_budget = settings.reply_budget;
    shared->program = settings.program;
    shared->places = std::vector<state::place>(settings.evaluators + settings.long_runners);
    clock::time_point now = clock::now();
    for (size_t i = 0; i < settings.evaluators; ++i) {
      shared->places[i].where = state::lane::pool;
      result<evaluator_ends> ends = start_evaluator(shared->program, shared->slice);
      if (!ends) return ends.error().with_context("cannot start an evaluator: ");
      (void)shared->install(i, std::move(*ends), now);
    }
    // Each says when its first state is ready.
    clock::time_point deadline = now + kStartDeadline;
    for (size_t i = 0; i < settings.evaluators; ++i) {
      state::place& p = shared->places[i];
      while (p.state == state::phase::starting) {
        now = clock::now();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd channel{p.replies.get(), POLLIN, 0};
        int ready = left > 0 ? ::poll(&channel, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        std::string why;
        if (ready == 0) why = "it was not ready in time";
        if (ready > 0) {
          std::span<char> space = p.reader.space();
          ssize_t n = ::read(p.replies.get(), space.data(), space.size());
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) {
            why = "it ended before it was ready";
          } else if (status taken = p.reader.received(static_cast<size_t>(n)); !taken) {
            why = taken.message();
          } else if (p.reader.complete()) {
            frame f = p.reader.take();
            if (f.header.kind == frame_kind::ready && f.header.length == 0) {
              p.state = state::phase::ready;
              p.since = clock::now();
            } else {
              why = "its first frame was not ready";
            }
          }
        }
        if (ready < 0) why = std::string("poll: ") + std::strerror(errno);
        if (!why.empty()) {
          // The refusal says how it ended (its own line said why): one whose
          // channel ended is given a moment to exit by itself.
          int wait_status = 0;
          auto kill_at = clock::now() + (ready > 0 ? kExitGrace : 0s);
          bool ended = reap_if_ended(p.pid, p.pidfd.get(), &wait_status);
          while (!ended && clock::now() < kill_at) {
            std::this_thread::sleep_for(1ms);
            ended = reap_if_ended(p.pid, p.pidfd.get(), &wait_status);
          }
          if (!ended) {
            ::kill(p.pid, SIGKILL);
            while (::waitpid(p.pid, &wait_status, 0) < 0 && errno == EINTR) {
            }
          }
          p.pid = -1;
          return status::failure("cannot start an evaluator: " + why + " (" +
                                 describe_end(wait_status) + ")");
        }
      }
    }
    return std::unique_ptr<evaluator_pool>(new evaluator_pool(std::move(shared)));
  } catch (const std::bad_alloc&) {
    return status::failure("cannot start the evaluators: out of memory");
  }
}

status evaluator_pool::serve(std::vector<pool_client> clients) {
  state& s = *state_;
  if (clients.size() + 1 > kMaxClients)
    return status::failure("the pool serves at most " + std::to_string(kMaxClients - 1) +
                           " threads");
  s.keeper_epoll = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!s.keeper_epoll)
    return status::failure(std::string("epoll_create1: ") + std::strerror(errno));
  s.keeper_wake = unique_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s.keeper_wake) return status::failure(std::string("eventfd: ") + std::strerror(errno));
  result<epoll_watch> wake = epoll_watch::add(s.keeper_epoll.get(), s.keeper_wake.get(), EPOLLIN,
                                              kWakeTag);
  if (!wake) return wake.error();
  s.keeper_wake_watch = std::move(*wake);
  s.clients = std::move(clients);
  s.keeper_client = s.clients.size();
  s.clients.push_back({s.keeper_epoll.get(), {}});
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (size_t index = 0; index < s.places.size(); ++index) {
      state::place& p = s.places[index];
      if (!p.replies) continue;
      s.watch_channel(index);
      result<epoll_watch> ended = epoll_watch::add(s.keeper_epoll.get(), p.pidfd.get(), EPOLLIN,
                                                   kPlaceEndTag | index);
      if (!ended) return ended.error();
      p.pidfd_watch = std::move(*ended);
    }
  }
  try {
    s.keeper = std::thread([&s] { s.keeper_loop(); });
  } catch (const std::system_error& failed) {
    return status::failure(std::string("cannot start the evaluators' keeper: ") + failed.what());
  }
  return ok_status();
}

void evaluator_pool::submit(size_t client, uint64_t ticket, std::string expression,
                            clock::time_point now, std::vector<finished>* out) {
  state& s = *state_;
  try {
    state::after_unlock after;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (expression.size() > kExpressionLimit) {
        s.finish(client, ticket, outcome::evaluator_failure,
                 "evaluation failed: the expression is longer than " +
                     std::to_string(kExpressionLimit) + " bytes",
                 &after, client, out);
      } else {
        s.queue.push_back({client, ticket, std::move(expression), 1, now + s.queue_deadline});
        if (now + s.queue_deadline < s.keeper_wakes_at) after.wake_keeper = true;
        s.dispatch(now, &after, client, out);
      }
    }
    s.run(&after, client, now, out);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while taking an evaluation");
    out->push_back({ticket, outcome::not_run, std::string(), budget_share()});
  }
}

void evaluator_pool::on_readable(size_t client, uint64_t tag, clock::time_point now,
                                 std::vector<finished>* out) {
  try {
    state_->read_channel(client, tag, now, out);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while reading a reply");
  }
}

void evaluator_pool::cancel(size_t client, uint64_t ticket, clock::time_point now) {
  state& s = *state_;
  try {
    state::after_unlock after;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      auto queued = std::find_if(s.queue.begin(), s.queue.end(), [&](const state::evaluation& e) {
        return e.client == client && e.ticket == ticket;
      });
      if (queued != s.queue.end()) {
        s.queue.erase(queued);
        return;
      }
      for (size_t index = 0; index < s.places.size(); ++index) {
        state::place& p = s.places[index];
        if (p.state != state::phase::busy || p.holder != client || p.job.ticket != ticket ||
            p.cancelled)
          continue;
        p.cancelled = true;
        if (p.slice_over || p.where == state::lane::long_runners) {
          s.lose(index, state::loss::cancelled, {}, now, &after, client, nullptr);
        } else {
          p.reader.discard_reply();
        }
        break;
      }
    }
    s.run(&after, client, now, nullptr);
  } catch (const std::bad_alloc&) {
    logging::error("evaluator pool: out of memory while stopping an evaluation");
  }
}

pool_counts evaluator_pool::counts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->counts;
}

bool evaluator_pool::busy() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->queue.empty() ||
         std::any_of(state_->places.begin(), state_->places.end(),
                     [](const state::place& p) { return p.state == state::phase::busy; });
}

std::vector<pid_t> evaluator_pool::pids() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<pid_t> pids;
  for (const state::place& p : state_->places) {
    if (p.where == state::lane::pool && p.pid > 0 && !p.ended) pids.push_back(p.pid);
  }
  return pids;
}

std::vector<pid_t> evaluator_pool::long_runner_pids() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<pid_t> pids;
  for (const state::place& p : state_->places) {
    if (p.where == state::lane::long_runners && p.pid > 0 && !p.ended) pids.push_back(p.pid);
  }
  return pids;
}

}  // namespace eval
