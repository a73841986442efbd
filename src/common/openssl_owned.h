// Owners of OpenSSL objects: std::unique_ptr with each object's own free
// function, so that every object is freed once, on every path.
#ifndef VALUE_COMMON_OPENSSL_OWNED_H_
#define VALUE_COMMON_OPENSSL_OWNED_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

struct openssl_free {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using owned_ssl_ctx = std::unique_ptr<SSL_CTX, openssl_free>;
using owned_ssl = std::unique_ptr<SSL, openssl_free>;
using owned_ssl_session = std::unique_ptr<SSL_SESSION, openssl_free>;
using owned_bio = std::unique_ptr<BIO, openssl_free>;
using owned_x509 = std::unique_ptr<X509, openssl_free>;
using owned_evp_pkey = std::unique_ptr<EVP_PKEY, openssl_free>;

#endif  // VALUE_COMMON_OPENSSL_OWNED_H_
