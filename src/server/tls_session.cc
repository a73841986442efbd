#include "server/tls_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/openssl_error.h"

namespace server {
namespace {

// A TLS connection begins with a handshake record (content type 22). A
// first byte with the high bit set may be an old SSLv2-style hello, which
// OpenSSL itself tells apart; any other byte is not TLS.
constexpr unsigned char kHandshakeRecord = 22;

tls_step make(tls_progress progress, size_t bytes = 0) {
  tls_step step;
  step.progress = progress;
  step.bytes = bytes;
  return step;
}

tls_step closed(tls_closed_by by, size_t bytes = 0) {
  tls_step step = make(tls_progress::closed, bytes);
  step.closed_by = by;
  return step;
}

tls_step failed(std::string error, handshake_failure failure = handshake_failure::none) {
  tls_step step = make(tls_progress::failed);
  step.error = std::move(error);
  step.failure = failure;
  return step;
}

// What one queued OpenSSL error says about a failed handshake; other when
// it is none of the reasons told apart.
handshake_failure classify_error(SSL* ssl, unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return handshake_failure::other;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return handshake_failure::no_client_certificate;
    case SSL_R_CERTIFICATE_VERIFY_FAILED: {
      long verified = SSL_get_verify_result(ssl);
      return verified == X509_V_ERR_CERT_HAS_EXPIRED || verified == X509_V_ERR_CERT_NOT_YET_VALID
                 ? handshake_failure::certificate_expired
                 : handshake_failure::certificate_not_trusted;
    }
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return handshake_failure::protocol_version;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return handshake_failure::not_tls;
    default:
      return handshake_failure::other;
  }
}

// Why the handshake of ssl failed, from the first and the last reason
// OpenSSL queued (they stay queued, for the text).
handshake_failure classify(SSL* ssl) {
  handshake_failure first = classify_error(ssl, ERR_peek_error());
  return first != handshake_failure::other ? first : classify_error(ssl, ERR_peek_last_error());
}

// The text for a failed handshake: OpenSSL's reasons, and the certificate
// check's when that is what failed.
std::string handshake_error(SSL* ssl, handshake_failure failure) {
  std::string text = "TLS handshake: " + take_openssl_errors();
  if (failure == handshake_failure::certificate_not_trusted ||
      failure == handshake_failure::certificate_expired) {
    text += std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(ssl)) + ")";
  }
  return text;
}

// What an OpenSSL call's failure means for the step. `what` names the step
// in the error text.
tls_step after_failure(SSL* ssl, int returned, const char* what, size_t bytes) {
  int error = SSL_get_error(ssl, returned);
  int saved_errno = errno;
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return make(tls_progress::want_read, bytes);
    case SSL_ERROR_WANT_WRITE:
      return make(tls_progress::want_write, bytes);
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return closed(tls_closed_by::close_notify, bytes);
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // An end of stream without an error (OpenSSL 3 reports one as
      // SSL_ERROR_SSL, below; older releases as this).
      if (saved_errno == 0) return closed(tls_closed_by::end_of_stream, bytes);
      return failed(std::string(what) + ": " + std::strerror(saved_errno),
                    handshake_failure::other);
    case SSL_ERROR_SSL: {
      unsigned long first = ERR_peek_error();
      if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
          ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return closed(tls_closed_by::end_of_stream, bytes);
      }
      if (SSL_is_init_finished(ssl)) {
        return failed(std::string(what) + ": " + take_openssl_errors(), handshake_failure::none);
      }
      handshake_failure failure = classify(ssl);
      return failed(handshake_error(ssl, failure), failure);
    }
    default:
      ERR_clear_error();
      return failed(std::string(what) + ": OpenSSL error " + std::to_string(error),
                    handshake_failure::other);
  }
}

// As after_failure, for a step after the handshake: a failure has no
// handshake reason.
tls_step after_failure_past_handshake(SSL* ssl, int returned, const char* what, size_t bytes) {
  tls_step step = after_failure(ssl, returned, what, bytes);
  step.failure = handshake_failure::none;
  return step;
}

}  // namespace

