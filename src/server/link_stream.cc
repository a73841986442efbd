/*
 * Implements a byte stream over a connected socket in two forms, one passing bytes straight to
 * recv and send, the other running OpenSSL between a pair of memory BIOs. In the TLS form, bytes
 * arriving go from the socket through fill() into OpenSSL's input. Bytes leaving go from OpenSSL's
 * output into out_ by drain_and_flush(), and flush() writes them to the socket as it accepts them.
 * dial() or listen() fixes the role, then handshake() must succeed before data flows. Failures are
 * sticky: fail() keeps the first reason, and later sends and receives return it.
 */
#include "server/link_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/openssl_error.h"

namespace server {
namespace {

using clock_type = std::chrono::steady_clock;

// A TLS connection begins with a handshake record (content type 22); a
// first byte with the high bit set may be an old SSLv2-style hello, which
// OpenSSL itself tells apart. Anything else is not TLS.
constexpr unsigned char kHandshakeRecord = 22;
// The most plaintext one send takes, and the most one read of the socket
// takes in: a TLS record's worth.
constexpr size_t kPiece = 16384;

// Keeps its own copy of errno at each failed call, so failure() still names that error after the
// caller's other calls have changed errno.
class plain final : public link_stream {
 public:
  explicit plain(int fd) : fd_(fd) {}
  ssize_t receive(char* buffer, size_t size) override {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0) errno_ = errno;
    return n;
  }
  ssize_t send(const char* data, size_t size) override {
    // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0) errno_ = errno;
    return n;
  }
  std::string failure() const override { return std::strerror(errno_); }

 private:
  int fd_;
  int errno_ = 0;
};

bool is_ip_address(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

std::unique_ptr<link_stream> plain_stream(int fd) { return std::make_unique<plain>(fd); }

void tls_stream::ssl_free::operator()(ssl_st* ssl) const { SSL_free(ssl); }

void tls_session_free::operator()(ssl_session_st* session) const { SSL_SESSION_free(session); }

owned_tls_session copy_tls_session(const ssl_session_st* session) {
  return owned_tls_session(session != nullptr ? SSL_SESSION_dup(session) : nullptr);
}

tls_stream::tls_stream(std::shared_ptr<const peer_contexts> contexts, ssl_st* ssl, int fd,
                       bool listening)
    : contexts_(std::move(contexts)), ssl_(ssl), fd_(fd), listening_(listening) {}

tls_stream::~tls_stream() = default;

result<std::unique_ptr<tls_stream>> tls_stream::dial(std::shared_ptr<const peer_contexts> contexts,
                                                     int fd, const std::string& host,
                                                     owned_tls_session resume) {
  result<std::unique_ptr<tls_stream>> made = make(std::move(contexts), fd, false);
  if (!made) return made.error();
  std::unique_ptr<tls_stream> stream = std::move(*made);
  SSL* ssl = stream->ssl_.get();
  // An address is checked against the certificate's IP addresses, a name
  // against its DNS names (and sent as the server name); an address is
  // never sent as one.
  bool expected = is_ip_address(host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                      : SSL_set1_host(ssl, host.c_str()) == 1 &&
                            SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!expected) return status::failure("TLS host " + host + ": " + take_openssl_errors());
  // SSL_set_session takes a reference of its own; `resume` lets go of its.
  if (resume && SSL_set_session(ssl, resume.get()) != 1) {
    return status::failure("TLS session: " + take_openssl_errors());
  }
  // Sets the client role, which SSL_do_handshake needs before its first call; nothing is sent
  // until handshake() runs.
  SSL_set_connect_state(ssl);
  return stream;
}

result<std::unique_ptr<tls_stream>> tls_stream::listen(
    std::shared_ptr<const peer_contexts> contexts, int fd) {
  result<std::unique_ptr<tls_stream>> made = make(std::move(contexts), fd, true);
  if (!made) return made.error();
  SSL_set_accept_state((*made)->ssl_.get());
  return made;
}

result<std::unique_ptr<tls_stream>> tls_stream::make(std::shared_ptr<const peer_contexts> contexts,
                                                     int fd, bool listening) {
  ERR_clear_error();
  // contexts is read here, before the line below that moves it into the stream.
  SSL* ssl = SSL_new(listening ? contexts->listening() : contexts->dialling());
  if (ssl == nullptr) return status::failure("TLS session: " + take_openssl_errors());
  // From here the stream owns ssl, so an error return below frees it too.
  std::unique_ptr<tls_stream> stream(new tls_stream(std::move(contexts), ssl, fd, listening));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // One of the two may have been made; BIO_free accepts null for the other.
    BIO_free(in);
    BIO_free(out);
    return status::failure("TLS session: " + take_openssl_errors());
  }
  SSL_set_bio(ssl, in, out);  // the session owns both
  return stream;
}

// Records a failure once and returns -1 with errno set, so receive() and send() can return its
// result directly. A socket error stores failed_errno_ before calling; when it is still 0 the
// fault is put down to TLS as EPROTO, which is what tls_failed() tests for.
ssize_t tls_stream::fail(std::string why) {
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(why);
    if (failed_errno_ == 0) failed_errno_ = EPROTO;
  }
  errno = failed_errno_;
  return -1;
}

