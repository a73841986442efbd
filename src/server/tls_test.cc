// The TLS layer: a server session and an OpenSSL client over a non-blocking
// socket pair, both driven by one loop in this thread, so that every
// handshake and exchange is told step by step and nothing waits on time.
#include "server/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/openssl_owned.h"
#include "common/temp_dir.h"
#include "common/test_certificates.h"
#include "common/unique_fd.h"
#include "server/net.h"
#include "server/tls_session.h"

namespace server {
namespace {

using namespace std::chrono_literals;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// How the test's client connects.
struct client_plan {
  const test_identity* identity = nullptr;  // the client certificate shown, if any
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  SSL_SESSION* resume = nullptr;  // a session to resume, if any
};

// What one connection came to, from both sides.
struct connection_run {
  tls_step server_handshake;  // the server's last handshake step
  bool client_handshake_done = false;
  std::string request_seen;  // by the server: every byte read, up to 129
  std::string reply_seen;    // by the client
  bool client_saw_close_notify = false;
  bool resumed = false;            // the server's view
  int server_write_waits = 0;      // writes that returned want_write
  std::string server_common_name;  // of the certificate the client was shown
  owned_ssl_session session;       // the client's, to resume later
};

std::string common_name(X509* certificate) {
  if (certificate == nullptr) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// An OpenSSL client over one end of a socket pair, trusting the test CA for
// the server ("localhost").
class test_client {
 public:
  test_client(const test_certificates& certificates, const client_plan& plan, int fd) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* c = context_.get();
    if (plan.max_version < TLS1_2_VERSION) {
      // Debian's OpenSSL offers nothing older than TLS 1.2 otherwise.
      SSL_CTX_set_security_level(c, 0);
      SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(c, plan.min_version);
    SSL_CTX_set_max_proto_version(c, plan.max_version);
    EXPECT_EQ(SSL_CTX_load_verify_locations(c, certificates.ca_file.c_str(), nullptr), 1);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (plan.identity != nullptr) {
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(c, plan.identity->certificate_file.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(c, plan.identity->key_file.c_str(), SSL_FILETYPE_PEM),
                1);
    }
    ssl_.reset(SSL_new(c));
    SSL_set_fd(ssl_.get(), fd);
    SSL_set1_host(ssl_.get(), "localhost");
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    if (plan.resume != nullptr) SSL_set_session(ssl_.get(), plan.resume);
    SSL_set_connect_state(ssl_.get());
  }
  SSL* ssl() const { return ssl_.get(); }

 private:
  owned_ssl_ctx context_;
  owned_ssl ssl_;
};

bool wants_more(SSL* ssl, int returned) {
  int error = SSL_get_error(ssl, returned);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : certificates_(dir_.path()) {
    settings_.certificate_file = certificates_.server.certificate_file;
    settings_.key_file = certificates_.server.key_file;
    settings_.client_ca_file = certificates_.ca_file;
  }

  std::unique_ptr<tls_server> open_server(tls_ticket_options options = {}) {
    result<std::unique_ptr<tls_server>> opened = tls_server::open(settings_, std::move(options));
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  // A socket pair, both ends non-blocking: [0] the server's, [1] the client's.
  static std::pair<unique_fd, unique_fd> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {unique_fd(fds[0]), unique_fd(fds[1])};
  }

  // One connection: the handshake; then the client sends request, the
  // server reads up to 129 bytes, sends reply and a close_notify, and the
  // client reads until it sees that. Every side steps in turn until both
  // are through; a failed handshake ends the run.
  connection_run connect(const std::shared_ptr<const tls_context>& context, const client_plan& plan,
                         std::string_view request = "|1|2|3|*2", std::string_view reply = "5") {
    auto [server_end, client_end] = socket_pair();
    result<tls_session> started = tls_session::start(context, server_end.get());
    EXPECT_TRUE(started.ok());
    tls_session session = std::move(*started);
    test_client client(certificates_, plan, client_end.get());
    return drive(session, client, request, reply);
  }
  static connection_run drive(tls_session& session, test_client& client, std::string_view request,
                              std::string_view reply) {
    connection_run run;
    enum { handshake, reading, writing, closing, finished } server_phase = handshake;
    enum { client_handshake, sending, receiving, client_finished } client_phase = client_handshake;
    char buffer[kReceiveSize];
    size_t reply_written = 0;
    for (int turn = 0; turn < 10000; ++turn) {
      if (server_phase == finished && client_phase == client_finished) break;
      switch (server_phase) {
        case handshake:
          run.server_handshake = session.handshake();
          if (run.server_handshake.progress == tls_progress::done) {
            run.resumed = session.resumed();
            server_phase = reading;
          } else if (run.server_handshake.progress == tls_progress::failed ||
                     run.server_handshake.progress == tls_progress::closed) {
            return run;
          }
          break;
        case reading: {
          tls_step step = session.read({buffer, sizeof buffer - run.request_seen.size()});
          if (step.progress == tls_progress::done) run.request_seen.append(buffer, step.bytes);
          if (step.progress == tls_progress::failed || step.progress == tls_progress::closed) {
            ADD_FAILURE() << "server read: " << step.error;
            return run;
          }
          if (run.request_seen.size() >= std::min(request.size(), kReceiveSize)) {
            server_phase = writing;
          }
          break;
        }
        case writing: {
          tls_step step = session.write(reply.substr(reply_written));
          reply_written += step.bytes;
          if (step.progress == tls_progress::want_write) ++run.server_write_waits;
          if (step.progress == tls_progress::done) server_phase = closing;
          if (step.progress == tls_progress::failed) {
            ADD_FAILURE() << "server write: " << step.error;
            return run;
          }
          break;
        }
        case closing: {
          tls_step step = session.send_close_notify();
          if (step.progress == tls_progress::done) server_phase = finished;
          if (step.progress == tls_progress::failed) {
            ADD_FAILURE() << "server close_notify: " << step.error;
            return run;
          }
          break;
        }
        case finished:
          break;
      }
      SSL* ssl = client.ssl();
      switch (client_phase) {
        case client_handshake: {
          int returned = SSL_do_handshake(ssl);
          if (returned == 1) {
            run.client_handshake_done = true;
            X509* certificate = SSL_get1_peer_certificate(ssl);
            run.server_common_name = common_name(certificate);
            X509_free(certificate);
            client_phase = sending;
          } else if (!wants_more(ssl, returned)) {
            ERR_clear_error();
            client_phase = client_finished;
          }
          break;
        }
        case sending: {
          size_t written = 0;
          int returned = SSL_write_ex(ssl, request.data(), request.size(), &written);
          if (returned == 1) {
            client_phase = receiving;
          } else if (!wants_more(ssl, returned)) {
            ERR_clear_error();
            client_phase = client_finished;
          }
          break;
        }
        case receiving: {
          // Everything there is now, so that a long reply takes few turns.
          char in[16384];
          size_t got = 0;
          int returned;
          while ((returned = SSL_read_ex(ssl, in, sizeof in, &got)) == 1) {
            run.reply_seen.append(in, got);
          }
          if (!wants_more(ssl, returned)) {
            run.client_saw_close_notify = SSL_get_error(ssl, returned) == SSL_ERROR_ZERO_RETURN;
            // A session stays resumable only for a client that answers with
            // its own close_notify (else OpenSSL marks it not resumable).
            if (run.client_saw_close_notify) SSL_shutdown(ssl);
            run.session.reset(SSL_get1_session(ssl));
            ERR_clear_error();
            client_phase = client_finished;
          }
          break;
        }
        case client_finished:
          break;
      }
    }
    EXPECT_EQ(server_phase, finished) << "the exchange did not end";
    return run;
  }

  temp_dir dir_{"tls-test"};
  test_certificates certificates_;
  tls_settings settings_;
};

TEST_F(TlsTest, HandshakeAndExchange) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto server = open_server();
    ASSERT_NE(server, nullptr);
    connection_run run = connect(
        server->current(),
        {.identity = &certificates_.client, .min_version = version, .max_version = version});
    EXPECT_EQ(run.server_handshake.progress, tls_progress::done) << run.server_handshake.error;
    EXPECT_EQ(run.request_seen, "|1|2|3|*2");
    EXPECT_EQ(run.reply_seen, "5");
    EXPECT_TRUE(run.client_saw_close_notify);
    EXPECT_EQ(run.server_common_name, "server 1");
    EXPECT_FALSE(run.resumed);
  }
}

// The handshake leaves the request to read(): all of it when it fits, and
// at most the 129 bytes asked for when it is too long.
TEST_F(TlsTest, TheRequestIsLeftForRead) {
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  for (size_t size : {size_t{1}, kRequestLimit, kReceiveSize, size_t{1000}}) {
    SCOPED_TRACE(size);
    std::string request(size, 'x');
    connection_run run = connect(server->current(), {.identity = &certificates_.client}, request);
    EXPECT_EQ(run.request_seen, request.substr(0, kReceiveSize));
    EXPECT_TRUE(run.client_saw_close_notify);
  }
}

// A reply larger than the socket takes at once is written over many steps,
// each going on from the bytes the one before took.
TEST_F(TlsTest, ALargeReplyIsWrittenAcrossManySteps) {
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  std::string reply(4 << 20, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 23);
  connection_run run =
      connect(server->current(), {.identity = &certificates_.client}, "|1|2|3|*2", reply);
  EXPECT_GT(run.server_write_waits, 0);
  EXPECT_TRUE(run.reply_seen == reply) << run.reply_seen.size() << " bytes seen";
  EXPECT_TRUE(run.client_saw_close_notify);
}

// Each client the server must turn away, and the reason it gives.
TEST_F(TlsTest, RefusedHandshakesTellWhy) {
  const struct {
    const char* name;
    client_certificate_policy policy;
    const test_identity* identity;
    handshake_failure expected;  // none: accepted
  } cases[] = {
      {"required, shown", client_certificate_policy::required, &certificates_.client,
       handshake_failure::none},
      {"required, none shown", client_certificate_policy::required, nullptr,
       handshake_failure::no_client_certificate},
      {"required, another CA's", client_certificate_policy::required, &certificates_.stranger,
       handshake_failure::certificate_not_trusted},
      {"required, expired", client_certificate_policy::required, &certificates_.expired_client,
       handshake_failure::certificate_expired},
      {"optional, none shown", client_certificate_policy::optional, nullptr,
       handshake_failure::none},
      {"optional, another CA's", client_certificate_policy::optional, &certificates_.stranger,
       handshake_failure::certificate_not_trusted},
      {"none, another CA's (not asked for)", client_certificate_policy::none,
       &certificates_.stranger, handshake_failure::none},
  };
  for (const auto& c : cases) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
      settings_.client_certificates = c.policy;
      auto server = open_server();
      ASSERT_NE(server, nullptr);
      connection_run run =
          connect(server->current(), {.identity = c.identity, .max_version = version});
      if (c.expected == handshake_failure::none) {
        EXPECT_EQ(run.server_handshake.progress, tls_progress::done) << run.server_handshake.error;
        EXPECT_TRUE(run.client_saw_close_notify);
      } else {
        EXPECT_EQ(run.server_handshake.progress, tls_progress::failed);
        EXPECT_STREQ(handshake_failure_name(run.server_handshake.failure),
                     handshake_failure_name(c.expected))
            << run.server_handshake.error;
        EXPECT_EQ(run.request_seen, "");
      }
    }
  }
}

