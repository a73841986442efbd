// The server's command line, and the line it writes to standard error once it
// serves.
//
//   value-server [OPTION]... [PORT] [OPTION]...
//   value-server --help | --version
//   OPTION: --listen ADDRESS:PORT (repeatable), --metrics ADDRESS:PORT,
//           --tls-listen ADDRESS:PORT (repeatable), --tls-cert FILE,
//           --tls-key FILE, --tls-client-ca FILE,
//           --tls-client-certificates required|optional|none,
//           --load-loose-records, --replication ADDRESS:PORT,
//           --replication-allow ADDRESS (repeatable), --replica-of HOST:PORT,
//           --sync-replicas N
//
// The syntax is getopt_long's (common/command_line.h): "--listen ADDRESS:PORT"
// or "--listen=ADDRESS:PORT", options before or after PORT, "--" ends the
// options. PORT is read by parse_port (server.h) and listens on every IPv4
// interface; each --listen adds an address (listen_address in net.h:
// "127.0.0.1:7000", "[::1]:7000"), beside PORT's. At least one of the two is
// needed (or --tls-listen, or the setting VALUE_TLS_LISTEN), unless systemd
// passed listening sockets: then the server listens on those only, and PORT,
// --listen or --tls-listen is a usage error. Each --tls-listen address is
// served over TLS, with the certificate, key and clients' CA of --tls-cert,
// --tls-key and --tls-client-ca (each instead of its setting, settings.h). --metrics serves the
// metrics page on its address (once at most). --help or --version anywhere
// wins over the rest. --replication opens the replication listener for
// replicas (once at most; allowed peers: --replication-allow, loopback only
// without it); --replica-of makes this server a replica of that primary
// (once at most, not with --replication). An unknown option, a missing value, a PORT that is not
// decimal digits, a second PORT, an address that parse_listen_address
// refuses is a usage error.
#ifndef VALUE_SERVER_OPTIONS_H_
#define VALUE_SERVER_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/net.h"
#include "server/tls.h"
#include "server/replication_source.h"

namespace server {

inline constexpr uint32_t kMostSyncReplicas = 64;

struct server_options {
  enum class action { serve, help, version, usage_error };
  action what = action::serve;
  std::optional<uint16_t> port;           // PORT: every IPv4 interface
  // PORT as given when its number is not the port itself (outside 1 to
  // 65535: "70000", "0"), for the start line; empty otherwise.
  std::string port_from;
  std::vector<listen_address> listen;     // --listen, in their order
  std::optional<listen_address> metrics;  // --metrics
  std::vector<listen_address> tls_listen;  // --tls-listen, in their order
  std::string tls_certificate_file;        // --tls-cert (empty: not given)
  std::string tls_key_file;                // --tls-key
  std::string tls_client_ca_file;          // --tls-client-ca
  std::optional<client_certificate_policy> tls_client_certificates;  // --tls-client-certificates
  bool loose_records = false;             // --load-loose-records: store_file::set_loose_records
  std::optional<listen_address> replication;  // --replication
  std::vector<allowed_peer> replication_allow;  // --replication-allow, in their order
  std::string replica_of;                     // --replica-of; empty: not a replica
  uint32_t sync_replicas = 0;                 // --sync-replicas N (0 to kMostSyncReplicas)
  std::string error;  // for usage_error: what was wrong; empty when nothing to listen on was given
};

// sockets_given: systemd passed listening sockets (take_activated_listeners).
// tls_listen_set: the setting VALUE_TLS_LISTEN gives addresses to listen on.
server_options parse_options(int argc, const char* const* argv, bool sockets_given = false,
                             bool tls_listen_set = false);

// For every action but serve: writes the help, the version or the usage
// error (standard output for the first two, standard error for the last: one
// line naming the mistake, or the usage when nothing to listen on was given)
// and returns the exit status. nullopt for serve.
std::optional<int> answer_without_serving(const server_options& options);

// "version 1.1.0; listening on port 7000; store /srv/db.qeldb: 40 keys,
// 1234 bytes, loaded in 0.004 s". `listening` is "port 7000" for the PORT
// argument alone, otherwise every address ("127.0.0.1:7000, [::1]:7000");
// `metrics`, when not empty, is the metrics endpoint's address and comes
// after it as "; metrics at http://127.0.0.1:9100/metrics". Tests and
// scripts find the port after "listening on port ", or the first address
// after "listening on ".
// `replication`, when not empty, comes last, after "; "
// ("replica of 10.0.0.1:7100, at epoch 3", "replication on 10.0.0.2:7100,
// epoch 4").
std::string start_line(const std::string& listening, const std::string& metrics,
                       const std::string& store_path, int32_t keys, uint64_t bytes,
                       double load_seconds, const std::string& replication = "");

// The store file in the working directory, as an absolute path when the
// working directory is known.
std::string working_store_path();

}  // namespace server

#endif  // VALUE_SERVER_OPTIONS_H_
