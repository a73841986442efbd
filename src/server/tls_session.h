// One TLS connection in the server role, driven step by step over an
// accepted non-blocking socket by the I/O thread that owns it. No step ever
// blocks: each does what it can now and says what it waits for.
//
// Ownership: the caller owns the socket and closes it (and chooses how the
// TCP connection ends); the session never closes, shuts down or resets it.
// The session holds a reference to the context it started on (tls.h), so a
// reload does not touch it. Destroying a session frees it without sending a
// close_notify: that is the way to end a connection whose set was not
// carried out (then reset the socket, net.h set_reset_on_close). To end in
// good order: send_close_notify() until done, then close the socket.
//
// The steps, in order: handshake() until done; read() the request; write()
// the reply; send_close_notify(). Each returns a tls_step:
//   done        the step is complete (read: `bytes` > 0 were read);
//   want_read   call the same step again once the socket is readable;
//   want_write  ... once it is writable;
//   closed      the peer ended the stream: `closed_by` says whether with a
//               close_notify or with a bare end of stream (EOF);
//   failed      the connection is unusable: `error` says why; for the
//               handshake, `failure` is the reason for the metrics page.
// After done, go on to the next step at once: OpenSSL may already hold the
// bytes it needs, so the socket need not become readable again. After closed
// or failed, only destroying the session is left.
//
// The handshake reads no application data: the request's bytes are left for
// read(), so the first 128 bytes of plaintext are the request, as on a plain
// connection, and a read of 129 tells a request that is too long.
//
// Memory: buffers are released while a connection is idle
// (SSL_MODE_RELEASE_BUFFERS): a connection past its handshake, waiting for
// its request, holds about 23 KiB of heap (56 KiB with the buffers kept),
// most of it the session and the client's certificate.
#ifndef VALUE_SERVER_TLS_SESSION_H_
#define VALUE_SERVER_TLS_SESSION_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/tls.h"

struct ssl_st;  // OpenSSL's SSL

namespace server {

enum class tls_progress { done, want_read, want_write, closed, failed };

// How the peer ended the stream (progress closed).
enum class tls_closed_by { nobody, close_notify, end_of_stream };

// Why a handshake failed, for the metrics page (handshake_failure_name).
enum class handshake_failure {
  none,
  no_client_certificate,    // a required certificate was not shown
  certificate_not_trusted,  // the clients' CA did not sign it (or its chain is broken)
  certificate_expired,      // outside its validity period
  protocol_version,         // TLS 1.1 or older (or SSL) offered
  not_tls,                  // the first bytes are not a TLS handshake record (plain text)
  other,                    // any other failure; `error` tells
  timeout,                  // never returned by a session: for the caller's deadline
};

// "no_client_certificate", "certificate_not_trusted", ..., "timeout" (and
// "none"): the label for the metrics page.
const char* handshake_failure_name(handshake_failure failure);

struct tls_step {
  tls_progress progress = tls_progress::done;
  // read: plaintext bytes put into the buffer; write: bytes of data taken
  // (also on want_write, for the part taken before the socket filled).
  size_t bytes = 0;
  tls_closed_by closed_by = tls_closed_by::nobody;      // when closed
  handshake_failure failure = handshake_failure::none;  // when a handshake failed
  std::string error;                                    // when failed: one line
};

class tls_session {
 public:
  // A session over the accepted socket fd (non-blocking), in the server
  // role, on context. Fails only when OpenSSL cannot allocate one.
  // REQUIRES: context is not null; fd stays open for the session's life.
  static result<tls_session> start(std::shared_ptr<const tls_context> context, int fd);

  tls_session(tls_session&&) noexcept;
  tls_session& operator=(tls_session&&) noexcept;
  ~tls_session();  // frees the session without a close_notify

  // Works on the handshake. done once the peer is authenticated (when the
  // context asks for a client certificate) and the session tickets are
  // sent; closed when the peer ends the stream before the handshake's end.
  // A first byte that cannot begin a TLS handshake fails at once as not_tls,
  // before OpenSSL reads anything.
  tls_step handshake();

  // Reads plaintext into buffer: everything available now, up to its size.
  // done with bytes > 0; want_read when nothing is available; closed once
  // the peer has ended the stream and everything before was read.
  // REQUIRES: the handshake is done; buffer is not empty.
  tls_step read(std::span<char> buffer);

  // Writes as much of data as the socket takes now. done when all of it is
  // written; want_write with `bytes` taken so far. REQUIRES: the handshake
  // is done; after want_write, the next call passes data.substr(bytes) of
  // the same data (OpenSSL may hold part of it, already ciphered).
  tls_step write(std::string_view data);

  // Sends the close_notify alert, and nothing after it; it does not wait for
  // the peer's. done once it is on its way (then close the socket); want_write
  // while the socket is full. REQUIRES: the reply is written in full.
  tls_step send_close_notify();

  // True when the handshake resumed an earlier session (from its ticket).
  bool resumed() const;
  // The protocol agreed: "TLSv1.2", "TLSv1.3" (after the handshake).
  const char* protocol() const;

 private:
  struct ssl_free {
    void operator()(ssl_st* ssl) const;
  };
  tls_session(std::shared_ptr<const tls_context> context, ssl_st* ssl, int fd);

  std::shared_ptr<const tls_context> context_;  // outlives ssl_ (declared first)
  std::unique_ptr<ssl_st, ssl_free> ssl_;
  int fd_;
  bool first_byte_checked_ = false;
  tls_closed_by peer_ended_ = tls_closed_by::nobody;  // seen by a read that returned bytes
};

}  // namespace server

#endif  // VALUE_SERVER_TLS_SESSION_H_
