// Socket helpers for the server: small verbs, each with one job. Every
// helper that can fail says so in its result (and leaves errno set).
#ifndef VALUE_SERVER_NET_H_
#define VALUE_SERVER_NET_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace server {

// A request is at most this many bytes of a connection's first receive.
inline constexpr size_t kRequestLimit = 128;
// The first receive takes one byte more, to tell a request that is too long.
inline constexpr size_t kReceiveSize = kRequestLimit + 1;
inline constexpr int kListenBacklog = SOMAXCONN;

// A non-blocking IPv4 TCP listener on every interface, listening with a
// backlog of kListenBacklog. A failure names the call and the port:
// "bind on port 7000: Address already in use".
result<unique_fd> open_listener(uint16_t port);

// The port a bound socket listens on (useful after binding port 0).
uint16_t bound_port(int listener);

// One pending connection, non-blocking and close-on-exec, or an empty
// unique_fd with errno set (EAGAIN: none is pending).
unique_fd accept_connection(int listener);

// Sends all of data, looping over partial sends, within `timeout` in all: a
// client that reads slowly cannot hold the connection longer. False on error
// or time-out. (The benchmarks' clients use it; the server never blocks.)
bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout);

// Chooses how the connection ends when it is closed, also by the process
// dying: with a reset (on) or with an orderly end of stream (off, the
// default). A peer that sees a reset knows its request was not carried out
// to the end. Set on a listener, the option is copied by Linux into every
// connection it accepts.
status set_reset_on_close(int fd, bool on);

}  // namespace server

#endif  // VALUE_SERVER_NET_H_
