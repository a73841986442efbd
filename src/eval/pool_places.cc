// The evaluator pool's places and its queue (pool_state.h): handing
// evaluations over, their outcomes, and giving places up.
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "eval/pool_state.h"

namespace eval {
namespace {

// Starting again after a failed start: the first wait, doubled up to the last.
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{2000};
constexpr const char* kRetrying =
    "; trying again after a backoff (up to every 2 s) until one starts";
static_assert(kLongestBackoff == std::chrono::seconds(2));
// Restart lines: at most this many per window; the others are counted.
constexpr size_t kLinesPerWindow = 10;
constexpr auto kLogWindow = 10s;
// A channel takes another evaluation behind its first only while that one
// has run for less than this: one that takes longer is not waited behind.
constexpr auto kQueueBehindFor = std::chrono::microseconds(500);

std::string seconds_text(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

pool_state::~pool_state() {
  if (keeper.joinable()) {
    stopping.store(true);
    wake();
    keeper.join();
  }
  for (place& p : places) {
    p.watch.remove();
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

void pool_state::deliver(size_t client, finished f, after_unlock* after, size_t caller,
                         std::vector<finished>* out) {
  if (client == caller && out != nullptr) {
    out->push_back(std::move(f));
    return;
  }
  after->posts.push_back(std::move(f));
  after->post_clients.push_back(client);
}

void pool_state::finish(size_t client, uint64_t ticket, outcome o, std::string_view reply,
                        after_unlock* after, size_t caller, std::vector<finished>* out) {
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

bool pool_state::some_pool_place_lives() const {
  // A place waiting for its replacement counts, unless starting has failed
  // (then waiting would not help until a start succeeds again).
  bool starting_works = start_failure.empty();
  return std::any_of(places.begin(), places.end(), [&](const place& p) {
    return p.where == lane::pool &&
           (p.state != phase::empty || p.spawning || (p.start_wanted && starting_works));
  });
}

size_t pool_state::choose_place(size_t client, clock::time_point now) const {
  // In this order: a ready evaluator at home on the client's thread (its
  // reply stays there), room in such an evaluator's channel, any ready
  // evaluator (the one ready most recently: the most likely still in
  // cache), room in any channel. Room: fewer than kChannelDepth waiting,
  // the fewest first, and a first evaluation that has not run long.
  size_t best = kNoHolder;
  int best_rank = 4;
  for (size_t i = 0; i < places.size(); ++i) {
    const place& p = places[i];
    if (p.where != lane::pool || p.unwritable || p.killed) continue;
    bool own = p.home == client;
    int rank;
    if (p.state == phase::ready) {
      rank = own ? 0 : 2;
    } else if ((p.state == phase::busy || p.state == phase::preparing) &&
               p.jobs.size() < kChannelDepth && !p.slice_over &&
               (p.state == phase::preparing || now - p.since < kQueueBehindFor)) {
      rank = own ? 1 : 3;
    } else {
      continue;
    }
    if (rank < best_rank) {
      best = i;
      best_rank = rank;
      continue;
    }
    if (rank > best_rank) continue;
    const place& b = places[best];
    bool better = rank % 2 == 0 ? p.since > b.since : p.jobs.size() < b.jobs.size();
    if (better) best = i;
  }
  return best;
}

bool pool_state::hand(size_t index, evaluation& job, clock::time_point now, after_unlock* after) {
  place& p = places[index];
  {
    std::lock_guard<std::mutex> hold(p.writing);
    if (!p.requests || p.write_failed) {
      // Ended (a write met EPIPE): its home sees the end of its channel;
      // nothing more goes to it meanwhile.
      p.unwritable = true;
      return false;
    }
    // The pipe takes the whole outbox at once: a channel's depth of frames
    // fits it (kExpressionLimit).
    p.outbox += encode_frame(frame_kind::expression, job.expression);
    job.seq = ++p.next_seq;
  }
  std::vector<size_t>& writes = after->flushes;
  if (std::find(writes.begin(), writes.end(), index) == writes.end()) writes.push_back(index);
  if (p.state == phase::ready || p.state == phase::preparing) {
    p.awaiting_ready = p.state == phase::preparing;
    p.state = phase::busy;
    p.slice_over = false;
    p.since = now;
    if (now + wall_backstop < keeper_wakes_at) after->wake_keeper = true;
  }
  p.jobs.push_back(std::move(job));
  return true;
}

bool pool_state::front_ran(place& p) {
  if (p.state != phase::busy || p.awaiting_ready || p.jobs.empty()) return false;
  std::lock_guard<std::mutex> hold(p.writing);
  return p.jobs.front().seq <= p.written_through;
}

void pool_state::place_or_queue(evaluation job, clock::time_point now, after_unlock* after,
                                size_t caller, std::vector<finished>* out) {
  // Queued ones first, in order: nothing new passes them.
  while (queue.empty()) {
    size_t index = choose_place(job.client, now);
    if (index == kNoHolder) break;
    if (hand(index, job, now, after)) return;
  }
  if (!some_pool_place_lives()) {
    // None can be started: waiting would not help.
    finish(job.client, job.ticket, outcome::evaluator_failure,
           "evaluation failed: no evaluator can be started: " + start_failure, after, caller, out);
    return;
  }
  if (job.deadline < keeper_wakes_at) after->wake_keeper = true;
  queue.push_back(std::move(job));
}

void pool_state::dispatch(clock::time_point now, after_unlock* after, size_t caller,
                          std::vector<finished>* out) {
  while (!queue.empty()) {
    size_t index = choose_place(queue.front().client, now);
    if (index == kNoHolder) {
      if (some_pool_place_lives()) return;  // it waits for one
      std::string reply = "evaluation failed: no evaluator can be started: " + start_failure;
      while (!queue.empty()) {
        finish(queue.front().client, queue.front().ticket, outcome::evaluator_failure, reply,
               after, caller, out);
        queue.pop_front();
      }
      return;
    }
    if (hand(index, queue.front(), now, after)) queue.pop_front();
  }
}

void pool_state::rehome(std::deque<evaluation> jobs, bool front_ran, uint64_t dying_id,
                        clock::time_point now, after_unlock* after, size_t caller,
                        std::vector<finished>* out) {
  std::erase_if(jobs, [](const evaluation& e) { return e.ghost || e.dropped; });
  if (jobs.empty()) return;
  // Queued again with a new deadline, which the keeper keeps.
  if (now + queue_deadline < keeper_wakes_at) after->wake_keeper = true;
  // Back to the queue's front, in their order, the first last.
  for (size_t i = jobs.size(); i-- > 1;) {
    jobs[i].deadline = now + queue_deadline;
    queue.push_front(std::move(jobs[i]));
  }
  evaluation first = std::move(jobs.front());
  first.deadline = now + queue_deadline;
  if (!front_ran) {
    queue.push_front(std::move(first));
  } else if (first.attempt == 1) {
    // Its evaluation did not cause this, as far as anyone knows: it goes to
    // another evaluator once.
    ++counts.retried;
    first.attempt = 2;
    queue.push_front(std::move(first));
  } else {
    // The second: judged by how that process ended, once it is reaped.
    auto d = std::find_if(dying_list.begin(), dying_list.end(),
                          [&](const dying& x) { return x.id == dying_id; });
    if (dying_id != 0 && d != dying_list.end()) {
      d->verdict = std::move(first);
    } else {
      finish(first.client, first.ticket, outcome::not_run, {}, after, caller, out);
    }
  }
  dispatch(now, after, caller, out);
}

void pool_state::kill_place(size_t index, loss why) {
  place& p = places[index];
  if (p.killed || p.pid <= 0 || p.ended) return;
  p.killed = true;
  p.kill_reason = why;
  ::kill(p.pid, SIGKILL);  // not yet reaped, so the pid is still ours
}

void pool_state::wake() {
  uint64_t one = 1;
  while (::write(keeper_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void pool_state::flush(size_t index) {
  place& p = places[index];
  std::lock_guard<std::mutex> hold(p.writing);
  std::string_view left = p.outbox;
  while (!left.empty() && !p.write_failed) {
    ssize_t written = ::write(p.requests.get(), left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      p.write_failed = true;  // EPIPE: the evaluator has ended; its home sees it
      break;
    }
    left.remove_prefix(static_cast<size_t>(written));
  }
  if (!p.write_failed) p.written_through = p.next_seq;
  p.outbox.clear();
}

void pool_state::defer_flushes(size_t client, after_unlock* after) {
  if (client >= unflushed.size()) return;
  std::vector<size_t>& mine = unflushed[client];
  for (size_t index : after->flushes) {
    if (std::find(mine.begin(), mine.end(), index) == mine.end()) mine.push_back(index);
  }
  after->flushes.clear();
}

void pool_state::run(after_unlock* after) {
  // The evaluators first: they work while the rest is done.
  for (size_t index : after->flushes) flush(index);
  after->flushes.clear();
  for (size_t i = 0; i < after->posts.size(); ++i) {
    size_t client = after->post_clients[i];
    if (client < clients.size() && clients[client].post)
      clients[client].post(std::move(after->posts[i]));
  }
  after->posts.clear();
  after->post_clients.clear();
  for (auto& [at, line] : after->lines) logging::write(at, line);
  after->lines.clear();
  if (after->wake_keeper) {
    after->wake_keeper = false;
    if (keeper_wake) wake();
  }
}

// ---------------------------------------------------------------------------
// Giving places up

uint64_t pool_state::retire(size_t index, dying line, bool channel_ended, clock::time_point now) {
  place& p = places[index];
  // The registration goes before the descriptor can be reused; closing the
  // request pipe is the evaluator's end of input.
  p.watch.remove();
  {
    std::lock_guard<std::mutex> hold(p.writing);
    p.requests.reset();
    p.outbox.clear();
  }
  p.replies.reset();
  p.reader = frame_reader(reply_budget);
  p.state = phase::empty;
  p.jobs.clear();
  p.slice_over = false;
  p.killed = false;
  p.awaiting_ready = false;
  p.said_time_limit = false;
  p.unwritable = false;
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

void pool_state::want_start(size_t index, clock::time_point at, after_unlock* after) {
  place& p = places[index];
  p.start_at = at;
  p.start_wanted = true;
  after->wake_keeper = true;
}

uint64_t pool_state::lose(size_t index, loss why, std::string_view detail, clock::time_point now,
                          after_unlock* after, size_t caller, std::vector<finished>* out) {
  place& p = places[index];
  bool was_busy = p.state == phase::busy;
  bool in_pool = p.where == lane::pool;
  dying line;
  line.what = "evaluator " + std::to_string(p.pid) + " ";
  switch (why) {
    case loss::runaway:
      ++counts.restarts_runaway;
      line.what += "gave no reply within " + seconds_text(wall_backstop) +
                   " and stopped working (or overran its limits): killed";
      break;
    case loss::overran_wall:
      ++counts.restarts_runaway;
      line.what += "gave no reply within " + seconds_text(kWallLimitTimes * wall_backstop) +
                   " and was killed";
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
    move_overdue(now, after, caller, out);
  }
  return id;
}

bool pool_state::note_start_failure(const std::string& why, clock::time_point now) {
  ++counts.start_failures;
  backoff = std::clamp(backoff * 2, kFirstBackoff, kLongestBackoff);
  for (place& p : places) {
    if (p.where == lane::pool && p.state == phase::empty) p.start_at = now + backoff;
  }
  bool first = start_failure.empty();
  start_failure = why;
  return first;
}

void pool_state::log_restart(std::string line, after_unlock* after) {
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

void pool_state::log_end(const dying& d, after_unlock* after) {
  if (d.what.empty()) return;
  std::string line = d.what + " (" + (d.detail.empty() ? "" : d.detail + "; ") +
                     describe_end(d.wait_status) + ")" + d.then;
  if (d.start_failure) {
    after->lines.emplace_back(logging::level::error, std::move(line));
  } else {
    log_restart(std::move(line), after);
  }
}

void pool_state::install(size_t index, evaluator_ends ends, clock::time_point now) {
  place& p = places[index];
  ++p.generation;
  p.pid = ends.pid;
  p.pidfd = std::move(ends.pidfd);
  p.ended = false;
  p.killed = false;
  p.unwritable = false;
  {
    std::lock_guard<std::mutex> hold(p.writing);
    p.requests = std::move(ends.requests);
    p.outbox.clear();
    p.written_through = p.next_seq;
    p.write_failed = false;
  }
  p.replies = std::move(ends.replies);
  p.reader = frame_reader(reply_budget);
  p.state = phase::starting;
  p.deadline = now + kStartDeadline;
  p.start_wanted = false;
  if (!clients.empty()) {
    // Its home reads it from its first frame on.
    result<epoll_watch> watch = epoll_watch::add(clients[p.home].epoll_fd, p.replies.get(),
                                                 EPOLLIN, p.tag(index));
    if (watch) p.watch = std::move(*watch);
    result<epoll_watch> ended =
        epoll_watch::add(keeper_epoll.get(), p.pidfd.get(), EPOLLIN, kPlaceEndTag | index);
    if (ended) p.pidfd_watch = std::move(*ended);
  }
}

}  // namespace eval
