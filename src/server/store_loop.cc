#include "server/store_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/short_slices.h"
#include "server/systemd.h"
#include "store/durable_view.h"
#include "store/store.h"

namespace server {
namespace {

// epoll tags.
constexpr uint64_t kInboxTag = 1;
constexpr uint64_t kBackgroundTag = 3;
constexpr uint64_t kFollowerTag = 4;
constexpr uint64_t kForwarderTag = 5;
constexpr uint64_t kAcknowledgedTag = 6;

constexpr int kEventsPerWait = 16;

}  // namespace

store_loop::store_loop(persist::store_file& file, mailbox<request_message>& inbox,
                       std::span<io_loop* const> io, std::vector<unique_fd>& listeners,
                       metrics& counters)
    : file_(file),
      inbox_(inbox),
      io_(io.begin(), io.end()),
      listeners_(listeners),
      counters_(counters),
      notifier_(static_cast<size_t>(store::key_count())),
      outcomes_(io.size()) {}

status store_loop::open() {
  epoll_ = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return status::failure(std::string("epoll_create1: ") + std::strerror(errno));
  result<epoll_watch> inbox = epoll_watch::add(epoll_.get(), inbox_.wake_fd(), EPOLLIN, kInboxTag);
  if (!inbox) return inbox.error();
  inbox_watch_ = std::move(*inbox);
  if (follower_ != nullptr) {
    result<epoll_watch> follower =
        epoll_watch::add(epoll_.get(), follower_->wake_fd(), EPOLLIN, kFollowerTag);
    if (!follower) return follower.error();
    follower_watch_ = std::move(*follower);
  }
  if (forwarder_ != nullptr) {
    result<epoll_watch> forwarder =
        epoll_watch::add(epoll_.get(), forwarder_->wake_fd(), EPOLLIN, kForwarderTag);
    if (!forwarder) return forwarder.error();
    forwarder_watch_ = std::move(*forwarder);
  }
  if (source_ != nullptr) file_.record_changes(true);
  if (source_ != nullptr && sync_replicas_ > 0) {
    result<epoll_watch> acknowledged =
        epoll_watch::add(epoll_.get(), source_->acknowledged_fd(), EPOLLIN, kAcknowledgedTag);
    if (!acknowledged) return acknowledged.error();
    acknowledged_watch_ = std::move(*acknowledged);
  }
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

void store_loop::set_replication_source(replication_source* source) { source_ = source; }

void store_loop::set_sync_replicas(size_t replicas, std::chrono::milliseconds timeout) {
  sync_replicas_ = replicas;
  sync_timeout_ = timeout;
}

void store_loop::set_replica(replication_follower* follower, replication::applier* applier,
                             set_forwarder* forwarder) {
  follower_ = follower;
  applier_ = applier;
  forwarder_ = forwarder;
}

// ---------------------------------------------------------------------------
// Stopping

void store_loop::request_stop(const char* why) {
  const char* none = nullptr;
  if (stop_asked_.compare_exchange_strong(none, why)) inbox_.wake();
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
  if (!batch_.empty() || !received_.empty() || !unreplicated_.empty()) return false;
  for (const io_loop* io : io_) {
    if (io->held() > 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Carrying out sets

void store_loop::carry_out() {
  // A client that has gone before its set was taken: the set is dropped.
  gone_.clear();
  for (const request_message& message : received_) {
    if (message.what == request_message::kind::gone) gone_.push_back(message.connection);
  }
  for (const request_message& message : received_) {
    if (message.what != request_message::kind::request) continue;
    if (follower_ != nullptr) {
      // A replica carries no set out itself: only its primary's stream
      // changes it. The primary carries it out, if it can be reached.
      if (forwarder_ != nullptr) {
        forwarder_->submit(message.connection, message.request());
      } else {
        answer(message.connection, outcome_message::kind::reset, reset_reason::replica);
      }
      continue;
    }
    if (std::find(gone_.begin(), gone_.end(), message.connection) != gone_.end()) {
      answer(message.connection, outcome_message::kind::reset, reset_reason::store_deadline);
      continue;
    }
    try {
      if (!store::undo_record_open()) store::begin_undo_record();
      batch_.push_back(store::apply_set_request(message.request()));
      batch_connections_.push_back(message.connection);
    } catch (const std::bad_alloc&) {
      // Out of memory in the middle of a set: it may be applied in part, so
      // the whole batch is taken back, as if its save had failed, and the
      // set is refused too.
      logging::error("out of memory while carrying out a set; it and its batch are reset");
      if (store::undo_record_open()) store::undo_to_mark();
      for (connection_id id : batch_connections_)
        answer(id, outcome_message::kind::reset, reset_reason::out_of_memory);
      batch_.clear();
      batch_connections_.clear();
      answer(message.connection, outcome_message::kind::reset, reset_reason::out_of_memory);
    }
  }
  received_.clear();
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
    // Durable: from now on every evaluation sees it, and only then is any of
    // it acknowledged.
    for (const store::applied_set& set : batch_) {
      for (const store::store_key& key : set.keys)
        store::publish_durable(key, store::get_value(key));
    }
    save_failures_.ended("saving works again");
    // Durable and published: the replicas may have it now, before any set
    // of it is acknowledged.
    hand_changes_over();
  } else {
    // The store goes back to what the file holds, which the durable view
    // still shows; the file's next save writes the whole state.
    save_failures_.occurred(saved.message());
    store::undo_to_mark();
  }
  counters_.keys.set(store::key_count());
  counters_.store_file_bytes.set(static_cast<double>(file_.disk_size()));
  if (saved && source_ != nullptr && sync_replicas_ > 0) {
    // Acknowledged once enough replicas have it too (answer_synced).
    replication_source::place at = source_->end();
    clock::time_point deadline = clock::now() + sync_timeout_;
    for (connection_id id : batch_connections_) unreplicated_.push_back({id, at, deadline});
  } else {
    for (connection_id id : batch_connections_)
      answer(id, saved ? outcome_message::kind::done : outcome_message::kind::reset);
  }
  batch_.clear();
  batch_connections_.clear();
}

void store_loop::answer(connection_id id, outcome_message::kind what, reset_reason why) {
  uint32_t thread = thread_of(id);
  if (thread >= outcomes_.size()) return;
  outcome_message& out = outcomes_[thread].emplace_back();
  out.connection = id;
  out.what = what;
  out.why = why;
}

void store_loop::post_outcomes() {
  for (size_t thread = 0; thread < outcomes_.size(); ++thread) {
    if (outcomes_[thread].empty()) continue;
    io_[thread]->inbox().post(&outcomes_[thread]);
  }
}

// ---------------------------------------------------------------------------
// Replication

void store_loop::hand_changes_over() {
  if (source_ == nullptr) return;
  file_.take_changes(&changes_);
  // What came before the last replacement is in the file that replaced it
  // (and the source opens the file under the name, which is the last one).
  auto last_replace = std::find_if(changes_.rbegin(), changes_.rend(), [](const auto& change) {
    return change.what == persist::store_file::file_change::kind::replace;
  });
  auto first = last_replace == changes_.rend() ? changes_.begin() : std::prev(last_replace.base());
  for (auto change_at = first; change_at != changes_.end(); ++change_at) {
    persist::store_file::file_change& change = *change_at;
    if (change.what == persist::store_file::file_change::kind::replace) {
      std::optional<replication::compacted_file> compacted;
      if (change.compaction) compacted = replication::compacted_file{change.checksum, change.offset};
      source_->file_replaced(change.size, compacted);
    } else if (change.what == persist::store_file::file_change::kind::compaction_begun) {
      source_->compaction_begun(change.offset);
    } else {
      source_->appended(change.offset, change.bytes);
    }
  }
  changes_.clear();
}

void store_loop::answer_synced(clock::time_point now) {
  if (unreplicated_.empty()) return;
  size_t kept = 0;
  for (const awaiting_replicas& waiting : unreplicated_) {
    if (source_->replicas_having(waiting.at) >= sync_replicas_) {
      answer(waiting.connection, outcome_message::kind::done);
    } else if (now >= waiting.deadline) {
      answer(waiting.connection, outcome_message::kind::reset, reset_reason::sync_replicas);
    } else {
      unreplicated_[kept++] = waiting;
    }
  }
  unreplicated_.resize(kept);
}

void store_loop::take_forwarded() {
  forwarder_->take(&forwarded_);
  bool asked = false;
  for (const forward_outcome& outcome : forwarded_) {
    if (!outcome.done) {
      answer(outcome.connection, outcome_message::kind::reset, reset_reason::replica);
      continue;
    }
    awaiting_.push_back({outcome.connection, ++last_token_});
    asked = true;
  }
  forwarded_.clear();
  if (asked) follower_->request_sync(last_token_);
}

void store_loop::follow(clock::time_point now) {
  follower_->take(&stream_);
  bool drop = false;
  for (const stream_item& item : stream_) {
    if (item.what == stream_item::kind::message && !dropping_) {
      if (item.header.type == replication::message_type::epoch) {
        // Its clients' ports, and whether it waits for acknowledgements
        // (--sync-replicas).
        replication::announcement said = replication::decode_announcement(item.payload);
        if (forwarder_ != nullptr)
          forwarder_->set_primary_ports(said.client_port, said.tls_client_port);
        follower_->set_prompt_acknowledgements(said.prompt);
        prompt_acknowledgements_ = said.prompt;
      }
      if (item.header.type == replication::message_type::synced) {
        // Everything before it is applied first; then the sets it answers
        // are the replica's too.
        if (status synced = applier_->make_durable(); !synced) {
          logging::error("following " + follower_->primary() + ": " + synced.message() +
                         "; the link is dropped");
          dropping_ = drop = true;
          continue;
        }
        size_t answered = 0;
        while (answered < awaiting_.size() && awaiting_[answered].token <= item.header.number) {
          answer(awaiting_[answered].connection, outcome_message::kind::done);
          ++answered;
        }
        awaiting_.erase(awaiting_.begin(), awaiting_.begin() + static_cast<ptrdiff_t>(answered));
        continue;
      }
    }
    if (item.what == stream_item::kind::link_lost) {
      if (status synced = applier_->make_durable(); !synced) logging::error(synced.message());
      applier_->link_lost();
      copies_in_link_ = 0;
      dropping_ = false;
      said_caught_up_ = false;
      counters_.replica_caught_up.set(0);
      continue;
    }
    if (dropping_) continue;
    if (status taken = applier_->take(item.header, item.payload); !taken) {
      logging::error("following " + follower_->primary() + ": " + taken.message() +
                     "; the link is dropped");
      dropping_ = drop = true;
    }
    if (applier_->take_compaction_done()) {
      // A new file of the primary's history, as a full copy is: the
      // acknowledgements count it.
      ++copies_in_link_;
      counters_.compactions(compaction_outcome::done).add();
      logging::info("following " + follower_->primary() + ": compacted its " +
                    persist::kStoreFileName + " in step with the primary's, " +
                    std::to_string(applier_->at().offset) + " bytes");
    }
    if (applier_->take_copy_done()) {
      ++copies_in_link_;
      counters_.replication_full_copies.add();
      logging::info("following " + follower_->primary() + ": took a full copy of its " +
                    persist::kStoreFileName + ", " + std::to_string(applier_->at().offset) +
                    " bytes, " + std::to_string(store::key_count()) + " keys");
    }
  }
  stream_.clear();
  // A primary that does not wait for acknowledgements sends each of its
  // durable groups as it is made, thousands a second under many setters:
  // the replica syncs what came within kReplicaSyncWindow together, so its
  // own syncs (which take processor time from its evaluations) are at most
  // one per window, and its lag grows by no more than the window. A sync
  // asked for (a passed-on set waiting), a link's end and a primary that
  // waits are never held.
  if (!drop && !prompt_acknowledgements_ && applier_->unsynced()) {
    if (settle_due_ == clock::time_point::max()) settle_due_ = now + kReplicaSyncWindow;
    if (now < settle_due_) return;
  }
  settle_following(drop);
}

void store_loop::settle_following(bool drop) {
  settle_due_ = clock::time_point::max();
  if (status synced = applier_->make_durable(); !synced) {
    logging::error("following " + follower_->primary() + ": " + synced.message() +
                   "; the link is dropped");
    dropping_ = drop = true;
  }
  replication::position at = applier_->at();
  follower_->applied(at, copies_in_link_, applier_->full_copy_wanted(), drop);
  counters_.replication_position_bytes.set(static_cast<double>(at.offset));
  counters_.replication_epoch.set(static_cast<double>(at.epoch));
  counters_.replica_lag_bytes.set(static_cast<double>(applier_->lag()));
  counters_.store_file_bytes.set(static_cast<double>(at.offset));
  counters_.keys.set(store::key_count());
  if (applier_->caught_up() && !said_caught_up_) {
    said_caught_up_ = true;
    counters_.replica_caught_up.set(1);
    logging::info("following " + follower_->primary() + ": caught up, at " +
                  std::to_string(at.offset) + " bytes");
  } else if (!applier_->caught_up() && said_caught_up_) {
    counters_.replica_caught_up.set(0);
    said_caught_up_ = false;
  }
}

// ---------------------------------------------------------------------------
// The loop

int store_loop::wait_timeout(clock::time_point now) {
  clock::time_point next_tick =
      follower_ != nullptr ? clock::time_point::max() : file_.next_tick();
  clock::time_point wake = std::min(next_tick, notifier_.next_deadline());
  if (stopping_) wake = std::min(wake, std::min(stop_deadline_, now + 10ms));
  if (!unreplicated_.empty()) wake = std::min(wake, unreplicated_.front().deadline);
  wake = std::min(wake, settle_due_);
  if (wake == clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

status store_loop::run() {
  (void)ask_for_short_slices(std::chrono::microseconds(100));
  epoll_event events[kEventsPerWait];
  for (;;) {
    clock::time_point now = clock::now();
    int ready = inbox_.wait(epoll_.get(), events, kEventsPerWait, wait_timeout(now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return status::failure(std::string("epoll_wait: ") + std::strerror(errno));
    }
    try {
      if (!turn(events, ready)) break;
    } catch (const std::bad_alloc&) {
      // A last resort: what this turn had in hand may be lost (its
      // connections are reset by their I/O threads' last resort); the
      // server goes on once memory is there again.
      logging::error("out of memory in the store thread; going on");
      std::this_thread::sleep_for(10ms);
    }
  }
  // What a replica took last is made durable before it stops.
  if (follower_ != nullptr && settle_due_ != clock::time_point::max()) settle_following(false);
  // What is left in flight past the bound is reset by the I/O threads as
  // they stop; the batch was saved above.
  for (io_loop* io : io_) io->stop();
  logging::info("stopped");
  return ok_status();
}

bool store_loop::turn(const epoll_event* events, int ready) {
  bool stream_ready = false;
  bool forwarded_ready = false;
  for (int i = 0; i < ready; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kInboxTag) {
      inbox_.clear_wake();
    } else if (tag == kBackgroundTag) {
      file_.on_background_ready();
    } else if (tag == kFollowerTag) {
      stream_ready = true;
    } else if (tag == kForwarderTag) {
      forwarded_ready = true;
    } else if (tag == kAcknowledgedTag) {
      uint64_t count;
      ssize_t ignored = ::read(source_->acknowledged_fd(), &count, sizeof count);
      (void)ignored;
    }
  }
  if (forwarded_ready) take_forwarded();
  if (stream_ready) follow(clock::now());
  if (follower_ != nullptr && settle_due_ <= clock::now()) settle_following(false);
  if (const char* why = stop_asked_.load(); why != nullptr && !stopping_) begin_stop(why);
  inbox_.take(&received_);
  carry_out();
  save_batch();
  if (sync_replicas_ > 0) answer_synced(clock::now());
  post_outcomes();

  clock::time_point now = clock::now();
  if (follower_ == nullptr) file_.tick(now);
  hand_changes_over();
  notifier_.on_turn(static_cast<size_t>(store::key_count()), now);

  if (stopping_) {
    close_listeners_once_released();
    if (drained() || now >= stop_deadline_) return false;
  }
  return true;
}

}  // namespace server