TEST_F(TlsTest, OldProtocolVersionsAreRefused) {
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    connection_run run = connect(
        server->current(),
        {.identity = &certificates_.client, .min_version = version, .max_version = version});
    EXPECT_EQ(run.server_handshake.progress, tls_progress::failed);
    EXPECT_EQ(run.server_handshake.failure, handshake_failure::protocol_version)
        << run.server_handshake.error;
  }
}

// A request in plain text on the TLS side is told at its first byte, before
// OpenSSL reads any of it; a connection ended before its first byte is closed.
TEST_F(TlsTest, PlainTextAndSilentEnds) {
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  for (std::string_view plain : {"|1|2|3|=2.5;", "GET / HTTP/1.1\r\n\r\n", "1+1"}) {
    SCOPED_TRACE(plain);
    auto [server_end, client_end] = socket_pair();
    result<tls_session> session = tls_session::start(server->current(), server_end.get());
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->handshake().progress, tls_progress::want_read);
    ASSERT_EQ(::send(client_end.get(), plain.data(), plain.size(), 0),
              static_cast<ssize_t>(plain.size()));
    tls_step step = session->handshake();
    EXPECT_EQ(step.progress, tls_progress::failed);
    EXPECT_EQ(step.failure, handshake_failure::not_tls) << step.error;
    char left[64];
    EXPECT_EQ(::recv(server_end.get(), left, sizeof left, MSG_DONTWAIT),
              static_cast<ssize_t>(plain.size()))
        << "the bytes are still there, unread";
  }
  auto [server_end, client_end] = socket_pair();
  result<tls_session> session = tls_session::start(server->current(), server_end.get());
  ASSERT_TRUE(session.ok());
  client_end.reset();
  tls_step step = session->handshake();
  EXPECT_EQ(step.progress, tls_progress::closed);
  EXPECT_EQ(step.closed_by, tls_closed_by::end_of_stream);
}

