// Socket helpers for the server: small verbs, each with one job. Every
// helper that can fail says so in its result (and leaves errno set).
#ifndef VALUE_SERVER_NET_H_
#define VALUE_SERVER_NET_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace server {

// A request is at most this many bytes of a connection's first receive.
inline constexpr size_t kRequestLimit = 128;
// The first receive takes one byte more, to tell a request that is too long.
inline constexpr size_t kReceiveSize = kRequestLimit + 1;
inline constexpr int kListenBacklog = SOMAXCONN;

// An address to listen on, as given to --listen or --metrics: an IPv4
// address and a port ("127.0.0.1:7000", "0.0.0.0:7000") or an IPv6 address
// in brackets and a port ("[::1]:7000", "[::]:7000"). The address is
// numeric, as inet_pton(3) reads it (no host names, no IPv6 zone); the port
// is decimal digits only, 0 to 65535 (0: the system chooses).
struct listen_address {
  sockaddr_storage socket_address{};
  socklen_t length = 0;

  int family() const { return socket_address.ss_family; }
  // As it was written: "127.0.0.1:7000", "[::1]:7000".
  std::string text() const;
};

// The address from its text, or a failure that names the text and what is
// wrong with it.
result<listen_address> parse_listen_address(std::string_view text);

// Every IPv4 interface, on port: what the PORT argument listens on.
listen_address every_ipv4_interface(uint16_t port);

// A non-blocking, close-on-exec TCP listener on address (SO_REUSEADDR;
// IPV6_V6ONLY for an IPv6 address, so that "[::]:P" and "0.0.0.0:P" can be
// listened on side by side), listening with a backlog of kListenBacklog. A
// failure names the call and the address: "bind on [::1]:7000: Cannot
// assign requested address".
result<unique_fd> open_listener(const listen_address& address);

// open_listener on every IPv4 interface; a failure names the port only:
// "bind on port 7000: Address already in use".
result<unique_fd> open_listener(uint16_t port);

// The port a bound socket listens on (useful after binding port 0); 0 when
// it cannot be told.
uint16_t bound_port(int listener);

// The address a bound socket listens on, as listen_address::text writes it;
// "?" when it cannot be told.
std::string bound_address(int listener);

// Makes a listener that was opened elsewhere (systemd's) non-blocking and
// close-on-exec.
status make_nonblocking_and_close_on_exec(int fd);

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

// Sends each write at once (TCP_NODELAY), without waiting for the ACK of
// the last: a TLS connection writes its handshake, its session ticket, the
// reply and the close_notify in turn, and a small segment held back for an
// ACK that the peer delays would cost it some 40 ms. Set on a listener,
// Linux copies it into every connection it accepts.
status set_no_delay(int fd);

// Acknowledges what has been received at once, rather than after the
// delayed-ACK timer (TCP_QUICKACK): for a peer whose next segment waits
// for that ACK (Nagle's algorithm) while this side has nothing to send.
status ack_now(int fd);

}  // namespace server

#endif  // VALUE_SERVER_NET_H_
