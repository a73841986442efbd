/*
 * Carries one request to a server over a non-blocking TCP socket, plain or under TLS, and reports
 * how the connection ended along with what came back. connect_to yields the socket; exchange or
 * tls_exchange then works on it, each measuring its waits against one deadline. System calls are
 * tried first, and wait_for polls when they would block. Failures travel up as a code with a text
 * in *error, and a reset keeps a code of its own because it tells the caller that a set was not
 * saved. Under TLS the context and the expected server name must be ready before the handshake,
 * which is where they are checked.
 */
#include "client/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/key_file.h"
#include "common/openssl_error.h"
#include "common/openssl_owned.h"

namespace client {
namespace {

using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Waiting with a deadline

int milliseconds_left(clock_type::time_point deadline) {
  // Rounds up: 0.3 ms left becomes 1 ms. Rounding down would hand poll a 0 and report a time-out
  // before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
  // poll takes a negative time-out as "wait without end", so a deadline already past becomes 0,
  // which looks at the socket once and returns.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for events: 1 when ready, 0 at the deadline, -1 on
// error (errno set).
int wait_for(int fd, short events, clock_type::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so signals that interrupt poll do not
    // lengthen the wait.
    int ready = ::poll(&p, 1, milliseconds_left(deadline));
    // A positive result may also mean POLLERR or POLLHUP; callers find the error itself by
    // repeating their call or reading SO_ERROR.
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

std::string duration_text(std::chrono::milliseconds timeout) {
  return std::to_string(timeout.count()) + " ms";
}

// ---------------------------------------------------------------------------
// Connecting

struct addrinfo_deleter {
  // Freeing the head frees every entry linked by ai_next, so pointers into the list must not
  // outlive its owner.
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

// Looks the host up for IPv4 and IPv6 alike. A null list means failure with *error set, and
// connect_to returns on it without adding a text of its own.
addrinfo_list resolve(const std::string& host, uint16_t port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the list would also hold datagram and other entries for the same
  // address, which cannot carry this protocol.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // The result is one of getaddrinfo's own codes, not an errno value, which is why gai_strerror
  // puts it into words.
  int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (status != 0) {
    *error = "cannot resolve " + host + ": " + ::gai_strerror(status);
    return nullptr;
  }
  return addrinfo_list(list);
}

// Connects a non-blocking socket to one address, waiting until the deadline.
// Returns 0 or the error number.
int connect_one(int fd, const addrinfo& address, clock_type::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // EINTR leaves the connection going on in the background, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  // A socket turns writable once its connect is over, whether it worked or not, so SO_ERROR below
  // must tell which: 0 when connected, ECONNREFUSED when refused.
  int ready = wait_for(fd, POLLOUT, deadline);
  // connect_to words this number as "no answer within ...", so the deadline has to come back as
  // ETIMEDOUT and not as another error.
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int status = 0;
  socklen_t length = sizeof status;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0) return errno;
  return status;
}

// ---------------------------------------------------------------------------
// Sending and receiving on a connected non-blocking socket

std::string reset_message() {
  return "the server reset the connection (for a set request: the value was not saved)";
}

// How a step on a plain connection went.
enum class plain_step { ok, reset, failed };

// Sends the whole request or says why not. On anything but ok, part of the request may already
// have reached the server.
plain_step send_request(int fd, std::string_view request, clock_type::time_point deadline,
                        std::string* error) {
  while (!request.empty()) {
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE; without it SIGPIPE would
    // by default end the process.
    ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // The socket may take only a part: if it takes 100 of 128 bytes, the view shrinks to the
      // last 28 and the loop sends those.
      request.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_for(fd, POLLOUT, deadline) > 0) continue;
      *error = "timed out sending the request";
      return plain_step::failed;
    }
    // EPIPE counts as a reset too: the server's end is gone before the request was through, so a
    // set cannot have been saved.
    if (errno == ECONNRESET || errno == EPIPE) {
      *error = reset_message();
      return plain_step::reset;
    }
    *error = std::string("send: ") + std::strerror(errno);
    return plain_step::failed;
  }
  return plain_step::ok;
}

// Appends everything the server sends to *reply until it closes.
plain_step read_to_end(int fd, clock_type::time_point deadline, std::string* reply,
                       std::string* error) {
  char buffer[4096];
  for (;;) {
    ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received == 0) return plain_step::ok;
    if (received > 0) {
      reply->append(buffer, static_cast<size_t>(received));
      // Checked after appending, so exactly kReplyLimit bytes still pass, and a refused reply
      // overshoots by at most one buffer, 4096 bytes.
      if (reply->size() > kReplyLimit) {
        *error = "the reply is longer than " + std::to_string(kReplyLimit) + " bytes";
        return plain_step::failed;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // If poll itself fails (-1), control falls through with poll's errno, and the lines below
      // report that error.
      int ready = wait_for(fd, POLLIN, deadline);
      if (ready > 0) continue;
      if (ready == 0) {
        *error = "timed out waiting for the server to close the connection";
        return plain_step::failed;
      }
    }
    if (errno == ECONNRESET) {
      *error = reset_message();
      return plain_step::reset;
    }
    *error = std::string("receive: ") + std::strerror(errno);
    return plain_step::failed;
  }
}

// ---------------------------------------------------------------------------
// TLS

// A key file longer than this is not a key.
constexpr size_t kLongestKeyFile = 64 * 1024;

// Stands in for OpenSSL's default callback, which would ask for a passphrase on the terminal and
// block. Returning -1 makes an encrypted key fail to load instead.
int no_passphrase(char*, int, int, void*) { return -1; }

std::string no_close_notify_message() {
  return "the server closed the connection without a TLS close_notify (for a set request: the "
         "value was not saved; a reply may be cut short)";
}

// The client's private key, from a key file (who may read it is checked).
bool use_private_key(SSL_CTX* context, const std::string& path, std::string* error) {
  // The size limit also keeps the length within int, which BIO_new_mem_buf takes.
  result<std::string> bytes = read_key_file(path, kLongestKeyFile);
  if (!bytes) {
    *error = "TLS key file " + path + ": " + bytes.error().message();
    return false;
  }
  // The BIO reads the string's memory in place, so the bytes may be wiped only after the PEM parse
  // is done.
  owned_bio in(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  owned_evp_pkey key;
  if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr));
  // Wipes the PEM text before the result is looked at, so the success path and every failure path
  // below leave no copy in this buffer.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!key) {
    *error = "TLS key file " + path + ": " + take_openssl_errors();
    return false;
  }
  // Compares with the certificate already in the context, so client_context must load the
  // certificate first. Checking here gives a mismatch a plain message in place of OpenSSL's own,
  // which is dropped from the queue.
  if (X509_check_private_key(SSL_CTX_get0_certificate(context), key.get()) != 1) {
    ERR_clear_error();
    *error = "TLS key file " + path + ": the key does not match the certificate's public key";
    return false;
  }
  // The context takes its own reference to the key, so the local owner may release its one on
  // return.
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    *error = "TLS key file " + path + ": " + take_openssl_errors();
    return false;
  }
  return true;
}