// After the handshake, the server tells a peer's close_notify from a bare
// end of stream.
TEST_F(TlsTest, ReadTellsHowThePeerEnded) {
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  for (bool with_close_notify : {true, false}) {
    SCOPED_TRACE(with_close_notify);
    auto [server_end, client_end] = socket_pair();
    result<tls_session> started = tls_session::start(server->current(), server_end.get());
    ASSERT_TRUE(started.ok());
    tls_session& session = *started;
    test_client client(certificates_, {.identity = &certificates_.client}, client_end.get());
    bool server_done = false;
    bool client_done = false;
    for (int turn = 0; turn < 1000 && !(server_done && client_done); ++turn) {
      if (!server_done) {
        tls_step step = session.handshake();
        ASSERT_NE(step.progress, tls_progress::failed) << step.error;
        server_done = step.progress == tls_progress::done;
      }
      if (!client_done) {
        int returned = SSL_do_handshake(client.ssl());
        ASSERT_TRUE(returned == 1 || wants_more(client.ssl(), returned));
        client_done = returned == 1;
      }
    }
    ASSERT_TRUE(server_done && client_done);
    ASSERT_EQ(SSL_write(client.ssl(), "ab", 2), 2);
    if (with_close_notify) {
      ASSERT_GE(SSL_shutdown(client.ssl()), 0);
    }
    ::shutdown(client_end.get(), SHUT_WR);
    char buffer[kReceiveSize];
    tls_step step = session.read(buffer);
    EXPECT_EQ(step.progress, tls_progress::done);
    EXPECT_EQ(std::string_view(buffer, step.bytes), "ab");
    step = session.read(buffer);
    EXPECT_EQ(step.progress, tls_progress::closed) << step.error;
    EXPECT_EQ(step.closed_by,
              with_close_notify ? tls_closed_by::close_notify : tls_closed_by::end_of_stream);
  }
}

