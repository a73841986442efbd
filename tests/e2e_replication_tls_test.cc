// Replication over TLS end to end, on loopback: nodes with a TLS certificate
// and key replicate over TLS, each checking the other's certificate (and the
// replica the host it dialled), and a replica's sets reach the primary over
// TLS with their outcomes kept. A node whose peer has no TLS, or an
// untrusted or misnamed certificate, never links in plain text: nothing is
// replicated, the replica keeps serving and tries again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_certificates.h"
#include "server_harness.h"

namespace {

using namespace harness;

// The port after `marker` in text, or 0.
uint16_t port_after(const std::string& text, std::string_view marker) {
  size_t at = text.find(marker);
  return at == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::atoi(text.c_str() + at + marker.size()));
}

struct node {
  std::unique_ptr<server_process> process;
  uint16_t port = 0;              // its plain clients' port
  uint16_t tls_port = 0;          // its TLS clients' port, with --tls-listen
  uint16_t replication_port = 0;  // a primary's replication listener
  uint16_t metrics_port = 0;

  // The metrics page's sample for key ("name{labels}"), or "".
  std::string sample(const std::string& key) const {
    std::string page = talk(metrics_port, "GET /metrics HTTP/1.0\r\n\r\n").reply;
    size_t at = page.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    size_t from = at + key.size() + 2;
    return page.substr(from, page.find('\n', from) - from);
  }
  double count(const std::string& key) const {
    std::string value = sample(key);
    return value.empty() ? -1 : std::atof(value.c_str());
  }
};

// A node's TLS options: its certificate and key, the clients' CA if given.
std::vector<std::string> tls_options(const test_identity& identity, const std::string& ca_file) {
  std::vector<std::string> options{"--tls-cert", identity.certificate_file, "--tls-key",
                                   identity.key_file};
  if (!ca_file.empty()) options.insert(options.end(), {"--tls-client-ca", ca_file});
  return options;
}

