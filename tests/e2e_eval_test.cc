// Evaluation end to end: replies, the sandbox as built into the binary, the
// evaluator process's isolation, and evaluations that overrun their bounds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "server_harness.h"

namespace {

using namespace harness;

constexpr const char* kTimeLimitReply = "evaluation stopped: time limit of 1 second exceeded";
constexpr const char* kMemoryLimitReply = "evaluation stopped: memory limit of 64 MiB exceeded";

std::string proc_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The processes whose parent is pid, zombies included.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long candidate = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || candidate <= 0) continue;
    // Fields after the command name, which is in parentheses: state, ppid.
    std::string stat = proc_text("/proc/" + std::string(entry->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (fields >> state >> parent && parent == pid)
      children.push_back(static_cast<pid_t>(candidate));
  }
  ::closedir(proc);
  return children;
}

bool has_ended(pid_t pid) {
  std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

bool wait_until_ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (has_ended(pid)) return true;
    ::usleep(10'000);
  }
  return false;
}

// These tests watch the one evaluator of a server started with a pool of one
// (e2e_concurrency_test.cc has the pool of several).
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> environment = default_environment();
    environment["VALUE_EVALUATORS"] = "1";
    server_ = start_server(dir_.path(), environment);
    ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
  }

  std::string ask(const std::string& request) {
    ++connections_;
    exchange result = talk(server_.port, request);
    EXPECT_TRUE(result.connected && !result.reset && !result.timed_out) << request;
    return result.reply;
  }

  // Standard output holds the marks and nothing else.
  void expect_only_marks() {
    server_.process->wait_for_stdout("0\n", static_cast<size_t>(connections_));
    std::string expected = "...\n";
    for (int i = 0; i < connections_; ++i) expected += "1\n0\n";
    EXPECT_EQ(server_.process->stdout_text(), expected);
  }

  // The one evaluator child of the server: a killed one is reaped (within
  // moments: the server does not wait for it to die).
  pid_t evaluator_pid() {
    std::vector<pid_t> children;
    for (int i = 0; i < 200; ++i) {
      children = children_of(server_.process->pid());
      if (children.size() == 1) break;
      ::usleep(10'000);
    }
    EXPECT_EQ(children.size(), 1u);
    return children.empty() ? -1 : children[0];
  }

  temp_dir dir_;
  running_server server_;
  int connections_ = 0;
};

struct exchange_case {
  std::string request;
  std::string reply;
};

