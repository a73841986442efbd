#include "server/io_loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/yielding_spin.h"
#include "server/net.h"

namespace server {
namespace {

// epoll tags: a connection's is its connection_id, whose top byte is the
// thread's index; these have a top byte no thread has.
constexpr uint64_t kInboxTag = uint64_t{0xFF} << 56;
constexpr uint64_t kFirstListenerTag = kInboxTag + 1;

constexpr int kEventsPerWait = 64;
// Connections accepted from one listener in one turn: enough to keep up
// with a flood, few enough that the turn's other work is not held up.
constexpr int kAcceptsPerTurn = 16;
// Within a turn, the requests received so far go to the store thread, and
// the outcomes that have come are applied, every this many events (and
// accepts): a long turn does not hold up the requests it received first.
constexpr int kExchangeEvery = 8;
// After handing requests to the store thread, the thread looks again
// without sleeping for at most this long, yielding to any thread that wants
// its processor.
constexpr auto kSpin = std::chrono::microseconds(200);
// A connection whose request has been with the store this long is watched
// for a reset by its client (most are answered far sooner, so most are
// never watched).
constexpr auto kWatchWithStoreAfter = std::chrono::milliseconds(10);
// At the cap, a thread with no silent connection of its own lets at most
// this many more in while other threads make room (within the descriptor
// reserve's margin).
constexpr size_t kCapOvershoot = 8;
// Room made for a connection let in above the cap, at a later turn, takes
// no connection younger than this while the connections above the cap are
// few: the thread that let it in would otherwise drop that very one, whose
// client may still be between its connect and its send (on a busy machine,
// for milliseconds), while other threads hold connections that have been
// silent for long.
constexpr auto kYoungestToMakeRoomLater = std::chrono::milliseconds(50);
// A request still with the store thread after this long is reset.
constexpr auto kStoreDeadline = std::chrono::seconds(30);
// At stop, replies still being sent get this long before they are reset.
constexpr auto kLastSends = std::chrono::seconds(1);

// The kind of a request from its bytes: any "=" makes a set.
request_kind request_kind_of(const char* bytes, size_t size) {
  std::string_view text(bytes, size);
  return text.find('=') != std::string_view::npos ? request_kind::set : request_kind::evaluation;
}

}  // namespace

size_t usable_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                               : ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<size_t>(std::max(count, 1L));
}


io_loop::io_loop(uint32_t index, std::span<const int> listeners,
                 mailbox<request_message>& to_store, io_shared& shared, mark_writer marks,
                 io_settings settings)
    : index_(index),
      listeners_(listeners.begin(), listeners.end()),
      to_store_(to_store),
      shared_(shared),
      marks_out_(std::move(marks)),
      settings_(settings) {}

io_loop::~io_loop() = default;

status io_loop::open() {
  epoll_ = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return status::failure(std::string("epoll_create1: ") + std::strerror(errno));
  if (status made = inbox_.open(); !made) return made;
  result<epoll_watch> inbox = epoll_watch::add(epoll_.get(), inbox_.wake_fd(), EPOLLIN, kInboxTag);
  if (!inbox) return inbox.error();
  inbox_watch_ = std::move(*inbox);
  watch_listeners();
  if (listener_watches_.size() != listeners_.size())
    return status::failure(std::string("cannot watch a listener: ") + std::strerror(errno));
  return ok_status();
}

void io_loop::watch_listeners() {
  listener_watches_.clear();
  for (size_t i = 0; i < listeners_.size(); ++i) {
    result<epoll_watch> watch = epoll_watch::add(epoll_.get(), listeners_[i],
                                                 EPOLLIN | EPOLLEXCLUSIVE, kFirstListenerTag + i);
    if (!watch) return;
    listener_watches_.push_back(std::move(*watch));
  }
}

void io_loop::unwatch_listeners() { listener_watches_.clear(); }

void io_loop::stop_accepting() {
  stop_accepting_.store(true);
  inbox_.wake();
}

void io_loop::stop() {
  stop_.store(true);
  inbox_.wake();
}

connection_id io_loop::id_of(uint32_t place) const {
  return make_connection_id(index_, place, places_[place]->serial);
}

io_loop::connection* io_loop::find(connection_id id) {
  if (thread_of(id) != index_) return nullptr;
  uint32_t place = place_of(id);
  if (place >= places_.size()) return nullptr;
  connection* c = places_[place].get();
  if (!c->socket || c->serial != serial_of(id)) return nullptr;
  return c;
}