// A second connection with the first one's ticket skips the full handshake,
// with TLS 1.2 and 1.3.
TEST_F(TlsTest, ASecondConnectionResumes) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto server = open_server();
    ASSERT_NE(server, nullptr);
    client_plan plan{.identity = &certificates_.client, .max_version = version};
    connection_run first = connect(server->current(), plan);
    ASSERT_NE(first.session, nullptr);
    EXPECT_FALSE(first.resumed);
    plan.resume = first.session.get();
    connection_run second = connect(server->current(), plan);
    EXPECT_TRUE(second.resumed);
    EXPECT_EQ(second.reply_seen, "5");
    EXPECT_TRUE(second.client_saw_close_notify);
  }
}

// Tickets age with the ticket keys: one made before one rotation is still
// taken; one made before two is not.
TEST_F(TlsTest, TicketsExpireWithTheirKeys) {
  const struct {
    int rotations;
    bool resumed;
  } cases[] = {{0, true}, {1, true}, {2, false}, {5, false}};
  for (const auto& c : cases) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::to_string(c.rotations) + " rotations, version " + std::to_string(version));
      auto start = std::chrono::steady_clock::now();
      auto offset = std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);
      tls_ticket_options options;
      options.ticket_key_rotation = 1h;
      options.clock = [start, offset] {
        return start + std::chrono::steady_clock::duration(offset->load());
      };
      auto server = open_server(options);
      ASSERT_NE(server, nullptr);
      client_plan plan{.identity = &certificates_.client, .max_version = version};
      connection_run first = connect(server->current(), plan);
      ASSERT_NE(first.session, nullptr);
      // Halfway into the period the given number of rotations away.
      offset->store(std::chrono::steady_clock::duration(c.rotations * 1h + 30min).count());
      plan.resume = first.session.get();
      connection_run later = connect(server->current(), plan);
      EXPECT_EQ(later.resumed, c.resumed);
      EXPECT_TRUE(later.client_saw_close_notify);
    }
  }
}

