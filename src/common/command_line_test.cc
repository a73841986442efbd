/*
 * Feeds split_command_line small argument lists and compares the options, operands or error line
 * it returns with the expected ones. Each row goes through one shared check, which also puts the
 * row's arguments into any failure message. The tables cover accepted forms and mistakes under
 * both option orders; the last test runs calls one after another, since getopt keeps its state in
 * globals that a call could leave behind for the next.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace cli {
namespace {

// Two names start with "l", so `--l` is ambiguous while `--list` fits only one. The table has one
// option with a value and two flags, so that a missing and an unwanted value can both be tried.
constexpr known_option kKnown[] = {
    {"listen", "ADDRESS:PORT"},
    {"load-loose-records", nullptr},
    {"force", nullptr},
};

// One option as the table below writes it: its name and value.
struct shown_option {
  std::string name;
  std::string value;
  // Lets EXPECT_EQ compare whole vectors of options, order included.
  bool operator==(const shown_option&) const = default;
};

// When `error` is set, options and operands are not compared, so such rows leave them empty.
struct Case {
  std::vector<const char*> args;  // after the program's name
  option_order order;
  std::vector<shown_option> options;
  std::vector<std::string> operands;
  const char* error;  // nullptr: no error
};

// Returns void, as the ASSERT macros require; a failed one leaves only this function, and the
// caller goes on to its next row.
void check(const Case& c) {
  std::vector<const char*> argv{"program"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::string shown = c.order == option_order::anywhere ? "(anywhere) " : "(before) ";
  for (const char* arg : c.args) shown += std::string("'") + arg + "' ";
  SCOPED_TRACE(shown);
  result<split_line> line =
      split_command_line(static_cast<int>(argv.size()), argv.data(), kKnown, c.order);
  if (c.error != nullptr) {
    ASSERT_FALSE(line.ok());
    // Compared in full, so the wording and the order of names in an "ambiguous" message are part
    // of what is tested.
    EXPECT_EQ(line.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(line.ok()) << line.error().message();
  std::vector<shown_option> options;
  // The splitter gives positions in kKnown; turning them back into names keeps the tables readable
  // and shows a wrong index as a wrong name.
  for (const given_option& given : line->options)
    options.push_back({kKnown[given.index].name, given.value});
  EXPECT_EQ(options, c.options);
  EXPECT_EQ(line->operands, c.operands);
}

constexpr option_order kAnywhere = option_order::anywhere;
constexpr option_order kBefore = option_order::before_operands;

// In `a -- -1 --force` the operands arrive by two routes: "a" comes from getopt_long as code 1,
// while the rest is copied after "--" has ended the options. The row checks that the two join in
// order.
TEST(SplitCommandLine, ValuesOperandsAndTheEndOfOptions) {
  const Case cases[] = {
      {{}, kAnywhere, {}, {}, nullptr},
      {{"7000"}, kAnywhere, {}, {"7000"}, nullptr},
      {{"--listen", "127.0.0.1:1"}, kAnywhere, {{"listen", "127.0.0.1:1"}}, {}, nullptr},
      {{"--listen=127.0.0.1:1"}, kAnywhere, {{"listen", "127.0.0.1:1"}}, {}, nullptr},
      {{"--listen="}, kAnywhere, {{"listen", ""}}, {}, nullptr},
      // The value is the next argument, whatever it looks like.
      {{"--listen", "--force"}, kAnywhere, {{"listen", "--force"}}, {}, nullptr},
      {{"--list", "x"}, kAnywhere, {{"listen", "x"}}, {}, nullptr},  // an abbreviation
      {{"a", "--force", "b", "--listen", "x", "c"},
       kAnywhere,
       {{"force", ""}, {"listen", "x"}},
       {"a", "b", "c"},
       nullptr},
      {{"--", "7300"}, kAnywhere, {}, {"7300"}, nullptr},
      {{"a", "--", "-1", "--force"}, kAnywhere, {}, {"a", "-1", "--force"}, nullptr},
      {{"-"}, kAnywhere, {}, {"-"}, nullptr},
      // Before the operands only: from the first one on, all are operands.
      {{"--force", "a", "--force", "-x"},
       kBefore,
       {{"force", ""}},
       {"a", "--force", "-x"},
       nullptr},
      {{"--", "--force"}, kBefore, {}, {"--force"}, nullptr},
  };
  for (const Case& c : cases) check(c);
}

// `--listener=x` must be reported without its value, since the message is cut at the "=". `--l`
// matches two known names and so lists both, while `--lisen` matches none and is simply unknown.
TEST(SplitCommandLine, MistakesNameTheArgument) {
  const Case cases[] = {
      {{"--listen"}, kAnywhere, {}, {}, "--listen needs ADDRESS:PORT"},
      {{"7000", "--listen"}, kAnywhere, {}, {}, "--listen needs ADDRESS:PORT"},
      {{"--lisen", "x"}, kAnywhere, {}, {}, "unknown option --lisen"},
      {{"--listener=x"}, kAnywhere, {}, {}, "unknown option --listener"},
      {{"--force=yes"}, kAnywhere, {}, {}, "--force takes no value"},
      {{"--l", "x"}, kAnywhere, {}, {}, "ambiguous option --l (--listen, --load-loose-records)"},
      {{"-p", "7000"}, kAnywhere, {}, {}, "unknown option -p"},
      {{"-1"}, kAnywhere, {}, {}, "unknown option -1"},
      {{"a", "--bad"}, kAnywhere, {}, {}, "unknown option --bad"},
      {{"--bad", "a"}, kBefore, {}, {}, "unknown option --bad"},
  };
  for (const Case& c : cases) check(c);
}

// getopt's state is global: a second reading starts afresh, and
// POSIXLY_CORRECT (which would end the options at the first operand) does
// not change where options may stand.
TEST(SplitCommandLine, EveryCallStartsAfreshWhateverTheEnvironment) {
  // With the options ended at the first operand, `--force` would come back as an operand, so this
  // row shows whether the environment has an effect.
  const Case after_an_operand{{"a", "--force"}, kAnywhere, {{"force", ""}}, {"a"}, nullptr};
  check({{"--bad"}, kAnywhere, {}, {}, "unknown option --bad"});
  // The call before stopped in the middle of its arguments, at `--bad`. Had getopt's position not
  // been reset, this one could start past "a".
  check(after_an_operand);
  ::setenv("POSIXLY_CORRECT", "1", 1);
  // The same row must give the same result with the variable set, because the "-" at the head of
  // the option string overrides it. A failed ASSERT returns only from check, so the variable is
  // still removed afterwards.
  check(after_an_operand);
  ::unsetenv("POSIXLY_CORRECT");
}

}  // namespace
}  // namespace cli
