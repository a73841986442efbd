// Socket helpers for the server loop: small verbs, each with one job. Every
// helper that can fail returns a value that says so and leaves errno set.
#ifndef VALUE_SERVER_NET_H_
#define VALUE_SERVER_NET_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace server {

inline constexpr size_t kRequestLimit = 128;  // bytes read from one connection
inline constexpr int kListenBacklog = 5;

// An IPv4 TCP listener on every interface. *step names the call that failed.
unique_fd open_listener(uint16_t port, std::string* step);

// The port a bound socket listens on (useful after binding port 0).
uint16_t bound_port(int listener);

// One accepted connection, or an empty unique_fd with errno set.
unique_fd accept_connection(int listener);

// Bounds how long one receive and one send on the socket may block. Set on a
// listener, these options (like set_reset_on_close below) are copied by Linux
// into every connection it accepts, which spares the calls per connection.
bool set_io_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);

// One receive of at most kRequestLimit bytes, cut at its first zero byte.
// nullopt when the receive failed or timed out; "" when the peer sent nothing.
std::optional<std::string> receive_request(int fd);

// Sends all of data, looping over partial sends, within `timeout` in all: a
// client that reads slowly cannot hold the connection longer. False on error
// or time-out.
bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout);

// Chooses how the connection ends when it is closed, also by the process
// dying: with a reset (on) or with an orderly end of stream (off, the
// default). A peer that sees a reset knows its request was not carried out
// to the end.
bool set_reset_on_close(int fd, bool on);

}  // namespace server

#endif  // VALUE_SERVER_NET_H_
