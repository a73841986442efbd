/*
 * Turns the server's arguments into one server_options value, answers the runs that end without
 * serving, and formats the line written once the server serves. parse_options splits the command
 * line against kOptions, looks for --help or --version, applies the options through take_option,
 * then reads PORT and checks the combinations. A mistake is not thrown or printed there: it comes
 * back in the result as a usage_error action with its text. The caller passes that result to
 * answer_without_serving, which prints and gives an exit status, or gives nullopt when the server
 * should go on. Parsing opens no socket and no file; it only records addresses and names.
 */
#include "server/options.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/command_line.h"
#include "common/version.h"
#include "persist/store_file.h"
#include "server/server.h"

namespace server {
namespace {

// Goes out through fputs both for --help and when nothing to listen on was given, so it is plain
// text and not a format string. Its limits are written by hand: the "0 to 64" of --sync-replicas
// has to change together with kMostSyncReplicas.
constexpr const char kUsage[] =
    "usage: value-server PORT [--listen ADDRESS:PORT]... [OPTION]...\n"
    "       value-server --listen ADDRESS:PORT [--listen ADDRESS:PORT]... [OPTION]...\n"
    "       value-server [OPTION]...     (socket activation: systemd's sockets)\n"
    "       value-server --help | --version\n"
    "\n"
    "Serves a table of numbers over TCP, one request per connection, and keeps\n"
    "it in db.qeldb in the working directory. It listens on PORT (decimal\n"
    "digits, modulo 65536; 0: a port the system chooses) on all IPv4\n"
    "interfaces, and on each --listen address too; or, started by systemd with\n"
    "sockets (socket activation), on those only, without PORT or --listen.\n"
    "STORE_CIPHER_KEY must hold the store file's cipher key, or\n"
    "STORE_CIPHER_KEY_FILE the path of a file that holds it (readable by its\n"
    "owner only). VALUE_EVALUATORS may set the number of evaluator processes\n"
    "(1 to 64; default: one per processor, at least 2); value-server(1) lists\n"
    "every setting.\n"
    "\n"
    "  --listen ADDRESS:PORT  listen there too: 127.0.0.1:7000, [::1]:7000,\n"
    "                         0.0.0.0:7000, [::]:7000 (repeatable)\n"
    "  --tls-listen ADDRESS:PORT\n"
    "                         listen there too, over TLS (repeatable): clients\n"
    "                         show a certificate of --tls-client-ca's CA\n"
    "  --tls-cert FILE        the server's certificate and chain (PEM)\n"
    "  --tls-key FILE         its private key (PEM; readable by its owner only)\n"
    "  --tls-client-ca FILE   the CA certificates of the clients' certificates\n"
    "  --tls-client-certificates required|optional|none\n"
    "                         whether TLS clients must show one (default:\n"
    "                         required); SIGHUP reads the three files again\n"
    "  --metrics ADDRESS:PORT serve the Prometheus metrics page at\n"
    "                         http://ADDRESS:PORT/metrics (off by default;\n"
    "                         instead of VALUE_METRICS's address)\n"
    "  --load-loose-records   load a hand-edited store file: apply whatever the\n"
    "                         record parser reads instead of refusing a file with\n"
    "                         a line that is not a well-formed record, after\n"
    "                         keeping it as it was (db.qeldb.loose-TIME)\n"
    "  --replication ADDRESS:PORT\n"
    "                         serve replicas there (instead of VALUE_REPLICATION's\n"
    "                         address); no TLS: keep it on a private network\n"
    "  --replication-allow ADDRESS\n"
    "                         take replicas from this address (repeatable; without\n"
    "                         it, from loopback addresses only)\n"
    "  --replica-of HOST:PORT follow the primary whose --replication is there, with\n"
    "                         the same cipher key, in a folder of its own; sets\n"
    "                         sent to a replica are passed on to the primary\n"
    "  --sync-replicas N      acknowledge a set only once N replicas have it\n"
    "                         durably (0 to 64; default 0); a set that waits\n"
    "                         longer than VALUE_SYNC_REPLICAS_TIMEOUT_MS is reset\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "An option's value follows it or an \"=\" (--listen=[::1]:7000); options\n"
    "may come before or after PORT; \"--\" ends the options.\n";

// The options, in the order of the usage; the index of each is its option.
enum option_index : size_t {
  kListen,
  kTlsListen,
  kTlsCert,
  kTlsKey,
  kTlsClientCa,
  kTlsClientCertificates,
  kMetrics,
  kLooseRecords,
  kReplication,
  kReplicationAllow,
  kReplicaOf,
  kSyncReplicas,
  kHelp,
  kVersion
};
// Row N describes the option whose option_index value is N. take_option switches on that index and
// also reads the name back from here for its messages, so a row added or moved in one list must be
// added or moved in the other, or later options take each other's effect. The second member is the
// placeholder for the value; nullptr marks a flag that takes none.
constexpr cli::known_option kOptions[] = {
    {"listen", "ADDRESS:PORT"},
    {"tls-listen", "ADDRESS:PORT"},
    {"tls-cert", "FILE"},
    {"tls-key", "FILE"},
    {"tls-client-ca", "FILE"},
    {"tls-client-certificates", "required|optional|none"},
    {"metrics", "ADDRESS:PORT"},
    {"load-loose-records", nullptr},
    {"replication", "ADDRESS:PORT"},
    {"replication-allow", "ADDRESS"},
    {"replica-of", "HOST:PORT"},
    {"sync-replicas", "N"},
    {"help", nullptr},
    {"version", nullptr},
};

// True when PORT's digits are its port's number, within 1 to 65535 (leading
// zeros aside): not 0, not 70000.
bool is_the_port_itself(std::string_view digits, uint16_t port) {
  // Compares the text after its leading zeros with the port written out again. "07000" becomes
  // "7000" and matches 7000; "70000" was reduced modulo 65536 to 4464, and "70000" is not "4464".
  // The npos test keeps substr from being called with a position past the end, which would throw.
  size_t first = digits.find_first_not_of('0');
  return port != 0 && first != std::string_view::npos && digits.substr(first) == std::to_string(port);
}

// One option's effect on options; a failure is the usage error's text.
status take_option(const cli::given_option& given, server_options& options) {
  // Options arrive one at a time in command-line order, and options holds what the earlier ones
  // set; the "one ... only" checks rely on that. --sync-replicas and --tls-client-certificates
  // have no such check, so the last one given counts.
  switch (given.index) {
    case kReplication: {
      result<listen_address> address = parse_listen_address(given.value);
      if (!address) return address.error().with_context("--replication: ");
      // The address is parsed before the check for a second one, so a second --replication with a
      // malformed address is reported as a bad address.
      if (options.replication) return status::failure("one --replication only: " + given.value);
      options.replication = *address;
      return ok_status();
    }
    case kReplicationAllow: {
      result<allowed_peer> peer = parse_allowed_peer(given.value);
      if (!peer) return peer.error().with_context("--replication-allow: ");
      options.replication_allow.push_back(*peer);
      return ok_status();
    }
    case kReplicaOf:
      if (!options.replica_of.empty())
        return status::failure("one --replica-of only: " + given.value);
      // An empty replica_of means "not a replica", so an empty value has to be refused rather than
      // stored. The form HOST:PORT is not checked here.
      if (given.value.empty()) return status::failure("--replica-of: HOST:PORT is empty");
      options.replica_of = given.value;
      return ok_status();
    case kSyncReplicas: {
      const std::string& text = given.value;
      uint32_t count = 0;
      // At most two digits and nothing else: stoul then cannot throw for an empty, non-numeric or
      // oversized text. "100" already fails on its length, while "65" is converted and then fails
      // against kMostSyncReplicas.
      bool digits = !text.empty() && text.size() <= 2 &&
                    text.find_first_not_of("0123456789") == std::string::npos;
      if (digits) count = static_cast<uint32_t>(std::stoul(text));
      if (!digits || count > kMostSyncReplicas) {
        return status::failure("--sync-replicas takes a whole number from 0 to " +
                               std::to_string(kMostSyncReplicas) + ", not '" + text + "'");
      }
      options.sync_replicas = count;
      return ok_status();
    }
    case kTlsCert:
    case kTlsKey:
    case kTlsClientCa: {
      // The name comes from the table, so a message shows the full option even when an
      // abbreviation was typed.
      std::string name = std::string("--") + kOptions[given.index].name;
      // An empty string in these fields stands for "not given". Were an empty FILE accepted, the
      // check for a repeated option below could not see it.
      if (given.value.empty()) return status::failure(name + " needs FILE, not an empty name");
      // A reference to the one field this option fills, so the check and the assignment below
      // serve all three files.
      std::string& file = given.index == kTlsCert  ? options.tls_certificate_file
                          : given.index == kTlsKey ? options.tls_key_file
                                                  : options.tls_client_ca_file;
      if (!file.empty()) return status::failure("one " + name + " only: " + given.value);
      file = given.value;
      return ok_status();
    }
    case kTlsClientCertificates: {
      result<client_certificate_policy> policy = parse_client_certificate_policy(given.value);
      if (!policy) return policy.error().with_context("--tls-client-certificates: ");
      options.tls_client_certificates = *policy;
      return ok_status();
    }
    case kListen:
    case kTlsListen:
    case kMetrics: {
      std::string name = std::string("--") + kOptions[given.index].name;
      result<listen_address> address = parse_listen_address(given.value);
      if (!address) return address.error().with_context(name + ": ");
      // The two listening options collect every address in the order given; --metrics holds a
      // single one, so a second is an error even if it repeats the same address.
      if (given.index == kListen) {
        options.listen.push_back(*address);
      } else if (given.index == kTlsListen) {
        options.tls_listen.push_back(*address);
      } else if (options.metrics) {
        return status::failure("one --metrics only: " + given.value);
      } else {
        options.metrics = *address;
      }
      return ok_status();
    }
    case kLooseRecords:
      options.loose_records = true;
      return ok_status();
  }
  return ok_status();  // help and version are taken before
}

}  // namespace

server_options parse_options(int argc, const char* const* argv, bool sockets_given,
                             bool tls_listen_set) {
  server_options options;
  // Copies options as filled so far, so a usage error still carries what was taken before it:
  // "7000 7001" comes back with port 7000 and the error about 7001.
  auto usage_error = [&](std::string message) {
    options.what = server_options::action::usage_error;
    options.error = std::move(message);
    return options;
  };
  result<cli::split_line> line =
      cli::split_command_line(argc, argv, kOptions, cli::option_order::anywhere);
  // Nothing has been applied yet when the split fails, for example on an unknown option, so the
  // other fields keep their defaults.
  if (!line) return usage_error(line.error().message());
  // --help or --version, wherever it stands (the first of them), wins.
  for (const cli::given_option& given : line->options) {
    // Runs before any value or operand is looked at, so "seven --version" shows the version
    // instead of complaining about PORT, and the result holds no port and no other option.
    if (given.index == kHelp || given.index == kVersion) {
      options.what =
          given.index == kHelp ? server_options::action::help : server_options::action::version;
      return options;
    }
  }
  // Stops at the first option that fails; later ones are neither applied nor reported.
  for (const cli::given_option& given : line->options) {
    if (status taken = take_option(given, options); !taken) return usage_error(taken.message());
  }
  if (!line->operands.empty()) {
    const std::string& text = line->operands.front();
    options.port = parse_port(text);
    if (!options.port) {
      return usage_error("PORT must be a number in decimal digits, not '" + text + "'");
    }
    // Keeps the text only where the number differs from what was typed, so that the start line can
    // name both: "70000" is kept, "07000" is not.
    if (!is_the_port_itself(text, *options.port)) options.port_from = text;
  }
  // Checked after the first operand is read, so a first PORT that is not a number is the mistake
  // reported, even with a second one behind it.
  if (line->operands.size() > 1) return usage_error("one PORT only: " + line->operands[1]);
  // Only a count above 0 conflicts; --sync-replicas 0 is the default and may stand beside
  // --replica-of.
  if (options.sync_replicas > 0 && !options.replica_of.empty()) {
    return usage_error("--sync-replicas is for a primary, not with --replica-of");
  }
  if (options.replication && !options.replica_of.empty()) {
    return usage_error(
        "--replication and --replica-of: a replica does not serve replicas of its own");
  }
  // Tests whether a port was given, not its value, so PORT 0 counts. --metrics and --replication
  // do not count: neither gives the server an address for its own clients.
  bool asked_for_addresses = options.port || !options.listen.empty() || !options.tls_listen.empty();
  if (sockets_given && asked_for_addresses) {
    return usage_error(
        "systemd passed listening sockets: the server listens on those only, and takes no PORT, "
        "no --listen and no --tls-listen");
  }
  // The empty message is a signal, not an omission: answer_without_serving prints the whole usage
  // for it instead of a one-line error. The TLS setting is enough by itself to avoid this.
  if (!sockets_given && !asked_for_addresses && !tls_listen_set) return usage_error("");
  return options;
}

std::optional<int> answer_without_serving(const server_options& options) {
  switch (options.what) {
    case server_options::action::serve:
      return std::nullopt;
    case server_options::action::help:
      std::fputs(kUsage, stdout);
      return 0;
    case server_options::action::version:
      std::printf("value-server %s\n", build_info::kVersion);
      return 0;
    case server_options::action::usage_error:
      // A mistake is one line; nothing to listen on at all, the usage.
      if (options.error.empty()) {
        // Standard error, unlike --help, so that a failed start leaves nothing on standard output.
        std::fputs(kUsage, stderr);
      } else {
        // An answer to whoever typed the command, not a log line: no time.
        std::fprintf(stderr, "value-server: %s (see value-server --help)\n",
                     options.error.c_str());
      }
      return kExitUsage;
  }
  // Every action returns inside the switch; this covers a value outside the enumeration, which
  // would otherwise run off the end of the function.
  return kExitUsage;
}

std::string start_line(const std::string& listening, const std::string& metrics,
                       const std::string& store_path, int32_t keys, uint64_t bytes,
                       double load_seconds, const std::string& replication) {
  std::string metrics_part = metrics.empty() ? "" : "; metrics at http://" + metrics + "/metrics";
  char line[1024];
  // The precisions cap the three texts at 700 bytes together, which leaves 324 of the buffer for
  // the fixed words, the version and the numbers. A longer list of addresses is cut at 300 bytes,
  // so the store and the counts still appear after it. The cast matches %llu where uint64_t is
  // another type of the same size.
  std::snprintf(line, sizeof line,
                "version %s; listening on %.300s%.100s; store %.300s: %d keys, %llu bytes, "
                "loaded in %.3f s",
                build_info::kVersion, listening.c_str(), metrics_part.c_str(), store_path.c_str(),
                keys, static_cast<unsigned long long>(bytes), load_seconds);
  if (replication.empty()) return line;
  // Appended as a string after the formatting, so its length is not bound by the buffer.
  return line + ("; " + replication);
}

std::string working_store_path() {
  // With an error_code, current_path reports a failure, such as a removed working directory,
  // without throwing. The path then starts at "." and stays relative.
  std::error_code unknown;
  std::filesystem::path dir = std::filesystem::current_path(unknown);
  return ((unknown ? std::filesystem::path(".") : dir) / persist::kStoreFileName).string();
}

}  // namespace server
