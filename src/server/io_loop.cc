#include "server/io_loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/short_slices.h"
#include "common/yielding_spin.h"
#include "eval/substitute.h"
#include "server/net.h"
#include "store/durable_view.h"

namespace server {
namespace {

// epoll tags: a connection's is its connection_id, whose top byte is the
// thread's index; an evaluator channel's has the pool's own top byte; these
// have a top byte neither has.
constexpr uint64_t kInboxTag = uint64_t{0xFF} << 56;
constexpr uint64_t kFirstListenerTag = kInboxTag + 1;
static_assert(kMaxIoThreads < 0xFE);

constexpr int kEventsPerWait = 64;
// How long an I/O thread with evaluations out looks for their replies
// before it sleeps. 50 µs: about the median evaluation's way through its
// evaluator on an idle machine. At one to four requests at a time it took
// the rate from 0.89x to 0.92x of the process-isolation floor's, for about
// the same processor time per request: a thread woken from sleep costs
// nearly as much as the spin.
constexpr auto kEvaluationSpin = std::chrono::microseconds(50);
// Connections accepted from one listener in one turn: enough to keep up
// with a flood, few enough that the turn's other work is not held up.
constexpr int kAcceptsPerTurn = 16;
// Within a turn, the sets received so far go to the store thread, and the
// outcomes that have come are applied, every this many events (and
// accepts): a long turn does not hold up the requests it received first.
constexpr int kExchangeEvery = 8;
// A connection whose request has been with the store or an evaluator this
// long is watched for a reset by its client (most are answered far sooner,
// so most are never watched).
constexpr auto kWatchAfter = std::chrono::milliseconds(10);
// A request still unanswered after this long is given up: a last resort,
// since the store thread and the pool answer every request long before.
// An evaluation is then cancelled and reset; a set is dropped if the store
// has not yet carried it out, and waits for its outcome otherwise.
constexpr auto kLastResort = std::chrono::seconds(120);
// At stop, replies still being sent get this long before they are reset.
constexpr auto kLastSends = std::chrono::seconds(1);
// "accepting again" once no thread has had to pause for this long.
constexpr auto kAcceptingAgainAfter = std::chrono::seconds(5);

// The kind of a request from its bytes: any "=" makes a set.
request_kind request_kind_of(const char* bytes, size_t size) {
  std::string_view text(bytes, size);
  return text.find('=') != std::string_view::npos ? request_kind::set : request_kind::evaluation;
}

evaluation_outcome counted_as(eval::outcome o) {
  switch (o) {
    case eval::outcome::error:
      return evaluation_outcome::error;
    case eval::outcome::time_limit:
      return evaluation_outcome::time_limit;
    case eval::outcome::memory_limit:
      return evaluation_outcome::memory_limit;
    case eval::outcome::evaluator_failure:
      return evaluation_outcome::evaluator_failure;
    default:
      return evaluation_outcome::reply;
  }
}

// What an evaluation's outcome does to its connection.
outcome_message message_of(eval::finished done) {
  outcome_message message;
  message.connection = done.ticket;
  switch (done.outcome) {
    case eval::outcome::not_run:
      message.what = outcome_message::kind::reset;
      message.why = reset_reason::not_run;
      break;
    case eval::outcome::too_large:
      message.what = outcome_message::kind::reset;
      message.why = reset_reason::reply_budget;
      break;
    default:
      message.what = outcome_message::kind::reply;
      message.evaluated = counted_as(done.outcome);
      message.reply = std::move(done.reply);
      message.reply_bytes = std::move(done.bytes);
      break;
  }
  return message;
}

int64_t ticks(io_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

size_t usable_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                               : ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<size_t>(std::max(count, 1L));
}

io_loop::io_loop(uint32_t index, std::span<const listener_socket> listeners,
                 mailbox<request_message>& to_store, eval::evaluator_pool& pool,
                 io_shared& shared, mark_writer marks, io_settings settings)
    : index_(index),
      listeners_(listeners.begin(), listeners.end()),
      to_store_(to_store),
      pool_(pool),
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

eval::pool_client io_loop::as_pool_client() {
  eval::pool_client client;
  client.epoll_fd = epoll_.get();
  client.post = [this](eval::finished done) { inbox_.post(message_of(std::move(done))); };
  return client;
}

void io_loop::watch_listeners() {
  listener_watches_.clear();
  for (size_t i = 0; i < listeners_.size(); ++i) {
    result<epoll_watch> watch = epoll_watch::add(epoll_.get(), listeners_[i].fd,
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

bool io_loop::make_room(io_clock::time_point now) {
  // The oldest connection of this thread that has sent nothing goes first:
  // a flood of idle sockets must not lock out clients that send.
  while (!receive_timers_.empty()) {
    connection_id id = receive_timers_.front().id;
    receive_timers_.pop_front();
    connection* c = find(id);
    if (c == nullptr || c->state != phase::receiving) continue;
    if (!still_silent(id, now)) continue;
    if (find(id) != nullptr) close(place_of(id), ending::reset, reset_reason::connection_cap);
    // Closed at once, not at the turn's end: the room is for the
    // connection being admitted now.
    finish_closes();
    return true;
  }
  return false;
}

bool io_loop::admit(io_clock::time_point now) {
  // Counted first, so that threads admitting at once never pass the cap
  // together; given back if there is no room.
  size_t before = shared_.open.fetch_add(1, std::memory_order_relaxed);
  if (before < settings_.connection_cap) return true;
  if (make_room(now)) return true;
  shared_.open.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void io_loop::accept_from(const listener_socket& listener, io_clock::time_point now) {
  for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
    unique_fd socket = accept_connection(listener.fd);
    if (!socket) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory (or a failure that would repeat): the
      // connections wait in the backlog while this thread pauses.
      shared_.accept_paused.occurred(std::string("accepting paused for ") +
                                     std::to_string(settings_.accept_pause.count()) +
                                     " ms: " + std::strerror(errno));
      shared_.last_pause.store(ticks(now), std::memory_order_relaxed);
      accepting_ = false;
      paused_ = true;
      accept_resume_ = now + settings_.accept_pause;
      unwatch_listeners();
      return;
    }
    take_in(std::move(socket), now, false, listener.tls);
    if (accepted % kExchangeEvery == kExchangeEvery - 1) exchange(now);
  }
}

void io_loop::take_in(unique_fd socket, io_clock::time_point now, bool handed_on, bool over_tls) {
  if (!admit(now)) {
    // No room to make here: the thread with the most connections that
    // have sent nothing can make it. Nobody has one: the connection is
    // closed at once, with the listener's reset and no mark.
    if (handed_on) return;
    size_t best = index_;
    uint32_t most = 0;
    for (size_t i = 0; i < shared_.loops.size(); ++i) {
      uint32_t silent = shared_.silent[i].load(std::memory_order_relaxed);
      if (i != index_ && silent > most) {
        most = silent;
        best = i;
      }
    }
    if (best == index_) return;
    if (shared_.handed_on.fetch_add(1, std::memory_order_relaxed) >=
        kHandedOnPerThread * shared_.loops.size()) {
      shared_.handed_on.fetch_sub(1, std::memory_order_relaxed);
      return;  // enough are on their way: this one is reset
    }
    outcome_message adopt;
    adopt.what = outcome_message::kind::adopt;
    adopt.socket = std::move(socket);
    adopt.over_tls = over_tls;
    shared_.loops[best]->inbox().post(std::move(adopt));
    return;
  }
  uint32_t place;
  if (!free_places_.empty()) {
    place = free_places_.back();
    free_places_.pop_back();
  } else {
    if (places_.size() >= kMaxPlaces) {
      shared_.open.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    place = static_cast<uint32_t>(places_.size());
    places_.push_back(std::make_unique<connection>());
  }
  connection& c = *places_[place];
  c.socket = std::move(socket);
  c.serial = next_serial_++;
  if (next_serial_ == 0) next_serial_ = 1;
  c.state = phase::receiving;
  shared_.silent[index_].fetch_add(1, std::memory_order_relaxed);
  c.events = 0;
  c.store_told = false;
  c.accepted = now;
  c.send_timed = false;
  c.sent = 0;
  c.handshaken = false;
  shared_.counters.open_connections.add(1);
  held_.fetch_add(1, std::memory_order_relaxed);
  marks_ += "1\n";
  receive_timers_.push_back({now, id_of(place)});
  if (over_tls) {
    result<tls_session> session = tls_session::start(shared_.tls->current(), c.socket.get());
    if (!session) {
      logging::error(session.error().message());
      close(place, ending::reset, reset_reason::out_of_memory);
      return;
    }
    c.tls.emplace(std::move(*session));
  }
  receive(place, now);
}

void io_loop::set_phase(connection& c, phase next) {
  if (c.state == phase::receiving && next != phase::receiving)
    shared_.silent[index_].fetch_sub(1, std::memory_order_relaxed);
  if (c.state == phase::evaluating) --evaluating_;
  if (next == phase::evaluating) ++evaluating_;
  c.state = next;
}

void io_loop::receive(uint32_t place, io_clock::time_point now) {
  connection& c = *places_[place];
  if (c.tls) {
    receive_tls(place, now);
    return;
  }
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
  take_request(place, request, static_cast<size_t>(n), now);
}

void io_loop::receive_tls(uint32_t place, io_clock::time_point now) {
  connection& c = *places_[place];
  auto wait_for = [&](tls_progress progress) {
    if (!watch_for(c, place, progress == tls_progress::want_write ? EPOLLOUT : EPOLLIN))
      close(place, ending::abandoned);
  };
  if (!c.handshaken) {
    tls_step step = c.tls->handshake();
    switch (step.progress) {
      case tls_progress::done:
        c.handshaken = true;
        shared_.counters.tls_handshakes(c.tls->resumed()).add();
        // A resumed handshake ends with the client's Finished and nothing
        // from the server: a client that sends its request as a second
        // write would hold it (Nagle) for the ACK, which is delayed some
        // 40 ms. (A full one ends with the session ticket, which carries
        // the ACK.) Should the option fail, the request is only later.
        if (c.tls->resumed()) (void)ack_now(c.socket.get());
        break;
      case tls_progress::want_read:
      case tls_progress::want_write:
        wait_for(step.progress);
        return;
      case tls_progress::closed:
        close(place, ending::abandoned);  // gone before it said anything
        return;
      case tls_progress::failed:
        shared_.counters.tls_handshake_failures(step.failure).add();
        shared_.handshake_failed.occurred(step.error);
        close(place, ending::reset, reset_reason::tls_handshake);
        return;
    }
  }
  char request[kReceiveSize];
  tls_step step = c.tls->read(request);
  switch (step.progress) {
    case tls_progress::done:
      take_request(place, request, step.bytes, now);
      return;
    case tls_progress::want_read:
    case tls_progress::want_write:
      wait_for(step.progress);
      return;
    case tls_progress::closed:
      // The client ended its side without a word, an empty request.
      take_request(place, request, 0, now);
      return;
    case tls_progress::failed:
      close(place, ending::abandoned);  // a broken stream: nothing to carry out
      return;
  }
}

void io_loop::take_request(uint32_t place, const char* request, size_t n,
                           io_clock::time_point now) {
  connection& c = *places_[place];
  if (n > kRequestLimit) {
    // Too long: refused, nothing applied.
    shared_.counters.requests(request_kind_of(request, kReceiveSize), request_outcome::refused)
        .add();
    close(place, ending::reset, reset_reason::too_long);
    return;
  }
  // Zero bytes: the client ended its side without a word, an empty request.
  std::string_view bytes(request, n);
  bytes = bytes.substr(0, bytes.find('\0'));
  c.is_set = request_kind_of(bytes.data(), bytes.size()) == request_kind::set;
  c.handed = now;
  // Nothing to hear from it now but a reset, which is looked for only if
  // the answer takes long (see kWatchAfter).
  if (c.watch && !watch_for(c, place, 0)) {
    close(place, ending::abandoned);
    return;
  }
  handed_.push_back({now, id_of(place)});
  if (!c.is_set) {
    evaluate(place, bytes, now);
    return;
  }
  set_phase(c, phase::with_store);
  request_message& message = to_post_.emplace_back();
  message.connection = id_of(place);
  message.what = request_message::kind::request;
  message.length = static_cast<uint8_t>(bytes.size());
  std::memcpy(message.text, bytes.data(), bytes.size());
}

void io_loop::evaluate(uint32_t place, std::string_view text, io_clock::time_point now) {
  connection& c = *places_[place];
  set_phase(c, phase::evaluating);
  // Durable values only: every set acknowledged before this request came is
  // there, and nothing a failed save could take back.
  pool_.submit(index_, id_of(place), eval::substitute_references(text, store::durable_value),
               now, &evaluated_);
  // The thread's only evaluation goes at once; others are gathered and go
  // to their evaluators together, each a write and a wake-up fewer.
  if (evaluating_ == 1) pool_.flush(index_);
}

// ---------------------------------------------------------------------------
// Outcomes, replies and closing

void io_loop::apply(outcome_message& outcome, io_clock::time_point now) {
  connection* c = find(outcome.connection);
  if (c == nullptr || (c->state != phase::with_store && c->state != phase::evaluating))
    return;  // gone meanwhile
  uint32_t place = place_of(outcome.connection);
  c->store_told = true;
  switch (outcome.what) {
    case outcome_message::kind::done:
      // Over TLS the close_notify says it first, which may have to wait
      // for room in the socket.
      if (c->tls) {
        start_sending(*c, place, std::string(), now);
        return;
      }
      close(place, ending::done);
      return;
    case outcome_message::kind::reset:
      close(place, ending::reset, outcome.why);
      return;
    case outcome_message::kind::reply:
      shared_.counters.evaluations(outcome.evaluated).add();
      c->reply_bytes = std::move(outcome.reply_bytes);
      start_sending(*c, place, std::move(outcome.reply), now);
      return;
    case outcome_message::kind::adopt:
      return;  // taken in apply_outcomes
  }
}

void io_loop::start_sending(connection& c, uint32_t place, std::string reply,
                            io_clock::time_point now) {
  set_phase(c, phase::sending);
  c.reply = std::move(reply);
  c.sent = 0;
  c.deadline = now + settings_.send_timeout;
  send_reply(place, now);
}

void io_loop::send_reply(uint32_t place, io_clock::time_point now) {
  connection& c = *places_[place];
  if (c.tls) {
    send_tls(place, now);
    return;
  }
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
    wait_to_send(place, now, EPOLLOUT);
    return;
  }
  close(place, ending::done);
}

void io_loop::wait_to_send(uint32_t place, io_clock::time_point now, uint32_t events) {
  connection& c = *places_[place];
  if (now >= c.deadline) {
    close(place, ending::reset, reset_reason::send_timeout);
    return;
  }
  if (!c.send_timed) {
    c.send_timed = true;
    send_timers_.push_back({c.deadline, id_of(place)});
  }
  if (!watch_for(c, place, events)) close(place, ending::abandoned);
}

void io_loop::send_tls(uint32_t place, io_clock::time_point now) {
  connection& c = *places_[place];
  tls_step step;
  while (c.sent < c.reply.size()) {
    step = c.tls->write(std::string_view(c.reply).substr(c.sent));
    c.sent += step.bytes;
    if (step.progress != tls_progress::done) break;
  }
  // The whole reply is on its way: the close_notify after it.
  if (c.sent == c.reply.size()) step = c.tls->send_close_notify();
  switch (step.progress) {
    case tls_progress::done:
      close(place, ending::done);
      return;
    case tls_progress::want_read:
    case tls_progress::want_write:
      break;
    case tls_progress::closed:
    case tls_progress::failed:
      close(place, ending::abandoned);  // the client has gone
      return;
  }
  wait_to_send(place, now, step.progress == tls_progress::want_write ? EPOLLOUT : EPOLLIN);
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
  if (c.state == phase::evaluating) {
    // Nothing is wanted of its evaluation any more.
    pool_.cancel(index_, id_of(place));
  } else if (c.state == phase::with_store && how != ending::done && !c.store_told) {
    // A set the store has not yet carried out is not to be.
    request_message& gone = to_post_.emplace_back();
    gone.connection = id_of(place);
    gone.what = request_message::kind::gone;
  }
  if (how == ending::reset) counters.resets(why).add();
  counters.open_connections.add(-1);
  set_phase(c, phase::sending);  // not silent any more
  if (how == ending::done) {
    // Carried out: the orderly close is what tells the client so. Should
    // the option not come off, the client sees a reset and takes its
    // request as not carried out, which is the safe mistake; it is said.
    status cleared = set_reset_on_close(c.socket.get(), false);
    if (!cleared)
      logging::warning("a connection is reset although its request was carried out: " +
                       cleared.message());
  }
  marks_ += "0\n";
  // Without a close_notify, unless one was sent: a connection not carried
  // out is reset with nothing more said.
  c.tls.reset();
  c.watch.remove();
  closing_.push_back(std::move(c.socket));
  c.events = 0;
  std::string().swap(c.reply);
  c.reply_bytes.reset();
  free_places_.push_back(place);
  held_.fetch_sub(1, std::memory_order_relaxed);
}

void io_loop::finish_closes() {
  if (closing_.empty()) return;
  // The marks go to the console before the closes can be seen: a client
  // that connects again once it sees its close is accepted after it, so
  // clients one after another show "1" "0" "1" "0", whichever threads
  // serve them.
  if (!marks_.empty()) {
    marks_out_(marks_);
    marks_.clear();
  }
  size_t closed = closing_.size();
  closing_.clear();
  shared_.open.fetch_sub(closed, std::memory_order_relaxed);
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

void io_loop::give_up_waiting(connection_id id, io_clock::time_point now) {
  connection* c = find(id);
  if (c == nullptr) return;
  if (c->state == phase::evaluating) {
    close(place_of(id), ending::reset, reset_reason::store_deadline);
    return;
  }
  if (c->state != phase::with_store || c->store_told) return;
  // The store answers for a set it has carried out (its outcome is the
  // truth, and comes once its sync ends); one it has not taken yet, it
  // drops and resets.
  c->store_told = true;
  request_message& gone = to_post_.emplace_back();
  gone.connection = id;
  gone.what = request_message::kind::gone;
  (void)now;
}

void io_loop::expire(io_clock::time_point now) {
  // Entries of connections that have moved on are dropped from the front
  // as they come up, so the queues hold about the connections in each phase.
  auto drop_stale = [&](std::deque<timer>* timers, auto still) {
    while (!timers->empty()) {
      connection* c = find(timers->front().id);
      if (c != nullptr && still(*c)) return;
      timers->pop_front();
    }
  };
  auto receiving = [](const connection& c) { return c.state == phase::receiving; };
  auto waiting = [](const connection& c) {
    return c.state == phase::with_store || c.state == phase::evaluating;
  };
  drop_stale(&receive_timers_, receiving);
  drop_stale(&send_timers_, [](const connection& c) { return c.state == phase::sending; });
  drop_stale(&handed_, waiting);
  io_clock::duration timeout = receive_timeout();
  while (!receive_timers_.empty() && receive_timers_.front().when + timeout <= now) {
    connection_id id = receive_timers_.front().id;
    receive_timers_.pop_front();
    connection* c = find(id);
    // Silent: reset, so that a request sent after the time-out is never
    // taken for carried out.
    if (c != nullptr && c->state == phase::receiving && still_silent(id, now) &&
        find(id) != nullptr) {
      if (c->tls && !c->handshaken) {
        shared_.counters.tls_handshake_failures(handshake_failure::timeout).add();
        close(place_of(id), ending::reset, reset_reason::tls_handshake);
      } else {
        close(place_of(id), ending::reset, reset_reason::receive_timeout);
      }
    }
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
  while (!handed_.empty() && handed_.front().when + kWatchAfter <= now) {
    timer t = handed_.front();
    handed_.pop_front();
    connection* c = find(t.id);
    if (c == nullptr || !waiting(*c)) continue;
    // EPOLLERR and EPOLLHUP are always reported: a reset by the client.
    // Should the watch fail, the reset is simply not seen early.
    (void)watch_for(*c, place_of(t.id), 0);
    long_waiting_.push_back(t);
  }
  drop_stale(&long_waiting_, waiting);
  while (!long_waiting_.empty() && long_waiting_.front().when + kLastResort <= now) {
    connection_id id = long_waiting_.front().id;
    long_waiting_.pop_front();
    give_up_waiting(id, now);
  }
  if (paused_ && accepting_ &&
      ticks(now) - shared_.last_pause.load(std::memory_order_relaxed) >=
          std::chrono::duration_cast<io_clock::duration>(kAcceptingAgainAfter).count()) {
    paused_ = false;
    shared_.accept_paused.ended("accepting again");
  }
}

int io_loop::wait_timeout(io_clock::time_point now) {
  if (!to_post_.empty() || !marks_.empty() || !closing_.empty() || !evaluated_.empty()) return 0;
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
  if (!handed_.empty()) wake = std::min(wake, handed_.front().when + kWatchAfter);
  if (!long_waiting_.empty()) wake = std::min(wake, long_waiting_.front().when + kLastResort);
  if (!accepting_ && !stop_accepting_.load(std::memory_order_relaxed))
    wake = std::min(wake, accept_resume_);
  if (paused_ && accepting_) wake = std::min(wake, now + kAcceptingAgainAfter);
  if (stop_.load(std::memory_order_relaxed)) wake = std::min(wake, stopped_at_ + kLastSends);
  if (wake == io_clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

void io_loop::end_turn() {
  pool_.flush(index_);
  post_requests();
  finish_closes();
  if (!marks_.empty()) {
    marks_out_(marks_);
    marks_.clear();
  }
}

void io_loop::run() {
  (void)ask_for_short_slices(std::chrono::microseconds(100));
  epoll_event events[kEventsPerWait];
  for (;;) {
    try {
      end_turn();
    } catch (const std::bad_alloc&) {
      logging::error("out of memory in an I/O thread; going on");
    }
    if (stopping_ && held_.load(std::memory_order_relaxed) == 0) return;
    io_clock::time_point now = io_clock::now();
    int timeout = wait_timeout(now);
    int ready = timeout != 0 && evaluating_ > 0 ? look_while_evaluating(events) : 0;
    if (ready == 0) ready = inbox_.wait(epoll_.get(), events, kEventsPerWait, timeout);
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

int io_loop::look_while_evaluating(epoll_event* events) {
  yielding_spin spin(kEvaluationSpin);
  do {
    int ready = ::epoll_wait(epoll_.get(), events, kEventsPerWait, 0);
    if (ready != 0 || inbox_.maybe_waiting()) return ready;
  } while (spin.again());
  return 0;
}

void io_loop::post_requests() {
  if (to_post_.empty()) return;
  to_store_.post(&to_post_);
}

void io_loop::apply_evaluations(io_clock::time_point now) {
  for (size_t i = 0; i < evaluated_.size(); ++i) {
    outcome_message message = message_of(std::move(evaluated_[i]));
    apply(message, now);
  }
  evaluated_.clear();
}

void io_loop::apply_outcomes(io_clock::time_point now) {
  apply_evaluations(now);
  inbox_.take(&outcomes_);
  for (outcome_message& outcome : outcomes_) {
    if (outcome.what == outcome_message::kind::adopt) {
      if (accepting_ && !stop_accepting_.load(std::memory_order_relaxed))
        take_in(std::move(outcome.socket), now, true, outcome.over_tls);
      outcome.socket.reset();
      shared_.handed_on.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    apply(outcome, now);
  }
  outcomes_.clear();
}

void io_loop::exchange(io_clock::time_point now) {
  pool_.flush(index_);
  post_requests();
  apply_outcomes(now);
}

void io_loop::turn(const epoll_event* events, int ready) {
  io_clock::time_point now = io_clock::now();
  for (int i = 0; i < ready; ++i) {
    if (i % kExchangeEvery == kExchangeEvery - 1) exchange(now);
    uint64_t tag = events[i].data.u64;
    if (tag == kInboxTag) {
      inbox_.clear_wake();
    } else if (eval::evaluator_pool::is_pool_tag(tag)) {
      pool_.on_readable(index_, tag, now, &evaluated_);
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
        case phase::evaluating:
          // The client has gone: its evaluation need not run on, and its
          // set need not be carried out if it has not been yet.
          if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) close(place, ending::abandoned);
          break;
      }
    }
  }
  pool_.flush(index_);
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
    // Whatever has not got its outcome is reset: the store answers nothing
    // more, and the server is about to end its evaluators. Replies being
    // sent get a last short while.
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