// A false return covers three cases that callers tell apart by the flags: nothing to read now
// (neither set), the peer's end (socket_ended_), or a failure (failed_).
bool tls_stream::fill() {
  char buffer[kPiece];
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    socket_ended_ = true;
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    failed_errno_ = errno;
    fail(std::string("receive: ") + std::strerror(errno));
    return false;
  }
  if (listening_ && !first_byte_checked_) {
    unsigned char first = static_cast<unsigned char>(buffer[0]);
    // For example, 'G' (0x47, 71) is neither 22 nor has the high bit, so plain text is refused
    // before OpenSSL sees it; 0x80 goes through.
    if (first != kHandshakeRecord && (first & 0x80) == 0) {
      fail("the peer's first bytes are not TLS (plain text: has it no TLS settings?)");
      return false;
    }
  }
  // Only the connection's first byte is tested, as later reads may start in the middle of a
  // record.
  first_byte_checked_ = true;
  if (BIO_write(SSL_get_rbio(ssl_.get()), buffer, static_cast<int>(n)) != static_cast<int>(n)) {
    fail("TLS input: " + take_openssl_errors());
    return false;
  }
  return true;
}

bool tls_stream::flush() {
  if (failed_) return false;
  while (out_sent_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (n > 0) {
      out_sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A send that returns 0 sets no errno, so EPIPE stands in for it.
    failed_errno_ = n < 0 ? errno : EPIPE;
    fail(std::string("send: ") + std::strerror(failed_errno_));
    return false;
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  } else if (out_sent_ >= kTlsBacklog) {
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  return true;
}

bool tls_stream::drain_and_flush() {
  BIO* out = SSL_get_wbio(ssl_.get());
  char chunk[kPiece];
  while (BIO_ctrl_pending(out) > 0) {
    int n = BIO_read(out, chunk, sizeof chunk);
    if (n <= 0) break;
    out_.append(chunk, static_cast<size_t>(n));
  }
  // True does not mean all was sent: what the socket would not take stays in out_, and events()
  // then asks for POLLOUT.
  return flush();
}

short tls_stream::events(short wanted) const {
  return static_cast<short>(wanted | (out_sent_ < out_.size() ? POLLOUT : 0));
}

tls_stream::step tls_stream::handshake_step() {
  for (;;) {
    // SSL_get_error looks at the thread's error queue, so a leftover entry from earlier work could
    // turn a plain want-read into an error. For the same reason the reasons are taken from the
    // queue only after it has been asked.
    ERR_clear_error();
    int returned = SSL_do_handshake(ssl_.get());
    int error = returned == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), returned);
    std::string reasons = error == SSL_ERROR_NONE ? "" : take_openssl_errors();
    // Whatever OpenSSL wrote goes out: its next flight, or the alert that
    // tells the peer why the handshake failed.
    if (!drain_and_flush()) return step::failed;
    if (returned == 1) {
      // SSL_VERIFY_PEER already ends a handshake whose check fails; a
      // resumed one is not checked again, and takes its session's result.
      // Either way the dialler goes on only with a verified certificate.
      if (!listening_ && (SSL_get_verify_result(ssl_.get()) != X509_V_OK ||
                          SSL_get0_peer_certificate(ssl_.get()) == nullptr)) {
        fail("TLS handshake: the peer's certificate is not verified");
        return step::failed;
      }
      return step::done;
    }
    if (error == SSL_ERROR_WANT_READ) {
      // New input may complete the peer's flight, so the handshake is tried again at once; poll is
      // needed only when the socket has run dry.
      if (fill()) continue;
      if (failed_) return step::failed;
      if (socket_ended_) {
        fail(listening_ ? "the peer closed the connection during the TLS handshake"
                        : "the peer closed the connection during the TLS handshake (does it "
                          "speak TLS there, and take this address?)");
        return step::failed;
      }
      return step::want_read;
    }
    std::string text = "TLS handshake: " + reasons;
    long verified = SSL_get_verify_result(ssl_.get());
    if (verified != X509_V_OK) {
      text += std::string(" (the peer's certificate: ") + X509_verify_cert_error_string(verified) +
              ")";
    }
    fail(std::move(text));
    return step::failed;
  }
}

