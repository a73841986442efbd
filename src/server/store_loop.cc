#include "server/store_loop.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/yielding_spin.h"
#include "eval/substitute.h"
#include "server/systemd.h"
#include "store/store.h"

namespace server {
namespace {

// epoll tags.
constexpr uint64_t kInboxTag = 1;
constexpr uint64_t kSignalsTag = 2;
constexpr uint64_t kBackgroundTag = 3;
constexpr uint64_t kFirstEvaluatorTag = 16;

constexpr int kEventsPerWait = 256;
// How long the loop keeps looking without sleeping after its last work:
// while evaluations run or requests stream in, the next event comes within
// microseconds, and being woken costs more than that.
constexpr auto kSpin = std::chrono::microseconds(100);

}  // namespace

store_loop::store_loop(persist::store_file& file, eval::evaluator_pool& pool,
                       mailbox<request_message>& inbox, std::span<io_loop* const> io,
                       std::vector<unique_fd>& listeners, unique_fd signals,
                       metrics& counters)
    : file_(file),
      pool_(pool),
      inbox_(inbox),
      io_(io.begin(), io.end()),
      listeners_(listeners),
      signals_(std::move(signals)),
      counters_(counters),
      notifier_(static_cast<size_t>(store::key_count())),
      outcomes_(io.size()) {}

status store_loop::open() {
  epoll_ = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return status::failure(std::string("epoll_create1: ") + std::strerror(errno));
  result<epoll_watch> inbox = epoll_watch::add(epoll_.get(), inbox_.wake_fd(), EPOLLIN, kInboxTag);
  if (!inbox) return inbox.error();
  inbox_watch_ = std::move(*inbox);
  if (signals_) {
    result<epoll_watch> signals =
        epoll_watch::add(epoll_.get(), signals_.get(), EPOLLIN, kSignalsTag);
    if (!signals) return signals.error();
    signals_watch_ = std::move(*signals);
  }
  if (status watched = pool_.watch_in(epoll_.get(), kFirstEvaluatorTag); !watched) return watched;
  file_.watch_in(epoll_.get(), kBackgroundTag);
  file_.set_compaction_observer([this](bool done, double seconds) {
    counters_.compactions(done ? compaction_outcome::done : compaction_outcome::failed).add();
    if (done) {
      counters_.compaction_seconds.observe(seconds);
      counters_.store_file_bytes.set(static_cast<double>(file_.disk_size()));
    }
  });
  return ok_status();
}

// ---------------------------------------------------------------------------
// Signals and stopping

void store_loop::on_signal() {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(signals_.get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;
    int number = static_cast<int>(info.ssi_signo);
    if (number == SIGHUP) {
      logging::info("SIGHUP: nothing to reload; serving on");
      continue;
    }
    const char* name = number == SIGINT ? "SIGINT" : "SIGTERM";
    if (stopping_) {
      // A second request to stop: at once. Connections still open are
      // reset by the kernel (reset-on-close), so no client takes a request
      // in flight for carried out.
      logging::warning(std::string(name) + " again: stopping at once");
      std::signal(number, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, number);
      ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(number);
      std::_Exit(128 + number);
    }
    begin_stop(name);
  }
}

void store_loop::begin_stop(const char* why) {
  stopping_ = true;
  stop_deadline_ = clock::now() + kStopBound;
  logging::info(std::string(why) + ": stopping; finishing what is in flight");
  notifier_.stopping();
  for (io_loop* io : io_) io->stop_accepting();
}

void store_loop::close_listeners_once_released() {
  if (listeners_.empty()) return;
  for (const io_loop* io : io_) {
    if (!io->listeners_released()) return;
  }
  listeners_.clear();  // new connections are refused from now on
}

bool store_loop::drained() const {
  if (!batch_.empty() || !received_.empty() || pool_.busy()) return false;
  for (const io_loop* io : io_) {
    if (io->held() > 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Carrying out requests

bool store_loop::reads_batch(std::string_view text) const {
  if (batch_slots_.empty()) return false;
  for (const store::store_key& key : eval::referenced_keys(text)) {
    if (batch_slots_.count(store::slot_of(key)) != 0) return true;
  }
  return false;
}

void store_loop::carry_out(clock::time_point now) {
  for (const request_message& message : received_) {
    try {
      carry_out_one(message, now);
    } catch (const std::bad_alloc&) {
      // Out of memory in the middle of a request: a set may be applied in
      // part, so the whole open batch is taken back, as if its save had
      // failed, and the request is refused too.
      logging::error("out of memory while carrying out a request; it and its batch are reset");
      if (store::undo_record_open()) store::undo_to_mark();
      for (connection_id id : batch_connections_)
        answer(id, outcome_message::kind::reset, reset_reason::out_of_memory);
      batch_.clear();
      batch_connections_.clear();
      batch_slots_.clear();
      if (message.what == request_message::kind::request)
        answer(message.connection, outcome_message::kind::reset, reset_reason::out_of_memory);
    }
  }
  received_.clear();
}

void store_loop::carry_out_one(const request_message& message, clock::time_point now) {
  if (message.what == request_message::kind::gone) {
    pool_.cancel(message.connection, now);
    return;
  }
  std::string_view text = message.request();
  if (text.find('=') != std::string_view::npos) {
    if (!store::undo_record_open()) store::begin_undo_record();
    store::applied_set applied = store::apply_set_request(text);
    for (const store::store_key& key : applied.keys) batch_slots_.insert(store::slot_of(key));
    batch_.push_back(std::move(applied));
    batch_connections_.push_back(message.connection);
  } else {
    // Its reply must not show a value before that value is durable, and
    // it must not show one a failed save takes back: the batch is saved
    // first, so the evaluation reads durable values only.
    if (reads_batch(text)) save_batch();
    // Its deadlines start now, whatever the turn has taken so far.
    pool_.submit(message.connection, eval::substitute_references(text), clock::now(), &finished_);
  }
}

void store_loop::save_batch() {
  if (batch_.empty()) return;
  clock::time_point started = clock::now();
  status saved = ok_status();
  try {
    saved = file_.save_batch(batch_);
  } catch (const std::bad_alloc&) {
    saved = status::failure(std::string("cannot save ") + persist::kStoreFileName +
                            ": out of memory");
  }
  counters_.sync_seconds.observe(std::chrono::duration<double>(clock::now() - started).count());
  counters_.batch_sets.observe(static_cast<double>(batch_.size()));
  counters_.note_save(saved.ok());
  if (saved) {
    store::drop_undo_record();
    save_failures_.ended("saving works again");
  } else {
    // The store goes back to what the file holds, so nobody ever reads a
    // value that was not made durable; the file's next save writes the
    // whole state.
    save_failures_.occurred(saved.message());
    store::undo_to_mark();
  }
  counters_.keys.set(store::key_count());
  counters_.store_file_bytes.set(static_cast<double>(file_.disk_size()));
  for (connection_id id : batch_connections_)
    answer(id, saved ? outcome_message::kind::done : outcome_message::kind::reset);
  batch_.clear();
  batch_connections_.clear();
  batch_slots_.clear();
}

void store_loop::take_finished() {
  for (eval::evaluator_pool::finished& done : finished_) {
    switch (done.outcome) {
      case eval::outcome::not_run:
        answer(done.ticket, outcome_message::kind::reset, reset_reason::not_run);
        continue;
      case eval::outcome::too_large:
        answer(done.ticket, outcome_message::kind::reset, reset_reason::reply_budget);
        continue;
      case eval::outcome::reply:
        counters_.evaluations(evaluation_outcome::reply).add();
        break;
      case eval::outcome::error:
        counters_.evaluations(evaluation_outcome::error).add();
        break;
      case eval::outcome::time_limit:
        counters_.evaluations(evaluation_outcome::time_limit).add();
        break;
      case eval::outcome::memory_limit:
        counters_.evaluations(evaluation_outcome::memory_limit).add();
        break;
      case eval::outcome::evaluator_failure:
        counters_.evaluations(evaluation_outcome::evaluator_failure).add();
        break;
    }
    uint32_t thread = thread_of(done.ticket);
    if (thread >= outcomes_.size()) continue;
    outcome_message& out = outcomes_[thread].emplace_back();
    out.connection = done.ticket;
    out.what = outcome_message::kind::reply;
    out.reply = std::move(done.reply);
    out.reply_bytes = std::move(done.bytes);
  }
  finished_.clear();
}

void store_loop::answer(connection_id id, outcome_message::kind what, reset_reason why) {
  uint32_t thread = thread_of(id);
  if (thread >= outcomes_.size()) return;
  outcome_message& out = outcomes_[thread].emplace_back();
  out.connection = id;
  out.what = what;
  out.why = why;
}

void store_loop::count_restarts() {
  const eval::pool_counts& now = pool_.counts();
  counters_.evaluator_restarts(restart_reason::time_limit)
      .add(now.restarts_runaway - restarts_seen_.restarts_runaway);
  counters_.evaluator_restarts(restart_reason::died)
      .add(now.restarts_died - restarts_seen_.restarts_died);
  counters_.evaluator_restarts(restart_reason::cancelled)
      .add(now.restarts_cancelled - restarts_seen_.restarts_cancelled);
  counters_.long_lane_moves.add(now.moved_to_long_lane - restarts_seen_.moved_to_long_lane);
  counters_.evaluator_start_failures.add(now.start_failures - restarts_seen_.start_failures);
  restarts_seen_ = now;
}

void store_loop::post_outcomes() {
  for (size_t thread = 0; thread < outcomes_.size(); ++thread) {
    if (outcomes_[thread].empty()) continue;
    io_[thread]->inbox().post(&outcomes_[thread]);
  }
}

// ---------------------------------------------------------------------------
// The loop

int store_loop::wait_timeout(clock::time_point now) {
  // Looking again beats being woken, unless other threads want the
  // processor (yielding_spin.h).
  if (spin_ && spin_->again()) return 0;
  spin_.reset();
  clock::time_point wake = std::min({pool_wake_, file_.next_tick(), notifier_.next_deadline()});
  if (stopping_) wake = std::min(wake, std::min(stop_deadline_, now + 10ms));
  if (wake == clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

status store_loop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    clock::time_point now = clock::now();
    pool_wake_ = pool_.next_deadline(now);
    int ready = inbox_.wait(epoll_.get(), events, kEventsPerWait, wait_timeout(now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return status::failure(std::string("epoll_wait: ") + std::strerror(errno));
    }
    try {
      if (!turn(events, ready)) break;
    } catch (const std::bad_alloc&) {
      // A last resort: what this turn had in hand may be lost (its
      // connections are reset by their I/O threads' deadline for the
      // store); the server goes on once memory is there again.
      logging::error("out of memory in the store thread; going on");
      std::this_thread::sleep_for(10ms);
    }
  }
  // What is left in flight past the bound is reset by the I/O threads as
  // they stop; the batch was saved above.
  for (io_loop* io : io_) io->stop();
  logging::info("stopped");
  return ok_status();
}

bool store_loop::turn(const epoll_event* events, int ready) {
  clock::time_point now = clock::now();
  bool worked = ready > 0;
  for (int i = 0; i < ready; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kInboxTag) {
      inbox_.clear_wake();
    } else if (tag == kSignalsTag) {
      on_signal();
    } else if (tag == kBackgroundTag) {
      file_.on_background_ready();
    } else if (tag >= kFirstEvaluatorTag) {
      pool_.on_readable(tag - kFirstEvaluatorTag, now, &finished_);
    }
  }
  inbox_.take(&received_);
  worked = worked || !received_.empty();
  carry_out(now);
  take_finished();
  post_outcomes();
  save_batch();
  post_outcomes();

  now = clock::now();
  if (pool_wake_ <= now) {
    pool_.expire(now, &finished_);
    take_finished();
    post_outcomes();
  }
  file_.tick(now);
  count_restarts();
  notifier_.on_turn(static_cast<size_t>(store::key_count()), now);
  if (worked) spin_.emplace(kSpin);

  if (stopping_) {
    close_listeners_once_released();
    if (drained() || now >= stop_deadline_) return false;
  }
  return true;
}

}  // namespace server
