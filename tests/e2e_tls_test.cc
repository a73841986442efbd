// The server's own TLS, end to end: the real binary with a plain port, a TLS
// port and its metrics page on loopback, certificates made by the test.
// What a client learns from how a connection over TLS ends is the test's
// subject: a set carried out ends with the server's close_notify and an
// orderly close; one not carried out with a reset and no close_notify.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "command_runner.h"
#include "common/openssl_owned.h"
#include "common/test_certificates.h"
#include "common/unique_fd.h"
#include "server_harness.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A blocking TLS client of the test's own, to see what the library client
// does not show: the certificate the server presented, whether a session
// was resumed, the protocol, and exactly how the connection ended.

// How the server ended the connection, as the client saw it.
enum class end_seen {
  close_notify_then_close,  // its close_notify, then an orderly close
  reset,                    // a reset, with no close_notify before it
  close_without_notify,     // an orderly close with no close_notify
  handshake_failed,         // the handshake (or what followed it at once) failed
  other,
};

const char* name_of(end_seen e) {
  switch (e) {
    case end_seen::close_notify_then_close:
      return "close_notify then close";
    case end_seen::reset:
      return "reset";
    case end_seen::close_without_notify:
      return "close without close_notify";
    case end_seen::handshake_failed:
      return "handshake failed";
    case end_seen::other:
      return "other";
  }
  return "?";
}

struct probe_result {
  end_seen ended = end_seen::other;
  std::string reply;
  std::string server_name;  // the CN of the certificate the server showed
  bool resumed = false;
  std::string protocol;
  std::string error;
  owned_ssl_session session;  // for resuming, once the connection ended
};

class tls_probe {
 public:
  // A client trusting ca; identity, when given, is its certificate. max
  // version: 0 for TLS 1.2 and 1.3, or TLS1_1_VERSION to offer only that.
  tls_probe(const std::string& ca, const test_identity* identity, int max_version = 0) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* c = context_.get();
    if (max_version != 0) {
      // Offered at all only at security level 0.
      SSL_CTX_set_security_level(c, 0);
      SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(c, max_version);
      SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
    } else {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    }
    SSL_CTX_load_verify_locations(c, ca.c_str(), nullptr);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (identity != nullptr) {
      SSL_CTX_use_certificate_chain_file(c, identity->certificate_file.c_str());
      SSL_CTX_use_PrivateKey_file(c, identity->key_file.c_str(), SSL_FILETYPE_PEM);
    }
  }

  void limit_to_tls12() { SSL_CTX_set_max_proto_version(context_.get(), TLS1_2_VERSION); }

  // One connection to 127.0.0.1:port: the handshake (resuming `resume` if
  // given), then request (unless null), then reading until the server ends.
  probe_result talk(uint16_t port, const std::string* request,
                    SSL_SESSION* resume = nullptr) const {
    probe_result result;
    int fd = connect_loopback(port);
    if (fd < 0) {
      result.error = "no connection";
      return result;
    }
    unique_fd socket(fd);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    owned_ssl ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), fd);
    if (resume != nullptr) SSL_set_session(ssl.get(), resume);
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
      result.ended = end_seen::handshake_failed;
      result.error = last_error();
      return result;
    }
    result.resumed = SSL_session_reused(ssl.get()) == 1;
    result.protocol = SSL_get_version(ssl.get());
    if (X509* shown = SSL_get1_peer_certificate(ssl.get())) {
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(shown), NID_commonName, name, sizeof name);
      result.server_name = name;
      X509_free(shown);
    }
    if (request != nullptr) {
      size_t written = 0;
      if (SSL_write_ex(ssl.get(), request->data(), request->size(), &written) != 1) {
        result.error = "write: " + last_error();
      }
    }
    result.ended = read_to_end(ssl.get(), fd, &result);
    if (result.ended == end_seen::close_notify_then_close) {
      // Ended well: the session stays resumable, although the client's
      // close_notify is not sent (OpenSSL marks a session that was not shut
      // down not resumable).
      SSL_set_quiet_shutdown(ssl.get(), 1);
      SSL_shutdown(ssl.get());
    }
    result.session.reset(SSL_get1_session(ssl.get()));
    return result;
  }

 private:
  static std::string last_error() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
  }

  // Reads the reply up to the close_notify; then, on the socket itself,
  // whether the close that follows is orderly or a reset.
  static end_seen read_to_end(SSL* ssl, int fd, probe_result* result) {
    char buffer[4096];
    for (;;) {
      ERR_clear_error();
      errno = 0;
      size_t got = 0;
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) {
        result->reply.append(buffer, got);
        continue;
      }
      int error = SSL_get_error(ssl, 0);
      int saved = errno;
      if (error == SSL_ERROR_ZERO_RETURN) break;
      if (error == SSL_ERROR_SYSCALL && saved == ECONNRESET) return end_seen::reset;
      unsigned long queued = ERR_peek_error();
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
          (error == SSL_ERROR_SYSCALL && saved == 0))
        return end_seen::close_without_notify;
      // An alert from the server (a client certificate it refused, in TLS
      // 1.3 only after the client's side of the handshake was done).
      if (error == SSL_ERROR_SSL) {
        result->error = last_error();
        return end_seen::handshake_failed;
      }
      result->error = "read: error " + std::to_string(error) + ", errno " + std::to_string(saved);
      return end_seen::other;
    }
    // After the close_notify, nothing more may come but the end.
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return end_seen::close_notify_then_close;
    if (n < 0 && errno == ECONNRESET) return end_seen::reset;
    result->error = "bytes or an error after the close_notify";
    return end_seen::other;
  }

  owned_ssl_ctx context_;
};