status io_loop::watch_for(connection& c, uint32_t place, uint32_t events) {
  if (c.watch) {
    if (c.events == events) return ok_status();
    if (status changed = c.watch.modify(events); !changed) return changed;
  } else {
    result<epoll_watch> watch = epoll_watch::add(epoll_.get(), c.socket.get(), events, id_of(place));
    if (!watch) return watch.error();
    c.watch = std::move(*watch);
  }
  c.events = events;
  return ok_status();
}

// ---------------------------------------------------------------------------
// Accepting and receiving

bool io_loop::still_silent(connection_id id, io_clock::time_point now) {
  // Its request may have arrived while its readiness waits in this turn's
  // events: a receive tells. (One that has gone, closed by the receive, has
  // made room as well.)
  receive(place_of(id), now);
  connection* c = find(id);
  return c == nullptr || c->state == phase::receiving;
}

bool io_loop::make_room(io_clock::time_point now, io_clock::duration youngest) {
  // The oldest connection of this thread that has sent nothing goes first:
  // a flood of idle sockets must not lock out clients that send. The
  // timers are in the order of accepting, so once the oldest is too young,
  // so is every other.
  while (!receive_timers_.empty()) {
    if (now - receive_timers_.front().when < youngest) return false;
    connection_id id = receive_timers_.front().id;
    receive_timers_.pop_front();
    connection* c = find(id);
    if (c == nullptr || c->state != phase::receiving) continue;
    if (!still_silent(id, now)) continue;
    if (find(id) != nullptr) close(place_of(id), ending::reset, reset_reason::connection_cap);
    return true;
  }
  return false;
}

void io_loop::evict_for_others(io_clock::time_point now) {
  size_t open = shared_.open.load(std::memory_order_relaxed);
  if (open < settings_.connection_cap) {
    shared_.evictions_wanted.store(0, std::memory_order_relaxed);
    return;
  }
  // Young connections are spared while there is room above the cap; near
  // its end, dropping one beats refusing the next connection outright.
  io_clock::duration youngest = open < settings_.connection_cap + kCapOvershoot / 2
                                    ? io_clock::duration(kYoungestToMakeRoomLater)
                                    : io_clock::duration::zero();
  size_t wanted = shared_.evictions_wanted.load(std::memory_order_relaxed);
  while (wanted > 0) {
    if (!shared_.evictions_wanted.compare_exchange_weak(wanted, wanted - 1,
                                                        std::memory_order_relaxed))
      continue;
    if (!make_room(now, youngest)) {
      shared_.evictions_wanted.fetch_add(1, std::memory_order_relaxed);  // for another thread
      return;
    }
    wanted = shared_.evictions_wanted.load(std::memory_order_relaxed);
  }
}

void io_loop::accept_from(int listener, io_clock::time_point now) {
  for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
    unique_fd socket = accept_connection(listener);
    if (!socket) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory (or a failure that would repeat): the
      // connections wait in the backlog while this thread pauses.
      shared_.accept_paused.occurred(std::string("accepting paused for ") +
                                     std::to_string(settings_.accept_pause.count()) +
                                     " ms: " + std::strerror(errno));
      accepting_ = false;
      accept_resume_ = now + settings_.accept_pause;
      unwatch_listeners();
      return;
    }
    shared_.accept_paused.ended("accepting again");
    size_t open = shared_.open.load(std::memory_order_relaxed);
    if (open >= settings_.connection_cap && !make_room(now, io_clock::duration::zero())) {
      // No silent connection of this thread's to drop: another thread's
      // goes at its next turn, and this one is let in meanwhile, a few
      // above the cap at most (the descriptor reserve's margin holds them).
      if (open >= settings_.connection_cap + kCapOvershoot) {
        continue;  // closed at once, with the listener's reset and no mark
      }
      shared_.evictions_wanted.fetch_add(1, std::memory_order_relaxed);
    }
    uint32_t place;
    if (!free_places_.empty()) {
      place = free_places_.back();
      free_places_.pop_back();
    } else {
      if (places_.size() >= kMaxPlaces) continue;
      place = static_cast<uint32_t>(places_.size());
      places_.push_back(std::make_unique<connection>());
    }
    connection& c = *places_[place];
    c.socket = std::move(socket);
    c.serial = next_serial_++;
    if (next_serial_ == 0) next_serial_ = 1;
    c.state = phase::receiving;
    c.events = 0;
    c.accepted = now;
    c.send_timed = false;
    c.sent = 0;
    shared_.open.fetch_add(1, std::memory_order_relaxed);
    shared_.counters.open_connections.add(1);
    held_.fetch_add(1, std::memory_order_relaxed);
    marks_ += "1\n";
    receive_timers_.push_back({now, id_of(place)});
    receive(place, now);
    if (accepted % kExchangeEvery == kExchangeEvery - 1) exchange_with_store(now);
  }
}

