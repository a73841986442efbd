// An I/O thread's loop: accepting, receiving, evaluating, sending and
// closing for its own connections, on a thread of its own, beside the other
// I/O threads, the evaluator pool (eval/evaluator_pool.h) and the one store
// thread (store_loop.h).
//
// Every I/O thread watches every listener (EPOLLEXCLUSIVE, so a new
// connection wakes one thread, not all) and owns the connections it accepts
// until it closes them. A set goes to the store thread, which answers once
// it is durable (or not carried out). An evaluation never leaves the thread
// but for its evaluator: the thread substitutes its references from the
// durable view of the store (store/durable_view.h), hands it to the pool,
// which arms the evaluator's channel in this thread's epoll set, and reads
// the reply itself. Each turn, in this order:
//   1. waits (epoll) for its listeners, its connections, its evaluators'
//      channels, its mailbox, or its earliest deadline;
//   2. accepts at most kAcceptsPerTurn connections per listener, and makes
//      each one's first receive at once (most clients send with their
//      connect); receives from connections that have become readable (an
//      evaluation is handed to the pool there and then), reads the
//      evaluators' replies that have come, and sends to connections that
//      have become writable;
//   3. applies the outcomes: a reply starts being sent, a done request is
//      closed in order, the others are reset;
//   4. ends connections whose deadline has passed (the clock read again):
//      silent past the receive time-out, or not taking their reply within
//      the send time-out; both are reset;
//   5. posts the turn's sets to the store thread in the order their
//      receives completed, writes the turn's console marks in one piece,
//      and only then closes the turn's connections, so that a connection's
//      "0" is on the console before its client can see the close.
// Within a long turn, every few events the sets received so far are posted
// and the outcomes that have come are applied, so that a turn of many
// connections does not hold up the first ones. The thread sleeps in epoll
// whenever it has nothing to do, but for one bounded spin: while an
// evaluation of its own is out, it looks again for up to kEvaluationSpin
// before it sleeps, yielding to any thread that has work, since an
// evaluation's reply comes within tens of microseconds and being woken for
// it costs more than the wait. It runs with short scheduler slices
// (short_slices.h), so that it preempts CPU-bound evaluators when woken.
//
// A connection's phases: receiving (deadline: the receive time-out, which
// shrinks as the server nears its connection cap), with_store (a set the
// store thread has) or evaluating (with the pool), where after a moment it
// is watched for a reset by its client (an evaluation is then cancelled, a
// set not yet carried out dropped), and sending (deadline: the send
// time-out). A request of more than kRequestLimit bytes is reset and goes
// nowhere.
//
// The connection cap is counted before a connection is admitted, across
// all I/O threads (io_shared::open), so never more are admitted than the
// cap: at the cap, a new connection takes the place of this thread's oldest
// connection that has sent nothing; a thread without one hands the new
// connection to the thread with the most silent connections, which admits
// it the same way; with none anywhere, the new connection is reset at once.
//
// A connection accepted on a TLS listener goes through the same phases with
// a TLS session (tls_session.h) of its own, started on the context current
// at its accept (io_shared::tls). While receiving, it first does its
// handshake, step by step as the socket allows, under the receive time-out,
// so a slow or stuck handshake holds up nobody and counts as silent at the
// cap; a failed one is reset and counted by reason. Its request is the
// first 128 bytes of plaintext, read as a plain one is. The endings keep
// their meaning: carried out (a durable set, a sent reply) ends with a
// close_notify, sent as the reply's last bytes are, then an orderly close;
// any other ending destroys the session without a close_notify and resets
// the connection. Plain connections take one branch more per receive and
// send, nothing else.
#ifndef VALUE_SERVER_IO_LOOP_H_
#define VALUE_SERVER_IO_LOOP_H_

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/memory_budget.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/watched_fd.h"
#include "eval/evaluator_pool.h"
#include "server/hand_off.h"
#include "server/mailbox.h"
#include "server/metrics.h"
#include "server/tls.h"
#include "server/tls_session.h"