// ---------------------------------------------------------------------------
// A server with a plain port, a TLS port and its metrics page.

// The port of the first address the start line marks as TLS, or 0.
uint16_t tls_port_of(const std::string& text) {
  size_t tls = text.find(" (TLS)");
  if (tls == std::string::npos) return 0;
  size_t colon = text.rfind(':', tls);
  return static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
}

uint16_t metrics_port_of(const std::string& text) {
  static constexpr std::string_view kMarker = "metrics at http://127.0.0.1:";
  size_t at = text.find(kMarker);
  return at == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::atoi(text.c_str() + at + kMarker.size()));
}

struct tls_server_under_test {
  temp_dir dir;
  std::unique_ptr<test_certificates> certificates;
  std::string certificate_file;  // the server's, as it reads them (renewed by tests)
  std::string key_file;
  std::unique_ptr<server_process> process;
  uint16_t plain_port = 0;
  uint16_t tls_port = 0;
  uint16_t metrics_port = 0;

  // The metrics page's sample for key ("name{labels}"), or "".
  std::string sample(const std::string& key) {
    std::string page = talk(metrics_port, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n").reply;
    size_t at = page.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    size_t from = at + key.size() + 2;
    return page.substr(from, page.find('\n', from) - from);
  }
  long count(const std::string& key) {
    std::string value = sample(key);
    return value.empty() ? -1 : std::stol(value);
  }
  client::tls_options client_options(const test_identity* identity) const {
    client::tls_options options;
    options.ca_file = certificates->ca_file;
    if (identity != nullptr) {
      options.certificate_file = identity->certificate_file;
      options.key_file = identity->key_file;
    }
    return options;
  }
  // One exchange through the client library.
  client::outcome exchange(const std::string& request, const test_identity* identity) const {
    std::string error;
    unique_fd connection = client::connect_to("127.0.0.1", tls_port, 10s, &error);
    if (!connection) {
      client::outcome failed;
      failed.error = error;
      return failed;
    }
    return client::tls_exchange(connection, "127.0.0.1", client_options(identity), request, 10s);
  }
};

std::unique_ptr<tls_server_under_test> start_tls_server(
    std::vector<std::string> extra = {},
    std::map<std::string, std::string> environment = default_environment()) {
  // A write to a connection the server has reset must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  auto server = std::make_unique<tls_server_under_test>();
  server->certificates = std::make_unique<test_certificates>(server->dir.path());
  server->certificate_file = server->certificates->server.certificate_file;
  server->key_file = server->certificates->server.key_file;
  std::string store = server->dir.file("store");
  std::filesystem::create_directory(store);
  std::vector<std::string> args = {"0",
                                   "--tls-listen",
                                   "127.0.0.1:0",
                                   "--tls-cert",
                                   server->certificate_file,
                                   "--tls-key",
                                   server->key_file,
                                   "--tls-client-ca",
                                   server->certificates->ca_file,
                                   "--metrics",
                                   "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  server->process = std::make_unique<server_process>(store, args, environment);
  std::optional<uint16_t> port = server->process->wait_for_port();
  if (port) {
    std::string text = server->process->stderr_text();
    server->plain_port = *port;
    server->tls_port = tls_port_of(text);
    server->metrics_port = metrics_port_of(text);
  }
  return server;
}

#define ASSERT_SERVING(server)                                        \
  ASSERT_TRUE((server)->tls_port != 0 && (server)->metrics_port != 0) \
      << (server)->process->stderr_text()

const std::string kSet = "|1|2|3|=2.5;";

// ---------------------------------------------------------------------------
// Outcomes

// Every set that is not carried out is seen as not carried out (a reset, no
// close_notify), every saved set as saved, a reply as whole: one case each.
TEST(TlsOutcomes, EachEndingTellsTheClientWhatBecameOfItsRequest) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  const test_certificates& made = *server->certificates;
  tls_probe with_client(made.ca_file, &made.client);
  tls_probe without_certificate(made.ca_file, nullptr);
  tls_probe stranger(made.ca_file, &made.stranger);
  tls_probe expired(made.ca_file, &made.expired_client);
  tls_probe old_version(made.ca_file, &made.client, TLS1_1_VERSION);

  struct Case {
    const char* name;
    const tls_probe& client;
    std::string request;
    end_seen expected;
    const char* reply;           // expected reply, when it ends in order
    const char* failure_reason;  // the handshake failure counted, or nullptr
  };
  const Case cases[] = {
      {"saved set", with_client, kSet, end_seen::close_notify_then_close, "", nullptr},
      {"evaluation", with_client, "|1|2|3|*2", end_seen::close_notify_then_close, "5", nullptr},
      {"oversized set", with_client, kSet + std::string(130, ' '), end_seen::reset, nullptr,
       nullptr},
      {"oversized evaluation", with_client, "1+" + std::string(200, '1'), end_seen::reset, nullptr,
       nullptr},
      {"no client certificate", without_certificate, "|1|2|3|=7;", end_seen::handshake_failed,
       nullptr, "no_client_certificate"},
      {"certificate of another CA", stranger, "|1|2|3|=7;", end_seen::handshake_failed, nullptr,
       "certificate_not_trusted"},
      {"expired certificate", expired, "|1|2|3|=7;", end_seen::handshake_failed, nullptr,
       "certificate_expired"},
      {"TLS 1.1", old_version, "|1|2|3|=7;", end_seen::handshake_failed, nullptr,
       "protocol_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string counted = c.failure_reason == nullptr
                              ? ""
                              : std::string("value_server_tls_handshake_failures_total{reason=\"") +
                                    c.failure_reason + "\"}";
    long before = counted.empty() ? 0 : server->count(counted);
    probe_result seen = c.client.talk(server->tls_port, &c.request);
    if (c.expected == end_seen::handshake_failed) {
      // A refused handshake shows as the server's alert, or as the reset
      // that follows it, whichever the client meets first: never as the
      // server's close_notify, so a set is never taken for saved.
      EXPECT_NE(name_of(seen.ended), std::string(name_of(end_seen::close_notify_then_close)));
      EXPECT_EQ(seen.reply, "");
    } else {
      EXPECT_EQ(name_of(seen.ended), std::string(name_of(c.expected))) << seen.error;
    }
    if (c.reply != nullptr) {
      EXPECT_EQ(seen.reply, c.reply);
    }
    if (c.expected == end_seen::close_notify_then_close) {
      EXPECT_EQ(seen.server_name, "server 1");
    }
    if (!counted.empty()) {
      // The failure is counted as its connection ends, at about the time
      // the client sees it.
      EXPECT_TRUE(eventually([&] { return server->count(counted) == before + 1; }))
          << counted << " " << server->sample(counted);
    }
  }
  // A reply far larger than the socket's buffers: written as the client
  // takes it, then the close_notify.
  std::string large = "('x'):rep(4000000)";
  probe_result big = with_client.talk(server->tls_port, &large);
  EXPECT_EQ(big.reply.size(), 4'000'000u);
  EXPECT_EQ(big.reply.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(name_of(big.ended), std::string(name_of(end_seen::close_notify_then_close)))
      << big.error;
  // Nothing of the refused sets was stored: the value is the saved one.
  std::string read_back = "|1|2|3|";
  EXPECT_EQ(with_client.talk(server->tls_port, &read_back).reply, "2.5");
  EXPECT_EQ(server->count("value_server_resets_total{reason=\"too_long\"}"), 2);
  EXPECT_EQ(server->count("value_server_requests_total{kind=\"set\",outcome=\"done\"}"), 1);
}

// Plain TCP on the TLS port: reset, nothing stored, counted as not TLS.
TEST(TlsOutcomes, PlainTextOnTheTlsPortIsResetAndStoresNothing) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  exchange plain = talk(server->tls_port, "|1|2|3|=9;");
  EXPECT_TRUE(plain.reset) << plain.reply;
  EXPECT_EQ(plain.reply, "");
  EXPECT_EQ(talk(server->plain_port, "|1|2|3|").reply, "0");
  EXPECT_TRUE(eventually([&] {
    return server->count("value_server_tls_handshake_failures_total{reason=\"not_tls\"}") == 1;
  }));
  // The plain port is served as before, beside the TLS one.
  EXPECT_FALSE(talk(server->plain_port, "|1|2|3|=4;").reset);
  EXPECT_EQ(server->exchange("|1|2|3|", &server->certificates->client).reply, "4");
}

// A handshake that never ends is under the receive time-out: reset, and
// counted as a handshake that timed out.
TEST(TlsOutcomes, AHalfHandshakeIsResetAtTheReceiveTimeOut) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  int fd = connect_loopback(server->tls_port);
  ASSERT_GE(fd, 0);
  unique_fd socket(fd);
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  ASSERT_EQ(::send(fd, half_hello.data(), half_hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half_hello.size()));
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[64];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_TRUE(eventually([&] {
    return server->count("value_server_tls_handshake_failures_total{reason=\"timeout\"}") == 1;
  }));
  EXPECT_EQ(server->count("value_server_resets_total{reason=\"tls_handshake\"}"), 1);
}

// A save that fails (the store file may not grow: RLIMIT_FSIZE at its size)
// is a reset without close_notify over TLS too; once it may grow, a set is
// saved again.
TEST(TlsOutcomes, ASaveThatFailsIsAResetWithoutCloseNotify) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  const test_certificates& made = *server->certificates;
  tls_probe client(made.ca_file, &made.client);
  ASSERT_EQ(name_of(client.talk(server->tls_port, &kSet).ended),
            std::string(name_of(end_seen::close_notify_then_close)));
  std::string store = server->dir.file("store/db.qeldb");
  std::optional<std::string> before = read_file(store);
  ASSERT_TRUE(before);

