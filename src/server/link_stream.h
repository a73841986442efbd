// The bytes of a replication link, and of a replica's set passed on to its
// primary, over a connected non-blocking socket: plain TCP, or TLS on the
// peer contexts (peer_tls.h). The sender, the follower and the forwarder
// read and write through it as they would through recv and send, so that
// their loops are the same for both.
//
// TLS here ciphers into memory and writes the socket itself: a send takes
// bytes, a record (16 KiB) at a time, only while fewer than kTlsBacklog
// ciphered bytes wait for the socket (so it takes a message of up to 16 KiB
// whole or not at all), and what it takes is never left half in OpenSSL: a
// caller may drop a message the stream would not take (as the follower
// drops an acknowledgement) and send another. A receive reads
// the socket only when OpenSSL lacks a whole record, at most 16 KiB at a
// time. The stream holds at most about kTlsBacklog + 64 KiB.
//
// Ownership: the caller owns the socket and closes it; the stream never
// closes, shuts down or resets it. Destroying a TLS stream sends no
// close_notify: a link simply ends with its socket.
//
// One thread at a time.
#ifndef VALUE_SERVER_LINK_STREAM_H_
#define VALUE_SERVER_LINK_STREAM_H_

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"
#include "server/peer_tls.h"

struct ssl_st;          // OpenSSL's SSL
struct ssl_session_st;  // OpenSSL's SSL_SESSION

namespace server {

inline constexpr size_t kTlsBacklog = size_t{64} << 10;

class link_stream {
 public:
  virtual ~link_stream() = default;

  // As recv: bytes read (> 0); 0 once the peer has ended the stream (and
  // everything before was read); or -1 with errno: EAGAIN when nothing is
  // there now, EINTR, or the failure (failure() tells it).
  virtual ssize_t receive(char* buffer, size_t size) = 0;
  // As send: bytes taken (> 0), or -1 with errno: EAGAIN when none can be
  // taken now, EINTR, or the failure (failure() tells it).
  virtual ssize_t send(const char* data, size_t size) = 0;
  // The events to poll the socket for, when the caller wants `wanted`: over
  // TLS, POLLOUT too while ciphered bytes wait for the socket.
  virtual short events(short wanted) const { return wanted; }
  // Writes what waits for the socket (when poll says POLLOUT). False when the
  // link failed.
  virtual bool flush() { return true; }
  // True when receive may give bytes at once, though the socket is not
  // readable (TLS held more than the last receive took): poll without
  // waiting, then receive.
  virtual bool buffered() const { return false; }
  // Why the last call failed: one line.
  virtual std::string failure() const = 0;
  // True when TLS itself failed (an alert from the peer, a record that does
  // not check), not the socket.
  virtual bool tls_failed() const { return false; }
};

// The socket's bytes as they are. REQUIRES: fd stays open for its life.
std::unique_ptr<link_stream> plain_stream(int fd);

// A TLS session of a dialling stream, for a later dial to resume
// (SSL_SESSION, refcounted: the pointer owns one reference).
struct tls_session_free {
  void operator()(ssl_session_st* session) const;
};
using owned_tls_session = std::unique_ptr<ssl_session_st, tls_session_free>;

// A copy of session of its own, or null when session is null or cannot be
// copied: a session offered by one dial is never shared with another, so
// that no two threads touch one SSL_SESSION.
owned_tls_session copy_tls_session(const ssl_session_st* session);

// How a TLS stream's peer ended it.
enum class tls_end { open, close_notify, end_of_stream };

class tls_stream final : public link_stream {
 public:
  // A stream on contexts: dialling `host` (it verifies the listener's
  // certificate against the host's name, or its address when host is a
  // numeric IPv4 or IPv6 address, and sends the name for SNI), or listening
  // (it requires the peer's certificate). Fails only when OpenSSL cannot
  // make the session or take the host. REQUIRES: contexts not null; fd
  // stays open for its life.
  //
  // resume (dialling; may be null): a session to offer, which the stream
  // takes. REQUIRES: it came from resumable_session() of a stream dialled on
  // the same contexts to the same host and port: a resumed handshake does
  // not check the certificate again (the session keeps the first check's
  // result, and handshake() requires it to be a pass).
  static result<std::unique_ptr<tls_stream>> dial(std::shared_ptr<const peer_contexts> contexts,
                                                  int fd, const std::string& host,
                                                  owned_tls_session resume = nullptr);
  static result<std::unique_ptr<tls_stream>> listen(std::shared_ptr<const peer_contexts> contexts,
                                                    int fd);
  ~tls_stream() override;

  // Works the handshake through, waiting for the socket, until it is done,
  // the deadline passes, or stop_fd (-1: none) becomes readable. The failure
  // says why in one line: OpenSSL's reasons and the certificate check's, a
  // peer that is not TLS, the peer's end of the connection, the time-out,
  // or "stopping". Dialling, it is done only with the listener's certificate
  // verified (by this handshake, or by the one of the session it resumed).
  status handshake(std::chrono::steady_clock::time_point deadline, int stop_fd = -1);

  ssize_t receive(char* buffer, size_t size) override;
  ssize_t send(const char* data, size_t size) override;
  short events(short wanted) const override;
  bool flush() override;
  bool buffered() const override { return more_; }
  std::string failure() const override { return failure_; }
  bool tls_failed() const override { return failed_ && failed_errno_ == EPROTO; }

  // How the peer ended the TLS stream (after receive returned 0), and
  // whether the socket's own end (an orderly close) was read after it.
  tls_end ended() const { return ended_; }
  bool socket_ended() const { return socket_ended_; }

  // Dialling: a copy of this connection's session (with the listener's
  // latest ticket, once read) for a later dial to resume, or null when it
  // cannot be resumed. Take it once the exchange has ended well: the copy
  // is unaffected by how this stream ends.
  owned_tls_session resumable_session() const;

 private:
  tls_stream(std::shared_ptr<const peer_contexts> contexts, ssl_st* ssl, int fd, bool listening);
  // A stream on a new session of the listening or dialling context, its
  // input and output in memory; neither end's state is set yet.
  static result<std::unique_ptr<tls_stream>> make(std::shared_ptr<const peer_contexts> contexts,
                                                  int fd, bool listening);
  enum class step { done, want_read, failed };
  // One try at the handshake.
  step handshake_step();
  // Reads the socket once into OpenSSL's input: true when bytes came.
  bool fill();
  // Moves what OpenSSL ciphered into out_, then writes out_ to the socket.
  bool drain_and_flush();
  ssize_t fail(std::string why);

  struct ssl_free {
    void operator()(ssl_st* ssl) const;
  };
  std::shared_ptr<const peer_contexts> contexts_;  // outlives ssl_ (declared first)
  std::unique_ptr<ssl_st, ssl_free> ssl_;
  int fd_;
  bool listening_;
  bool first_byte_checked_ = false;
  std::string out_;  // ciphered bytes for the socket, from out_sent_ on
  size_t out_sent_ = 0;
  bool more_ = false;
  bool socket_ended_ = false;
  bool failed_ = false;
  int failed_errno_ = 0;
  tls_end ended_ = tls_end::open;
  std::string failure_;
};

}  // namespace server

#endif  // VALUE_SERVER_LINK_STREAM_H_
