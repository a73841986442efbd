// Certificates for the TLS tests, made with OpenSSL when a test starts and
// written as PEM files into the test's folder: a CA, a server certificate
// for 127.0.0.1, ::1 and localhost, clients of the CA (one valid, one
// expired), and a client of another CA. Keys are P-256 and files of keys
// are mode 0600. Throws std::runtime_error (with OpenSSL's text) when
// something cannot be made; for tests only.
#ifndef VALUE_COMMON_TEST_CERTIFICATES_H_
#define VALUE_COMMON_TEST_CERTIFICATES_H_

#include <memory>
#include <string>

struct test_identity {
  std::string certificate_file;
  std::string key_file;
};

class test_certificates {
 public:
  // Makes every file below in folder (which must exist).
  explicit test_certificates(const std::string& folder);
  ~test_certificates();
  test_certificates(const test_certificates&) = delete;
  test_certificates& operator=(const test_certificates&) = delete;

  std::string ca_file;           // the CA that signs the server and the clients
  std::string other_ca_file;     // a CA nobody here trusts
  test_identity server;          // CN "server 1", for 127.0.0.1, ::1 and localhost
  test_identity client;          // CN "client", signed by the CA
  test_identity expired_client;  // signed by the CA, valid until yesterday
  test_identity stranger;        // signed by the other CA

  // Another server certificate with a key of its own, CN `common_name`, as
  // a renewal would bring, written as name.crt and name.key.
  test_identity issue_server(const std::string& name, const std::string& common_name);

  // A node's certificate, for both ends of a replication link (extended key
  // usages serverAuth and clientAuth), for alternative_names ("IP:127.0.0.1"),
  // signed by the CA or, with by_other_ca, by the other CA; as name.crt and
  // name.key.
  test_identity issue_node(const std::string& name, const std::string& common_name,
                           const char* alternative_names, bool by_other_ca = false);

 private:
  struct authority;
  std::string folder_;
  std::unique_ptr<authority> ca_;
  std::unique_ptr<authority> other_ca_;
  long next_serial_ = 1;
};

#endif  // VALUE_COMMON_TEST_CERTIFICATES_H_