  pid_t pid = server->process->pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &original), 0);
  rlimit no_growth = original;
  no_growth.rlim_cur = before->size();
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &no_growth, nullptr), 0);
  std::string new_key = "|4|5|6|=1;";
  probe_result refused = client.talk(server->tls_port, &new_key);
  EXPECT_EQ(name_of(refused.ended), std::string(name_of(end_seen::reset))) << refused.error;
  client::outcome through_library = server->exchange("|4|5|7|=1;", &made.client);
  EXPECT_FALSE(through_library.ok);
  EXPECT_EQ(through_library.ended, client::ending::reset) << through_library.error;
  EXPECT_EQ(read_file(store), before);

  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &original, nullptr), 0);
  EXPECT_TRUE(server->exchange(new_key, &made.client).ok);
  EXPECT_EQ(server->exchange("|4|5|6|+|4|5|7|", &made.client).reply, "1");
}

// A folder the server may not write (it runs as nobody; the folder is
// root's, mode 0555, without a store file): every set is reset, with no
// close_notify, while evaluations are answered.
TEST(TlsOutcomes, ASetInAReadOnlyFolderIsAResetWithoutCloseNotify) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ::signal(SIGPIPE, SIG_IGN);
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test_certificates made(dir.path());
  // Readable by nobody: the certificates by all, the key by its owner.
  for (const std::string& file : {made.ca_file, made.server.certificate_file})
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chown(made.server.key_file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string store = dir.file("store");
  ASSERT_TRUE(std::filesystem::create_directory(store));
  ASSERT_EQ(::chmod(store.c_str(), 0555), 0);
  server_process process(
      store,
      {"0", "--tls-listen", "127.0.0.1:0", "--tls-cert", made.server.certificate_file, "--tls-key",
       made.server.key_file, "--tls-client-ca", made.ca_file},
      default_environment(), {}, {}, std::pair(nobody->pw_uid, nobody->pw_gid));
  std::optional<uint16_t> port = process.wait_for_port();
  if (!port) {
    std::optional<int> status = process.wait_for_exit();
    if (status == 126 || status == 127) GTEST_SKIP() << "nobody cannot run the built server here";
    FAIL() << process.stderr_text();
  }
  uint16_t tls_port = tls_port_of(process.stderr_text());
  ASSERT_NE(tls_port, 0) << process.stderr_text();
  tls_probe client(made.ca_file, &made.client);
  probe_result set = client.talk(tls_port, &kSet);
  EXPECT_EQ(name_of(set.ended), std::string(name_of(end_seen::reset))) << set.error;
  std::string evaluation = "|1|2|3|+1";
  probe_result evaluated = client.talk(tls_port, &evaluation);
  EXPECT_EQ(evaluated.reply, "1");
  EXPECT_EQ(name_of(evaluated.ended), std::string(name_of(end_seen::close_notify_then_close)));
  EXPECT_TRUE(process.wait_for_stderr("cannot save db.qeldb")) << process.stderr_text();
}

