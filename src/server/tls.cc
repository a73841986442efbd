#include "server/tls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <cstring>

#include "common/openssl_error.h"
#include "common/openssl_owned.h"
#include "server/tls_files.h"

namespace server {

// ---------------------------------------------------------------------------
// Ticket keys

// The keys that cipher and authenticate session tickets: the current one,
// which makes new tickets, and the one before it, whose tickets are still
// taken (and renewed). Key k is current for one period from its making and
// previous for the next; rotation happens when the clock is read past the
// period's end, by as many periods as have passed, so a key is never used
// beyond its two periods however long nobody asked. Any thread; the lock is
// held only to rotate and to copy one key out.
class ticket_keys {
 public:
  struct key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipher{};  // AES-256-CBC
    std::array<unsigned char, 32> mac{};     // HMAC-SHA256
  };

  ticket_keys(std::chrono::seconds period,
              std::function<std::chrono::steady_clock::time_point()> clock)
      : period_(period), clock_(std::move(clock)) {}
  ~ticket_keys() {
    OPENSSL_cleanse(&current_, sizeof current_);
    OPENSSL_cleanse(&previous_, sizeof previous_);
  }
  ticket_keys(const ticket_keys&) = delete;
  ticket_keys& operator=(const ticket_keys&) = delete;

  std::chrono::seconds period() const {
    return std::chrono::duration_cast<std::chrono::seconds>(period_);
  }

  // Makes the first keys. False when the random generator fails.
  bool start() {
    std::lock_guard lock(mutex_);
    current_since_ = now();
    return fresh(&current_) && fresh(&previous_);
  }

  // The key for new tickets, in *out; false when it cannot be had.
  bool current(key* out) {
    std::lock_guard lock(mutex_);
    if (!rotate()) return false;
    *out = current_;
    return true;
  }

  // The key named `name`, in *out: 1 for the current key, 2 for the previous
  // one (its ticket is to be renewed), 0 when neither has that name.
  int find(const unsigned char* name, key* out) {
    std::lock_guard lock(mutex_);
    if (!rotate()) return 0;
    if (std::memcmp(name, current_.name.data(), current_.name.size()) == 0) {
      *out = current_;
      return 1;
    }
    if (std::memcmp(name, previous_.name.data(), previous_.name.size()) == 0) {
      *out = previous_;
      return 2;
    }
    return 0;
  }

 private:
  std::chrono::steady_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  static bool fresh(key* k) {
    return RAND_bytes(k->name.data(), static_cast<int>(k->name.size())) == 1 &&
           RAND_bytes(k->cipher.data(), static_cast<int>(k->cipher.size())) == 1 &&
           RAND_bytes(k->mac.data(), static_cast<int>(k->mac.size())) == 1;
  }

  // REQUIRES: mutex_ held. False when a new key cannot be made (then no
  // key is used: a ticket is neither made nor taken).
  bool rotate() {
    auto elapsed = now() - current_since_;
    if (elapsed < period_) return true;
    auto periods = elapsed / period_;
    if (periods == 1) {
      previous_ = current_;
    } else if (!fresh(&previous_)) {
      return false;
    }
    if (!fresh(&current_)) return false;
    current_since_ += periods * period_;
    return true;
  }

  const std::chrono::steady_clock::duration period_;
  const std::function<std::chrono::steady_clock::time_point()> clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point current_since_;
  key current_;
  key previous_;
};

namespace {

// OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb), for
// TLS 1.2 and 1.3 tickets alike. enc 1: set up a new ticket with the current
// key (1, or 0 for no ticket); enc 0: set up the key that made the ticket
// named key_name (1; 2 to renew the ticket; 0 when the key is gone, for a
// full handshake).
int ticket_key_callback(SSL* ssl, unsigned char* key_name, unsigned char* iv,
                        EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int enc) {
  auto* keys = static_cast<ticket_keys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  ticket_keys::key k;
  int found = 1;
  if (enc == 1) {
    if (!keys->current(&k)) return 0;
    std::memcpy(key_name, k.name.data(), k.name.size());
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return 0;
  } else {
    found = keys->find(key_name, &k);
    if (found == 0) return 0;
  }
  char digest[] = "SHA256";
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, k.mac.data(), k.mac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  bool ready =
      EVP_MAC_CTX_set_params(mac, parameters) == 1 &&
      (enc == 1 ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.cipher.data(), iv)
                : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.cipher.data(), iv)) == 1;
  OPENSSL_cleanse(&k, sizeof k);
  return ready ? found : -1;
}

// ---------------------------------------------------------------------------
// Making a context

// The session id context: a ticket is taken only by a context with the same
// one, so it is derived from whatever decides which clients are accepted.
status set_session_id_context(SSL_CTX* context, client_certificate_policy policy,
                              const std::string& ca_bytes) {
  std::string input = "value-server TLS clients ";
  input += static_cast<char>('0' + static_cast<int>(policy));
  input += ca_bytes;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length > SSL_MAX_SID_CTX_LENGTH ||
      SSL_CTX_set_session_id_context(context, digest, length) != 1) {
    return status::failure("TLS session id context: " + take_openssl_errors());
  }
  return ok_status();
}

