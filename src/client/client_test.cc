/*
 * Tests port parsing, the check for sets that store nothing, and TLS exchanges over real loopback
 * connections. For most TLS cases a tiny_tls_server serves one connection in its own thread with a
 * fixed reply and a chosen ending, while the test thread runs the client and inspects the outcome.
 * The fixture owns the certificates and the options, which the tests change before each exchange.
 * The last test uses a bare listener instead, to show that unusable files stop the client before
 * it sends a byte.
 */
#include "client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "common/openssl_owned.h"
#include "common/temp_dir.h"
#include "common/test_certificates.h"

namespace client {
namespace {

// Covers both ends of the range. "007" shows that leading zeros are allowed and read as decimal.
TEST(ClientPortTest, AcceptsDecimalPortsInRange) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {{"1", 1}, {"80", 80}, {"7000", 7000}, {"65535", 65535}, {"007", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port(c.text), std::optional<uint16_t>(c.port)) << c.text;
  }
}

// The texts fail for different reasons: no digits, out of range (0, 65536), a sign or blank,
// digits followed by something else ("8o", "0x50"), and a number too large for the parser's type.
TEST(ClientPortTest, RefusesEverythingElse) {
  // 0 would let the system pick a port, which no server listens on; the
  // server's own atoi-and-wrap reading is not repeated here.
  for (const char* text : {"", "0", "65536", "70000", "-1", "+80", " 80", "80 ", "8o", "0x50",
                           "99999999999999999999"}) {
    EXPECT_EQ(parse_port(text), std::nullopt) << '"' << text << '"';
  }
}

// A set that names no complete key stores nothing; every other request does
// something (an evaluation, or a set of at least one key).
TEST(ClientRequestTest, TellsSetsThatStoreNothing) {
  using namespace std::string_view_literals;
  // Bars are counted over the whole request: "=7;|1|2|3|" has four, though they follow the "=",
  // and so does "||||=1" with its empty parts. Without "=" the answer is false however many bars
  // there are. The sv suffix keeps the bytes after the zero byte in the view; a plain literal
  // would end there and not test the cut.
  const struct {
    std::string_view request;
    bool stores_nothing;
  } cases[] = {
      {"|1|2|77=5;", true},     {"local t=1", true}, {"a==b", true},
      {"|1|2|=5;", true},       {"=", true},         {"|1|2|3|=5;", false},
      {"=7;|1|2|3|", false},    {"||||=1", false},   {"|1|2|3|*2", false},
      {"1+1", false},           {"", false},         {"|1|2|3|", false},
      {"=5;\0|1|2|3|"sv, true},  // the request ends at its first zero byte
  };
  for (const auto& c : cases) EXPECT_EQ(stores_nothing(c.request), c.stores_nothing) << c.request;
}

// ---------------------------------------------------------------------------
// TLS: tls_exchange against a small TLS server on a loopback port, which
// reads one request, writes its reply and ends the connection as told.

using namespace std::chrono_literals;

// The four ways serve can finish, a close_notify sent or not combined with an orderly close or a
// reset.
enum class server_ending {
  close_notify,
  reset,
  close_without_close_notify,
  close_notify_then_reset
};

// A loopback listener on a port the system chooses.
unique_fd loopback_listener(uint16_t* port) {
  unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads back which one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once this returns, clients can connect even before anybody accepts, so a test needs no signal
  // from the server thread.
  EXPECT_EQ(::listen(listener.get(), 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return listener;
}

// Serves one connection in a thread of its own; every wait in it is bounded
// (10 s), so a client that never comes cannot hold the test.
class tiny_tls_server {
 public:
  // The listener is open and port() valid before the thread starts, and the context is complete by
  // then, so the thread shares nothing that is still changing.
  tiny_tls_server(const test_certificates& certificates, server_ending ending, std::string reply,
                  bool require_client_certificate)
      : listener_(loopback_listener(&port_)) {
    context_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* c = context_.get();
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(c, certificates.server.certificate_file.c_str()),
              1);
    EXPECT_EQ(
        SSL_CTX_use_PrivateKey_file(c, certificates.server.key_file.c_str(), SSL_FILETYPE_PEM), 1);
    // Without the second flag, SSL_VERIFY_PEER on a server asks for a certificate but lets a
    // client without one through.
    if (require_client_certificate) {
      EXPECT_EQ(SSL_CTX_load_verify_locations(c, certificates.ca_file.c_str(), nullptr), 1);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Started last, since serve uses listener_ and context_. The reply is moved into the lambda,
    // so it lives as long as the thread needs it.
    thread_ = std::thread([this, ending, reply = std::move(reply)] { serve(ending, reply); });
  }
  // Waits for serve to return before the listener and context it uses are destroyed.
  ~tiny_tls_server() { thread_.join(); }

  uint16_t port() const { return port_; }

 private:
  void serve(server_ending ending, const std::string& reply) {
    pollfd ready{listener_.get(), POLLIN, 0};
    // Gives up after 10 s without a client, which lets the destructor's join return.
    if (::poll(&ready, 1, 10000) != 1) return;
    unique_fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    timeval bound{10, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // Declared after connection, so it is freed first, while the socket is still open. Freeing it
    // sends no close_notify, which close_without_close_notify depends on.
    owned_ssl ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), connection.get());
    char request[256];
    // Also the way out when the client refuses the certificate or fails to show one; the test then
    // sees the failure on the client's side.
    if (SSL_accept(ssl.get()) != 1 || SSL_read(ssl.get(), request, sizeof request) <= 0) {
      ERR_clear_error();
      return;
    }
    if (!reply.empty()) SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
    if (ending == server_ending::close_notify || ending == server_ending::close_notify_then_reset) {
      // One call sends the close_notify and does not wait for the client's, which never comes.
      SSL_shutdown(ssl.get());
    }
    if (ending == server_ending::reset || ending == server_ending::close_notify_then_reset) {
      // Lingering for zero seconds makes the close at the end of this function send a reset
      // instead of an orderly end.
      linger reset{1, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ERR_clear_error();
  }

  // Must stay before listener_: members are initialized in this order, and listener_'s initializer
  // writes the port here. Declared later, its "= 0" would wipe the port out.
  uint16_t port_ = 0;
  unique_fd listener_;
  owned_ssl_ctx context_;
  std::thread thread_;
};

// Each test gets its own directory and certificates, with the options trusting the test CA and
// leaving the rest empty.
class ClientTlsTest : public ::testing::Test {
 protected:
  ClientTlsTest() : certificates_(dir_.path()) { tls_.ca_file = certificates_.ca_file; }

  outcome exchange_with(const tiny_tls_server& server, std::string_view request,
                        const std::string& host = "127.0.0.1") {
    std::string error;
    unique_fd connection = connect_to(host, server.port(), 10s, &error);
    EXPECT_TRUE(connection) << error;
    return tls_exchange(connection, host, tls_, request, 10s);
  }

  // Declared first because certificates_ is created in its path, and destroyed last for the same
  // reason.
  temp_dir dir_{"client-tls-test"};
  test_certificates certificates_;
  tls_options tls_;
};

// Only a close_notify followed by an orderly close is the server's word
// that a set was saved; the reply before it is the evaluation's.
TEST_F(ClientTlsTest, HowTheServerEndsTellsTheOutcome) {
  const struct {
    const char* name;
    server_ending how;
    ending expected;
  } cases[] = {
      {"close_notify, then a close", server_ending::close_notify, ending::clean},
      {"a reset", server_ending::reset, ending::reset},
      {"a close without close_notify", server_ending::close_without_close_notify,
       ending::no_close_notify},
      {"close_notify, then a reset", server_ending::close_notify_then_reset, ending::reset},
  };
  for (const auto& c : cases) {
    // An empty reply is what a saved set gives, "5" what an evaluation gives; the ending must
    // decide the outcome equally for both.
    for (std::string_view reply : {"", "5"}) {
      SCOPED_TRACE(std::string(c.name) + ", reply \"" + std::string(reply) + "\"");
      tiny_tls_server server(certificates_, c.how, std::string(reply), false);
      // The request only matches the reply in kind. The server does not evaluate it and sends what
      // it was built with.
      outcome result = exchange_with(server, reply.empty() ? "|1|2|3|=2.5;" : "|1|2|3|*2");
      EXPECT_EQ(result.ended, c.expected) << result.error;
      EXPECT_EQ(result.ok, c.expected == ending::clean);
      if (result.ok) {
        EXPECT_EQ(result.reply, reply);
      } else {
        // Both failures must say what happened in words, so the text is searched for the term that
        // belongs to the expected ending.
        EXPECT_NE(result.error.find(c.expected == ending::reset ? "reset" : "close_notify"),
                  std::string::npos)
            << result.error;
      }
    }
  }
}

// The server's certificate must bear the host connected to, or the name
// given instead, and chain to the CA given.
TEST_F(ClientTlsTest, TheServerIsVerified) {
  const struct {
    const char* name;
    std::string server_name;
    bool trust_other_ca;
    const char* refused_for;  // nullptr: accepted
  } cases[] = {
      {"the host's address", "", false, nullptr},
      {"a name it bears", "localhost", false, nullptr},
      {"the IPv6 loopback it bears", "::1", false, nullptr},
      {"a name it does not bear", "example.org", false, "hostname mismatch"},
      {"an address it does not bear", "10.1.2.3", false, "IP address mismatch"},
      {"signed by a CA not trusted", "", true, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set in every round, so nothing carries over from the case before.
    tls_.server_name = c.server_name;
    tls_.ca_file = c.trust_other_ca ? certificates_.other_ca_file : certificates_.ca_file;
    tiny_tls_server server(certificates_, server_ending::close_notify, "5", false);
    outcome result = exchange_with(server, "|1|2|3|*2");
    if (c.refused_for == nullptr) {
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.reply, "5");
    } else {
      EXPECT_FALSE(result.ok);
      // A refused certificate is a plain failure, not a reset or a missing close_notify, even
      // though the server closes without a reply.
      EXPECT_EQ(result.ended, ending::failed);
      EXPECT_NE(result.error.find(c.refused_for), std::string::npos) << result.error;
    }
  }
}

// The server demands a client certificate, so the exchange succeeds exactly when one is given.
TEST_F(ClientTlsTest, AClientCertificateIsShownWhenGiven) {
  for (bool given : {true, false}) {
    SCOPED_TRACE(given);
    tls_.certificate_file = given ? certificates_.client.certificate_file : "";
    tls_.key_file = given ? certificates_.client.key_file : "";
    tiny_tls_server server(certificates_, server_ending::close_notify, "5", true);
    outcome result = exchange_with(server, "|1|2|3|*2");
    // Only ok is checked for the refusal: under TLS 1.3 a client can finish its side of the
    // handshake before the server turns it down, so the failure may show in a later step.
    EXPECT_EQ(result.ok, given) << result.error;
    if (given) {
      EXPECT_EQ(result.reply, "5");
    }
  }
}

// Files that cannot be used are refused before anything is sent, each
// failure naming the file.
TEST_F(ClientTlsTest, UnusableFilesAreRefusedFirst) {
  uint16_t port = 0;
  unique_fd listener = loopback_listener(&port);  // never accepts: nothing may be sent
  // Makes the client's key readable by group and others, which the first case expects to be
  // refused. The later cases do not read this file.
  ASSERT_EQ(::chmod(certificates_.client.key_file.c_str(), 0644), 0);
  // The first three cases name a good CA file because client_context checks the CA first; without
  // it they would fail there and never reach the check they are about.
  const struct {
    const char* name;
    tls_options tls;
    std::string reason;
  } cases[] = {
      {"key readable by others",
       {certificates_.ca_file, certificates_.client.certificate_file, certificates_.client.key_file,
        ""},
       certificates_.client.key_file + ": its group or others may read it (mode 0644"},
      {"key of another certificate",
       {certificates_.ca_file, certificates_.client.certificate_file,
        certificates_.stranger.key_file, ""},
       certificates_.stranger.key_file + ": the key does not match"},
      {"certificate without a key",
       {certificates_.ca_file, certificates_.client.certificate_file, "", ""},
       "go together"},
      {"no CA file", {"", "", "", ""}, "needs a CA file"},
      {"a CA file that is not there", {dir_.file("absent.crt"), "", "", ""}, "absent.crt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // Succeeds though nobody has accepted yet: the kernel completes the connection and queues it
    // on the listener.
    unique_fd connection = connect_to("127.0.0.1", port, 10s, &error);
    ASSERT_TRUE(connection) << error;
    outcome result = tls_exchange(connection, "127.0.0.1", c.tls, "|1|2|3|=2.5;", 10s);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.ended, ending::failed);
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    // Taken only after the exchange is over. Accepting once per round also empties the queue, so
    // the next round gets its own connection.
    unique_fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));
    ASSERT_TRUE(accepted);
    char byte;
    // The client's socket is still open here, so with nothing sent recv has neither data nor an
    // end to report and returns -1; a single byte sent would make it 1.
    EXPECT_EQ(::recv(accepted.get(), &byte, 1, MSG_DONTWAIT), -1) << "something was sent";
  }
}

}  // namespace
}  // namespace client