// A connection whose request has not come when the server has finished
// stopping (what is in flight gets a short while) is reset: its client sees
// no close_notify, and whatever it sends then is not carried out.
TEST(TlsOutcomes, ServerStoppingResetsWithoutCloseNotify) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  const test_certificates& made = *server->certificates;
  // By hand: the handshake, then the stop, then a read.
  int fd = connect_loopback(server->tls_port);
  ASSERT_GE(fd, 0);
  unique_fd socket(fd);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  owned_ssl_ctx context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(context.get(), made.ca_file.c_str(), nullptr);
  SSL_CTX_use_certificate_chain_file(context.get(), made.client.certificate_file.c_str());
  SSL_CTX_use_PrivateKey_file(context.get(), made.client.key_file.c_str(), SSL_FILETYPE_PEM);
  owned_ssl ssl(SSL_new(context.get()));
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  ASSERT_EQ(::kill(server->process->pid(), SIGTERM), 0);
  ASSERT_EQ(server->process->wait_for_exit(), 0) << server->process->stderr_text();
  char buffer[256];
  size_t got = 0;
  errno = 0;
  ERR_clear_error();
  // The session tickets of TLS 1.3 come first; then the end.
  int read = SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got);
  EXPECT_NE(read, 1);
  int error = SSL_get_error(ssl.get(), read);
  int saved = errno;
  char text[256] = {};
  ERR_error_string_n(ERR_peek_error(), text, sizeof text);
  EXPECT_NE(error, SSL_ERROR_ZERO_RETURN) << "a close_notify came";
  EXPECT_TRUE(error == SSL_ERROR_SYSCALL && saved == ECONNRESET)
      << "error " << error << ", errno " << saved << ": " << text;
}

