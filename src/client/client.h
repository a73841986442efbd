// The client side of the protocol: one request per connection. A client
// connects, writes the request once, and reads until the server closes; a
// set request gets no bytes back, an evaluation request gets the result text
// without any terminator.
//
// A reset instead of an orderly close is the server's way of saying a set
// was not saved, so it is an error here, never a short reply.
//
// Over TLS (tls_exchange) the server's word is its close_notify: a proxy on
// the way may turn a reset into an orderly close, but cannot forge the
// alert. So an exchange over TLS succeeds only when the server sends its
// close_notify (and then closes the connection in order); a reset or a close
// without close_notify means a set was not saved and a reply may be cut
// short.
//
// Every function blocks for at most the time-out it is given and returns its
// failure as a value with a one-line message; nothing here prints or exits.
#ifndef VALUE_CLIENT_CLIENT_H_
#define VALUE_CLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace client {

// Longest request the server accepts: it reads one receive of at most this
// many bytes and refuses a longer request.
inline constexpr size_t kRequestLimit = 128;
// Longest reply accepted; a server sending more is treated as faulty. An
// evaluation's result lives within the evaluator's 64 MiB, so a genuine reply
// is shorter than this.
inline constexpr size_t kReplyLimit = size_t{128} << 20;

// True for a set request (it holds "=") that names no complete key
// "|a|b|c|" (fewer than four "|" before its first zero byte): the server
// stores nothing for it and closes the connection as for a saved set, so a
// mistyped set (|1|2|77=5;) or an expression with "=" (a==b) would look like
// success.
bool stores_nothing(std::string_view request);

// A port in 1..65535 written as decimal digits only; nullopt otherwise.
std::optional<uint16_t> parse_port(std::string_view text);

// A connected TCP socket to host:port, trying each address host resolves to
// (IPv4 or IPv6) in turn, each for at most `timeout`. On failure the socket
// is empty and *error says why (the last address's error).
unique_fd connect_to(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     std::string* error);

// How an exchange ended.
enum class ending {
  clean,            // an orderly close (over TLS: a close_notify, then one)
  reset,            // the server reset the connection
  no_close_notify,  // over TLS: an orderly close without a close_notify first
  failed,           // anything else: no connection, TLS refused, time-out, ...
};

// What one exchange gave back.
struct outcome {
  bool ok = false;  // ended == clean
  ending ended = ending::failed;
  std::string reply;  // every byte read before the server closed (when ok)
  std::string error;  // one line (when !ok)
};

// Writes request, ends the sending side, and reads until the server closes
// the connection, all within `timeout`. REQUIRES: connection came from
// connect_to (it is non-blocking).
outcome exchange(const unique_fd& connection, std::string_view request,
                 std::chrono::milliseconds timeout);

// TLS for an exchange: value-client's --tls-ca, --tls-cert, --tls-key and
// --tls-server-name. TLS 1.2 or 1.3, the server's certificate verified.
struct tls_options {
  std::string ca_file;           // PEM: the CA certificates the server's must chain to
  std::string certificate_file;  // PEM: the client's certificate (then its chain), or empty
  std::string key_file;     // its private key, a key file (common/key_file.h); iff certificate_file
  std::string server_name;  // the name (or IP address) the server's certificate must bear;
                            // empty: the host connected to
};

// As exchange, over TLS on the connection to `host`: the handshake, the
// request, then the reply until the server's close_notify and its close of
// the connection, all within `timeout`. Nothing is sent after the request
// (no close_notify of ours: bytes the server never reads would make its
// close a reset). A file that cannot be used fails before anything is sent,
// naming the file. REQUIRES: connection came from connect_to.
outcome tls_exchange(const unique_fd& connection, const std::string& host, const tls_options& tls,
                     std::string_view request, std::chrono::milliseconds timeout);

}  // namespace client

#endif  // VALUE_CLIENT_CLIENT_H_