// Builds the context from the options and returns null with *error set at the first thing that
// fails. It touches files and memory but no socket, so tls_exchange can refuse bad files before
// sending a byte.
owned_ssl_ctx client_context(const tls_options& tls, std::string* error) {
  owned_ssl_ctx context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    *error = "TLS: " + take_openssl_errors();
    return nullptr;
  }
  SSL_CTX* c = context.get();
  // Set before any file is loaded, since loading the certificate file consults this callback as
  // well.
  SSL_CTX_set_default_passwd_cb(c, no_passphrase);
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    *error = "TLS: " + take_openssl_errors();
    return nullptr;
  }
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (tls.ca_file.empty()) {
    *error = "TLS needs a CA file to verify the server's certificate";
    return nullptr;
  }
  if (SSL_CTX_load_verify_locations(c, tls.ca_file.c_str(), nullptr) != 1) {
    *error = "TLS CA file " + tls.ca_file + ": " + take_openssl_errors();
    return nullptr;
  }
  // A client context does not verify by default: the handshake would go on with a certificate that
  // fails the check. With this flag it ends there.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // True when just one of the two is given: a certificate without a key compares false with true.
  // Both or neither passes.
  if (tls.certificate_file.empty() != tls.key_file.empty()) {
    *error = "TLS: a client certificate file and its key file go together";
    return nullptr;
  }
  if (!tls.certificate_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(c, tls.certificate_file.c_str()) != 1) {
      *error = "TLS certificate file " + tls.certificate_file + ": " + take_openssl_errors();
      return nullptr;
    }
    if (!use_private_key(c, tls.key_file, error)) return nullptr;
  }
  return context;
}