// ---------------------------------------------------------------------------
// Certificates renewed, sessions resumed

void replace_file(const std::string& from, const std::string& to) {
  std::optional<std::string> bytes = read_file(from);
  ASSERT_TRUE(bytes) << from;
  std::string temporary = to + ".new";
  write_file(temporary, *bytes);
  ASSERT_EQ(::chmod(temporary.c_str(), 0600), 0);
  ASSERT_EQ(::rename(temporary.c_str(), to.c_str()), 0);
}

TEST(TlsReload, SighupTakesARenewedCertificateAndKeepsTheOldOneOverABadFile) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  test_certificates& made = *server->certificates;
  tls_probe client(made.ca_file, &made.client);
  std::string evaluation = "1+1";
  EXPECT_EQ(client.talk(server->tls_port, &evaluation).server_name, "server 1");

  test_identity renewed = made.issue_server("renewed", "server 2");
  replace_file(renewed.certificate_file, server->certificate_file);
  replace_file(renewed.key_file, server->key_file);
  ASSERT_EQ(::kill(server->process->pid(), SIGHUP), 0);
  ASSERT_TRUE(server->process->wait_for_stderr("SIGHUP: reloaded the TLS certificate"))
      << server->process->stderr_text();
  probe_result after = client.talk(server->tls_port, &evaluation);
  EXPECT_EQ(after.server_name, "server 2");
  EXPECT_EQ(after.reply, "2");

  // A certificate file that is not one: said, and the renewed one stays.
  write_file(server->certificate_file, "not a certificate\n");
  ASSERT_EQ(::kill(server->process->pid(), SIGHUP), 0);
  ASSERT_TRUE(server->process->wait_for_stderr("SIGHUP: cannot reload TLS"))
      << server->process->stderr_text();
  EXPECT_NE(server->process->stderr_text().find(server->certificate_file), std::string::npos);
  probe_result kept = client.talk(server->tls_port, &kSet);
  EXPECT_EQ(kept.server_name, "server 2");
  EXPECT_EQ(name_of(kept.ended), std::string(name_of(end_seen::close_notify_then_close)));
  EXPECT_EQ(server->count("value_server_tls_reloads_total{outcome=\"done\"}"), 1);
  EXPECT_EQ(server->count("value_server_tls_reloads_total{outcome=\"failed\"}"), 1);
}