void io_loop::receive(uint32_t place, io_clock::time_point now) {
  connection& c = *places_[place];
  char request[kReceiveSize];
  ssize_t n;
  do {
    n = ::recv(c.socket.get(), request, sizeof request, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!watch_for(c, place, EPOLLIN)) close(place, ending::abandoned);
    return;
  }
  if (n < 0) {
    close(place, ending::abandoned);  // the client has gone (reset): nothing to carry out
    return;
  }
  if (static_cast<size_t>(n) > kRequestLimit) {
    // Too long: refused, nothing applied.
    shared_.counters.requests(request_kind_of(request, kReceiveSize), request_outcome::refused)
        .add();
    close(place, ending::reset, reset_reason::too_long);
    return;
  }
  // Zero bytes: the client ended its side without a word, an empty request.
  std::string_view bytes(request, static_cast<size_t>(n));
  bytes = bytes.substr(0, bytes.find('\0'));
  request_message& message = to_post_.emplace_back();
  message.connection = id_of(place);
  message.what = request_message::kind::request;
  message.length = static_cast<uint8_t>(bytes.size());
  std::memcpy(message.text, bytes.data(), bytes.size());
  c.state = phase::with_store;
  c.is_set = request_kind_of(bytes.data(), bytes.size()) == request_kind::set;
  c.handed = now;
  handed_.push_back({now, message.connection});
  // Nothing to hear from it now but a reset, which is looked for only if
  // the store takes long (see kWatchWithStoreAfter).
  if (c.watch && !watch_for(c, place, 0)) close(place, ending::abandoned);
}

// ---------------------------------------------------------------------------
// Outcomes, replies and closing

void io_loop::apply(outcome_message& outcome, io_clock::time_point now) {
  connection* c = find(outcome.connection);
  if (c == nullptr || c->state != phase::with_store) return;  // gone meanwhile
  uint32_t place = place_of(outcome.connection);
  switch (outcome.what) {
    case outcome_message::kind::done:
      close(place, ending::done);
      return;
    case outcome_message::kind::reset:
      close(place, ending::reset, outcome.why);
      return;
    case outcome_message::kind::reply:
      c->state = phase::sending;
      c->reply = std::move(outcome.reply);
      c->reply_bytes = std::move(outcome.reply_bytes);
      c->sent = 0;
      c->deadline = now + settings_.send_timeout;
      send_reply(place, now);
      return;
  }
}

void io_loop::send_reply(uint32_t place, io_clock::time_point now) {
  connection& c = *places_[place];
  while (c.sent < c.reply.size()) {
    ssize_t n = ::send(c.socket.get(), c.reply.data() + c.sent, c.reply.size() - c.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      close(place, ending::abandoned);  // the client has gone
      return;
    }
    if (now >= c.deadline) {
      close(place, ending::reset, reset_reason::send_timeout);
      return;
    }
    if (!c.send_timed) {
      c.send_timed = true;
      send_timers_.push_back({c.deadline, id_of(place)});
    }
    if (!watch_for(c, place, EPOLLOUT)) close(place, ending::abandoned);
    return;
  }
  close(place, ending::done);
}