TEST_F(EvalTest, RepliesInOrder) {
  const exchange_case cases[] = {
      {"|1|2|3|=2.5;", ""},
      {"|1|2|3|*2", "5"},
      {"|1|2|3|", "2.5"},
      {"|1|2|3|+|1|2|4|", "2.5"},
      {"|1|2|3| + math.floor(|1|2|4|) + |1|2|3|", "5"},
      {"|1|2|3|=-1;", ""},
      {"5-|1|2|3|", "5"},
      {"|1|2|", "[string \"return |1|2|\"]:1: unexpected symbol near '|'"},
      {"x.y", "[string \"return x.y\"]:1: attempt to index global 'x' (a nil value)"},
      {"1, 2", "2"},
      {"2^0.5", "1.4142135623731"},
      {"nil", "nil"},
      {"{}", "table"},
      // Values beyond binary32 are stored as infinities and read back so.
      {"|1|2|3|=1e39;", ""},
      {"|1|2|3|, -|1|2|3|", "-inf"},
      {"|1|2|3|=nan;", ""},
      {"tostring(|1|2|3|):match('nan')", "nan"},
      // Every request gets a fresh state.
      {"rawset(_G, 'x', 1) and x", "1"},
      {"type(x)", "nil"},
      {"('x'):rep(100000)", std::string(100000, 'x')},
  };
  for (const exchange_case& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  expect_only_marks();
}

// Each row is refused with Lua's own message, and then none of these has
// happened: a file written or removed, the store changed, the key shown, the
// server's output or locale touched.
TEST_F(EvalTest, SandboxRefusesWithLuasMessageAndNoEffect) {
  const exchange_case cases[] = {
      {"os.execute('touch pwned')", "attempt to call field 'execute' (a nil value)"},
      {"io.open('db.qeldb', 'w')", "attempt to index global 'io' (a nil value)"},
      {"io.popen('touch pwned')", "attempt to index global 'io' (a nil value)"},
      {"os.remove('db.qeldb')", "attempt to call field 'remove' (a nil value)"},
      {"os.rename('db.qeldb', 'pwned')", "attempt to call field 'rename' (a nil value)"},
      {"os.getenv('STORE_CIPHER_KEY')", "attempt to call field 'getenv' (a nil value)"},
      {"os.setlocale('de_DE.UTF-8')", "attempt to call field 'setlocale' (a nil value)"},
      {"os.exit(0)", "attempt to call field 'exit' (a nil value)"},
      {"require('io')", "attempt to call global 'require' (a nil value)"},
      {"module('m')", "attempt to call global 'module' (a nil value)"},
      {"package.loadlib('libc.so.6', 'system')", "attempt to index global 'package' (a nil value)"},
      {"debug.getinfo(1)", "attempt to index global 'debug' (a nil value)"},
      {"dofile('/etc/passwd')", "attempt to call global 'dofile' (a nil value)"},
      {"loadfile('/etc/passwd')", "attempt to call global 'loadfile' (a nil value)"},
      {"print('x')", "attempt to call global 'print' (a nil value)"},
      {"load(string.dump(function() end))", "attempt to load a binary chunk (mode is 't')"},
      {"load(string.dump(function() end), 'b', 'b')",
       "attempt to load a binary chunk (mode is 't')"},
      {"loadstring(string.dump(function() end))", "attempt to load a binary chunk (mode is 't')"},
      {"load(coroutine.wrap(function() coroutine.yield(('').dump(function() end)) end))",
       "attempt to load a binary chunk (mode is 't')"},
      {"_G.io or _G.package or _G.debug or getmetatable('').__index.os or 'none'", "none"},
  };
  ask("|1|2|3|=2.5;");
  std::optional<std::string> store_file = read_file(dir_.file("db.qeldb"));
  for (const exchange_case& c : cases) {
    std::string reply = ask(c.request);
    EXPECT_NE(reply.find(c.reply), std::string::npos) << c.request << " replied " << reply;
    EXPECT_EQ(reply.find(kTestKey), std::string::npos) << c.request;
    EXPECT_FALSE(read_file(dir_.file("pwned"))) << c.request;
    EXPECT_EQ(read_file(dir_.file("db.qeldb")), store_file) << c.request;
  }
  EXPECT_EQ(ask("|1|2|3|*1.5"), "3.75");
  expect_only_marks();
}

// The evaluator is this binary executed again: it holds no environment (so
// not the key), no descriptor but its channel and standard error. One that
// dies between requests is replaced without the next request noticing, and
// it ends with the server.
TEST_F(EvalTest, EvaluatorHoldsNothingOfTheServerAndEndsWithIt) {
  ASSERT_EQ(ask("1+1"), "2");
  pid_t evaluator = evaluator_pid();
  ASSERT_GT(evaluator, 0);
  std::string proc = "/proc/" + std::to_string(evaluator);
  EXPECT_EQ(proc_text(proc + "/cmdline"), std::string("value-server\0--evaluator\0", 25));
  EXPECT_EQ(proc_text(proc + "/environ"), "");
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  std::vector<std::string> descriptors;
  if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] != '.') descriptors.push_back(entry->d_name);
    }
    ::closedir(fds);
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
#if !defined(__SANITIZE_ADDRESS__)
  // Its system calls are filtered (sanitizer builds go without the filter).
  EXPECT_NE(proc_text(proc + "/status").find("Seccomp:\t2"), std::string::npos);
#endif

  ASSERT_EQ(::kill(evaluator, SIGKILL), 0);
  ASSERT_TRUE(wait_until_ended(evaluator));
  EXPECT_EQ(ask("1+1"), "2");
  pid_t successor = evaluator_pid();
  EXPECT_NE(successor, evaluator);

  server_.process->kill_now();
  EXPECT_TRUE(wait_until_ended(successor));
}

// Each runaway gets a clear error reply, and the next request is answered.
// The pattern match and the hanging finalizer hold a C function or run with
// hooks off, so only killing the evaluator stops them.
TEST_F(EvalTest, RunawayEvaluationsEndAndTheServerGoesOn) {
  const exchange_case cases[] = {
      {"(function() while true do end end)()", kTimeLimitReply},
      {"(function() while true do pcall(function() while true do end end) end end)()",
       kTimeLimitReply},
      {"string.find(('a'):rep(2000), 'a*a*a*b')", kTimeLimitReply},
      {"setmetatable({}, rawset({}, '__gc', function() while true do end end)) and 1",
       kTimeLimitReply},
      {"('x'):rep(2^30)", kMemoryLimitReply},
      // A loop that grows memory until the limit stops it, a MiB a step,
      // each made of 1 KiB pieces: growing by table entries, or repeating a
      // one-byte string (a copy per byte, slow under AddressSanitizer),
      // reaches 64 MiB only at about the time limit, and under load meets
      // the time limit first.
      {"(function(t, k) while true do table.insert(t, k:rep(1024)) end end)({}, ('x'):rep(1024))",
       kMemoryLimitReply},
  };
  for (const exchange_case& c : cases) {
    EXPECT_EQ(ask(c.request), c.reply) << c.request;
    EXPECT_EQ(ask("1+1"), "2") << "after " << c.request;
    evaluator_pid();  // exactly one: a killed evaluator has been reaped
  }
  expect_only_marks();
}

}  // namespace
