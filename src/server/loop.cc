#include "server/loop.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "eval/substitute.h"
#include "store/store.h"

namespace server {
namespace {

// epoll tags: a connection's is its descriptor; these lie above any. Every
// listener has the one tag: any of them ready, all are accepted from.
constexpr uint64_t kListenerTag = uint64_t{1} << 40;
constexpr uint64_t kBackgroundTag = kListenerTag + 1;
// The evaluators' channels: this plus the evaluator's index.
constexpr uint64_t kFirstEvaluatorTag = kListenerTag + 2;

constexpr int kEventsPerWait = 512;
// How long the loop keeps looking without sleeping after its last event,
// while an evaluation runs.
constexpr auto kSpin = std::chrono::microseconds(100);
// How often a long turn looks for the evaluators' replies: an evaluation
// takes tens of microseconds, a turn of many connections far longer, and
// an evaluator that has replied idles until it is given the next one.
constexpr auto kPollInterval = std::chrono::microseconds(10);

// Descriptors kept below the soft limit for everything but connections.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kMaxConnections = 10'000;

// An evaluator's ticket names its connection: descriptor and serial.
uint64_t ticket_of(connection_ref ref) {
  return (ref.serial << 32) | static_cast<uint32_t>(ref.fd);
}

void log_line(const std::string& message) {
  std::fprintf(stderr, "value-server: %s\n", message.c_str());
}

}  // namespace

size_t connection_cap_for_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxConnections;
  size_t soft = static_cast<size_t>(limit.rlim_cur);
  if (soft <= 2 * kReservedDescriptors) return soft / 2;
  return std::min(kMaxConnections, soft - kReservedDescriptors);
}

event_loop::event_loop(std::vector<unique_fd> listeners, persist::store_file& file,
                       eval::evaluator_pool& pool, loop_settings settings)
    : file_(file), pool_(pool), settings_(settings) {
  for (unique_fd& socket : listeners) listeners_.push_back({std::move(socket), false});
}

event_loop::~event_loop() = default;

status event_loop::watch(int fd, uint32_t events, uint64_t tag, bool* watched) {
  epoll_event interest{};
  interest.events = events;
  interest.data.u64 = tag;
  int op = *watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_.get(), op, fd, &interest) != 0)
    return status::failure(std::string("epoll_ctl: ") + std::strerror(errno));
  *watched = true;
  return ok_status();
}

connection* event_loop::find(connection_ref ref) {
  if (ref.fd < 0 || static_cast<size_t>(ref.fd) >= connections_.size()) return nullptr;
  connection* c = connections_[static_cast<size_t>(ref.fd)].get();
  return c != nullptr && c->serial == ref.serial ? c : nullptr;
}

// ---------------------------------------------------------------------------
// Accepting and receiving

void event_loop::pause_accepting(clock::time_point now) {
  accepting_ = false;
  accept_resume_ = now + settings_.accept_pause;
  for (listener& l : listeners_) {
    status paused = watch(l.socket.get(), 0, kListenerTag, &l.watched);
    (void)paused;  // the listener stays watched: the pause is then a short spin per turn only
  }
}

void event_loop::accept_pending(clock::time_point now) {
  for (size_t i = 0; i < listeners_.size() && accepting_;) {
    unique_fd socket = accept_connection(listeners_[i].socket.get());
    if (!socket) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ++i;  // this one has none pending: the next listener
        continue;
      }
      // Out of descriptors or memory (or a failure that would repeat):
      // the connection waits in the backlog, and nothing is printed.
      pause_accepting(now);
      return;
    }
    if (open_ >= settings_.connection_cap) continue;  // closed at once, with the listener's reset
    size_t index = static_cast<size_t>(socket.get());
    if (index >= connections_.size()) connections_.resize(index + 1);
    auto c = std::make_unique<connection>();
    c->socket = std::move(socket);
    c->serial = next_serial_++;
    connection& added = *c;
    connections_[index] = std::move(c);
    ++open_;
    marks_ += "1\n";
    // Most clients send with their connect: try the receive at once.
    receive(added, now);
    keep_evaluators_busy();
  }
}

void event_loop::receive(connection& c, clock::time_point now) {
  ssize_t n;
  do {
    n = ::recv(c.socket.get(), c.request, sizeof c.request, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!c.watched) {
      c.deadline = now + settings_.receive_timeout;
      receive_timers_.push_back({c.deadline, {c.socket.get(), c.serial}});
    }
    if (!watch(c.socket.get(), EPOLLIN | EPOLLONESHOT, static_cast<uint64_t>(c.socket.get()),
               &c.watched)) {
      close_connection(c, false);
    }
    return;
  }
  if (n < 0) {
    close_connection(c, true);  // the client has gone (reset): nothing to carry out
    return;
  }
  if (static_cast<size_t>(n) > kRequestLimit) {
    close_connection(c, false);  // too long: refused, nothing applied
    return;
  }
  // Zero bytes: the client ended its side without a word, an empty request.
  c.received = static_cast<uint8_t>(n);
  c.state = phase::queued;
  received_.push_back({c.socket.get(), c.serial});
}