// A client that connects again with its session skips the full handshake,
// over TLS 1.3 and 1.2 alike.
TEST(TlsResumption, ASecondConnectionWithTheSessionIsResumed) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  const test_certificates& made = *server->certificates;
  tls_probe tls13(made.ca_file, &made.client);
  tls_probe tls12(made.ca_file, &made.client);
  tls12.limit_to_tls12();
  std::string evaluation = "2*3";
  for (const tls_probe* client : {&tls13, &tls12}) {
    probe_result first = client->talk(server->tls_port, &evaluation);
    ASSERT_EQ(first.reply, "6") << first.error;
    EXPECT_FALSE(first.resumed);
    ASSERT_TRUE(first.session);
    probe_result second = client->talk(server->tls_port, &evaluation, first.session.get());
    EXPECT_EQ(second.reply, "6") << second.error;
    EXPECT_TRUE(second.resumed) << first.protocol;
    EXPECT_EQ(second.protocol, first.protocol);
  }
  EXPECT_EQ(server->count("value_server_tls_handshakes_total{resumed=\"yes\"}"), 2);
  EXPECT_EQ(server->count("value_server_tls_handshakes_total{resumed=\"no\"}"), 2);
  // The console marks are a TLS connection's as a plain one's: "1" once
  // accepted, "0" once closed.
  ASSERT_TRUE(server->process->wait_for_stdout("0\n", 4)) << server->process->stdout_text();
  std::string marks = server->process->stdout_text();
  EXPECT_EQ(count_of(marks, "1\n"), 4u) << marks;
  EXPECT_EQ(count_of(marks, "0\n"), 4u) << marks;
}

// ---------------------------------------------------------------------------
// value-client over TLS

