#include "eval/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct evaluation_case {
  std::string expression;
  std::string reply;
};

TEST(RunInSandbox, RepliesAreTheTextOfTheLastValueOrLuasMessage) {
  const evaluation_case cases[] = {
      {"1+1", "2"},
      {"1, 2", "2"},
      {"'abc' .. 1", "abc1"},
      {"2^0.5", "1.4142135623731"},
      {"0.1 + 0.2", "0.3"},
      {"2.500000*2", "5"},
      {"5--1.000000", "5"},  // the rest is a comment
      {"(1/0), (-1/0)", "-inf"},
      {"(0/0) ~= (0/0)", "true"},
      {"'a\\0b'", std::string("a\0b", 3)},
      {"1+", "[string \"return 1+\"]:1: unexpected symbol near <eof>"},
      {"|1|2|", "[string \"return |1|2|\"]:1: unexpected symbol near '|'"},
      {"x.y", "[string \"return x.y\"]:1: attempt to index global 'x' (a nil value)"},
      {"error('plain', 0)", "plain"},
      // Values without a text form.
      {"nil", "nil"},
      {"true", "true"},
      {"false", "false"},
      {"{}", "table"},
      {"function() end", "function"},
      {"coroutine.create(print or type)", "thread"},
      {"setmetatable({}, {__tostring = function() return 'shown' end})", "shown"},
      {"setmetatable({}, {__tostring = function() return {} end})",
       "'__tostring' must return a string"},
      {"error({})", "table"},
      {"error()", "nil"},
      // No value at all.
      {"", ""},
      {"(function() end)()", ""},
      // Removed names read as nil.
      {"print", "nil"},
      {"io", "nil"},
      // Text chunks still load.
      {"load('return 6*7')()", "42"},
      {"load(string.dump(function() end))", "attempt to load a binary chunk (mode is 't')"},
  };
  for (const evaluation_case& c : cases) {
    EXPECT_EQ(eval::run_in_sandbox(c.expression), c.reply) << c.expression;
  }
}

// The limits, in process: the hook's deadline and the allocator's cap. (A C
// function that runs past the deadline is the evaluator process's concern,
// tested end to end.)
TEST(RunInSandbox, LimitsStopTheEvaluationWithAClearReply) {
  const evaluation_case cases[] = {
      {"('x'):rep(2^30)", std::string(eval::kMemoryLimitReply)},
      {"(function() local t={} for i=1,1e8 do t[i]=i end end)()",
       std::string(eval::kMemoryLimitReply)},
      // A refusal that Lua code catches is an ordinary error.
      {"select(2, pcall(string.rep, 'x', 2^30))", "not enough memory"},
      {"#('x'):rep(2^24)", "16777216"},  // twice that, for the buffer and the string, fits
      // pcall cannot swallow the deadline, in any coroutine.
      {"(function() while true do pcall(function() while true do end end) end end)()",
       std::string(eval::kTimeLimitReply)},
      {"coroutine.wrap(function() while true do end end)()", std::string(eval::kTimeLimitReply)},
      // A message handler would run with hooks off: it is skipped once the time is over.
      {"xpcall(function() while true do end end, function() while true do end end)",
       std::string(eval::kTimeLimitReply)},
  };
  for (const evaluation_case& c : cases) {
    EXPECT_EQ(eval::run_in_sandbox(c.expression), c.reply) << c.expression;
  }
}

}  // namespace