bool is_ip_address(const std::string& name) {
  // Sized for the longer IPv6 form (16 bytes) so that either call fits; the parsed bytes are not
  // used, only whether the parse worked.
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// The name the server's certificate must bear: an IP address is checked
// against the certificate's IP addresses, a host name against its DNS names
// and sent as the server name (SNI); an address is never sent as one.
bool expect_server_name(SSL* ssl, const std::string& name, std::string* error) {
  // "::1" takes the first branch and is compared with the certificate's IP addresses; "localhost"
  // takes the second, where both the name check and SNI must be set.
  bool set = is_ip_address(name)
                 ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                 : SSL_set1_host(ssl, name.c_str()) == 1 &&
                       SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  if (!set) *error = "TLS server name " + name + ": " + take_openssl_errors();
  return set;
}

// A TLS step's failure, told: returns nullopt when the step is to be tried
// again (after waiting for the socket as OpenSSL asks), else how the
// exchange ends, with *error set.
std::optional<ending> after_tls_failure(SSL* ssl, int fd, int returned, const char* what,
                                        clock_type::time_point deadline, std::string* error) {
  // Must follow the failed call directly: SSL_get_error also looks at this thread's error queue,
  // which other OpenSSL calls could change.
  int failure = SSL_get_error(ssl, returned);
  // Kept at once, because the calls below may overwrite errno before it is read.
  int saved_errno = errno;
  if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
    // The direction comes from OpenSSL, not from the step: a write may have to wait for incoming
    // data, and a read for room to send.
    int ready = wait_for(fd, failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
    if (ready > 0) return std::nullopt;
    *error = ready == 0 ? std::string("timed out ") + what
                        : std::string(what) + ": " + std::strerror(errno);
    return ending::failed;
  }
  // The peer's close_notify. *error stays unset here, since it ends a reply properly but is a
  // failure in the handshake or while sending; the caller decides.
  if (failure == SSL_ERROR_ZERO_RETURN) return ending::clean;
  if (failure == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (saved_errno == ECONNRESET || saved_errno == EPIPE) {
      *error = reset_message();
      return ending::reset;
    }
    // attempt sets errno to 0 before the call, so 0 here means that the stream just ended.
    // Depending on the OpenSSL release, such an end shows up this way or as the unexpected-EOF
    // reason tested below.
    if (saved_errno == 0) {
      *error = no_close_notify_message();
      return ending::no_close_notify;
    }
    *error = std::string(what) + ": " + std::strerror(saved_errno);
    return ending::failed;
  }
  // Peeks rather than takes, so that the error is still in the queue for take_openssl_errors.
  unsigned long first = ERR_peek_error();
  if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    *error = no_close_notify_message();
    return ending::no_close_notify;
  }
  *error = std::string(what) + ": " + take_openssl_errors();
  // OpenSSL's own text for a refused certificate is general; the verify result adds the cause,
  // such as a host name mismatch.
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    *error +=
        std::string(" (the server's certificate: ") + X509_verify_cert_error_string(verified) + ")";
  }
  return ending::failed;
}

// After the server's close_notify: its orderly close, or a reset.
ending read_tcp_end(int fd, clock_type::time_point deadline, std::string* error) {
  char buffer[512];
  for (;;) {
    // Reads the socket directly, past OpenSSL, because the TLS stream is over and only the TCP
    // close or reset is of interest.
    ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received == 0) return ending::clean;
    if (received > 0) continue;  // nothing may follow a close_notify; it is not read as reply
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = wait_for(fd, POLLIN, deadline);
      if (ready > 0) continue;
      if (ready == 0) {
        *error = "timed out waiting for the server to close the connection";
        return ending::failed;
      }
    }
    if (errno == ECONNRESET) {
      *error = reset_message();
      return ending::reset;
    }
    *error = std::string("receive: ") + std::strerror(errno);
    return ending::failed;
  }
}

}  // namespace

