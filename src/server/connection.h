// One client connection as the event loop holds it, from accept to close.
//
// A connection goes through these phases, each at most once and in this
// order (any of them may end it):
//   receiving      accepted; its first receive has not come yet (deadline:
//                  the receive time-out);
//   queued         its request is received and waits for its turn;
//   evaluating     an evaluation, substituted at its turn, waits for or runs
//                  in an evaluator;
//   awaiting_save  a set, carried out in memory, waits for its batch's save;
//   sending        the reply is being sent (deadline: the send time-out).
// It owns its socket and a buffer of the one receive; nothing else of it
// lives longer than its phase (the reply text only while sending), so a
// waiting connection costs about 200 bytes.
#ifndef VALUE_SERVER_CONNECTION_H_
#define VALUE_SERVER_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "server/net.h"

namespace server {

using loop_clock = std::chrono::steady_clock;

enum class phase : uint8_t { receiving, queued, evaluating, awaiting_save, sending };

struct connection {
  unique_fd socket;
  uint64_t serial = 0;  // unique per accept, so a stale reference is told apart
  phase state = phase::receiving;
  bool watched = false;      // registered with the loop's epoll set
  bool send_waited = false;  // its send time-out is among the loop's timers
  uint8_t received = 0;      // bytes in request
  char request[kReceiveSize];
  loop_clock::time_point deadline{};
  std::string reply;
  size_t sent = 0;

  // The request text: the receive up to its first zero byte.
  std::string_view text() const {
    std::string_view bytes(request, received);
    return bytes.substr(0, bytes.find('\0'));
  }
};

// Names one connection across loop turns: its descriptor (the loop's table
// index) and its serial (the descriptor may have been reused since).
struct connection_ref {
  int fd = -1;
  uint64_t serial = 0;
};

}  // namespace server

#endif  // VALUE_SERVER_CONNECTION_H_