void event_loop::expire(std::deque<timer>* timers, phase expected, clock::time_point now) {
  while (!timers->empty() && timers->front().when <= now) {
    connection* c = find(timers->front().ref);
    timers->pop_front();
    if (c == nullptr || c->state != expected) continue;
    // Silent: closed as if it had sent nothing, without a reset. A reply not
    // taken in time: abandoned, so the client sees a reset, not a cut reply
    // that looks whole.
    close_connection(*c, expected == phase::receiving);
  }
}

// ---------------------------------------------------------------------------
// Carrying out requests

bool event_loop::reads_batch(std::string_view text) const {
  if (batch_slots_.empty()) return false;
  for (const store::store_key& key : eval::referenced_keys(text)) {
    if (batch_slots_.count(store::slot_of(key)) != 0) return true;
  }
  return false;
}

void event_loop::carry_out_requests(clock::time_point now) {
  while (!received_.empty()) {
    connection_ref ref = received_.front();
    received_.pop_front();
    connection* c = find(ref);
    if (c == nullptr) continue;
    std::string_view text = c->text();
    if (text.find('=') != std::string_view::npos) {
      if (!store::undo_record_open()) store::begin_undo_record();
      store::applied_set applied = store::apply_set_request(text);
      for (const store::store_key& key : applied.keys) batch_slots_.insert(store::slot_of(key));
      batch_.push_back(std::move(applied));
      batch_connections_.push_back(ref);
      c->state = phase::awaiting_save;
    } else {
      // Its reply must not show a value before that value is durable, and
      // it must not show one a failed save takes back: the batch is saved
      // first, so the evaluation reads durable values only.
      if (reads_batch(text)) save_batch();
      c->state = phase::evaluating;
      waiting_.push_back({ref, eval::substitute_references(text)});
    }
  }
  dispatch_evaluations(now);
}

void event_loop::dispatch_evaluations(clock::time_point now) {
  while (!waiting_.empty() && pool_.has_free()) {
    waiting_evaluation next = std::move(waiting_.front());
    waiting_.pop_front();
    connection* c = find(next.ref);
    if (c == nullptr) continue;
    if (std::optional<std::string> failed = pool_.submit(ticket_of(next.ref), next.expression, now))
      start_reply(*c, std::move(*failed), now);
  }
}

void event_loop::take_evaluator_replies(clock::time_point now) {
  for (eval::evaluator_pool::finished& done : finished_) {
    connection_ref ref{static_cast<int>(static_cast<uint32_t>(done.ticket)), 0};
    if (ref.fd < 0 || static_cast<size_t>(ref.fd) >= connections_.size()) continue;
    connection* c = connections_[static_cast<size_t>(ref.fd)].get();
    if (c == nullptr || (c->serial & 0xFFFFFFFFu) != (done.ticket >> 32) ||
        c->state != phase::evaluating)
      continue;
    start_reply(*c, std::move(done.reply), now);
  }
  finished_.clear();
}

void event_loop::keep_evaluators_busy() {
  if (!pool_.busy()) return;
  clock::time_point now = clock::now();
  if (now - last_poll_ < kPollInterval) return;
  last_poll_ = now;
  pool_.poll_replies(&finished_);
  if (finished_.empty()) return;
  carry_out_requests(now);
  take_evaluator_replies(now);
}

void event_loop::save_batch() {
  if (batch_.empty()) return;
  status saved = file_.save_batch(batch_);
  if (saved) {
    store::drop_undo_record();
  } else {
    // The store goes back to what the file holds, so nobody ever reads a
    // value that was not made durable; the file's next save writes the
    // whole state.
    log_line(saved.message());
    store::undo_to_mark();
  }
  for (connection_ref ref : batch_connections_) {
    if (connection* c = find(ref)) close_connection(*c, saved.ok());
  }
  batch_.clear();
  batch_connections_.clear();
  batch_slots_.clear();
}

// ---------------------------------------------------------------------------
// Replies and closing

void event_loop::start_reply(connection& c, std::string reply, clock::time_point now) {
  c.state = phase::sending;
  c.reply = std::move(reply);
  c.sent = 0;
  c.deadline = now + settings_.send_timeout;
  send_reply(c, now);
}

