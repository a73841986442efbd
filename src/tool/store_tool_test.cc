/*
 * Feeds a table of argument lists to parse_command_line and compares the resulting command_line
 * with the expected fields of each row. run_command is not called, so the paths in the table are
 * plain strings that need not name real files. Rows are independent: each pass of the loop builds
 * its own argv and gets its own result, so a row can be added anywhere.
 */
#include "tool/store_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tool {
namespace {

using command = command_line::command;

// The rows pin both the parsed values and the exact error texts, so rewording a message means
// changing the table too. Two rows worth tracing: in "rekey --new-key-file db" the option takes db
// as its PATH, which leaves rekey as the only operand, hence "rekey needs a FILE"; in "compact db
// --load" the abbreviation stands for --load-loose-records, hence loose is true.
TEST(ParseCommandLine, CommandsOptionsAndMistakes) {
  // The fields are filled by position, so their order must match the rows. There is no column for
  // key_file: rows with --key-file show that its value is not taken for FILE.
  struct Case {
    std::vector<const char*> args;  // after the program name
    command what;
    std::string file;
    bool force;
    std::string new_key_file;
    bool loose;
    // Empty when the arguments must be accepted; otherwise the whole message.
    std::string error;
  } cases[] = {
      {{"check", "db.qeldb"}, command::check, "db.qeldb", false, "", false, ""},
      {{"dump", "--force", "db.qeldb"}, command::dump, "db.qeldb", true, "", false, ""},
      {{"load", "db.qeldb", "--force"}, command::load, "db.qeldb", true, "", false, ""},
      {{"rekey", "--new-key-file", "/k", "a/db"}, command::rekey, "a/db", false, "/k", false, ""},
      {{"compact", "--load-loose-records", "db"}, command::compact, "db", false, "", true, ""},
      {{"--version"}, command::version, "", false, "", false, ""},
      {{"--help"}, command::help, "", false, "", false, ""},
      {{}, command::none, "", false, "", false, "no command"},
      {{"fix", "db"}, command::none, "", false, "", false, "unknown command fix"},
      {{"check"}, command::check, "", false, "", false, "check needs a FILE"},
      {{"check", "a", "b"}, command::check, "a", false, "", false, "one FILE only: b"},
      {{"check", "--force", "db"},
       command::check,
       "",
       false,
       "",
       false,
       "check does not take --force"},
      {{"rekey", "db", "--new-key-file"},
       command::rekey,
       "db",
       false,
       "",
       false,
       "--new-key-file needs a PATH"},
      {{"check", "--key-file", "/old.key", "backup.qeldb"},
       command::check,
       "backup.qeldb",
       false,
       "",
       false,
       ""},
      {{"dump", "db", "--key-file"},
       command::dump,
       "",
       false,
       "",
       false,
       "--key-file needs a PATH"},
      {{"compact", "--new-key-file", "/k", "db"},
       command::compact,
       "",
       false,
       "",
       false,
       "compact does not take --new-key-file"},
      // getopt_long's syntax: "=", options anywhere, "--", abbreviations.
      {{"check", "--key-file=/old.key", "backup.qeldb"}, command::check, "backup.qeldb", false, "",
       false, ""},
      {{"--key-file", "/k", "rekey", "--new-key-file=/n", "db"}, command::rekey, "db", false, "/n",
       false, ""},
      {{"dump", "--", "-"}, command::dump, "-", false, "", false, ""},
      {{"dump", "-"}, command::dump, "-", false, "", false, ""},
      {{"load", "--", "--force"}, command::load, "--force", false, "", false, ""},
      {{"compact", "db", "--load"}, command::compact, "db", false, "", true, ""},
      {{"check", "db", "--help"}, command::help, "", false, "", false, ""},
      {{"fix", "--version"}, command::version, "", false, "", false, ""},
      {{"check", "--key-file="}, command::check, "", false, "", false, "--key-file needs a PATH"},
      {{"check", "--key-file", "", "db"},
       command::check,
       "",
       false,
       "",
       false,
       "--key-file needs a PATH"},
      {{"check", "--keyfile", "k", "db"}, command::check, "", false, "", false,
       "unknown option --keyfile"},
      {{"dump", "--force=yes", "db"}, command::dump, "", false, "", false,
       "--force takes no value"},
      {{"rekey", "--new", "/n", "db"}, command::rekey, "db", false, "/n", false, ""},
      // The value is the next argument, whatever it is.
      {{"rekey", "--new-key-file", "db"}, command::rekey, "", false, "", false,
       "rekey needs a FILE"},
      {{"--force"}, command::none, "", false, "", false, "no command"},
      {{"-f", "dump", "db"}, command::none, "", false, "", false, "unknown option -f"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"value-store"};
    // The arguments go after a program name, as in main, so the parser finds the first of them at
    // index 1.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    // Joined only to name the row in a failure message, since all rows share the same EXPECT
    // lines.
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    SCOPED_TRACE(shown);
    command_line line = parse_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.error, c.error);
    // After an expected error the other fields are not compared. The values those rows give for
    // what and file, such as "a" in the row with two FILEs, are therefore not checked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(line.what, c.what);
    EXPECT_EQ(line.file, c.file);
    EXPECT_EQ(line.force, c.force);
    EXPECT_EQ(line.new_key_file, c.new_key_file);
    EXPECT_EQ(line.loose_records, c.loose);
  }
}

}  // namespace
}  // namespace tool
