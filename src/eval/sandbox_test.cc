#include "eval/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_EQ(eval::run_in_sandbox(c.expression).text, c.reply) << c.expression;
  }
}

// load, loadstring and setmetatable are the sandbox's own functions; they
// answer as lua5.2's do, errors included: the same words, the caller's
// position, "no value" for a missing argument, and the function's name also
// when it is called from C. The replies are lua5.2's, with two differences:
// a binary chunk is never loaded, and a function called from C is named by
// its global name where lua5.2, searching its globals in hash order, names
// it '_G.setmetatable' (or, for load, 'loadstring') in some runs.
TEST(RunInSandbox, WrappedFunctionsAnswerAsLuaDoes) {
  const evaluation_case cases[] = {
      // load from a reader function.
      {"load(function () return true end)",
       R"~([string "return load(function () return true end)"]:1: reader function must return a string)~"},
      {"load((function() local p = {'return ', '8'} local i = 0 "
       "return function() i = i + 1 return p[i] end end)())()",
       "8"},
      {"load(function() error('inside reader') end)",
       R"~([string "return load(function() error('inside reader')..."]:1: inside reader)~"},
      {"select(2, load(function() return nil end))", ""},  // an empty chunk
      // Arguments.
      {"load()",
       R"~([string "return load()"]:1: bad argument #1 to 'load' (function expected, got no value))~"},
      {"load(nil)",
       R"~([string "return load(nil)"]:1: bad argument #1 to 'load' (function expected, got nil))~"},
      {"load('return 1', {})",
       R"~([string "return load('return 1', {})"]:1: bad argument #2 to 'load' (string expected, got table))~"},
      {"load('return 1', 'name', {})",
       R"~([string "return load('return 1', 'name', {})"]:1: bad argument #3 to 'load' (string expected, got table))~"},
      {"select(2, pcall(load))", "bad argument #1 to 'load' (function expected, got no value)"},
      {"(function() string.ld = load return ('x'):ld(1) end)()",
       R"~([string "1"]:1: syntax error near <eof>)~"},
      // Chunk names, environments, modes.
      {"select(2, load('x=', '=name'))", "name:1: unexpected symbol near <eof>"},
      {"select(2, load('x='))", R"~([string "x="]:1: unexpected symbol near <eof>)~"},
      {"load('return x', 'n', 't', {x = 5})()", "5"},
      {"load('return x', 'n', 't', nil)()",
       R"~([string "n"]:1: attempt to index upvalue '_ENV' (a nil value))~"},
      {"load('return 6*7', 'name', 't')()", "42"},
      {"load('return 1', 'x', 'b')", "attempt to load a text chunk (mode is 'b')"},
      {"load('return 1', 'x', '')", "attempt to load a text chunk (mode is '')"},
      {"load(string.dump(function() end), 'x', 't')",
       "attempt to load a binary chunk (mode is 't')"},
      {"load(string.dump(function() end), 'x', 'x')",
       "attempt to load a binary chunk (mode is 'x')"},
      // Binary chunks, which lua5.2 loads here ("function"), are refused.
      {"load(string.dump(function() end), 'x', 'b')",
       "attempt to load a binary chunk (mode is 't')"},
      {"load((function() local p = {string.dump(function() return 9 end)} local i = 0 "
       "return function() i = i + 1 return p[i] end end)())",
       "attempt to load a binary chunk (mode is 't')"},
      // loadstring, the alias that this Lua builds in.
      {"loadstring('return 5')()", "5"},
      {"loadstring()",
       R"~([string "return loadstring()"]:1: bad argument #1 to 'loadstring' (function expected, got no value))~"},
      {"loadstring(function () return true end)",
       R"~([string "return loadstring(function () return true end..."]:1: reader function must return a string)~"},
      // setmetatable, called from Lua and from C.
      {"setmetatable({}, {__index = {a = 7}}).a", "7"},
      {"getmetatable(setmetatable(setmetatable({}, {}), nil))", "nil"},
      {"setmetatable()",
       R"~([string "return setmetatable()"]:1: bad argument #1 to 'setmetatable' (table expected, got no value))~"},
      {"setmetatable(1, {})",
       R"~([string "return setmetatable(1, {})"]:1: bad argument #1 to 'setmetatable' (table expected, got number))~"},
      {"setmetatable({})",
       R"~([string "return setmetatable({})"]:1: bad argument #2 to 'setmetatable' (nil or table expected))~"},
      {"setmetatable(setmetatable({}, {__metatable = 1}), {})",
       R"~([string "return setmetatable(setmetatable({}, {__metat..."]:1: cannot change a protected metatable)~"},
      {"select(2, pcall(setmetatable))",
       "bad argument #1 to 'setmetatable' (table expected, got no value)"},
      {"select(2, pcall(setmetatable, {}, 1))",
       "bad argument #2 to 'setmetatable' (nil or table expected)"},
      {"select(2, pcall(string.gsub, 's', 's', setmetatable))",
       "bad argument #1 to 'setmetatable' (table expected, got string)"},
      {"string.gsub('s', 's', setmetatable)",
       "bad argument #1 to 'setmetatable' (table expected, got string)"},
      {"({setmetatable = setmetatable}):setmetatable(1)",
       R"~([string "return ({setmetatable = setmetatable}):setmet..."]:1: bad argument #1 to 'setmetatable' (nil or table expected))~"},
      {"(function() string.sm = setmetatable return ('x'):sm({}) end)()",
       R"~([string "return (function() string.sm = setmetatable r..."]:1: calling 'sm' on bad self (table expected, got string))~"},
  };
  for (const evaluation_case& c : cases) {
    EXPECT_EQ(eval::run_in_sandbox(c.expression).text, c.reply) << c.expression;
  }
}

// Finalizers run when the evaluation itself collects their objects, with
// the effects Lua gives them; a state is never closed, so one that only
// closing would run never runs.
TEST(RunInSandbox, FinalizersRunOnlyWhenTheEvaluationCollects) {
  const evaluation_case cases[] = {
      {"(function() local n = 0 setmetatable({}, {__gc = function() n = n + 1 end}) "
       "collectgarbage() return n end)()",
       "1"},
      {"(function() local n = 0 select(2, pcall(setmetatable, {}, rawset({}, '__gc', "
       "function() n = n + 1 end))) collectgarbage() return n end)()",
       "1"},
      {"setmetatable({}, {__gc = function() while true do end end}) and 1", "1"},
  };
  for (const evaluation_case& c : cases) {
    EXPECT_EQ(eval::run_in_sandbox(c.expression).text, c.reply) << c.expression;
  }
}

// The limits, in process: the hook's deadline and the allocator's cap. (A C
// function that runs past the deadline is the evaluator process's concern,
// tested end to end.)
TEST(RunInSandbox, LimitsStopTheEvaluationWithAClearReply) {
  using eval::ending;
  const std::string memory(eval::kMemoryLimitReply);
  const std::string time(eval::kTimeLimitReply);
  const struct {
    std::string expression;
    ending how;
    std::string reply;
    // Filling 64 MiB step by step: on a busy machine (or under a sanitizer)
    // the time limit may come first, which is as right.
    bool or_time = false;
  } cases[] = {
      {"('x'):rep(2^30)", ending::memory_limit, memory},
      {"(function() local t={} for i=1,1e8 do t[i]=i end end)()", ending::memory_limit, memory,
       true},
      // Small pieces of many sizes, with the collector stopped.
      {"(function() collectgarbage('stop') local t = {} for i = 1, 1e8 do "
       "t[i] = ('x'):rep(i % 300) end end)()",
       ending::memory_limit, memory, true},
      // A refusal that Lua code catches is an ordinary value.
      {"select(2, pcall(string.rep, 'x', 2^30))", ending::value, "not enough memory"},
      {"#('x'):rep(2^24)", ending::value, "16777216"},  // twice that, for the buffer and the string, fits
      // pcall cannot swallow the deadline, in any coroutine.
      {"(function() while true do pcall(function() while true do end end) end end)()",
       ending::time_limit, time},
      {"coroutine.wrap(function() while true do end end)()", ending::time_limit, time},
      // A message handler would run with hooks off: it is skipped once the time is over.
      {"xpcall(function() while true do end end, function() while true do end end)",
       ending::time_limit, time},
      // An error whose message reads like a limit's is still an error.
      {"error('" + memory + "', 0)", ending::error, memory},
      {"1+", ending::error, "[string \"return 1+\"]:1: unexpected symbol near <eof>"},
  };
  for (const auto& c : cases) {
    eval::evaluation done = eval::run_in_sandbox(c.expression);
    if (c.or_time && done.ending == ending::time_limit) {
      EXPECT_EQ(done.text, time) << c.expression;
      continue;
    }
    EXPECT_EQ(done.text, c.reply) << c.expression;
    EXPECT_EQ(done.ending, c.how) << c.expression;
  }
}

// One sandbox serves evaluation after evaluation, each in a fresh state:
// whatever one changed (globals, the libraries' tables, the string
// metatable, the collector's mode), the next sees none of it, also after
// one that ran out of memory or time or left garbage up to the limit.
TEST(Sandbox, NothingSurvivesFromOneEvaluationToTheNext) {
  const char* const changes[] = {
      "rawset(_G, 'x', 1) and x",
      "(function() string.upper = nil math.pi = 3 table.insert = nil return 1 end)()",
      "(function() getmetatable('').__index = {} return 1 end)()",
      "(function() _G.os = nil _G.load = nil return 1 end)()",
      "(function() setmetatable(_G, {__index = function() return 7 end}) return 1 end)()",
      "(function() collectgarbage('stop') collectgarbage('generational') return 1 end)()",
      "('x'):rep(2^30)",
      "(function() while true do end end)()",
      "(function() collectgarbage('stop') local t = {} for i = 1, 1e8 do t[i] = {} end end)()",
      "(function() local t = {} for i = 1, 200 do t[i] = ('y'):rep(20000 + i) end return #t end)()",
  };
  const std::string fresh =
      "(x == nil) and (string.upper('a') == 'A') and (math.pi > 3.14) and "
      "(table.insert ~= nil) and (('a'):len() == 1) and (os.time ~= nil) and (load ~= nil) "
      "and (getmetatable(_G) == nil) and collectgarbage('isrunning')";
  eval::sandbox box;
  ASSERT_TRUE(box.prepared()) << box.setup_error();
  for (const char* change : changes) {
    (void)box.run(change);
    box.prepare_next();
    EXPECT_EQ(box.run(fresh).text, "true") << "after " << change;
    box.prepare_next();
  }
}

// Preparing the next state is a copy and a few frees, unless the used one
// grew far past the pristine state or holds many large blocks; then the
// evaluator replies before it prepares.
TEST(Sandbox, SaysWhenPreparingTheNextStateIsDear) {
  const struct {
    const char* expression;
    bool cheap;
  } cases[] = {
      {"2.5*2", true},
      {"('x'):rep(100000)", true},
      {"(function() local t = {} for i = 1, 3e5 do t[i] = tostring(i) end return #t end)()",
       false},
      {"(function() local t = {} for i = 1, 200 do t[i] = ('y'):rep(20000 + i) end return #t "
       "end)()",
       false},
  };
  eval::sandbox box;
  for (const auto& c : cases) {
    (void)box.run(c.expression);
    EXPECT_EQ(box.next_is_cheap(), c.cheap) << c.expression;
    box.prepare_next();
    EXPECT_TRUE(box.next_is_cheap()) << "after " << c.expression;
  }
}

}  // namespace