// A reload takes the renewed certificate for the next handshakes, keeps the
// ticket keys (a ticket from before is taken), and leaves a connection that
// started before on the context it started with.
TEST_F(TlsTest, ReloadTakesARenewedCertificate) {
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  client_plan plan{.identity = &certificates_.client};
  connection_run before = connect(server->current(), plan);
  ASSERT_NE(before.session, nullptr);

  auto [server_end, client_end] = socket_pair();
  result<tls_session> started = tls_session::start(server->current(), server_end.get());
  ASSERT_TRUE(started.ok());

  certificates_.issue_server("server", "server 2");  // over server.crt and server.key
  ASSERT_TRUE(server->reload().ok());
  EXPECT_EQ(connect(server->current(), plan).server_common_name, "server 2");

  test_client client(certificates_, plan, client_end.get());
  EXPECT_EQ(drive(*started, client, "1", "1").server_common_name, "server 1");

  plan.resume = before.session.get();
  EXPECT_TRUE(connect(server->current(), plan).resumed);
}

// A ticket is taken only under the clients' CA it was made under: once the
// CA file changes, a client shows its certificate again.
TEST_F(TlsTest, AChangedClientCaEndsResumption) {
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  client_plan plan{.identity = &certificates_.client};
  connection_run before = connect(server->current(), plan);
  ASSERT_NE(before.session, nullptr);
  write_file(certificates_.ca_file,
             file_bytes(certificates_.ca_file) + file_bytes(certificates_.other_ca_file));
  ASSERT_TRUE(server->reload().ok());
  plan.resume = before.session.get();
  connection_run after = connect(server->current(), plan);
  EXPECT_FALSE(after.resumed);
  EXPECT_TRUE(after.client_saw_close_notify);
}

