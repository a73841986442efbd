/*
 * Checks the command line's parsing and the start line without starting a server: no socket is
 * opened and no file needs to exist. The parsing tests are mostly tables, where each row holds the
 * arguments after the program name and the fields expected back. A loop builds an argv from the
 * row, calls parse_options and compares. What systemd or the TLS setting would contribute is
 * passed in as a flag, so no test depends on its environment. The last test compares start_line's
 * text, whose wording other programs search.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/version.h"

namespace server {
namespace {

using action = server_options::action;

// Covers PORT, the one flag and the syntax around them. The expected fields also pin down how far
// parsing gets before it stops: "7000 7001" keeps port 7000, "--loose 7000" has no port because
// the split fails first, and "--load-loose-records --help 7000 7001" leaves loose false because
// help returns before any option is applied.
TEST(ParseOptions, PortFlagsAndMistakes) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    action what;
    // nullopt means that no PORT was taken, which is different from port 0. "70000" is expected as
    // 4464, that is 70000 - 65536.
    std::optional<uint16_t> port;
    bool loose;
    // The whole message, compared exactly. Empty goes with success, and also with the usage error
    // for nothing to listen on.
    const char* error;
  } cases[] = {
      {{"7000"}, action::serve, 7000, false, ""},
      {{"70000"}, action::serve, 4464, false, ""},
      {{"0"}, action::serve, 0, false, ""},
      {{"seven"}, action::usage_error, std::nullopt, false,
       "PORT must be a number in decimal digits, not 'seven'"},
      {{"7000x"}, action::usage_error, std::nullopt, false,
       "PORT must be a number in decimal digits, not '7000x'"},
      {{""}, action::usage_error, std::nullopt, false,
       "PORT must be a number in decimal digits, not ''"},
      {{"--load-loose-records", "7000"}, action::serve, 7000, true, ""},
      {{"7000", "--load-loose-records"}, action::serve, 7000, true, ""},
      {{}, action::usage_error, std::nullopt, false, ""},
      {{"--load-loose-records"}, action::usage_error, std::nullopt, true, ""},
      {{"7000", "7001"}, action::usage_error, 7000, false, "one PORT only: 7001"},
      {{"--loose", "7000"}, action::usage_error, std::nullopt, false, "unknown option --loose"},
      {{"-p", "7000"}, action::usage_error, std::nullopt, false, "unknown option -p"},
      {{"--help"}, action::help, std::nullopt, false, ""},
      // --help or --version wins wherever it stands, over what else is given.
      {{"7000", "--help"}, action::help, std::nullopt, false, ""},
      {{"seven", "--version"}, action::version, std::nullopt, false, ""},
      {{"--load-loose-records", "--help", "7000", "7001"}, action::help, std::nullopt, false, ""},
      // getopt_long's syntax: "--" ends the options, an unambiguous
      // abbreviation names its option, a flag takes no value.
      {{"--", "7300"}, action::serve, 7300, false, ""},
      {{"--load-loose-records", "--", "7300"}, action::serve, 7300, true, ""},
      {{"--", "--load-loose-records"}, action::usage_error, std::nullopt, false,
       "PORT must be a number in decimal digits, not '--load-loose-records'"},
      {{"--load", "7000"}, action::serve, 7000, true, ""},
      {{"--load-loose-records=yes", "7000"}, action::usage_error, std::nullopt, false,
       "--load-loose-records takes no value"},
      {{"-1"}, action::usage_error, std::nullopt, false, "unknown option -1"},
      {{"--", "-1"}, action::usage_error, std::nullopt, false,
       "PORT must be a number in decimal digits, not '-1'"},
      {{"--he"}, action::help, std::nullopt, false, ""},
      {{"--version"}, action::version, std::nullopt, false, ""},
      {{"--version", "--help"}, action::version, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    // The vector has no null pointer at its end, so parse_options must stay within argc.
    std::vector<const char*> argv{"value-server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    // Adds the row's arguments to any failure reported in this pass of the loop; the expectations
    // alone would not tell which row failed.
    SCOPED_TRACE(shown);
    // Leaves both flags at their default of false, so a row without PORT has nothing to listen on
    // and ends as a usage error.
    server_options options = parse_options(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(options.what, c.what);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.loose_records, c.loose);
    EXPECT_EQ(options.error, c.error);
  }
}

// The start line names PORT's text when its number is not the port itself.
TEST(ParseOptions, RemembersAPortNumberOutsideOneTo65535) {
  // Takes both ends of the range, 1 and 65535, and the first number past it. "65536" and "00" both
  // give port 0 but keep their own text, while the leading zero of "07000" does not make it count
  // as different.
  struct Case {
    const char* port;
    const char* from;
  } cases[] = {
      {"7000", ""}, {"07000", ""}, {"65535", ""}, {"1", ""},
      {"70000", "70000"}, {"0", "0"}, {"00", "00"}, {"65536", "65536"},
  };
  for (const Case& c : cases) {
    const char* argv[] = {"value-server", c.port};
    // 2 is the program name and PORT.
    server_options options = parse_options(2, argv);
    EXPECT_EQ(options.what, action::serve) << c.port;
    EXPECT_EQ(options.port_from, c.from) << c.port;
  }
}

// Where the server is told to listen: PORT, --listen, --metrics, and the
// sockets systemd may pass.
TEST(ParseOptions, ListenMetricsAndGivenSockets) {
  // The rows come in pairs that differ in one condition: no arguments at all are fine when sockets
  // were given, and --metrics alone is enough with sockets but not without them. Others cover how
  // values are attached: "--listen --load-loose-records" takes the second word as the address and
  // fails on it, and "--l" fits two options and is refused with both names.
  struct Case {
    std::vector<const char*> args;
    bool sockets_given;
    // Holds the --listen addresses only. PORT goes to its own field, so "7000 --listen [::]:7000"
    // expects one entry here.
    std::vector<std::string> listen;  // as listen_address::text shows them
    std::string metrics;              // empty: none
    const char* error;                // nullptr: serve; else the start of the usage error
  } cases[] = {
      {{"--listen", "127.0.0.1:7000"}, false, {"127.0.0.1:7000"}, "", nullptr},
      {{"--listen=[::1]:7000"}, false, {"[::1]:7000"}, "", nullptr},
      {{"--listen", "127.0.0.1:7000", "--listen", "[::1]:7000"},
       false,
       {"127.0.0.1:7000", "[::1]:7000"},
       "",
       nullptr},
      {{"7000", "--listen", "[::]:7000"}, false, {"[::]:7000"}, "", nullptr},
      {{"7000", "--metrics", "127.0.0.1:9100"}, false, {}, "127.0.0.1:9100", nullptr},
      {{"--metrics=[::1]:0", "--listen", "127.0.0.1:0"},
       false,
       {"127.0.0.1:0"},
       "[::1]:0",
       nullptr},
      {{}, true, {}, "", nullptr},
      {{"--metrics", "127.0.0.1:9100", "--load-loose-records"},
       true,
       {},
       "127.0.0.1:9100",
       nullptr},
      {{"--metrics", "127.0.0.1:9100"}, false, {}, "127.0.0.1:9100", ""},
      {{"7000"}, true, {}, "", "systemd passed listening sockets"},
      {{"--listen", "127.0.0.1:7000"}, true, {}, "", "systemd passed listening sockets"},
      {{"--listen"}, false, {}, "", "--listen needs ADDRESS:PORT"},
      {{"--metrics"}, false, {}, "", "--metrics needs ADDRESS:PORT"},
      {{"--listen", "localhost:7000"}, false, {}, "", "--listen: not an address to listen on: "},
      {{"--listen", "127.0.0.1:70000"}, false, {}, "", "--listen: not an address to listen on: "},
      {{"--listen", "::1:7000"}, false, {}, "", "--listen: not an address to listen on: "},
      {{"--listen", "--load-loose-records"}, false, {}, "", "--listen: not an address"},
      {{"--listen="}, false, {}, "", "--listen: not an address"},
      {{"7000", "--metrics", "7001"}, false, {}, "", "--metrics: not an address"},
      {{"7000", "--metrics", "127.0.0.1:1", "--metrics", "127.0.0.1:2"},
       false,
       {},
       "",
       "one --metrics only: 127.0.0.1:2"},
      {{"--listener", "127.0.0.1:7000"}, false, {}, "", "unknown option --listener"},
      {{"--listen=127.0.0.1:7000", "--listen", "[::1]:7000", "--metrics=127.0.0.1:9100"},
       false,
       {"127.0.0.1:7000", "[::1]:7000"},
       "127.0.0.1:9100",
       nullptr},
      {{"--list", "127.0.0.1:7000", "--met", "127.0.0.1:9100"},
       false,
       {"127.0.0.1:7000"},
       "127.0.0.1:9100",
       nullptr},
      {{"--l", "127.0.0.1:7000"},
       false,
       {},
       "",
       "ambiguous option --l (--listen, --load-loose-records)"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"value-server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown = c.sockets_given ? "(sockets given) " : "";
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    SCOPED_TRACE(shown);
    // The TLS flag keeps its default of false; TlsListenersFilesAndPolicy covers it.
    server_options options =
        parse_options(static_cast<int>(argv.size()), argv.data(), c.sockets_given);
    if (c.error != nullptr) {
      EXPECT_EQ(options.what, action::usage_error);
      // rfind from position 0 can match only at the very start, so this asks whether the error
      // begins with the expected text. The rest of the message, such as the reason an address was
      // refused, may change without breaking the row.
      EXPECT_EQ(options.error.rfind(c.error, 0), 0u) << options.error;
      // After a mistake the address fields hold whatever was applied before it, so they are not
      // compared.
      continue;
    }
    EXPECT_EQ(options.what, action::serve) << options.error;
    std::vector<std::string> listen;
    // Compares the written form, which is what the table holds and is readable in a failure. The
    // vectors must agree in order too, so this also checks that addresses stay as given.
    for (const listen_address& address : options.listen) listen.push_back(address.text());
    EXPECT_EQ(listen, c.listen);
    // An absent --metrics is turned into the empty string, the table's mark for none.
    EXPECT_EQ(options.metrics ? options.metrics->text() : "", c.metrics);
  }
}

// The TLS options: addresses beside or instead of the plain ones, the three
// files and the policy, and their mistakes.
TEST(ParseOptions, TlsListenersFilesAndPolicy) {
  struct Case {
    std::vector<const char*> args;
    bool sockets_given;
    // Stands for VALUE_TLS_LISTEN giving addresses. With it "--tls-cert a.crt" is accepted;
    // without it the same arguments are a usage error, since a certificate is nothing to listen
    // on.
    bool tls_listen_set;
    std::vector<std::string> tls_listen;
    const char* error;  // the start of the usage error, or nullptr
  };
  const Case cases[] = {
      {{"--tls-listen", "127.0.0.1:7443"}, false, false, {"127.0.0.1:7443"}, nullptr},
      {{"7000", "--tls-listen=[::1]:7443", "--tls-listen", "127.0.0.1:7443"},
       false,
       false,
       {"[::1]:7443", "127.0.0.1:7443"},
       nullptr},
      // The setting alone is something to listen on.
      {{"--tls-cert", "a.crt"}, false, true, {}, nullptr},
      {{}, false, true, {}, nullptr},
      {{"--tls-cert", "a.crt"}, false, false, {}, ""},
      {{"--tls-listen", "127.0.0.1:7443"}, true, false, {}, "systemd passed listening sockets"},
      {{"--tls-listen", "localhost:7443"}, false, false, {}, "--tls-listen: not an address"},
      {{"7000", "--tls-cert="}, false, false, {}, "--tls-cert needs FILE"},
      {{"7000", "--tls-key", "a", "--tls-key", "b"}, false, false, {}, "one --tls-key only: b"},
      {{"7000", "--tls-client-certificates", "maybe"},
       false,
       false,
       {},
       "--tls-client-certificates: not a client certificate policy"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"value-server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    SCOPED_TRACE(shown);
    // The only table that passes both flags, so that sockets from systemd and the TLS setting can
    // be varied separately.
    server_options options = parse_options(static_cast<int>(argv.size()), argv.data(),
                                           c.sockets_given, c.tls_listen_set);
    if (c.error != nullptr) {
      EXPECT_EQ(options.what, action::usage_error);
      EXPECT_EQ(options.error.rfind(c.error, 0), 0u) << options.error;
      continue;
    }
    EXPECT_EQ(options.what, action::serve) << options.error;
    std::vector<std::string> listen;
    for (const listen_address& address : options.tls_listen) listen.push_back(address.text());
    EXPECT_EQ(listen, c.tls_listen);
  }
  // All the TLS options at once, with values both after "=" and as separate words. The three files
  // have different names, so a value stored in the wrong field shows up; take_option fills all
  // three through one shared branch.
  const char* argv[] = {"value-server",     "--tls-listen=127.0.0.1:0",
                        "--tls-cert",       "s.crt",
                        "--tls-key",        "s.key",
                        "--tls-client-ca",  "ca.crt",
                        "--tls-client-certificates=none"};
  // The array is counted by std::size, so arguments can be added without touching the call.
  server_options options = parse_options(static_cast<int>(std::size(argv)), argv);
  // Ends the test here on failure, because the fields below mean nothing when parsing stopped
  // early.
  ASSERT_EQ(options.what, action::serve) << options.error;
  EXPECT_EQ(options.tls_certificate_file, "s.crt");
  EXPECT_EQ(options.tls_key_file, "s.key");
  EXPECT_EQ(options.tls_client_ca_file, "ca.crt");
  // The field is an optional, so this holds only if the policy was set and is none; leaving the
  // option out would not pass.
  EXPECT_EQ(options.tls_client_certificates, client_certificate_policy::none);
}

// Fixes the whole line, since tests and scripts read the port or address out of it. The version
// comes from build_info, so a new version does not break the test. 0.0042 seconds is expected as
// 0.004, rounded to three decimals, and without a replication text the line ends there.
TEST(StartLine, NamesWhereItListensWhereTheHarnessLooksForIt) {
  std::string line = start_line("port 7000", "", "/srv/value/db.qeldb", 40, 1234, 0.0042);
  EXPECT_EQ(line, "version " + std::string(build_info::kVersion) +
                      "; listening on port 7000; store /srv/value/db.qeldb: 40 keys, 1234 bytes, "
                      "loaded in 0.004 s");
  // Several addresses replace "port 7000", and the metrics address comes between them and the
  // store, so the first address still follows directly after "listening on ".
  std::string addresses = start_line("127.0.0.1:7000, [::1]:7000", "127.0.0.1:9100",
                                     "/srv/value/db.qeldb", 40, 1234, 0.0042);
  EXPECT_NE(addresses.find("; listening on 127.0.0.1:7000, [::1]:7000; metrics at "
                           "http://127.0.0.1:9100/metrics; store /srv/value/db.qeldb: "),
            std::string::npos)
      << addresses;
}

}  // namespace
}  // namespace server
