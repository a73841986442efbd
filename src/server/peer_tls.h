// TLS between the nodes of a replication: the primary's replication
// listener, the replica's link to it, and the sets a replica passes on to
// its primary's TLS client port (doc/replication.md, "TLS on the link").
//
// A node has it when its TLS settings name a certificate and a key (the same
// --tls-cert and --tls-key as its clients' TLS). Each node uses that one
// certificate both ways: the listening side presents it and requires the
// peer's; the dialling side presents it as its client certificate and
// verifies the listener's against the host it dialled (its name, or its IP
// address, as --replica-of gives it).
//
// Trust: the certificates of the clients' CA file (--tls-client-ca) when
// one is given, verified as usual up to one of them; otherwise those of the
// node's own certificate file, each of them an anchor (partial chains are
// taken), so that nodes sharing one certificate, or holding certificates
// of one CA whose certificate their files carry as the chain, trust each
// other. The listening side also requires the peer's certificate to be fit
// for a server (as a node's own certificate is): a client's certificate
// limited to clientAuth, signed by the same CA, does not open a link. A
// node's certificate therefore serves both ends: if it names extended key
// usages, they include serverAuth and clientAuth.
//
// The contexts: TLS 1.2 and 1.3 as for clients (tls.h); no renegotiation,
// no compression. The listening side has no session tickets or cache (links
// are long-lived); the dialling side takes tickets, so that a replica's
// forwarded sets resume the session of the primary's TLS client port
// (set_forwarder.h).
//
// Threads: current() from any thread at any time; reload() from one at a
// time. A link keeps the contexts it started with; a reload (SIGHUP) takes
// effect for the links and forwarded sets that start after it.
//
// Errors come back as one line that names the file and the reason, never
// any of a key's bytes.
#ifndef VALUE_SERVER_PEER_TLS_H_
#define VALUE_SERVER_PEER_TLS_H_

#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "server/tls.h"

namespace server {

// The two contexts made from the files at one time; immutable, shared by the
// links that started on them.
class peer_contexts {
 public:
  ~peer_contexts();
  peer_contexts(const peer_contexts&) = delete;
  peer_contexts& operator=(const peer_contexts&) = delete;

  ssl_ctx_st* listening() const { return listening_; }  // the primary's side
  ssl_ctx_st* dialling() const { return dialling_; }    // the replica's side, and its sets

 private:
  friend class peer_tls;
  peer_contexts(ssl_ctx_st* listening, ssl_ctx_st* dialling);
  ssl_ctx_st* listening_;
  ssl_ctx_st* dialling_;
};

class peer_tls {
 public:
  // True when settings name a certificate and a key: the node's links are TLS.
  static bool wanted(const tls_settings& settings);

  // The contexts made from the settings' files (certificate_file, key_file,
  // and client_ca_file when set: the trusted file), or the failure.
  // REQUIRES: wanted(settings).
  static result<std::unique_ptr<peer_tls>> open(const tls_settings& settings);
  peer_tls(const peer_tls&) = delete;
  peer_tls& operator=(const peer_tls&) = delete;

  // Never null. Any thread.
  std::shared_ptr<const peer_contexts> current() const;

  // Reads the files again; on failure the current contexts stay in use and
  // the failure is returned, for the log.
  status reload();

  // The file whose certificates are trusted: the clients' CA, or the node's
  // own certificate file.
  const std::string& trusted_file() const { return trusted_file_; }

 private:
  explicit peer_tls(const tls_settings& settings);
  result<std::shared_ptr<const peer_contexts>> make_contexts() const;

  const std::string certificate_file_;
  const std::string key_file_;
  const std::string trusted_file_;
  const bool trusting_own_certificate_;
  std::mutex reloading_;
  mutable std::mutex current_mutex_;  // held only to copy or swap current_
  std::shared_ptr<const peer_contexts> current_;
};

}  // namespace server

#endif  // VALUE_SERVER_PEER_TLS_H_