namespace server {

using namespace std::chrono_literals;
using io_clock = std::chrono::steady_clock;

struct io_settings {
  // A connection that sends nothing for this long is reset (at most; less
  // as the open connections near the cap).
  std::chrono::milliseconds receive_timeout = 5s;
  // The shortest receive time-out under pressure.
  std::chrono::milliseconds shortest_receive_timeout = 500ms;
  // A reply not taken by the client within this long (in all) is abandoned.
  std::chrono::milliseconds send_timeout = 5s;
  // Pause before accepting again when the process is out of descriptors or
  // memory: retrying at once would spin without making progress.
  std::chrono::milliseconds accept_pause = 100ms;
  // Connections open at once, in all threads together.
  size_t connection_cap = 10'000;
};

// The processors this process may run on.
size_t usable_processors();

// The console: marks of one turn ("1\n0\n1\n") in one call. Must not block
// for long; called from every I/O thread.
using mark_writer = std::function<void(std::string_view marks)>;

// A listener the I/O threads watch, and whether its connections are TLS.
struct listener_socket {
  int fd = -1;
  bool tls = false;
};

// What the I/O threads share.
class io_loop;

struct io_shared {
  explicit io_shared(metrics& m) : counters(m) {}
  // Connections open in all threads: counted before a connection is
  // admitted, given back once it is closed.
  std::atomic<size_t> open{0};
  // Each thread's connections that have sent nothing yet (about: each
  // thread updates its own), and the threads, for handing a connection on
  // at the cap. REQUIRES: loops is filled before any thread runs.
  std::array<std::atomic<uint32_t>, kMaxIoThreads> silent{};
  // Sockets handed on and not yet taken in by their new thread: at most
  // kHandedOnPerThread for each thread, so that the descriptors they hold
  // are bounded (the descriptor reserve counts them).
  std::atomic<uint32_t> handed_on{0};
  std::vector<io_loop*> loops;
  metrics& counters;
  // The TLS contexts of connections on TLS listeners; null when there are
  // none. REQUIRES: set before any thread runs, and outlives them.
  const tls_server* tls = nullptr;
  // Failed handshakes (which a scan of the port makes by the thousand): said
  // at most every few seconds, with how many were not shown.
  logging::repeated_line handshake_failed{logging::level::info};
  // Out of descriptors: said once, then at most every few seconds, and
  // "accepting again" once no thread has had to pause for a while.
  logging::repeated_line accept_paused{logging::level::warning};
  std::atomic<int64_t> last_pause{0};  // steady-clock ticks of the last pause
};

class io_loop {
 public:
  // listeners: non-blocking, listening, reset-on-close set; they must
  // outlive the loop (a TLS one needs shared.tls). to_store: the store
  // thread's mailbox. pool: the evaluators, which know this loop as client
  // `index`.
  io_loop(uint32_t index, std::span<const listener_socket> listeners,
          mailbox<request_message>& to_store,
          eval::evaluator_pool& pool, io_shared& shared, mark_writer marks,
          io_settings settings);
  ~io_loop();
  io_loop(const io_loop&) = delete;
  io_loop& operator=(const io_loop&) = delete;

  // Makes the epoll set and the mailbox and watches the listeners. Before
  // run, on the thread that made the loop.
  status open();
  // This loop as the pool's client: its epoll set, and where outcomes found
  // by other threads are posted. REQUIRES: open() succeeded.
  eval::pool_client as_pool_client();

  // The thread's body: serves until stop() and until every connection it
  // holds is closed, then returns.
  void run();

  // Where the store thread posts outcomes for this thread's connections.
  mailbox<outcome_message>& inbox() { return inbox_; }

  // From any thread: accept nothing more. The thread removes its watches of
  // the listeners; listeners_released() is true from then on, after which
  // the listeners may be closed.
  void stop_accepting();
  bool listeners_released() const { return released_.load(); }
  // From any thread: finish. Connections still receiving are reset at once;
  // those with the store, evaluating or sending keep their deadlines a last
  // short while, and run returns once they are closed.
  void stop();
  // Connections this thread holds (any thread may ask).
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  enum class phase : uint8_t { receiving, with_store, evaluating, sending };
  // How a connection ends: in order (carried out), or with a reset for
  // one of these reasons, or after its client has gone.
  enum class ending : uint8_t { done, reset, abandoned };
  struct connection {
    unique_fd socket;
    epoll_watch watch;  // after socket: removed before it is closed
    uint32_t serial = 0;
    phase state = phase::receiving;
    bool is_set = false;     // its request, once received
    // with_store: the store needs no word of its end (it answered, or was
    // told to drop the set).
    bool store_told = false;
    uint32_t events = 0;     // what watch is set for, if set
    io_clock::time_point accepted{};
    io_clock::time_point handed{};   // when the request went on
    io_clock::time_point deadline{};  // of the send
    bool send_timed = false;
    std::string reply;
    size_t sent = 0;
    budget_share reply_bytes;
    // On a TLS listener: its session (destroyed at close, before the
    // socket), and whether its handshake is done.
    std::optional<tls_session> tls;
    bool handshaken = false;
  };
  struct timer {
    io_clock::time_point when;
    connection_id id;
  };