// A reload that meets a bad file changes nothing and says which file and why.
TEST_F(TlsTest, ABadReloadKeepsTheOldContext) {
  const struct {
    const char* name;
    const char* file;  // certificate, key or ca
    const char* bytes;
    const char* reason;
  } cases[] = {
      {"certificate not PEM", "certificate", "not a certificate\n", "no start line"},
      {"key not PEM", "key", "not a key\n", "TLS key file"},
      {"CA empty", "ca", "", "holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("tls-reload");
    test_certificates certificates(dir.path());
    result<std::unique_ptr<tls_server>> opened = tls_server::open(
        {certificates.server.certificate_file, certificates.server.key_file, certificates.ca_file});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    tls_server* server = opened->get();
    std::string path = std::string(c.file) == "certificate" ? certificates.server.certificate_file
                       : std::string(c.file) == "key"       ? certificates.server.key_file
                                                            : certificates.ca_file;
    write_file(path, c.bytes);
    std::shared_ptr<const tls_context> old = server->current();
    status reloaded = server->reload();
    ASSERT_FALSE(reloaded.ok());
    EXPECT_NE(reloaded.message().find(path), std::string::npos) << reloaded.message();
    EXPECT_NE(reloaded.message().find(c.reason), std::string::npos) << reloaded.message();
    EXPECT_EQ(server->current(), old);
  }
  // A renewed certificate whose key was not renewed with it.
  auto server = open_server();
  ASSERT_NE(server, nullptr);
  std::string old_key = file_bytes(certificates_.server.key_file);
  certificates_.issue_server("server", "server 2");
  write_file(certificates_.server.key_file, old_key);
  status reloaded = server->reload();
  ASSERT_FALSE(reloaded.ok());
  EXPECT_NE(reloaded.message().find("does not match"), std::string::npos) << reloaded.message();
  EXPECT_EQ(connect(server->current(), {.identity = &certificates_.client}).server_common_name,
            "server 1");
}

// What open refuses, each failure naming the file and the reason, and none
// holding a byte of the key.
TEST_F(TlsTest, OpenRefusesBadFiles) {
  std::string key_body = file_bytes(certificates_.server.key_file);
  key_body = key_body.substr(key_body.find('\n') + 1, 40);  // inside the PEM's base64
  const struct {
    const char* name;
    tls_settings settings;
    mode_t key_mode;
    const char* reason;
  } cases[] = {
      {"key readable by others",
       {certificates_.server.certificate_file, certificates_.server.key_file,
        certificates_.ca_file},
       0644,
       "may read it (mode 0644"},
      {"key readable by its group",
       {certificates_.server.certificate_file, certificates_.server.key_file,
        certificates_.ca_file},
       0640,
       "may read it (mode 0640"},
      {"key of another certificate",
       {certificates_.server.certificate_file, certificates_.client.key_file,
        certificates_.ca_file},
       0600,
       "does not match"},
      {"no certificate file",
       {dir_.file("absent.crt"), certificates_.server.key_file, certificates_.ca_file},
       0600,
       "absent.crt"},
      {"no key file",
       {certificates_.server.certificate_file, dir_.file("absent.key"), certificates_.ca_file},
       0600,
       "absent.key: No such file"},
      {"no CA file",
       {certificates_.server.certificate_file, certificates_.server.key_file,
        dir_.file("absent-ca.crt")},
       0600,
       "absent-ca.crt: No such file"},
      {"no CA file given while certificates are required",
       {certificates_.server.certificate_file, certificates_.server.key_file, ""},
       0600,
       "needs a client CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(certificates_.server.key_file.c_str(), c.key_mode), 0);
    ASSERT_EQ(::chmod(certificates_.client.key_file.c_str(), c.key_mode), 0);
    result<std::unique_ptr<tls_server>> opened = tls_server::open(c.settings);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message().find(c.reason), std::string::npos)
        << opened.error().message();
    EXPECT_EQ(opened.error().message().find(key_body), std::string::npos);
  }
  // Without client certificates, no CA file is needed.
  ASSERT_EQ(::chmod(certificates_.server.key_file.c_str(), 0600), 0);
  settings_.client_ca_file.clear();
  settings_.client_certificates = client_certificate_policy::none;
  EXPECT_NE(open_server(), nullptr);
}

TEST(TlsSettingsTest, ClientCertificatePolicyIsSaidInSoManyWords) {
  EXPECT_EQ(tls_settings{}.client_certificates, client_certificate_policy::required);
  EXPECT_EQ(*parse_client_certificate_policy("required"), client_certificate_policy::required);
  EXPECT_EQ(*parse_client_certificate_policy("optional"), client_certificate_policy::optional);
  EXPECT_EQ(*parse_client_certificate_policy("none"), client_certificate_policy::none);
  for (std::string_view text : {"", "no", "off", "false", "0", "None", "optional "}) {
    EXPECT_FALSE(parse_client_certificate_policy(text).ok()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace server
