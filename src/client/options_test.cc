#include "client/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

using action = client_options::action;

TEST(ClientOptions, OperandsOptionsAndMistakes) {
  struct Case {
    std::vector<const char*> args;  // after the program's name
    action what;
    const char* host;
    uint16_t port;
    const char* request;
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
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string("'") + arg + "' ";
    SCOPED_TRACE(shown);
    client_options options = parse_options(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(options.what, c.what);
    EXPECT_EQ(options.error, c.error);
    if (c.what != action::send) continue;
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.request, c.request);
  }
}

}  // namespace
}  // namespace client
