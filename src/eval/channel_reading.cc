// A home reading its channels (pool_state.h): the frames an evaluator
// writes (a slice_over, replies, ready) become outcomes, in the order of the
// evaluations its channel holds; the end of a channel gives its place up.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eval/pool_state.h"

namespace eval {
namespace {

// A readable channel is read this far per call, so that one long reply
// does not hold up its home's turn (the watch is level-triggered: the rest
// is reported again).
constexpr size_t kReadPerCall = size_t{1} << 20;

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

}  // namespace

void pool_state::read_channel(size_t client, uint64_t tag, clock::time_point now,
                              std::vector<finished>* out) {
  auto index = static_cast<size_t>(tag & 0xFF);
  auto generation = static_cast<uint32_t>(tag >> 8);
  after_unlock after;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= places.size()) return;
    const place& p = places[index];
    // An old generation's report, still in this turn's events.
    if (p.generation != generation || p.home != client || !p.replies) return;
  }
  // The home's: nobody else reads or closes the channel (see pool_state.h).
  place& p = places[index];
  size_t total = 0;
  bool open = true;
  while (open && total < kReadPerCall) {
    std::span<char> space = p.reader.space();
    ssize_t n = ::read(p.replies.get(), space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // End of input or an error: the evaluator has ended.
      std::string detail = n < 0 ? std::string("read: ") + std::strerror(errno) : std::string();
      std::lock_guard<std::mutex> lock(mutex);
      channel_ended(index, std::move(detail), client, now, &after, out);
      open = false;
      break;
    }
    total += static_cast<size_t>(n);
    status taken = p.reader.received(static_cast<size_t>(n));
    while (taken && open && p.reader.complete()) {
      frame f = p.reader.take();
      {
        std::lock_guard<std::mutex> lock(mutex);
        open = on_frame(index, std::move(f), client, now, &after, out);
      }
      if (open) taken = p.reader.received(0);
    }
    if (!taken) {
      std::lock_guard<std::mutex> lock(mutex);
      bool starting = p.state == phase::starting;
      bool ran = front_ran(p);
      std::deque<evaluation> jobs = std::move(p.jobs);
      p.jobs.clear();
      uint64_t id = lose(index, starting ? loss::start_failed : loss::broken, taken.message(), now,
                         &after, client, out);
      rehome(std::move(jobs), ran, id, now, &after, client, out);
      open = false;
    }
    // Less than there was room for: the pipe is empty now.
    if (static_cast<size_t>(n) < space.size()) break;
  }
  defer_flushes(client, &after);
  run(&after);
}