status tls_stream::handshake(clock_type::time_point deadline, int stop_fd) {
  for (;;) {
    step now = handshake_step();
    // The last flight may still be partly in out_; the next receive(), send() or flush() carries
    // on with it.
    if (now == step::done) return ok_status();
    if (now == step::failed) {
      if (failed_errno_ == ECONNRESET) {
        return status::failure(
            listening_ ? "the peer reset the connection during the TLS handshake"
                       : "the peer reset the connection during the TLS handshake (does it "
                         "speak TLS there, and take this address?)");
      }
      return status::failure(failure_);
    }
    // Rounded up, so that 0.4 ms left gives a 1 ms wait and not a time-out before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return status::failure("no TLS handshake in time");
    pollfd fds[2] = {{fd_, events(POLLIN), 0}, {stop_fd, POLLIN, 0}};
    // Waits at most a second per turn, which also keeps the cast to int in range: with 2500 ms
    // left it waits up to 1000, then works out the rest afresh. When a signal interrupts poll,
    // revents keep their zeros and the loop goes round.
    int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno != EINTR) return status::failure(std::string("poll: ") + std::strerror(errno));
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return status::failure("stopping");
    if ((fds[0].revents & POLLOUT) && !flush()) return status::failure(failure_);
  }
}

owned_tls_session tls_stream::resumable_session() const {
  // Only a session with a ticket resumes: the listener keeps no sessions.
  const SSL_SESSION* session = SSL_get0_session(ssl_.get());
  if (listening_ || session == nullptr || SSL_SESSION_is_resumable(session) != 1 ||
      SSL_SESSION_has_ticket(session) != 1) {
    return nullptr;
  }
  // SSL_get0_session lends its pointer without a reference, so the caller gets a copy that
  // outlasts this stream.
  return copy_tls_session(session);
}

ssize_t tls_stream::receive(char* buffer, size_t size) {
  more_ = false;
  if (failed_ || !flush()) return fail(failure_);
  size_t got = 0;
  // SSL_read_ex gives at most one record's bytes per call, so the loop goes on until the buffer is
  // full or the input runs out.
  while (got < size) {
    ERR_clear_error();
    size_t n = 0;
    int returned = SSL_read_ex(ssl_.get(), buffer + got, size - got, &n);
    if (returned == 1) {
      got += n;
      continue;
    }
    int error = SSL_get_error(ssl_.get(), returned);
    if (error == SSL_ERROR_WANT_READ) {
      if (socket_ended_) {
        if (ended_ == tls_end::open) ended_ = tls_end::end_of_stream;
        break;
      }
      // At the socket's end the loop goes round once more: OpenSSL again wants input, and the
      // branch above then marks the end of the stream.
      if (fill() || socket_ended_) continue;
      break;  // nothing more now, or the socket failed
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      ended_ = tls_end::close_notify;
      break;
    }
    fail("TLS read: " + take_openssl_errors());
    break;
  }
  // A key update or an alert of OpenSSL's goes out now.
  if (!failed_) drain_and_flush();
  // Bytes already deciphered are handed over first; a failure or end met after them is reported by
  // the next call.
  if (got > 0) {
    // A full buffer may have left plaintext inside OpenSSL, where poll cannot see it. This can be
    // a false alarm, in which case the next receive gives EAGAIN.
    more_ = got == size;
    return static_cast<ssize_t>(got);
  }
  if (failed_) return fail(failure_);
  if (ended_ != tls_end::open) return 0;
  errno = EAGAIN;
  return -1;
}

ssize_t tls_stream::send(const char* data, size_t size) {
  if (failed_ || !flush()) return fail(failure_);
  // Comes before the backlog test, so an empty send gives 0 even when the backlog is full.
  if (size == 0) return 0;
  if (out_.size() - out_sent_ >= kTlsBacklog) {
    errno = EAGAIN;
    return -1;
  }
  // A record at a time, into memory (OpenSSL takes each whole), while the
  // ciphered bytes waiting for the socket stay under the bound.
  size_t taken = 0;
  // The bound is tested before each record, so the last one may overshoot it. If the socket
  // accepts nothing, a send of 200000 bytes into an empty out_ takes four records: three leave
  // about 49 KiB waiting, the fourth passes 64 KiB, and 65536 is returned.
  while (taken < size && out_.size() - out_sent_ < kTlsBacklog) {
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), data + taken, std::min(size - taken, kPiece), &written) != 1) {
      return fail("TLS write: " + take_openssl_errors());
    }
    taken += written;
    // A socket failure here returns -1 even if earlier records were taken, because the link is
    // over.
    if (!drain_and_flush()) return fail(failure_);
  }
  return static_cast<ssize_t>(taken);
}

}  // namespace server