TEST(TlsClient, ValueClientOverTlsKeepsItsExitStatuses) {
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  const test_certificates& made = *server->certificates;
  std::string port = std::to_string(server->tls_port);
  std::vector<std::string> tls = {"--tls-ca",   made.ca_file,
                                  "--tls-cert", made.client.certificate_file,
                                  "--tls-key",  made.client.key_file};
  auto run = [&](std::vector<std::string> options, std::vector<std::string> operands) {
    options.insert(options.end(), operands.begin(), operands.end());
    return run_program(VALUE_CLIENT_PATH, options, default_environment());
  };
  command_run saved = run(tls, {"127.0.0.1", port, kSet});
  EXPECT_EQ(saved.exit_status, 0) << saved.err;
  command_run evaluated = run(tls, {"127.0.0.1", port, "|1|2|3|*2"});
  EXPECT_EQ(evaluated.exit_status, 0) << evaluated.err;
  EXPECT_EQ(evaluated.out, "5");
  // The server's certificate is for 127.0.0.1, ::1 and localhost.
  command_run by_name = run(tls, {"localhost", port, "|1|2|3|"});
  EXPECT_EQ(by_name.exit_status, 0) << by_name.err;
  EXPECT_EQ(by_name.out, "2.5");
  std::vector<std::string> wrong_name = tls;
  wrong_name.insert(wrong_name.end(), {"--tls-server-name", "db.example"});
  EXPECT_EQ(run(wrong_name, {"127.0.0.1", port, "|1|2|3|"}).exit_status, 1);

  // Not saved: without a certificate, with a stranger's, plain to the TLS
  // port, and a failed save.
  command_run no_certificate = run({"--tls-ca", made.ca_file}, {"127.0.0.1", port, "|9|9|9|=1;"});
  EXPECT_EQ(no_certificate.exit_status, 1) << no_certificate.err;
  command_run strange = run({"--tls-ca", made.ca_file, "--tls-cert", made.stranger.certificate_file,
                             "--tls-key", made.stranger.key_file},
                            {"127.0.0.1", port, "|9|9|9|=1;"});
  EXPECT_EQ(strange.exit_status, 1) << strange.err;
  command_run plain = run({}, {"127.0.0.1", port, "|9|9|9|=1;"});
  EXPECT_EQ(plain.exit_status, 1) << plain.err;
  pid_t pid = server->process->pid();
  std::optional<std::string> store = read_file(server->dir.file("store/db.qeldb"));
  ASSERT_TRUE(store);
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &original), 0);
  rlimit no_growth = original;
  no_growth.rlim_cur = store->size();
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &no_growth, nullptr), 0);
  command_run not_saved = run(tls, {"127.0.0.1", port, "|9|9|9|=1;"});
  EXPECT_EQ(not_saved.exit_status, 1) << not_saved.err;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &original, nullptr), 0);
  command_run none = run(tls, {"127.0.0.1", port, "|9|9|9|"});
  EXPECT_EQ(none.out, "0") << none.err;
}

// ---------------------------------------------------------------------------
// Socket activation: a socket named "tls" is served over TLS