const char* handshake_failure_name(handshake_failure failure) {
  switch (failure) {
    case handshake_failure::none:
      return "none";
    case handshake_failure::no_client_certificate:
      return "no_client_certificate";
    case handshake_failure::certificate_not_trusted:
      return "certificate_not_trusted";
    case handshake_failure::certificate_expired:
      return "certificate_expired";
    case handshake_failure::protocol_version:
      return "protocol_version";
    case handshake_failure::not_tls:
      return "not_tls";
    case handshake_failure::other:
      return "other";
    case handshake_failure::timeout:
      return "timeout";
  }
  return "other";
}

void tls_session::ssl_free::operator()(ssl_st* ssl) const { SSL_free(ssl); }

tls_session::tls_session(std::shared_ptr<const tls_context> context, ssl_st* ssl, int fd)
    : context_(std::move(context)), ssl_(ssl), fd_(fd) {}

tls_session::tls_session(tls_session&&) noexcept = default;
tls_session& tls_session::operator=(tls_session&& other) noexcept {
  if (this != &other) {
    ssl_.reset();  // the session goes before the context it holds
    context_ = std::move(other.context_);
    ssl_ = std::move(other.ssl_);
    fd_ = other.fd_;
    first_byte_checked_ = other.first_byte_checked_;
    peer_ended_ = other.peer_ended_;
  }
  return *this;
}
tls_session::~tls_session() = default;

result<tls_session> tls_session::start(std::shared_ptr<const tls_context> context, int fd) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  if (ssl == nullptr) return status::failure("TLS session: " + take_openssl_errors());
  tls_session session(std::move(context), ssl, fd);
  // The socket BIO leaves the descriptor open when the session goes.
  if (SSL_set_fd(ssl, fd) != 1) return status::failure("TLS session: " + take_openssl_errors());
  SSL_set_accept_state(ssl);
  return session;
}

tls_step tls_session::handshake() {
  if (!first_byte_checked_) {
    unsigned char first = 0;
    ssize_t peeked;
    do {
      peeked = ::recv(fd_, &first, 1, MSG_PEEK);
    } while (peeked < 0 && errno == EINTR);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return make(tls_progress::want_read);
    }
    if (peeked < 0) {
      return failed(std::string("TLS handshake: ") + std::strerror(errno),
                    handshake_failure::other);
    }
    if (peeked == 0) return closed(tls_closed_by::end_of_stream);
    if (first != kHandshakeRecord && (first & 0x80) == 0) {
      return failed("TLS handshake: the client's first bytes are not TLS (plain text?)",
                    handshake_failure::not_tls);
    }
    first_byte_checked_ = true;
  }
  ERR_clear_error();
  errno = 0;
  int returned = SSL_do_handshake(ssl_.get());
  if (returned == 1) return make(tls_progress::done);
  return after_failure(ssl_.get(), returned, "TLS handshake", 0);
}

tls_step tls_session::read(std::span<char> buffer) {
  if (peer_ended_ != tls_closed_by::nobody) return closed(peer_ended_);
  size_t total = 0;
  while (total < buffer.size()) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int returned = SSL_read_ex(ssl_.get(), buffer.data() + total, buffer.size() - total, &got);
    if (returned == 1) {
      total += got;
      continue;
    }
    tls_step step = after_failure_past_handshake(ssl_.get(), returned, "TLS read", total);
    // What was read before the socket ran dry, or before the peer's end, is
    // this step's; the end shows at the next.
    if (step.progress == tls_progress::closed) peer_ended_ = step.closed_by;
    if (total > 0 && step.progress != tls_progress::failed) return make(tls_progress::done, total);
    return step;
  }
  return make(tls_progress::done, total);
}

tls_step tls_session::write(std::string_view data) {
  size_t total = 0;
  while (total < data.size()) {
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    int returned = SSL_write_ex(ssl_.get(), data.data() + total, data.size() - total, &written);
    if (returned == 1) {
      total += written;
      continue;
    }
    return after_failure_past_handshake(ssl_.get(), returned, "TLS write", total);
  }
  return make(tls_progress::done, total);
}

tls_step tls_session::send_close_notify() {
  ERR_clear_error();
  errno = 0;
  int returned = SSL_shutdown(ssl_.get());
  // 0: ours is sent and the peer's not yet seen, which is not waited for.
  if (returned >= 0) return make(tls_progress::done);
  return after_failure_past_handshake(ssl_.get(), returned, "TLS close_notify", 0);
}

bool tls_session::resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

const char* tls_session::protocol() const { return SSL_get_version(ssl_.get()); }

}  // namespace server
