// The evaluator pool's keeper (pool_state.h): one thread that starts the
// pool's processes (posix_spawn holds its caller for milliseconds under
// load, so no client does it), reaps them through their pidfds and logs how
// they ended, and keeps every deadline: the queue's, the wall-clock bound of
// evaluations and of preparing a state, starts and their backoff, the grace
// of a process that ended its channel. It looks at least every
// kKeeperLooksEvery; a nearer deadline set by another thread wakes it.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "eval/evaluator_main.h"
#include "eval/pool_state.h"
#include "eval/sandbox.h"

namespace eval {
namespace {

constexpr const char* kRetrying =
    "; trying again after a backoff (up to every 2 s) until one starts";
constexpr std::string_view kEvaluatorFailedReply =
    "evaluation failed: the evaluator process ended unexpectedly";

// The keeper looks at its deadlines at least this often.
constexpr auto kKeeperLooksEvery = 1s;
// Processor time beyond its own hard stop after which the keeper kills an
// evaluator whose own limits have failed.
constexpr auto kWallBackstopMargin = 1s;
// The shortest time without processor time that counts as stopped working.
constexpr auto kLeastStillWindow = 1s;
static_assert(kKeeperLooksEvery < 5s && kKeeperLooksEvery < kWallBackstop);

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


void pool_state::on_place_ended(size_t index) {
  place& p = places[index];
  if (p.pid <= 0 || p.ended) return;
  if (!reap_if_ended(p.pid, p.pidfd.get(), &p.wait_status)) return;
  // Reaped: its pid is not signalled again. Its home sees the end of its
  // channel and gives the place up.
  p.ended = true;
  p.pidfd_watch.remove();
}

void pool_state::on_dying_ended(uint64_t id, after_unlock* after) {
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

pool_state::clock::time_point pool_state::next_deadline(clock::time_point now) const {
  clock::time_point next = now + kKeeperLooksEvery;
  for (const place& p : places) {
    switch (p.state) {
      case phase::busy:
        if (!p.killed) next = std::min(next, backstop_look_at(p));
        break;
      case phase::starting:
      case phase::preparing:
        if (!p.killed) next = std::min(next, p.deadline);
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

pool_state::clock::time_point pool_state::backstop_look_at(const place& p) const {
  return p.cpu_seen_for == p.since ? p.look_again_at : p.since + wall_backstop;
}

// Past the wall-clock bound, an evaluator is killed once it has used no
// processor time for a quarter of that bound, or a second if that is longer
// (stopped, or stuck outside its
// own code), or has used more than its own limit would ever let it (that
// limit failed). One that goes on working, only slowly on a busy host, is
// left to end at its own processor-time limit: it is answered later, but
// rightly.
void pool_state::keep_backstop(size_t index, clock::time_point now) {
  place& p = places[index];
  if (now - p.since >= kWallLimitTimes * wall_backstop) {
    kill_place(index, loss::overran_wall);
    return;
  }
  std::optional<std::chrono::nanoseconds> cpu = process_cpu_time(p.pid);
  bool first_look = p.cpu_seen_for != p.since;
  bool moved = cpu && (first_look || *cpu > p.cpu_seen);
  bool over = cpu && *cpu > kTimeLimit + kHardStopAfter + kWallBackstopMargin;
  if (!cpu || over || !moved) {
    kill_place(index, loss::runaway);
    return;
  }
  p.cpu_seen = *cpu;
  p.cpu_seen_for = p.since;
  // A second at least: a busy host may leave a working process without the
  // processor for a good part of a second.
  auto window = std::max<clock::duration>(wall_backstop / 4, kLeastStillWindow);
  p.look_again_at = std::min(now + window, p.since + kWallLimitTimes * wall_backstop);
}

void pool_state::keep_deadlines(clock::time_point now, after_unlock* after,
                                           std::vector<size_t>* starts) {
  for (size_t index = 0; index < places.size(); ++index) {
    place& p = places[index];
    // The home of each sees its channel end, and gives the place up.
    switch (p.state) {
      case phase::busy:
        if (!p.killed && backstop_look_at(p) <= now) keep_backstop(index, now);
        break;
      case phase::preparing:
        if (p.deadline <= now) kill_place(index, loss::stuck);
        break;
      case phase::starting:
        if (p.deadline <= now) kill_place(index, loss::start_failed);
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

void pool_state::start_places(const std::vector<size_t>& starts) {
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
    run(&after);
  }
}

void pool_state::keeper_turn(const epoll_event* events, int ready) {
  after_unlock after;
  for (int i = 0; i < ready; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      uint64_t count;
      while (::read(keeper_wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
    } else if ((tag >> 56) == (kPlaceEndTag >> 56)) {
      std::lock_guard<std::mutex> lock(mutex);
      size_t index = static_cast<size_t>(tag & 0xFFFF);
      if (index < places.size()) on_place_ended(index);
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
  run(&after);
  start_places(starts);
}

void pool_state::keeper_loop() {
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


}  // namespace eval
