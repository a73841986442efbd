/*
 * Builds X.509 certificates in memory with OpenSSL, signs them and writes them out as PEM. The
 * constructor first makes two self-signed authorities and keeps their keys in memory, then issues
 * the leaf certificates from them; issue_node and issue_server can add more later from the same
 * authorities. Every certificate goes through make_certificate and takes its serial from
 * next_serial_, so serials do not repeat within one object. A failure throws, leaving files
 * already written in the folder.
 */
#include "common/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "common/openssl_error.h"
#include "common/openssl_owned.h"

namespace {

// Never returns, so callers use the checked result directly after the test.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test certificates: " + what + ": " + take_openssl_errors());
}

owned_evp_pkey new_key() {
  owned_evp_pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("EVP_EC_gen");
  return key;
}

// Has OpenSSL parse value, in its configuration-file syntax, into the extension named by nid; a
// leading "critical," in value marks it critical.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) fail(std::string("extension ") + value);
  // X509_add_ext stores a copy (-1 appends it), so the local extension is freed whether or not
  // that worked, and the result is checked only afterwards.
  int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) fail("X509_add_ext");
}

struct certificate_plan {
  std::string common_name;
  long serial;
  long valid_from_days;   // from now; negative: in the past
  long valid_until_days;  // from now
  bool authority;
  const char* alternative_names;  // nullptr: none
  // Must not be null when authority is false: make_certificate then passes it straight to
  // add_extension.
  const char* usage;              // extended key usage, nullptr for a CA
};

// A certificate for key's public half, signed by issuer_key (with
// issuer_certificate as issuer; null: self-signed).
owned_x509 make_certificate(const certificate_plan& plan, EVP_PKEY* key, X509* issuer_certificate,
                            EVP_PKEY* issuer_key) {
  owned_x509 certificate(X509_new());
  if (!certificate) fail("X509_new");
  X509* c = certificate.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), plan.serial);
  // Days become seconds relative to now: -1 gives -86400, a start one day ago, so a clock slightly
  // behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(c), plan.valid_from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), plan.valid_until_days * 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(plan.common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name here.
  X509* issuer = issuer_certificate != nullptr ? issuer_certificate : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  if (plan.authority) {
    add_extension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, issuer, NID_ext_key_usage, plan.usage);
  }
  if (plan.alternative_names != nullptr) {
    add_extension(c, issuer, NID_subject_alt_name, plan.alternative_names);
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it. X509_sign returns the signature's size, 0 on failure.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) fail("X509_sign");
  return certificate;
}

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Mode "wb" empties an existing file, so issuing under a name used before replaces that
// certificate and key.
std::unique_ptr<FILE, file_closer> open_for_writing(const std::string& path) {
  std::unique_ptr<FILE, file_closer> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw std::runtime_error("test certificates: cannot write " + path);
  return file;
}

void write_certificate(const std::string& path, X509* certificate) {
  auto file = open_for_writing(path);
  if (PEM_write_X509(file.get(), certificate) != 1) fail("PEM_write_X509");
}

// chmod runs while the file is still empty, before any key bytes go in. The null cipher and
// passphrase arguments leave the key unencrypted, so it loads without a prompt.
void write_key(const std::string& path, EVP_PKEY* key) {
  auto file = open_for_writing(path);
  ::chmod(path.c_str(), 0600);
  if (PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("PEM_write_PrivateKey");
  }
}

}  // namespace

// Kept for the object's lifetime, since each later issue needs both the issuer's name and its
// signing key.
struct test_certificates::authority {
  owned_evp_pkey key;
  owned_x509 certificate;
};

// Order matters: both authorities must exist before anything is issued. Serials follow it too: the
// authorities get 1 and 2, server 3, client 4, expired_client 5 and stranger 6.
test_certificates::test_certificates(const std::string& folder) : folder_(folder) {
  auto make_authority = [&](const std::string& name, const std::string& file) {
    auto made = std::make_unique<authority>();
    made->key = new_key();
    // The same key is certified and signs, with no issuer certificate, which makes the authority
    // self-signed.
    made->certificate = make_certificate({name, next_serial_++, -1, 30, true, nullptr, nullptr},
                                         made->key.get(), nullptr, made->key.get());
    write_certificate(file, made->certificate.get());
    return made;
  };
  ca_file = folder + "/ca.crt";
  other_ca_file = folder + "/other-ca.crt";
  ca_ = make_authority("value test CA", ca_file);
  other_ca_ = make_authority("other test CA", other_ca_file);

  // The caller supplies the whole plan, serial included; name only chooses the file names.
  auto issue = [&](const authority& by, const std::string& name, certificate_plan plan) {
    owned_evp_pkey key = new_key();
    owned_x509 certificate = make_certificate(plan, key.get(), by.certificate.get(), by.key.get());
    test_identity identity{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
    write_certificate(identity.certificate_file, certificate.get());
    write_key(identity.key_file, key.get());
    return identity;
  };
  server = issue_server("server", "server 1");
  client = issue(*ca_, "client", {"client", next_serial_++, -1, 30, false, nullptr, "clientAuth"});
  // Valid from three days ago until one day ago, so only its dates set it apart from client's kind
  // of certificate.
  expired_client = issue(*ca_, "expired-client",
                         {"expired client", next_serial_++, -3, -1, false, nullptr, "clientAuth"});
  stranger = issue(*other_ca_, "stranger",
                   {"stranger", next_serial_++, -1, 30, false, nullptr, "clientAuth"});
}

// Defined here, where authority is complete, as the unique_ptr members need to delete it.
test_certificates::~test_certificates() = default;

test_identity test_certificates::issue_node(const std::string& name,
                                            const std::string& common_name,
                                            const char* alternative_names, bool by_other_ca) {
  // Only the signer differs between the two cases; names, usages and dates are built alike.
  const authority& by = by_other_ca ? *other_ca_ : *ca_;
  owned_evp_pkey key = new_key();
  owned_x509 certificate = make_certificate(
      {common_name, next_serial_++, -1, 30, false, alternative_names, "serverAuth,clientAuth"},
      key.get(), by.certificate.get(), by.key.get());
  test_identity identity{folder_ + "/" + name + ".crt", folder_ + "/" + name + ".key"};
  write_certificate(identity.certificate_file, certificate.get());
  write_key(identity.key_file, key.get());
  return identity;
}

// Also called by the constructor, so it may rely only on folder_, ca_ and next_serial_, which are
// set by then. Always signs with ca_, and the addresses are fixed whatever common_name is.
test_identity test_certificates::issue_server(const std::string& name,
                                              const std::string& common_name) {
  owned_evp_pkey key = new_key();
  owned_x509 certificate = make_certificate({common_name, next_serial_++, -1, 30, false,
                                             "IP:127.0.0.1,IP:::1,DNS:localhost", "serverAuth"},
                                            key.get(), ca_->certificate.get(), ca_->key.get());
  test_identity identity{folder_ + "/" + name + ".crt", folder_ + "/" + name + ".key"};
  write_certificate(identity.certificate_file, certificate.get());
  write_key(identity.key_file, key.get());
  return identity;
}