bool pool_state::on_frame(size_t index, frame f, size_t caller, clock::time_point now,
                          after_unlock* after, std::vector<finished>* out) {
  place& p = places[index];
  frame_kind kind = f.header.kind;
  bool bare = f.header.length == 0;
  if (kind == frame_kind::ready && bare &&
      (p.state == phase::starting || p.state == phase::preparing)) {
    if (p.state == phase::starting) {
      if (!start_failure.empty()) {
        after->lines.emplace_back(logging::level::info, "evaluators start again");
        start_failure.clear();
      }
      backoff = 0ms;
    }
    p.state = phase::ready;
    p.since = now;
    dispatch(now, after, caller, out);
    return true;
  }
  if (kind == frame_kind::ready && bare && p.state == phase::busy && p.awaiting_ready) {
    p.awaiting_ready = false;  // the next evaluation runs now
    p.since = now;
    return true;
  }
  if (kind == frame_kind::slice_over && bare && p.state == phase::busy && !p.awaiting_ready) {
    p.slice_over = true;
    if (p.jobs.front().dropped) {
      // Its client has gone: nothing is wanted of it.
      kill_place(index, loss::cancelled);
      return true;
    }
    // What waits behind it in the channel goes to other evaluators; its
    // replies, should they come, are dropped.
    std::deque<evaluation> handed_on;
    for (size_t i = 1; i < p.jobs.size(); ++i) {
      evaluation& e = p.jobs[i];
      if (e.ghost || e.dropped) continue;
      handed_on.push_back(e);
      e.ghost = true;
    }
    if (p.where == lane::pool && long_lane_has_room())
      move_to_long_lane(index, now, after, caller, out);
    if (!handed_on.empty()) rehome(std::move(handed_on), false, 0, now, after, caller, out);
    return true;
  }
  if (is_reply(kind) && p.state == phase::busy && !p.awaiting_ready) {
    evaluation done = std::move(p.jobs.front());
    p.jobs.pop_front();
    if (!done.dropped && !done.ghost) {
      finished result;
      result.ticket = done.ticket;
      if (f.dropped) {
        result.outcome = outcome::too_large;
      } else {
        result.outcome = outcome_of(kind);
        result.reply = std::move(f.payload);
        result.bytes = std::move(f.bytes);
      }
      deliver(done.client, std::move(result), after, caller, out);
    }
    bool ready = (f.header.flags & kReadyFlag) != 0;
    if (p.where == lane::long_runners) {
      // Done: a long runner is not used again (whatever waited behind it
      // was handed on when it moved).
      std::deque<evaluation> jobs = std::move(p.jobs);
      p.jobs.clear();
      lose(index, loss::retired, {}, now, after, caller, out);
      rehome(std::move(jobs), false, 0, now, after, caller, out);
      return false;
    }
    p.slice_over = false;
    if (!p.jobs.empty()) {
      // The next one runs once the evaluator's next state is ready.
      p.awaiting_ready = !ready;
      p.since = now;
      return true;
    }
    if (ready) {
      p.state = phase::ready;
      p.since = now;
      dispatch(now, after, caller, out);
      return true;
    }
    p.state = phase::preparing;
    p.deadline = now + wall_backstop;
    p.said_time_limit = kind == frame_kind::time_limit;
    if (p.deadline < keeper_wakes_at) after->wake_keeper = true;
    return true;
  }
  bool starting = p.state == phase::starting;
  bool ran = front_ran(p);
  std::deque<evaluation> jobs = std::move(p.jobs);
  p.jobs.clear();
  uint64_t id = lose(index, starting ? loss::start_failed : loss::broken,
                     "a frame of kind " + std::to_string(static_cast<int>(kind)) + " out of turn",
                     now, after, caller, out);
  rehome(std::move(jobs), ran, id, now, after, caller, out);
  return false;
}

void pool_state::channel_ended(size_t index, std::string detail, size_t caller,
                               clock::time_point now, after_unlock* after,
                               std::vector<finished>* out) {
  place& p = places[index];
  if (p.state == phase::starting) {
    lose(index, loss::start_failed, p.killed ? "it was not ready in time" : "it ended before it was ready",
         now, after, caller, out);
    return;
  }
  if (p.state == phase::preparing && p.said_time_limit && !p.killed) {
    lose(index, loss::stopped_itself, detail, now, after, caller, out);
    return;
  }
  // What it held goes elsewhere: the one it was running once more (its
  // evaluation did not cause this, as far as anyone knows), the others as
  // they are.
  bool ran = front_ran(p);
  std::deque<evaluation> jobs = std::move(p.jobs);
  p.jobs.clear();
  loss why = p.killed ? p.kill_reason : loss::died;
  if (ran && why == loss::overran_wall && !jobs.empty()) {
    // Its evaluation had all the time there is: it is not tried again.
    evaluation front = std::move(jobs.front());
    jobs.pop_front();
    ran = false;
    if (!front.ghost && !front.dropped)
      finish(front.client, front.ticket, outcome::not_run, {}, after, caller, out);
  }
  uint64_t id = lose(index, why, detail, now, after, caller, out);
  rehome(std::move(jobs), ran, id, now, after, caller, out);
}

}  // namespace eval
