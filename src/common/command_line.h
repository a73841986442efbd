// The command-line syntax of the three programs, read by glibc's getopt_long
// so that it is the one Debian's other programs have: long options only,
// "--name VALUE" or "--name=VALUE" for one that takes a value, an
// unambiguous abbreviation of a name ("--list" for "--listen"), and "--",
// which ends the options (what follows is taken as operands, even "-1").
//
// split_command_line is a pure function over argv: it writes nothing, and
// getopt's process-wide state (optind, opterr) is reset before and left
// reset after, so it may be called again (tests do). It is not safe to call
// from two threads at once (getopt's state is global); the programs call it
// once, before they start a thread.
//
// Errors come back as one line for a person, naming the argument:
// "unknown option --lisen", "--listen needs ADDRESS:PORT", "--force takes no
// value", "ambiguous option --l (--listen, --load-loose-records)".
#ifndef VALUE_COMMON_COMMAND_LINE_H_
#define VALUE_COMMON_COMMAND_LINE_H_

#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace cli {

struct known_option {
  const char* name;        // without the leading "--"
  const char* value_name;  // "ADDRESS:PORT" when it takes a value, nullptr for a flag
};

// Where options may stand among the operands.
enum class option_order {
  anywhere,        // before, between or after the operands
  before_operands  // up to the first operand; from there on all are operands
};

struct given_option {
  size_t index;       // into the known options passed in
  std::string value;  // empty for a flag (a value may be empty too: "--listen=")
};

struct split_line {
  std::vector<given_option> options;  // in the order given
  std::vector<std::string> operands;  // in the order given
};

// REQUIRES: argv[0..argc) are strings (argv[0] the program's name, not read
// as an argument); no two known options share a name.
result<split_line> split_command_line(int argc, const char* const* argv,
                                      std::span<const known_option> known, option_order order);

}  // namespace cli

#endif  // VALUE_COMMON_COMMAND_LINE_H_
