/*
 * Loads PEM files into an OpenSSL context and sets the protocol rules it keeps. Each file is first
 * read whole into memory under a size cap, then parsed through a memory BIO, so parsing never
 * touches the disk. The context carries the state between calls: the certificate must be in it
 * before the private key, which is compared with it. A failure can leave the context partly
 * filled, since nothing already added is taken out again.
 */
#include "server/tls_files.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "common/key_file.h"
#include "common/openssl_error.h"
#include "common/openssl_owned.h"

namespace server {
namespace {

// Frees the stack and each X509_INFO in it, so certificates outlive it only through references
// taken elsewhere.
struct x509_info_stack_free {
  void operator()(STACK_OF(X509_INFO) * infos) const {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};

// The longest key or CA file taken: far beyond any real one.
constexpr size_t kLongestKeyFile = 64 * 1024;
// Also keeps sizes well inside int, which BIO_new_mem_buf takes.
constexpr size_t kLongestCertificateFile = 4 * 1024 * 1024;

// Why a call failed, as OpenSSL tells it, after `file_kind path: `.
status openssl_failure(const char* file_kind, const std::string& path) {
  return status::failure(std::string(file_kind) + " " + path + ": " + take_openssl_errors());
}

// The -1 reports a failed callback, so an encrypted key ends as a parse error instead of a prompt.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

void refuse_passphrases(SSL_CTX* context) { SSL_CTX_set_default_passwd_cb(context, no_passphrase); }

status use_protocol_rules(SSL_CTX* context) {
  // The cipher list governs TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately.
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    return status::failure("TLS protocol settings: " + take_openssl_errors());
  }
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return ok_status();
}

status use_private_key(SSL_CTX* context, const std::string& path) {
  result<std::string> bytes = read_key_file(path, kLongestKeyFile);
  if (!bytes) return bytes.error().with_context("TLS key file " + path + ": ");
  owned_bio in(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  owned_evp_pkey key;
  if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr));
  // The BIO reads these bytes in place, without a copy, so they are wiped only after parsing, yet
  // before any return below, whether or not a key came out.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!key) return openssl_failure("TLS key file", path);
  if (X509_check_private_key(SSL_CTX_get0_certificate(context), key.get()) != 1) {
    // The message below is written here, so OpenSSL's queued reason is dropped lest it show up in
    // a later failure.
    ERR_clear_error();
    return status::failure("TLS key file " + path +
                           ": the key does not match the certificate's public key");
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) return openssl_failure("TLS key file", path);
  return ok_status();
}

result<std::string> read_certificate_file(const char* file_kind, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return status::failure(std::string(file_kind) + " " + path + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[8192];
  // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
  // test. A 10000-byte file gives 8192, then 1808, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kLongestCertificateFile) {
      return status::failure(std::string(file_kind) + " " + path + ": longer than " +
                             std::to_string(kLongestCertificateFile) + " bytes");
    }
  }
  if (in.bad()) return status::failure(std::string(file_kind) + " " + path + ": cannot be read");
  return bytes;
}

status use_certificate_chain(SSL_CTX* context, const std::string& path) {
  result<std::string> bytes = read_certificate_file("TLS certificate file", path);
  if (!bytes) return bytes.error();
  owned_bio in(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  if (!in) return openssl_failure("TLS certificate file", path);
  owned_x509 certificate(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
  if (!certificate || SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    return openssl_failure("TLS certificate file", path);
  }
  for (;;) {
    X509* link = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (link == nullptr) break;
    // On success the context owns link; on failure it is still ours to free.
    if (SSL_CTX_add0_chain_cert(context, link) != 1) {
      X509_free(link);
      return openssl_failure("TLS certificate file", path);
    }
  }
  // The loop ends at the end of the file, which OpenSSL queues as an error.
  unsigned long last = ERR_peek_last_error();
  // Only a missing start line counts as the end. A damaged later block queues another reason and
  // fails the load, so a chain is never silently cut short.
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return ok_status();
  }
  return openssl_failure("TLS certificate file", path);
}

status trust_certificates(SSL_CTX* context, const char* file_kind, const std::string& path,
                          const std::string& bytes, bool name_to_peers) {
  owned_bio in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!in) return openssl_failure(file_kind, path);
  std::unique_ptr<STACK_OF(X509_INFO), x509_info_stack_free> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (!infos) return openssl_failure(file_kind, path);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    // An entry may hold just a key or a CRL; it is skipped and not counted, so a file of only
    // those fails below.
    if (certificate == nullptr) continue;
    // Both calls take their own reference, so freeing infos on return leaves the store intact.
    if (X509_STORE_add_cert(store, certificate) != 1 ||
        (name_to_peers && SSL_CTX_add_client_CA(context, certificate) != 1)) {
      return openssl_failure(file_kind, path);
    }
    ++certificates;
  }
  if (certificates == 0) {
    return status::failure(std::string(file_kind) + " " + path + ": it holds no PEM certificate");
  }
  return ok_status();
}

}  // namespace server
