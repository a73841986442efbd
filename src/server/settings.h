// The server's settings from its environment: one table of every variable
// the server reads besides the cipher key's (persist.h), each with its kind,
// its range or form, its default and what it is, and one strict parser for
// all of them.
//
// A setting is of one of five kinds. A whole number is written in decimal
// digits only (no sign, no spaces, no other base), within its setting's
// range. An address is ADDRESS:PORT as --listen takes it
// (parse_listen_address in net.h: "127.0.0.1:9100", "[::1]:9100"); not set,
// there is none. A list of addresses is one or more of them, separated by
// commas or spaces ("127.0.0.1:7443,[::1]:7443"). A file is a path, not
// empty. A client-certificate policy is "required", "optional" or "none"
// (tls.h). Anything else, an empty value included, refuses the start
// with one line naming the setting and what it takes. A variable that is not
// set gives its default. The settings are read once, at start (run_server);
// nothing else reads the environment.
//
// Adding a setting is one field in server_settings and one row in kSettings
// (settings.cc); the README's Settings table and value-server(1) list
// them, and so does the packaged service's settings file
// (dist/value-server.default, which a test holds to this table).
#ifndef VALUE_SERVER_SETTINGS_H_
#define VALUE_SERVER_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "server/net.h"
#include "server/tls.h"

namespace server {

struct server_settings {
  // Evaluator processes; 0: one per processor the server may run on, at
  // least 2 (eval::default_evaluator_count).
  uint64_t evaluators = 0;
  uint64_t compact_idle_ms = 0;    // persist::compaction_settings::idle_time
  uint64_t compact_min_bytes = 0;  // persist::compaction_settings::min_journal_bytes
  // I/O threads; 0: one per processor the server may run on, fewer if the
  // descriptor limit leaves too little room (descriptors.h).
  uint64_t io_threads = 0;
  uint64_t reply_budget_mib = 0;  // memory for replies waiting to be sent, in MiB
  // Where the metrics page is served; none: no metrics page. --metrics, when
  // given, is taken instead (run_server).
  std::optional<listen_address> metrics;
  // TLS: where to listen (beside the plain listeners), the server's
  // certificate and key, the clients' CA and whether clients must show a
  // certificate. The command line's --tls-* options, when given, are taken
  // instead (run_server).
  std::vector<listen_address> tls_listen;
  std::string tls_certificate_file;
  std::string tls_key_file;
  std::string tls_client_ca_file;
  client_certificate_policy tls_client_certificates = client_certificate_policy::required;
  // Where replicas are served; none: no replication listener. --replication,
  // when given, is taken instead.
  std::optional<listen_address> replication;
  // How long a set waits for --sync-replicas replicas, in milliseconds.
  uint64_t sync_replicas_timeout_ms = 0;
  // The bound of each replica's queue on the primary, in bytes.
  uint64_t replication_queue_bytes = 0;
};

// A whole number within [low, high].
struct number_setting {
  uint64_t server_settings::*field;
  uint64_t low;
  uint64_t high;
  uint64_t fallback;  // when the variable is not set (may lie outside the range: "automatic")
};

// An address to listen on; when the variable is not set, none.
struct address_setting {
  std::optional<listen_address> server_settings::*field;
};

// Addresses to listen on; when the variable is not set, none.
struct address_list_setting {
  std::vector<listen_address> server_settings::*field;
};

// A file's path; when the variable is not set, none (empty).
struct file_setting {
  std::string server_settings::*field;
};

// Whether clients must show a certificate; when not set, required.
struct policy_setting {
  client_certificate_policy server_settings::*field;
};

struct setting {
  const char* name;  // the environment variable
  std::variant<number_setting, address_setting, address_list_setting, file_setting,
               policy_setting>
      kind;
  const char* what;  // for a person: what it is, and what the default means
};

// Every setting, in the order of kSettings.
std::span<const setting> settings_table();

// The addresses of a list setting's text (commas or spaces between them), or
// a failure naming the first that is not one, or the empty list.
result<std::vector<listen_address>> parse_address_list(std::string_view text);

// Reads every setting through lookup (the value of a variable, or nullptr
// when it is not set). A failure names the first bad setting, what it takes
// and the value given: "VALUE_EVALUATORS must be a whole number from 1 to 64,
// not 'two'", "VALUE_METRICS: not an address to listen on: "localhost:9100"
// (not a numeric IPv4 address, ...)".
result<server_settings> read_settings(const std::function<const char*(const char*)>& lookup);

// read_settings over the process's environment.
result<server_settings> settings_from_environment();

}  // namespace server

#endif  // VALUE_SERVER_SETTINGS_H_