  connection* find(connection_id id);
  connection_id id_of(uint32_t place) const;
  status watch_for(connection& c, uint32_t place, uint32_t events);
  void watch_listeners();
  void unwatch_listeners();
  void accept_from(const listener_socket& listener, io_clock::time_point now);
  // Counts a new connection in, making room at the cap; false when there
  // is none to be had (it is then not counted).
  bool admit(io_clock::time_point now);
  // Takes an accepted connection in: admitted here, or, at the cap without
  // room here, handed to another thread (handed_on: it was, which does not
  // hand it on again), or reset.
  void take_in(unique_fd socket, io_clock::time_point now, bool handed_on, bool over_tls);
  void set_phase(connection& c, phase next);
  // REQUIRES: the connection is receiving. False when a receive finds its
  // request after all.
  bool still_silent(connection_id id, io_clock::time_point now);
  // Resets this thread's oldest connection that has sent nothing; false
  // when there is none.
  bool make_room(io_clock::time_point now);
  void receive(uint32_t place, io_clock::time_point now);
  // receive over TLS: the handshake's next step until it is done, then the
  // request's read.
  void receive_tls(uint32_t place, io_clock::time_point now);
  // A request of n bytes received (n > kRequestLimit: too long): handed on.
  void take_request(uint32_t place, const char* request, size_t n, io_clock::time_point now);
  void evaluate(uint32_t place, std::string_view text, io_clock::time_point now);
  void apply(outcome_message& outcome, io_clock::time_point now);
  // Applies every outcome the store thread and other threads have posted so
  // far, and those this thread has found.
  void apply_outcomes(io_clock::time_point now);
  void apply_evaluations(io_clock::time_point now);
  // Hands the sets received so far to the store thread.
  void post_requests();
  void send_reply(uint32_t place, io_clock::time_point now);
  // send_reply over TLS: the reply (none for a set), then the close_notify.
  void send_tls(uint32_t place, io_clock::time_point now);
  // A send that must wait for the socket (`events`): reset past the send
  // time-out, else timed and watched.
  void wait_to_send(uint32_t place, io_clock::time_point now, uint32_t events);
  // Starts sending reply (moves it), with the send time-out from now.
  void start_sending(connection& c, uint32_t place, std::string reply, io_clock::time_point now);
  void close(uint32_t place, ending how, reset_reason why = reset_reason::stopping);
  // Closes the connections the turn has ended, after their marks are out.
  void finish_closes();
  void expire(io_clock::time_point now);
  void give_up_waiting(connection_id id, io_clock::time_point now);
  io_clock::duration receive_timeout() const;
  int wait_timeout(io_clock::time_point now);
  // With evaluations of this thread's out and nothing else to do: looks at
  // its epoll set without sleeping, for at most kEvaluationSpin
  // (yielding_spin.h). The events, or 0 (then it sleeps as usual).
  int look_while_evaluating(epoll_event* events);
  void turn(const epoll_event* events, int ready);
  // Posts the sets received so far and applies the outcomes that have
  // come: the middle of a long turn.
  void exchange(io_clock::time_point now);
  void end_turn();

  const uint32_t index_;
  std::vector<listener_socket> listeners_;
  mailbox<request_message>& to_store_;
  eval::evaluator_pool& pool_;
  io_shared& shared_;
  mark_writer marks_out_;
  io_settings settings_;

  unique_fd epoll_;
  mailbox<outcome_message> inbox_;
  epoll_watch inbox_watch_;
  std::vector<epoll_watch> listener_watches_;
  bool accepting_ = true;
  bool paused_ = false;  // accepting paused for descriptors or memory
  io_clock::time_point accept_resume_{};
  std::atomic<bool> stop_accepting_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<size_t> held_{0};

  // Connections by place; free places are reused lowest first.
  std::vector<std::unique_ptr<connection>> places_;
  std::vector<uint32_t> free_places_;
  uint32_t next_serial_ = 1;
  size_t evaluating_ = 0;  // connections in phase::evaluating
  std::deque<timer> receive_timers_;   // by accept time
  std::deque<timer> send_timers_;      // by deadline (all the same length)
  std::deque<timer> handed_;           // with the store or evaluating, by hand-off time
  std::deque<timer> long_waiting_;     // of those, over kWatchAfter
  io_clock::time_point stopped_at_{};
  bool stopping_ = false;

  std::vector<request_message> to_post_;
  std::vector<outcome_message> outcomes_;
  std::vector<eval::finished> evaluated_;
  std::vector<unique_fd> closing_;  // ended this turn; closed after the marks
  std::string marks_;
};

}  // namespace server

#endif  // VALUE_SERVER_IO_LOOP_H_
