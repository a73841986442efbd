// The server's TLS configuration: the settings (certificate, key, the
// clients' CA), the OpenSSL context made from them, the keys that protect
// session tickets, and reloading on SIGHUP. Connections over it are
// tls_session's (tls_session.h).
//
// What a context is: TLS 1.2 and 1.3 only; no renegotiation; no compression;
// TLS 1.2 with ECDHE and an AEAD cipher only; a client certificate verified
// against the clients' CA and, unless the settings say otherwise, required.
// Session resumption is by tickets only (no server-side cache, so nothing
// is shared between I/O threads but the ticket keys): a client that
// connects again with a ticket skips the full handshake, for TLS 1.2 and
// 1.3 alike. The ticket keys are this process's own: random, never written
// anywhere, rotated every `ticket_key_rotation` (a ticket made with the
// current key or the one before is accepted, and one made with the key
// before it is renewed; an older ticket means a full handshake). The keys
// outlive reloads, so a renewed certificate does not cost every client a
// full handshake; a ticket is accepted only under the clients' CA and the
// client-certificate policy it was made under (the session id context is
// derived from both), so trusting other clients takes effect at once.
//
// Threads: tls_server::current() may be called from any thread at any time;
// reload() from one thread at a time (more at once are serialized). The
// current context is a shared_ptr swapped under a mutex held only for the
// copy or the swap: current() costs one uncontended lock and a reference
// count. A connection keeps the context it started with for its life; the
// old context goes when its last connection does.
//
// Errors come back as a status of one line that names the file and the
// reason (OpenSSL's error text, or the key-file check's), never any of a
// key's bytes: "TLS key file /etc/value-server/tls.key: its group or others
// may read it (mode 0640, ...)".
#ifndef VALUE_SERVER_TLS_H_
#define VALUE_SERVER_TLS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace server {

// Whether a client must show a certificate signed by the clients' CA.
enum class client_certificate_policy {
  required,  // the default: no certificate, or one the CA did not sign, ends the handshake
  optional,  // one that is shown must be signed by the CA; none is accepted
  none,      // none is asked for (no clients' CA file is needed)
};

// The policy from its setting's text: exactly "required", "optional" or
// "none"; anything else is refused, naming the text.
result<client_certificate_policy> parse_client_certificate_policy(std::string_view text);

struct tls_settings {
  std::string certificate_file;  // PEM: the server's certificate, then its chain
  std::string key_file;        // PEM: its private key, unencrypted; a key file (common/key_file.h)
  std::string client_ca_file;  // PEM: the CA certificates that sign clients' certificates
  client_certificate_policy client_certificates = client_certificate_policy::required;
};

// How session-ticket keys age. The clock is read on every handshake that
// makes or takes a ticket, from any I/O thread; the default is
// steady_clock::now (tests pass one they move).
struct tls_ticket_options {
  std::chrono::seconds ticket_key_rotation{std::chrono::hours(1)};
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock::now
};

class ticket_keys;  // the current and previous ticket keys (tls.cc)

// One immutable server context, as made from the settings' files at one
// time. Shared (shared_ptr<const tls_context>) by tls_server and by each
// connection that started on it.
class tls_context {
 public:
  ~tls_context();
  tls_context(const tls_context&) = delete;
  tls_context& operator=(const tls_context&) = delete;

  // The OpenSSL context, owned by this object; for tls_session. Valid for
  // this object's life.
  ssl_ctx_st* native() const { return context_; }

 private:
  friend class tls_server;
  tls_context(ssl_ctx_st* context, std::shared_ptr<ticket_keys> keys);
  ssl_ctx_st* context_;
  // The ticket key callback of context_ reaches the keys through it, so
  // they live at least as long as the context.
  std::shared_ptr<ticket_keys> keys_;
};

class tls_server {
 public:
  // A server whose first context is made from settings' files, or the
  // failure (naming the file and the reason). The settings are kept for
  // reload(). REQUIRES: certificate_file and key_file are set, and
  // client_ca_file unless client_certificates is none (else a failure).
  static result<std::unique_ptr<tls_server>> open(tls_settings settings,
                                                  tls_ticket_options options = {});
  ~tls_server();
  tls_server(const tls_server&) = delete;
  tls_server& operator=(const tls_server&) = delete;

  // The context new connections start on. Never null. Any thread.
  std::shared_ptr<const tls_context> current() const;

  // Makes a new context from the same settings' files (read again) and makes
  // it current; the ticket keys are kept. On failure the current context
  // stays in use and the failure is returned, for the log.
  status reload();

  const tls_settings& settings() const { return settings_; }

 private:
  tls_server(tls_settings settings, std::shared_ptr<ticket_keys> keys);
  result<std::shared_ptr<const tls_context>> make_context() const;

  const tls_settings settings_;
  const std::shared_ptr<ticket_keys> keys_;
  std::mutex reloading_;              // held by reload() throughout: one reload at a time
  mutable std::mutex current_mutex_;  // held only to copy or swap current_
  std::shared_ptr<const tls_context> current_;
};

}  // namespace server

#endif  // VALUE_SERVER_TLS_H_
