/*
 * Runs parse_options over tables of argument lists and compares the action, the error text and the
 * parsed fields with what each row expects. One test covers operands, help, version and mistakes;
 * the other covers the TLS options and how they depend on each other. Both put a program name in
 * front of each row, since parsing starts at the second element, and both attach the arguments to
 * a failure so that the row can be found.
 */
#include "client/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

using action = client_options::action;

// The rows fix the edges of the syntax: `07000` is port 7000, an empty REQUEST is still a send,
// `--help` after HOST is a plain operand, and `--vers` is enough for `--version` because no other
// option starts that way.
TEST(ClientOptions, OperandsOptionsAndMistakes) {
  struct Case {
    std::vector<const char*> args;  // after the program's name
    action what;
    const char* host;
    uint16_t port;
    const char* request;
    // Empty both for success and for the row with no arguments at all; only `what` tells these
    // apart.
    const char* error;
  } cases[] = {
      {{"127.0.0.1", "7000", "|1|2|3|*2"}, action::send, "127.0.0.1", 7000, "|1|2|3|*2", ""},
      {{"::1", "07000", ""}, action::send, "::1", 7000, "", ""},
      // From HOST on, arguments are taken as they are.
      {{"localhost", "7000", "-|1|2|3|"}, action::send, "localhost", 7000, "-|1|2|3|", ""},
      {{"localhost", "7000", "--help"}, action::send, "localhost", 7000, "--help", ""},
      {{"--", "127.0.0.1", "7000", "1+1"}, action::send, "127.0.0.1", 7000, "1+1", ""},
      {{"--", "-host", "7000", "1+1"}, action::send, "-host", 7000, "1+1", ""},
      {{"--help"}, action::help, "", 0, "", ""},
      {{"--help", "127.0.0.1", "7000", "1"}, action::help, "", 0, "", ""},
      {{"--version"}, action::version, "", 0, "", ""},
      {{"--vers"}, action::version, "", 0, "", ""},
      {{}, action::usage_error, "", 0, "", ""},
      {{"127.0.0.1"}, action::usage_error, "", 0, "", "takes HOST PORT REQUEST, not 1 argument"},
      {{"127.0.0.1", "7000"},
       action::usage_error,
       "",
       0,
       "",
       "takes HOST PORT REQUEST, not 2 arguments"},
      {{"127.0.0.1", "7000", "1", "2"},
       action::usage_error,
       "",
       0,
       "",
       "takes HOST PORT REQUEST, not 4 arguments"},
      {{"127.0.0.1", "70000", "1"},
       action::usage_error,
       "",
       0,
       "",
       "not a port (1 to 65535): '70000'"},
      {{"127.0.0.1", "", "1"}, action::usage_error, "", 0, "", "not a port (1 to 65535): ''"},
      {{"--timeout", "5", "127.0.0.1", "7000", "1"},
       action::usage_error,
       "",
       0,
       "",
       "unknown option --timeout"},
      {{"-x", "127.0.0.1", "7000", "1"}, action::usage_error, "", 0, "", "unknown option -x"},
      {{"--help=yes"}, action::usage_error, "", 0, "", "--help takes no value"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"value-client"};
    // No null pointer is added at the end: parse_options goes by the count, and the splitter
    // builds its own null-terminated array for getopt_long.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string("'") + arg + "' ";
    // Adds the quoted arguments to each failure message of this round, without which a failure in
    // the loop would not show its row.
    SCOPED_TRACE(shown);
    client_options options = parse_options(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(options.what, c.what);
    EXPECT_EQ(options.error, c.error);
    // In help, version and usage_error rows, host, port and request only fill the columns and are
    // not compared.
    if (c.what != action::send) continue;
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.request, c.request);
  }
}

// Checks that a CA file is required, that certificate and key come as a pair, and that a repeated
// or an empty value is refused with the option's name in the message.
TEST(ClientOptions, TlsOptions) {
  struct Case {
    std::vector<const char*> args;
    // The full text is compared, so rewording an error in parse_options means changing it here
    // too.
    const char* error;  // nullptr: a send over TLS
  } cases[] = {
      {{"--tls-ca", "ca.crt", "localhost", "7443", "1"}, nullptr},
      {{"--tls-ca=ca.crt", "--tls-cert", "c.crt", "--tls-key", "c.key", "--tls-server-name",
        "db.example", "127.0.0.1", "7443", "1"},
       nullptr},
      {{"--tls-cert", "c.crt", "--tls-key", "c.key", "localhost", "7443", "1"},
       "TLS needs --tls-ca, the CA of the server's certificate"},
      {{"--tls-ca", "ca.crt", "--tls-cert", "c.crt", "localhost", "7443", "1"},
       "--tls-cert and --tls-key go together"},
      {{"--tls-ca", "a", "--tls-ca", "b", "localhost", "7443", "1"}, "one --tls-ca only: b"},
      {{"--tls-ca=", "localhost", "7443", "1"}, "--tls-ca needs a value, not an empty one"},
      // From HOST on, nothing is an option.
      {{"localhost", "7443", "1", "--tls-ca", "ca.crt"},
       "takes HOST PORT REQUEST, not 5 arguments"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"value-client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string("'") + arg + "' ";
    SCOPED_TRACE(shown);
    client_options options = parse_options(static_cast<int>(argv.size()), argv.data());
    // Rows that expect an error end here; options.tls is not looked at for them.
    if (c.error != nullptr) {
      EXPECT_EQ(options.what, action::usage_error);
      EXPECT_EQ(options.error, c.error);
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read through options.tls, which must hold
    // a value. A failure here leaves the whole test, so later rows do not run.
    ASSERT_EQ(options.what, action::send) << options.error;
    ASSERT_TRUE(options.tls.has_value());
    // Both successful rows name ca.crt, once as `--tls-ca ca.crt` and once as `--tls-ca=ca.crt`,
    // so one comparison serves the two spellings.
    EXPECT_EQ(options.tls->ca_file, "ca.crt");
  }
  // One list serves two calls: read whole it has every TLS value option, and read from its ninth
  // element on it has none.
  const char* argv[] = {"value-client", "--tls-ca", "ca.crt", "--tls-cert", "c.crt", "--tls-key",
                        "c.key", "--tls-server-name", "db.example", "h", "1", "x"};
  client_options options = parse_options(static_cast<int>(std::size(argv)), argv);
  ASSERT_TRUE(options.tls.has_value()) << options.error;
  // Three different values, so one stored in the wrong field would show.
  EXPECT_EQ(options.tls->certificate_file, "c.crt");
  EXPECT_EQ(options.tls->key_file, "c.key");
  EXPECT_EQ(options.tls->server_name, "db.example");
  // argv + 8 points at "db.example", which now stands in the program name's place and is not read;
  // `h 1 x` are the operands. Without a TLS option, tls must stay empty.
  client_options plain = parse_options(4, argv + 8);
  EXPECT_FALSE(plain.tls.has_value());
}

}  // namespace
}  // namespace client