bool stores_nothing(std::string_view request) {
  // With no zero byte find gives npos, and substr then keeps the whole request.
  request = request.substr(0, request.find('\0'));
  if (request.find('=') == std::string_view::npos) return false;
  // "|1|2|77=5;" has three bars, so it names no complete key and the result is true; "|1|2|3|=5;"
  // has four and gives false. Only the number counts, not where the bars stand relative to "=".
  size_t bars = 0;
  for (char ch : request) bars += ch == '|' ? 1 : 0;
  return bars < 4;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and takes no "+", and for an unsigned value no "-" either. "80 "
  // stops before the end, "70000" parses but is out of range, and a number too big for unsigned
  // sets status.
  auto [stop, status] = std::from_chars(text.data(), end, value);
  if (text.empty() || status != std::errc() || stop != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

unique_fd connect_to(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     std::string* error) {
  addrinfo_list addresses = resolve(host, port, error);
  if (!addresses) return unique_fd();
  // What gets reported should the list hold no entry to try.
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    // Each address gets a new socket, since its family may differ and a socket whose connect
    // failed is not to be reused.
    unique_fd fd(::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    // The deadline starts afresh for each address: with three silent addresses and a 10 s
    // time-out, the attempts may take 30 s together.
    last_error = connect_one(fd.get(), *address, clock_type::now() + timeout);
    if (last_error == 0) return fd;
  }
  *error = "cannot connect to " + host + " port " + std::to_string(port) + ": " +
           (last_error == ETIMEDOUT ? "no answer within " + duration_text(timeout)
                                    : std::string(std::strerror(last_error)));
  return unique_fd();
}

outcome exchange(const unique_fd& connection, std::string_view request,
                 std::chrono::milliseconds timeout) {
  outcome result;
  auto deadline = clock_type::now() + timeout;
  // Maps a failed step to the outcome. *error was already written into result.error by the step,
  // and bytes read so far stay in result.reply with ok false.
  auto ended = [&](plain_step step) {
    result.ended = step == plain_step::reset ? ending::reset : ending::failed;
    return result;
  };
  plain_step sent = send_request(connection.get(), request, deadline, &result.error);
  if (sent != plain_step::ok) return ended(sent);
  // Nothing more is coming: a server waiting for the rest of the request
  // (or for any request at all) sees the end of it at once.
  ::shutdown(connection.get(), SHUT_WR);
  plain_step read = read_to_end(connection.get(), deadline, &result.reply, &result.error);
  if (read != plain_step::ok) return ended(read);
  result.ok = true;
  result.ended = ending::clean;
  return result;
}

outcome tls_exchange(const unique_fd& connection, const std::string& host, const tls_options& tls,
                     std::string_view request, std::chrono::milliseconds timeout) {
  outcome result;
  // One deadline covers the handshake, the request, the reply and the close.
  auto deadline = clock_type::now() + timeout;
  int fd = connection.get();
  // The error queue belongs to the thread; entries left by earlier OpenSSL use would otherwise
  // turn up in the messages below.
  ERR_clear_error();
  owned_ssl_ctx context = client_context(tls, &result.error);
  if (!context) return result;
  owned_ssl ssl(SSL_new(context.get()));
  // SSL_set_fd does not take over the descriptor: freeing ssl leaves it open, and connection still
  // owns it.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    result.error = "TLS: " + take_openssl_errors();
    return result;
  }
  if (!expect_server_name(ssl.get(), tls.server_name.empty() ? host : tls.server_name,
                          &result.error)) {
    return result;
  }
  // Each OpenSSL call is tried until it is through, waiting for the socket
  // as it asks; errno and the error queue are cleared first so that its
  // failure is told with its own reasons.
  auto attempt = [&](const char* what, auto call) -> std::optional<ending> {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int returned = call();
      // SSL_connect, SSL_write_ex and SSL_read_ex all return 1 for success, so one test serves the
      // three.
      if (returned == 1) return std::nullopt;
      std::optional<ending> end =
          after_tls_failure(ssl.get(), fd, returned, what, deadline, &result.error);
      if (end) return end;
    }
  };
  auto ended = [&](ending end) {
    result.ended = end;
    return result;
  };
  if (auto end = attempt("TLS handshake", [&] { return SSL_connect(ssl.get()); })) {
    // A close_notify during the handshake is no answer either.
    if (*end == ending::clean) {
      result.error = "the server ended the TLS handshake";
      return ended(ending::failed);
    }
    return ended(*end);
  }
  size_t sent = 0;
  while (sent < request.size()) {
    size_t written = 0;
    if (auto end = attempt("sending the request", [&] {
          // A retry after a wait must repeat the same data and length; it does, because sent moves
          // on only after the call has succeeded.
          return SSL_write_ex(ssl.get(), request.data() + sent, request.size() - sent, &written);
        })) {
      if (*end == ending::clean) {
        result.error = "the server ended the TLS stream before the request was sent";
        return ended(ending::failed);
      }
      return ended(*end);
    }
    sent += written;
  }
  char buffer[4096];
  for (;;) {
    size_t got = 0;
    std::optional<ending> end = attempt("waiting for the server's reply", [&] {
      return SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got);
    });
    if (end) {
      // Here a close_notify is the proper end of the reply, so it leaves the loop; any other
      // ending is a failure, and what was read may be cut short.
      if (*end != ending::clean) return ended(*end);
      break;
    }
    result.reply.append(buffer, got);
    if (result.reply.size() > kReplyLimit) {
      result.error = "the reply is longer than " + std::to_string(kReplyLimit) + " bytes";
      return ended(ending::failed);
    }
  }
  // The close_notify alone is not enough: a reset right after it still means failure, so the TCP
  // end is awaited before ok is set.
  ending tcp_end = read_tcp_end(fd, deadline, &result.error);
  if (tcp_end != ending::clean) return ended(tcp_end);
  result.ok = true;
  return ended(ending::clean);
}

}  // namespace client
