// What the I/O threads, the store thread and the evaluator pool hand each
// other.
//
// An I/O thread owns its connections from accept to close; the store thread
// owns the value store and the store file. A received set goes to the store
// thread as a request_message; what becomes of it comes back to the
// connection's own I/O thread as an outcome_message. An evaluation goes from
// its I/O thread to the evaluator pool, and its outcome comes back to that
// thread directly, or, when another thread finds it, as an outcome_message
// too. A connection is named across threads by its connection_id: the I/O
// thread's index, the connection's place in that thread's table and its
// serial, so an outcome for a connection that has gone meanwhile (and whose
// place has been taken) is told apart and dropped.
#ifndef VALUE_SERVER_HAND_OFF_H_
#define VALUE_SERVER_HAND_OFF_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/memory_budget.h"
#include "common/unique_fd.h"
#include "server/metrics.h"
#include "server/net.h"

namespace server {

// thread (8 bits) | place (24 bits) | serial (32 bits).
using connection_id = uint64_t;

inline constexpr size_t kMaxIoThreads = 64;
// Connections handed from one I/O thread to another at the cap and not yet
// taken in, at most this many per I/O thread (each holds a descriptor on its
// way). A single thread hands none on.
inline constexpr size_t kHandedOnPerThread = 16;
inline constexpr uint32_t kMaxPlaces = uint32_t{1} << 24;

inline connection_id make_connection_id(uint32_t thread, uint32_t place, uint32_t serial) {
  return (uint64_t{thread} << 56) | (uint64_t{place & (kMaxPlaces - 1)} << 32) | serial;
}
inline uint32_t thread_of(connection_id id) { return static_cast<uint32_t>(id >> 56); }
inline uint32_t place_of(connection_id id) {
  return static_cast<uint32_t>(id >> 32) & (kMaxPlaces - 1);
}
inline uint32_t serial_of(connection_id id) { return static_cast<uint32_t>(id); }

// From an I/O thread to the store thread, in the order the receives
// completed on that thread.
struct request_message {
  enum class kind : uint8_t {
    request,  // the connection's set: carry it out
    // Its client reset the connection, or it has waited past the last
    // resort: a set not yet carried out is dropped (and, if its connection
    // is still open, reset).
    gone,
  };
  connection_id connection = 0;
  kind what = kind::request;
  uint8_t length = 0;  // bytes of text
  char text[kRequestLimit];

  std::string_view request() const { return std::string_view(text, length); }
};

// From the store thread to the connection's I/O thread.
struct outcome_message {
  enum class kind : uint8_t {
    done,   // carried out (a set that is durable): close in order
    reset,  // not carried out, or not known to be: reset the connection
    reply,  // send reply, then close in order
    // From another I/O thread at the connection cap, which had no room to
    // make: a connection it accepted, for this thread to admit (making room
    // by resetting its own oldest silent connection) or reset.
    adopt,
  };
  connection_id connection = 0;
  kind what = kind::done;
  reset_reason why = reset_reason::save_failed;  // for a reset
  std::string reply;
  budget_share reply_bytes;  // reply's share of the reply budget
  // An evaluation's reply: how the evaluation ended (for the counters).
  evaluation_outcome evaluated = evaluation_outcome::reply;
  unique_fd socket;  // adopt: the connection
  bool over_tls = false;  // adopt: accepted on a TLS listener
};

}  // namespace server

#endif  // VALUE_SERVER_HAND_OFF_H_