void event_loop::send_reply(connection& c, clock::time_point now) {
  while (c.sent < c.reply.size()) {
    ssize_t n = ::send(c.socket.get(), c.reply.data() + c.sent, c.reply.size() - c.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      close_connection(c, false);  // the client has gone
      return;
    }
    if (now >= c.deadline) {
      close_connection(c, false);
      return;
    }
    if (!c.send_waited) {
      c.send_waited = true;
      send_timers_.push_back({c.deadline, {c.socket.get(), c.serial}});
    }
    if (!watch(c.socket.get(), EPOLLOUT | EPOLLONESHOT, static_cast<uint64_t>(c.socket.get()),
               &c.watched)) {
      close_connection(c, false);
    }
    return;
  }
  close_connection(c, true);
}

void event_loop::close_connection(connection& c, bool clean) {
  if (clean) {
    // Carried out: the orderly close is what tells the client so. Should
    // the option not come off, the client sees a reset and takes its
    // request as not carried out, which is the safe mistake; it is said.
    status cleared = set_reset_on_close(c.socket.get(), false);
    if (!cleared)
      log_line("a connection is reset although its request was carried out: " + cleared.message());
  }
  int fd = c.socket.get();
  c.socket.reset();  // also leaves the epoll set
  connections_[static_cast<size_t>(fd)].reset();
  --open_;
  marks_ += "0\n";
}

// ---------------------------------------------------------------------------
// The loop

void event_loop::watch_background() {
  int fd = file_.background_fd();
  if (fd == background_fd_ && background_watched_ == (fd >= 0)) return;
  if (background_watched_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, background_fd_, nullptr);
  background_watched_ = false;
  background_fd_ = fd;
  if (fd >= 0) {
    status watched = watch(fd, EPOLLIN, kBackgroundTag, &background_watched_);
    if (!watched) log_line("cannot watch the store file's background work: " + watched.message());
  }
}

event_loop::clock::time_point event_loop::next_wake() const {
  clock::time_point next = std::min(pool_wake_, file_.next_tick());
  if (!receive_timers_.empty()) next = std::min(next, receive_timers_.front().when);
  if (!send_timers_.empty()) next = std::min(next, send_timers_.front().when);
  if (!accepting_) next = std::min(next, accept_resume_);
  return next;
}

void event_loop::flush_marks() {
  if (marks_.empty()) return;
  if (settings_.marks != nullptr) {
    settings_.marks->put(marks_);
  } else {
    std::fwrite(marks_.data(), 1, marks_.size(), stdout);
    std::fflush(stdout);
  }
  marks_.clear();
}

status event_loop::run() {
  epoll_ = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return status::failure(std::string("epoll_create1: ") + std::strerror(errno));
  for (listener& l : listeners_) {
    if (status s = watch(l.socket.get(), EPOLLIN, kListenerTag, &l.watched); !s) return s;
  }
  if (status s = pool_.watch_in(epoll_.get(), kFirstEvaluatorTag); !s) return s;
  watch_background();

  epoll_event events[kEventsPerWait];
  for (;;) {
    flush_marks();
    clock::time_point now = clock::now();
    pool_wake_ = pool_.next_deadline(now);
    clock::time_point wake = next_wake();
    int timeout = -1;
    if (wake != clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    // While a reply is expected within microseconds, looking again beats
    // being woken, which costs more than a whole evaluation.
    if (now < spin_until_ && pool_.busy()) timeout = 0;
    int ready = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return status::failure(std::string("epoll_wait: ") + std::strerror(errno));
    }
    now = clock::now();
    if (ready > 0) spin_until_ = now + kSpin;
    bool listener_ready = false;
    for (int i = 0; i < ready; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag) {
        listener_ready = true;
      } else if (tag >= kFirstEvaluatorTag) {
        pool_.on_readable(static_cast<size_t>(tag - kFirstEvaluatorTag), &finished_);
      } else if (tag == kBackgroundTag) {
        file_.on_background_ready();
        background_watched_ = false;  // watched again below, whatever it is now
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, background_fd_, nullptr);
        background_fd_ = -1;
      } else if (tag < connections_.size() && connections_[tag]) {
        connection& c = *connections_[tag];
        if (c.state == phase::receiving) {
          receive(c, now);
        } else if (c.state == phase::sending) {
          send_reply(c, now);
        }
      }
      keep_evaluators_busy();
    }
    if (!accepting_ && now >= accept_resume_) {
      accepting_ = true;
      listener_ready = true;
      for (listener& l : listeners_) {
        status resumed = watch(l.socket.get(), EPOLLIN, kListenerTag, &l.watched);
        (void)resumed;
      }
    }
    if (listener_ready && accepting_) accept_pending(now);
    expire(&receive_timers_, phase::receiving, now);
    expire(&send_timers_, phase::sending, now);
    if (pool_wake_ <= now) pool_.expire(now, &finished_);
    // The evaluators whose replies came are free again: the next
    // evaluations go to them before the replies are sent, so that they
    // evaluate while this thread sends and closes.
    carry_out_requests(now);
    take_evaluator_replies(now);
    save_batch();
    file_.tick(now);
    watch_background();
  }
}

}  // namespace server