// The protocol rules that do not depend on the files.
status set_protocol(SSL_CTX* context, std::chrono::seconds ticket_key_rotation) {
  if (status rules = use_protocol_rules(context); !rules) return rules;
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Tickets only: stateless, so nothing is shared across I/O threads and a
  // reload keeps them good. One TLS 1.3 ticket per connection is enough for
  // a client that connects again.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 1);
  // A ticket outlives neither of the two keys that can take it.
  SSL_CTX_set_timeout(context, static_cast<long>(2 * ticket_key_rotation.count()));
  return ok_status();
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings, context, server

result<client_certificate_policy> parse_client_certificate_policy(std::string_view text) {
  if (text == "required") return client_certificate_policy::required;
  if (text == "optional") return client_certificate_policy::optional;
  if (text == "none") return client_certificate_policy::none;
  return status::failure("not a client certificate policy (required, optional or none): " +
                         std::string(text));
}

tls_context::tls_context(ssl_ctx_st* context, std::shared_ptr<ticket_keys> keys)
    : context_(context), keys_(std::move(keys)) {}

tls_context::~tls_context() { SSL_CTX_free(context_); }

tls_server::tls_server(tls_settings settings, std::shared_ptr<ticket_keys> keys)
    : settings_(std::move(settings)), keys_(std::move(keys)) {}

tls_server::~tls_server() = default;

result<std::unique_ptr<tls_server>> tls_server::open(tls_settings settings,
                                                     tls_ticket_options options) {
  if (settings.certificate_file.empty() || settings.key_file.empty()) {
    return status::failure("TLS needs a certificate file and a key file");
  }
  if (settings.client_certificates != client_certificate_policy::none &&
      settings.client_ca_file.empty()) {
    return status::failure(
        "TLS needs a client CA file to verify clients' certificates (or client certificates "
        "set to none)");
  }
  if (options.ticket_key_rotation.count() <= 0) {
    return status::failure("TLS ticket key rotation must be a positive time");
  }
  auto keys = std::make_shared<ticket_keys>(options.ticket_key_rotation, std::move(options.clock));
  if (!keys->start()) return status::failure("TLS ticket keys: " + take_openssl_errors());
  std::unique_ptr<tls_server> server(new tls_server(std::move(settings), std::move(keys)));
  result<std::shared_ptr<const tls_context>> first = server->make_context();
  if (!first) return first.error();
  server->current_ = std::move(*first);
  return server;
}

std::shared_ptr<const tls_context> tls_server::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

status tls_server::reload() {
  std::lock_guard reloading(reloading_);
  result<std::shared_ptr<const tls_context>> fresh = make_context();
  if (!fresh)
    return fresh.error().with_context(
        "TLS reload failed, the certificate from before stays in use: ");
  std::shared_ptr<const tls_context> old;
  {
    std::lock_guard lock(current_mutex_);
    old = std::exchange(current_, std::move(*fresh));
  }
  return ok_status();  // `old` goes here, outside the lock, unless connections hold it
}

result<std::shared_ptr<const tls_context>> tls_server::make_context() const {
  ERR_clear_error();
  owned_ssl_ctx context(SSL_CTX_new(TLS_server_method()));
  if (!context) return status::failure("TLS context: " + take_openssl_errors());
  if (status set = set_protocol(context.get(), keys_->period()); !set) return set;
  refuse_passphrases(context.get());

  if (status used = use_certificate_chain(context.get(), settings_.certificate_file); !used) {
    return used;
  }
  if (status key = use_private_key(context.get(), settings_.key_file); !key) return key;

  std::string ca_bytes;
  if (settings_.client_certificates == client_certificate_policy::none) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    result<std::string> bytes =
        read_certificate_file("TLS client CA file", settings_.client_ca_file);
    if (!bytes) return bytes.error();
    ca_bytes = std::move(*bytes);
    if (status trusted = trust_certificates(context.get(), "TLS client CA file",
                                            settings_.client_ca_file, ca_bytes, true);
        !trusted) {
      return trusted;
    }
    int mode = SSL_VERIFY_PEER;
    if (settings_.client_certificates == client_certificate_policy::required) {
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(context.get(), mode, nullptr);
  }
  if (status set = set_session_id_context(context.get(), settings_.client_certificates, ca_bytes);
      !set) {
    return set;
  }

  SSL_CTX_set_app_data(context.get(), keys_.get());
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(context.get(), ticket_key_callback) != 1) {
    return status::failure("TLS ticket keys: " + take_openssl_errors());
  }
  return std::shared_ptr<const tls_context>(new tls_context(context.release(), keys_));
}

}  // namespace server