void io_loop::close(uint32_t place, ending how, reset_reason why) {
  connection& c = *places_[place];
  metrics& counters = shared_.counters;
  if (c.state != phase::receiving) {
    request_kind kind = c.is_set ? request_kind::set : request_kind::evaluation;
    request_outcome outcome = how == ending::done    ? request_outcome::done
                              : how == ending::reset ? request_outcome::reset
                                                     : request_outcome::abandoned;
    counters.requests(kind, outcome).add();
  }
  if (how == ending::reset) counters.resets(why).add();
  counters.open_connections.add(-1);
  if (how == ending::done) {
    // Carried out: the orderly close is what tells the client so. Should
    // the option not come off, the client sees a reset and takes its
    // request as not carried out, which is the safe mistake; it is said.
    status cleared = set_reset_on_close(c.socket.get(), false);
    if (!cleared)
      logging::warning("a connection is reset although its request was carried out: " +
                       cleared.message());
  }
  // The mark goes to the console before the close can be seen: a client
  // that connects again once it sees the close is accepted after it, so
  // clients one after another show "1" "0" "1" "0", whichever threads
  // serve them.
  marks_ += "0\n";
  marks_out_(marks_);
  marks_.clear();
  c.watch.remove();
  c.socket.reset();
  c.events = 0;
  std::string().swap(c.reply);
  c.reply_bytes.reset();
  free_places_.push_back(place);
  shared_.open.fetch_sub(1, std::memory_order_relaxed);
  held_.fetch_sub(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Deadlines and the turn

io_clock::duration io_loop::receive_timeout() const {
  // Full length up to half the cap; from there it shrinks with the room
  // left, down to the shortest at the cap.
  size_t open = shared_.open.load(std::memory_order_relaxed);
  size_t cap = std::max<size_t>(settings_.connection_cap, 1);
  io_clock::duration full = settings_.receive_timeout;
  if (open * 2 <= cap) return full;
  size_t left = open >= cap ? 0 : cap - open;
  auto shrunk = full * static_cast<int64_t>(left) * 2 / static_cast<int64_t>(cap);
  return std::max<io_clock::duration>(shrunk, settings_.shortest_receive_timeout);
}

void io_loop::expire(io_clock::time_point now) {
  // Entries of connections that have moved on are dropped from the front
  // as they come up, so the queues hold about the connections in each phase.
  auto drop_stale = [&](std::deque<timer>* timers, phase current) {
    while (!timers->empty()) {
      connection* c = find(timers->front().id);
      if (c != nullptr && c->state == current) return;
      timers->pop_front();
    }
  };
  drop_stale(&receive_timers_, phase::receiving);
  evict_for_others(now);
  drop_stale(&send_timers_, phase::sending);
  drop_stale(&handed_, phase::with_store);
  io_clock::duration timeout = receive_timeout();
  while (!receive_timers_.empty() && receive_timers_.front().when + timeout <= now) {
    connection_id id = receive_timers_.front().id;
    receive_timers_.pop_front();
    connection* c = find(id);
    // Silent: reset, so that a request sent after the time-out is never
    // taken for carried out.
    if (c != nullptr && c->state == phase::receiving && still_silent(id, now) &&
        find(id) != nullptr)
      close(place_of(id), ending::reset, reset_reason::receive_timeout);
  }
  while (!send_timers_.empty() && send_timers_.front().when <= now) {
    connection_id id = send_timers_.front().id;
    send_timers_.pop_front();
    connection* c = find(id);
    // A reply not taken in time: abandoned, so the client sees a reset, not
    // a cut reply that looks whole.
    if (c != nullptr && c->state == phase::sending)
      close(place_of(id), ending::reset, reset_reason::send_timeout);
  }
  while (!handed_.empty() && handed_.front().when + kWatchWithStoreAfter <= now) {
    timer t = handed_.front();
    handed_.pop_front();
    connection* c = find(t.id);
    if (c == nullptr || c->state != phase::with_store) continue;
    // EPOLLERR and EPOLLHUP are always reported: a reset by the client.
    if (!watch_for(*c, place_of(t.id), 0)) {
      close(place_of(t.id), ending::abandoned);
      continue;
    }
    long_with_store_.push_back(t);
  }
  drop_stale(&long_with_store_, phase::with_store);
  while (!long_with_store_.empty() && long_with_store_.front().when + kStoreDeadline <= now) {
    connection_id id = long_with_store_.front().id;
    long_with_store_.pop_front();
    connection* c = find(id);
    // The store thread answers every request long before this (an
    // evaluation's queue and time limits, a save): a last resort, so that
    // no connection waits for ever.
    if (c != nullptr && c->state == phase::with_store)
      close(place_of(id), ending::reset, reset_reason::store_deadline);
  }
}

int io_loop::wait_timeout(io_clock::time_point now) {
  if (!to_post_.empty() || !marks_.empty()) return 0;
  // Outcomes are due within microseconds: looking again beats being woken,
  // as long as no other thread wants this processor (yielding_spin.h).
  if (spin_ && spin_->again()) return 0;
  spin_.reset();
  io_clock::time_point wake = io_clock::time_point::max();
  if (!receive_timers_.empty()) {
    wake = std::min(wake, receive_timers_.front().when + receive_timeout());
    // Other threads' accepts shrink the time-out meanwhile: under pressure,
    // looked at again soon.
    size_t open = shared_.open.load(std::memory_order_relaxed);
    if (open * 2 > settings_.connection_cap)
      wake = std::min(wake, now + settings_.shortest_receive_timeout);
  }
  if (!send_timers_.empty()) wake = std::min(wake, send_timers_.front().when);
  if (!handed_.empty()) wake = std::min(wake, handed_.front().when + kWatchWithStoreAfter);
  if (!long_with_store_.empty())
    wake = std::min(wake, long_with_store_.front().when + kStoreDeadline);
  if (!accepting_ && !stop_accepting_.load(std::memory_order_relaxed))
    wake = std::min(wake, accept_resume_);
  if (stop_.load(std::memory_order_relaxed)) wake = std::min(wake, stopped_at_ + kLastSends);
  if (wake == io_clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

void io_loop::end_turn() {
  post_requests();
  if (!marks_.empty()) {
    marks_out_(marks_);
    marks_.clear();
  }
}

void io_loop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    try {
      end_turn();
    } catch (const std::bad_alloc&) {
      logging::error("out of memory in an I/O thread; going on");
    }
    if (stopping_ && held_.load(std::memory_order_relaxed) == 0) return;
    io_clock::time_point now = io_clock::now();
    int ready = inbox_.wait(epoll_.get(), events, kEventsPerWait, wait_timeout(now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      logging::error(std::string("I/O thread: epoll_wait: ") + std::strerror(errno));
      ready = 0;
    }
    try {
      turn(events, ready);
    } catch (const std::bad_alloc&) {
      // A last resort: a connection whose step failed is ended by its
      // deadline; the thread goes on once memory is there again.
      logging::error("out of memory in an I/O thread; going on");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void io_loop::post_requests() {
  if (to_post_.empty()) return;
  to_store_.post(&to_post_);
  spin_.emplace(kSpin);
}

void io_loop::apply_outcomes(io_clock::time_point now) {
  inbox_.take(&outcomes_);
  for (outcome_message& outcome : outcomes_) apply(outcome, now);
  outcomes_.clear();
}

void io_loop::exchange_with_store(io_clock::time_point now) {
  post_requests();
  apply_outcomes(now);
}

void io_loop::turn(const epoll_event* events, int ready) {
  io_clock::time_point now = io_clock::now();
  for (int i = 0; i < ready; ++i) {
    if (i % kExchangeEvery == kExchangeEvery - 1) exchange_with_store(now);
    uint64_t tag = events[i].data.u64;
    if (tag == kInboxTag) {
      inbox_.clear_wake();
    } else if (tag >= kFirstListenerTag) {
      if (accepting_ && !stop_accepting_.load(std::memory_order_relaxed))
        accept_from(listeners_[tag - kFirstListenerTag], now);
    } else if (connection* c = find(tag)) {
      uint32_t place = place_of(tag);
      switch (c->state) {
        case phase::receiving:
          receive(place, now);
          break;
        case phase::sending:
          send_reply(place, now);
          break;
        case phase::with_store:
          if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
            // The client has gone: its evaluation need not run on.
            request_message& gone = to_post_.emplace_back();
            gone.connection = tag;
            gone.what = request_message::kind::gone;
            close(place, ending::abandoned);
          }
          break;
      }
    }
  }
  apply_outcomes(now);

  now = io_clock::now();
  if (stop_accepting_.load(std::memory_order_relaxed)) {
    if (!released_.load(std::memory_order_relaxed)) {
      unwatch_listeners();
      released_.store(true);
    }
  } else if (!accepting_ && now >= accept_resume_) {
    accepting_ = true;
    watch_listeners();
  }
  if (stop_.load() && !stopping_) {
    // The store thread posted its last outcomes before it asked this: they
    // are all in the mailbox now.
    stopping_ = true;
    stopped_at_ = now;
    unwatch_listeners();
    apply_outcomes(now);
    // The store will answer nothing more: whatever has not got its outcome
    // is reset. Replies being sent get a last short while.
    for (uint32_t place = 0; place < places_.size(); ++place) {
      connection& c = *places_[place];
      if (c.socket && c.state != phase::sending) close(place, ending::reset);
    }
  }
  if (stopping_ && now >= stopped_at_ + kLastSends) {
    for (uint32_t place = 0; place < places_.size(); ++place) {
      if (places_[place]->socket) close(place, ending::reset);
    }
  }
  expire(now);
}

}  // namespace server
