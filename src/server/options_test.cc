#include "server/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

using action = server_options::action;

TEST(ParseOptions, PortFlagsAndMistakes) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    action what;
    uint16_t port;
    bool loose;
    const char* error;
  } cases[] = {
      {{"7000"}, action::serve, 7000, false, ""},
      {{"70000"}, action::serve, 4464, false, ""},
      {{"-1"}, action::serve, 65535, false, ""},
      {{"abc"}, action::serve, 0, false, ""},
      {{"--load-loose-records", "7000"}, action::serve, 7000, true, ""},
      {{"7000", "--load-loose-records"}, action::serve, 7000, true, ""},
      {{}, action::usage_error, 0, false, ""},
      {{"--load-loose-records"}, action::usage_error, 0, true, ""},
      {{"7000", "7001"}, action::usage_error, 7000, false, "one PORT only: 7001"},
      {{"--loose", "7000"}, action::usage_error, 0, false, "unknown option --loose"},
      {{"-p", "7000"}, action::usage_error, 0, false, "unknown option -p"},
      {{"--help"}, action::help, 0, false, ""},
      {{"7000", "--help"}, action::help, 7000, false, ""},
      {{"--version"}, action::version, 0, false, ""},
      {{"--version", "--help"}, action::version, 0, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"value-server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    SCOPED_TRACE(shown);
    server_options options = parse_options(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(options.what, c.what);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.loose_records, c.loose);
    EXPECT_EQ(options.error, c.error);
  }
}

TEST(StartLine, NamesThePortWhereTheHarnessLooksForIt) {
  std::string line = start_line(7000, "/srv/value/db.qeldb", 40, 1234, 0.0042);
  EXPECT_NE(line.find("listening on port 7000;"), std::string::npos) << line;
  EXPECT_NE(line.find("store /srv/value/db.qeldb: 40 keys, 1234 bytes, loaded in 0.004 s"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.rfind("value-server ", 0), 0u) << line;
}

}  // namespace
}  // namespace server