// A loopback port that was free a moment ago.
uint16_t free_port() {
  unique_fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(TlsActivation, TheSocketNamedTlsIsServedOverTls) {
  std::optional<std::string> activate = find_program("systemd-socket-activate");
  if (!activate) GTEST_SKIP() << "systemd-socket-activate is not installed (Debian's systemd)";
  ::signal(SIGPIPE, SIG_IGN);
  temp_dir dir;
  test_certificates made(dir.path());
  std::string store = dir.file("store");
  std::filesystem::create_directory(store);
  uint16_t plain_port = free_port();
  uint16_t tls_port = free_port();
  ASSERT_TRUE(plain_port != 0 && tls_port != 0 && plain_port != tls_port);
  std::string plain = "127.0.0.1:" + std::to_string(plain_port);
  std::string tls = "127.0.0.1:" + std::to_string(tls_port);
  child_launch launch;
  launch.launcher = {*activate, "-l", plain, "-l", tls, "--fdname=value-server.socket:tls"};
  for (const auto& [name, value] : default_environment())
    launch.launcher.push_back("--setenv=" + name + "=" + value);
  server_process process(store,
                         {"--tls-cert", made.server.certificate_file, "--tls-key",
                          made.server.key_file, "--tls-client-ca", made.ca_file},
                         default_environment(), {}, launch);
  ASSERT_TRUE(process.wait_for_stderr("Listening on " + tls)) << process.stderr_text();
  // The first connection starts the server, which then takes it.
  EXPECT_FALSE(talk(plain_port, "|1|2|3|=4;").reset) << process.stderr_text();
  ASSERT_TRUE(process.wait_for_port().has_value()) << process.stderr_text();
  EXPECT_NE(process.stderr_text().find(tls + " (TLS)"), std::string::npos) << process.stderr_text();
  tls_probe client(made.ca_file, &made.client);
  std::string request = "|1|2|3|*2";
  probe_result seen = client.talk(tls_port, &request);
  EXPECT_EQ(seen.reply, "8") << seen.error;
  EXPECT_EQ(name_of(seen.ended), std::string(name_of(end_seen::close_notify_then_close)));
  EXPECT_TRUE(talk(tls_port, "|1|2|3|=5;").reset);  // plain text on the TLS socket
  EXPECT_EQ(talk(plain_port, "|1|2|3|").reply, "4");
}

// An IPv6 TLS listener beside the IPv4 one: value-client reaches both.
TEST(TlsClient, AnIpv6TlsListenerServesToo) {
  unique_fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0)
    GTEST_SKIP() << "no IPv6 loopback here";
  std::unique_ptr<tls_server_under_test> server = start_tls_server({"--tls-listen", "[::1]:0"});
  ASSERT_SERVING(server);
  std::string text = server->process->stderr_text();
  size_t v6 = text.find("[::1]:");
  ASSERT_NE(v6, std::string::npos) << text;
  ASSERT_EQ(text.find(" (TLS)", v6), text.find_first_of(",;", v6) - 6) << text;
  std::string port = std::to_string(std::atoi(text.c_str() + v6 + 6));
  const test_certificates& made = *server->certificates;
  std::vector<std::string> tls = {"--tls-ca", made.ca_file, "--tls-cert",
                                  made.client.certificate_file, "--tls-key", made.client.key_file};
  std::vector<std::string> set = tls;
  set.insert(set.end(), {"::1", port, kSet});
  command_run saved = run_program(VALUE_CLIENT_PATH, set, default_environment());
  EXPECT_EQ(saved.exit_status, 0) << saved.err;
  std::vector<std::string> read = tls;
  read.insert(read.end(), {"127.0.0.1", std::to_string(server->tls_port), "|1|2|3|"});
  command_run read_back = run_program(VALUE_CLIENT_PATH, read, default_environment());
  EXPECT_EQ(read_back.out, "2.5") << read_back.err;
}

// ---------------------------------------------------------------------------
// Hostile clients

// Half handshakes, garbage after a hello, renegotiation, and many handshakes
// left open at once: the server stays up, and an ordinary client is served
// while they are open, and after.
TEST(TlsHostile, HalfHandshakesAndGarbageLeaveOrdinaryClientsServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200 && limit.rlim_max >= 1200) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "this process may not open 1,000 connections";
  std::unique_ptr<tls_server_under_test> server = start_tls_server();
  ASSERT_SERVING(server);
  const test_certificates& made = *server->certificates;

  // A real ClientHello's first bytes: a record header and the start of the
  // hello, then nothing more.
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // A record header that announces a handshake, then bytes that are none.
  const std::string garbage = std::string("\x16\x03\x01\x00\x20", 5) + std::string(32, 'x');
  std::vector<unique_fd> open;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_loopback(server->tls_port);
    if (fd < 0) break;
    open.emplace_back(fd);
    const std::string& bytes = i % 10 == 0 ? garbage : half_hello;
    if (i % 2 == 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  EXPECT_EQ(open.size(), 1000u);
  // A TLS 1.2 client that asks to renegotiate after its handshake.
  {
    int fd = connect_loopback(server->tls_port);
    ASSERT_GE(fd, 0);
    unique_fd socket(fd);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    owned_ssl_ctx context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(context.get(), made.ca_file.c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(context.get(), made.client.certificate_file.c_str());
    SSL_CTX_use_PrivateKey_file(context.get(), made.client.key_file.c_str(), SSL_FILETYPE_PEM);
    owned_ssl ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    SSL_renegotiate(ssl.get());
    EXPECT_NE(SSL_do_handshake(ssl.get()), 1) << "the server renegotiated";
  }
  for (int round = 0; round < 5; ++round) {
    client::outcome served =
        server->exchange("|1|1|1|=" + std::to_string(round) + ";", &made.client);
    EXPECT_TRUE(served.ok) << served.error;
  }
  open.clear();
  EXPECT_EQ(server->exchange("|1|1|1|", &made.client).reply, "4");
  EXPECT_FALSE(server->process->wait_for_exit(0ms).has_value()) << "the server ended";
}

}  // namespace