node start_node(const std::string& dir, std::vector<std::string> args) {
  node started;
  std::vector<std::string> all{"0", "--metrics", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  started.process = std::make_unique<server_process>(dir, all, still_environment());
  started.port = started.process->wait_for_port().value_or(0);
  std::string text = started.process->stderr_text();
  size_t tls = text.find(" (TLS)");
  if (tls != std::string::npos) started.tls_port = port_after(text.substr(text.rfind(':', tls)), ":");
  started.replication_port = port_after(text, "replication on 127.0.0.1:");
  started.metrics_port = port_after(text, "metrics at http://127.0.0.1:");
  return started;
}

// A primary; more: its TLS options (none: a primary without TLS).
node start_primary(const std::string& dir, std::vector<std::string> more) {
  std::vector<std::string> args{"--replication", "127.0.0.1:0"};
  args.insert(args.end(), more.begin(), more.end());
  return start_node(dir, args);
}

node start_replica(const std::string& dir, uint16_t replication_port,
                   std::vector<std::string> more) {
  std::vector<std::string> args{"--replica-of", "127.0.0.1:" + std::to_string(replication_port)};
  args.insert(args.end(), more.begin(), more.end());
  return start_node(dir, args);
}

std::string reads(uint16_t port, const std::string& expression) {
  return talk(port, expression).reply;
}

// The certificates of the tests: a CA's nodes, for 127.0.0.1, and the
// misfits.
struct node_certificates {
  temp_dir dir;
  test_certificates made{dir.path()};
  test_identity primary = made.issue_node("primary", "primary", "IP:127.0.0.1");
  test_identity replica = made.issue_node("replica", "replica", "IP:127.0.0.1");
  test_identity stranger = made.issue_node("stranger", "stranger", "IP:127.0.0.1", true);
  test_identity misnamed = made.issue_node("misnamed", "misnamed", "DNS:elsewhere.example");
};

// A TLS primary and replica of one CA: the replica follows, its file becomes
// the primary's, and the sets sent to it go to the primary's TLS client port
// with their outcomes: a clean close once durable on both, a reset when
// the primary's save fails. Each set after the first resumes the TLS
// session of the one before, until the replica reads its files again.
TEST(ReplicationTlsTest, ReplicaFollowsOverTlsAndItsSetsKeepTheirOutcomes) {
  node_certificates certificates;
  const std::string& ca = certificates.made.ca_file;
  temp_dir primary_dir;
  temp_dir replica_dir;
  std::vector<std::string> primary_options = tls_options(certificates.primary, ca);
  primary_options.insert(primary_options.end(), {"--tls-listen", "127.0.0.1:0"});
  node primary = start_primary(primary_dir.path(), primary_options);
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_NE(primary.tls_port, 0) << primary.process->stderr_text();
  EXPECT_NE(primary.process->stderr_text().find(" over TLS, epoch 1"), std::string::npos);
  for (int i = 0; i < 30; ++i)
    ASSERT_FALSE(talk(primary.port, key_text(1, 2, i) + "=" + std::to_string(i) + ";").reset);

  node replica = start_replica(replica_dir.path(), primary.replication_port,
                               tls_options(certificates.replica, ca));
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  EXPECT_TRUE(replica_reads(replica.port, key_text(1, 2, 29), "29"))
      << replica.process->stderr_text();
  EXPECT_TRUE(replica.process->wait_for_stderr(": connected over TLS; at "));
  EXPECT_EQ(replica.sample("value_server_replication_tls"), "1");
  EXPECT_EQ(primary.sample("value_server_replication_tls"), "1");

  // Sets on the replica: through the primary's TLS port (its TLS handshakes
  // count them), read back on the replica at once. The first makes a full
  // handshake; each later one resumes the session of the one before.
  const std::string full_key = "value_server_tls_handshakes_total{resumed=\"no\"}";
  const std::string resumed_key = "value_server_tls_handshakes_total{resumed=\"yes\"}";
  const double full = primary.count(full_key);
  const double resumed = primary.count(resumed_key);
  for (int i = 0; i < 10; ++i) {
    exchange done = talk(replica.port, key_text(2, 2, i) + "=" + std::to_string(i + 1) + ";");
    EXPECT_TRUE(done.connected && !done.reset && !done.timed_out) << i;
    EXPECT_EQ(reads(replica.port, key_text(2, 2, i)), std::to_string(i + 1));
  }
  EXPECT_EQ(primary.count(full_key), full + 1);
  EXPECT_EQ(primary.count(resumed_key), resumed + 9);

  // A save that fails on the primary (its store file may not grow) is a
  // reset without close_notify there, and a reset on the replica.
  std::optional<std::string> before = read_file(primary_dir.file("db.qeldb"));
  ASSERT_TRUE(before);
  rlimit original{};
  ASSERT_EQ(::prlimit(primary.process->pid(), RLIMIT_FSIZE, nullptr, &original), 0);
  rlimit no_growth = original;
  no_growth.rlim_cur = before->size();
  ASSERT_EQ(::prlimit(primary.process->pid(), RLIMIT_FSIZE, &no_growth, nullptr), 0);
  EXPECT_TRUE(talk(replica.port, key_text(3, 2, 0) + "=1;").reset);
  ASSERT_EQ(::prlimit(primary.process->pid(), RLIMIT_FSIZE, &original, nullptr), 0);
  EXPECT_EQ(reads(primary.port, key_text(3, 2, 0)), "0");
  EXPECT_FALSE(talk(replica.port, key_text(3, 2, 1) + "=1;").reset);
  EXPECT_EQ(reads(replica.port, key_text(3, 2, 0)), "0");
  EXPECT_EQ(reads(replica.port, key_text(3, 2, 1)), "1");
  // Both went over resumed sessions: a reset is read the same way there.
  EXPECT_EQ(primary.count(full_key), full + 1);
  EXPECT_EQ(primary.count(resumed_key), resumed + 11);

  // The replica reading its files again (SIGHUP) drops the session: the
  // next set makes a full handshake, the one after resumes again.
  ASSERT_EQ(::kill(replica.process->pid(), SIGHUP), 0);
  EXPECT_TRUE(replica.process->wait_for_stderr("reloaded the TLS certificate"))
      << replica.process->stderr_text();
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(talk(replica.port, key_text(3, 3, i) + "=1;").reset) << i;
  EXPECT_EQ(primary.count(full_key), full + 2);
  EXPECT_EQ(primary.count(resumed_key), resumed + 12);
  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
}

// Nodes that share one certificate and have no clients' CA trust the
// certificates of their own file: they replicate over TLS, sets included.
TEST(ReplicationTlsTest, NodesSharingOneCertificateTrustEachOther) {
  node_certificates certificates;
  temp_dir primary_dir;
  temp_dir replica_dir;
  std::vector<std::string> primary_options = tls_options(certificates.primary, "");
  primary_options.insert(primary_options.end(), {"--tls-listen", "127.0.0.1:0",
                                                 "--tls-client-certificates", "none"});
  node primary = start_primary(primary_dir.path(), primary_options);
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_FALSE(talk(primary.port, key_text(1, 1, 1) + "=5;").reset);
  node replica = start_replica(replica_dir.path(), primary.replication_port,
                               tls_options(certificates.primary, ""));
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  EXPECT_TRUE(replica_reads(replica.port, key_text(1, 1, 1), "5"))
      << replica.process->stderr_text() << primary.process->stderr_text();
  EXPECT_FALSE(talk(replica.port, key_text(1, 1, 2) + "=6;").reset)
      << replica.process->stderr_text();
  EXPECT_EQ(reads(replica.port, key_text(1, 1, 2)), "6");
  EXPECT_TRUE(store_files_become_identical(primary_dir, replica_dir));
}

// Each mismatch fails the link with a clear line on the side that refuses,
// never falls back to plain text: the replica takes nothing, keeps serving
// its own (empty) store, and keeps trying.
TEST(ReplicationTlsTest, ALinkWhoseTlsDoesNotMatchIsRefusedAndNothingIsReplicated) {
  node_certificates certificates;
  const std::string& ca = certificates.made.ca_file;
  const test_identity& good_primary = certificates.primary;
  const test_identity& good_replica = certificates.replica;
  const std::vector<std::string> plain;
  struct Case {
    const char* name;
    std::vector<std::string> primary;  // its TLS options (none: plain)
    std::vector<std::string> replica;
    const char* primary_says;  // the primary's log line, or nullptr
    const char* replica_says;  // the replica's, or nullptr
  };
  const Case cases[] = {
      {"the replica's certificate is of another CA", tls_options(good_primary, ca),
       tls_options(certificates.stranger, ca), "(the peer's certificate: unable to get local issuer",
       "the primary refused the TLS link"},
      {"the primary's certificate is of another CA", tls_options(certificates.stranger, ca),
       tls_options(good_replica, ca), nullptr,
       "(the peer's certificate: unable to get local issuer certificate)"},
      {"the primary's certificate is for another host", tls_options(certificates.misnamed, ca),
       tls_options(good_replica, ca), nullptr,
       "(the peer's certificate: IP address mismatch)"},
      {"without a clients' CA, a node trusts only its own certificate file",
       tls_options(good_primary, ""), tls_options(good_replica, ""), nullptr,
       "the TLS handshake failed"},
      {"a replica's certificate for servers only", tls_options(good_primary, ca),
       tls_options(certificates.made.server, ca),
       "(the peer's certificate: unsuitable certificate purpose)", nullptr},
      {"a replica's certificate for clients only", tls_options(good_primary, ca),
       tls_options(certificates.made.client, ca),
       "(the peer's certificate: unsuitable certificate purpose)", nullptr},
      {"a replica without TLS", tls_options(good_primary, ca), plain,
       "the peer's first bytes are not TLS", nullptr},
      {"a primary without TLS", plain, tls_options(good_replica, ca),
       "is not a replica (no hello)", "the TLS handshake failed: the peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir primary_dir;
    temp_dir replica_dir;
    node primary = start_primary(primary_dir.path(), c.primary);
    ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
    ASSERT_FALSE(talk(primary.port, key_text(4, 4, 4) + "=4;").reset);
    node replica = start_replica(replica_dir.path(), primary.replication_port, c.replica);
    ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
    if (c.primary_says != nullptr) {
      EXPECT_TRUE(primary.process->wait_for_stderr(c.primary_says))
          << primary.process->stderr_text();
    }
    if (c.replica_says != nullptr) {
      EXPECT_TRUE(replica.process->wait_for_stderr(c.replica_says))
          << replica.process->stderr_text();
    }
    // It tries again, and serves meanwhile; nothing came over.
    EXPECT_TRUE(eventually(
        [&] { return replica.count("value_server_replication_reconnects_total") >= 3; }, 20s))
        << replica.process->stderr_text();
    EXPECT_EQ(reads(replica.port, key_text(4, 4, 4)), "0");
    EXPECT_EQ(read_file(replica_dir.file("db.qeldb")).value_or(""), "");
    EXPECT_EQ(primary.sample("value_server_replicas_connected"), "0");
  }
}

// Certificates reload on SIGHUP for the link too: a primary whose
// certificate names another host is refused by its replica until it is
// given the right one and told to read it again.
TEST(ReplicationTlsTest, APrimaryGivenTheRightCertificateBySighupIsFollowed) {
  node_certificates certificates;
  const std::string& ca = certificates.made.ca_file;
  namespace fs = std::filesystem;
  test_identity live{certificates.dir.file("live.crt"), certificates.dir.file("live.key")};
  auto install = [&](const test_identity& from) {
    fs::copy_file(from.certificate_file, live.certificate_file,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(from.key_file, live.key_file, fs::copy_options::overwrite_existing);
    ::chmod(live.key_file.c_str(), 0600);
  };
  install(certificates.misnamed);
  temp_dir primary_dir;
  temp_dir replica_dir;
  node primary = start_primary(primary_dir.path(), tls_options(live, ca));
  ASSERT_NE(primary.replication_port, 0) << primary.process->stderr_text();
  ASSERT_FALSE(talk(primary.port, key_text(5, 5, 5) + "=5;").reset);
  node replica = start_replica(replica_dir.path(), primary.replication_port,
                               tls_options(certificates.replica, ca));
  ASSERT_NE(replica.port, 0) << replica.process->stderr_text();
  EXPECT_TRUE(replica.process->wait_for_stderr("IP address mismatch"))
      << replica.process->stderr_text();

  install(certificates.primary);
  ASSERT_EQ(::kill(primary.process->pid(), SIGHUP), 0);
  EXPECT_TRUE(primary.process->wait_for_stderr("reloaded the TLS certificate"))
      << primary.process->stderr_text();
  EXPECT_TRUE(replica_reads(replica.port, key_text(5, 5, 5), "5"))
      << replica.process->stderr_text();
  EXPECT_TRUE(replica.process->wait_for_stderr("the TLS link is taken again"));
}

}  // namespace
