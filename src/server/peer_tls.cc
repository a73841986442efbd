/*
 * Builds a pair of OpenSSL contexts, one for accepting peers and one for dialling them, from the
 * certificate, key and trust files in the settings, and hands the pair out as one shared,
 * immutable object. Both open and reload go through make_contexts, which gives the two contexts
 * the same base and then what differs by side. A reload finishes the new pair before it swaps the
 * pointer, so a failed one changes nothing. One mutex puts reloads in a row; the other covers just
 * the pointer, so current does not wait while files are read.
 */
#include "server/peer_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <utility>

#include "common/openssl_error.h"
#include "common/openssl_owned.h"
#include "server/tls_files.h"

namespace server {
namespace {

constexpr unsigned char kSessionIdContext[] = "value-server replication";

// The listening side's check of the peer's certificate, after OpenSSL's
// own: the certificate itself (depth 0) must be fit for a server too, as a
// node's certificate is.
int verify_node_certificate(int verified, X509_STORE_CTX* store) {
  // Runs for each certificate of the chain. Handing back `verified` keeps OpenSSL's own refusals,
  // and lets the CA certificates above the peer's pass without the server check.
  if (verified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return verified;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (certificate == nullptr || X509_check_purpose(certificate, X509_PURPOSE_SSL_SERVER, 0) != 1) {
    // OpenSSL had found nothing wrong so far, so the reason must be recorded here for the failed
    // handshake to report it.
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  return 1;
}

// What both contexts share: the protocol, the node's certificate and key,
// and the trusted certificates.
status set_up(SSL_CTX* context, const std::string& certificate_file, const std::string& key_file,
              const std::string& trusted_file, bool trusting_own_certificate) {
  if (status rules = use_protocol_rules(context); !rules) return rules;
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  refuse_passphrases(context);
  if (status used = use_certificate_chain(context, certificate_file); !used) return used;
  if (status key = use_private_key(context, key_file); !key) return key;
  const char* kind = trusting_own_certificate ? "TLS certificate file" : "TLS client CA file";
  result<std::string> bytes = read_certificate_file(kind, trusted_file);
  if (!bytes) return bytes.error();
  if (status trusted = trust_certificates(context, kind, trusted_file, *bytes, false); !trusted)
    return trusted;
  // OpenSSL normally wants a chain to end in a self-signed certificate. The node's own file may
  // hold just a certificate signed by a CA that is not in it, which could then not serve as an
  // anchor.
  if (trusting_own_certificate &&
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return status::failure("TLS verification settings: " + take_openssl_errors());
  }
  return ok_status();
}

}  // namespace

peer_contexts::peer_contexts(ssl_ctx_st* listening, ssl_ctx_st* dialling)
    : listening_(listening), dialling_(dialling) {}

// SSL_CTX_free gives up one reference, and an SSL object holds its own, so a connection still open
// keeps its context alive.
peer_contexts::~peer_contexts() {
  SSL_CTX_free(listening_);
  SSL_CTX_free(dialling_);
}

bool peer_tls::wanted(const tls_settings& settings) {
  return !settings.certificate_file.empty() && !settings.key_file.empty();
}

// The two choices on client_ca_file must agree: with it empty, the certificate file is trusted and
// partial chains are allowed; with "ca.pem", that file is trusted and they are not.
peer_tls::peer_tls(const tls_settings& settings)
    : certificate_file_(settings.certificate_file),
      key_file_(settings.key_file),
      trusted_file_(settings.client_ca_file.empty() ? settings.certificate_file
                                                    : settings.client_ca_file),
      trusting_own_certificate_(settings.client_ca_file.empty()) {}

result<std::unique_ptr<peer_tls>> peer_tls::open(const tls_settings& settings) {
  if (!wanted(settings)) return status::failure("TLS needs a certificate file and a key file");
  std::unique_ptr<peer_tls> made(new peer_tls(settings));
  result<std::shared_ptr<const peer_contexts>> first = made->make_contexts();
  if (!first) return first.error();
  // No lock is needed, as no other thread has the object yet.
  made->current_ = std::move(*first);
  return made;
}

std::shared_ptr<const peer_contexts> peer_tls::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

status peer_tls::reload() {
  // Held across the file reading too, so that a slow reload cannot put older contexts over those
  // of a later one.
  std::lock_guard reloading(reloading_);
  result<std::shared_ptr<const peer_contexts>> fresh = make_contexts();
  if (!fresh) return fresh.error();
  std::shared_ptr<const peer_contexts> old;
  {
    std::lock_guard lock(current_mutex_);
    old = std::exchange(current_, std::move(*fresh));
  }
  return ok_status();  // `old` goes here, outside the lock, unless links hold it
}

result<std::shared_ptr<const peer_contexts>> peer_tls::make_contexts() const {
  // The error queue belongs to the thread and keeps old entries, which could otherwise pass for
  // the reason of a failure below.
  ERR_clear_error();
  owned_ssl_ctx listening(SSL_CTX_new(TLS_server_method()));
  owned_ssl_ctx dialling(SSL_CTX_new(TLS_client_method()));
  if (!listening || !dialling) return status::failure("TLS context: " + take_openssl_errors());
  for (SSL_CTX* context : {listening.get(), dialling.get()}) {
    if (status set = set_up(context, certificate_file_, key_file_, trusted_file_,
                            trusting_own_certificate_);
        !set) {
      return set;
    }
  }
  // SSL_VERIFY_PEER alone would let in a client that sends no certificate.
  SSL_CTX_set_verify(listening.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     verify_node_certificate);
  // SSL_OP_NO_TICKET does not stop TLS 1.3 from sending stateful tickets; a count of 0 does.
  SSL_CTX_set_num_tickets(listening.get(), 0);
  // The length leaves out the literal's closing zero: 24 bytes, within OpenSSL's limit of 32.
  if (SSL_CTX_set_session_id_context(listening.get(), kSessionIdContext,
                                     sizeof kSessionIdContext - 1) != 1) {
    return status::failure("TLS session id context: " + take_openssl_errors());
  }
  SSL_CTX_set_verify(dialling.get(), SSL_VERIFY_PEER, nullptr);
  // The dialling side takes tickets: those of the primary's TLS client
  // port, for the sets this replica passes on (set_forwarder.h). The
  // replication listener issues none, so a link never resumes.
  SSL_CTX_clear_options(dialling.get(), SSL_OP_NO_TICKET);
  // Written with new because the constructor is private to this friend, out of make_shared's
  // reach; release passes both contexts to the destructor of peer_contexts.
  return std::shared_ptr<const peer_contexts>(
      new peer_contexts(listening.release(), dialling.release()));
}

}  // namespace server
