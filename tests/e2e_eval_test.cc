// Evaluation end to end: replies, the sandbox as built into the binary, the
// evaluator process's isolation, and evaluations that overrun their bounds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "eval/evaluator_pool.h"
#include "process_tree.h"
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
    // Runaways are stopped at their processor-time limit: on a busy host,
    // long after a second of wall time.
    exchange result = talk(server_.port, request, 120s);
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
// The pattern match and the hanging finalizer (run by the collection the
// expression asks for) hold a C function or run with hooks off, so only
// killing the evaluator stops them.
TEST_F(EvalTest, RunawayEvaluationsEndAndTheServerGoesOn) {
  const exchange_case cases[] = {
      {"(function() while true do end end)()", kTimeLimitReply},
      {"(function() while true do pcall(function() while true do end end) end end)()",
       kTimeLimitReply},
      {"string.find(('a'):rep(2000), 'a*a*a*b')", kTimeLimitReply},
      {"setmetatable({}, rawset({}, '__gc', function() while true do end end)) and "
       "collectgarbage()",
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

// ---------------------------------------------------------------------------
// The pool of several evaluators: its size, and what keeps it there.

using clock_type = std::chrono::steady_clock;

// The evaluators of a server with a pool of `pool` while `runaways`
// evaluations run long: its long lane takes up to default_long_runners() of
// them (fewer on a machine with little memory), and a new evaluator takes
// the pool place of each.
size_t evaluators_beside_runaways(size_t pool, size_t runaways) {
  return pool + std::min(runaways, eval::default_long_runners());
}

char state_of(pid_t pid) {
  std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// An evaluation that only the pool's kill ends (a C function the hook
// cannot interrupt), 1.25 s after it began.
constexpr const char* kStuckInC = "string.find(('a'):rep(5000), 'a*a*a*a*b')";

// Evaluators killed or stopped from outside: the pool is back to its size
// (each killed one replaced at once, with a line that says which, how it
// ended and that a new one took its place); a stopped one is not replaced
// and answers once continued, also the request it was handed while stopped
// (which uses no processor time meanwhile, so it stays in the pool).
TEST(EvaluatorPoolTest, KeepsItsSizeWhenEvaluatorsAreKilledOrStopped) {
  struct effect {
    size_t gone;      // evaluators no longer there once the pool is back to its size
    size_t restarts;  // of them, replaced as killed (each with its line)
  };
  const struct {
    const char* what;
    const char* evaluators;
    std::function<effect(const running_server&, const std::vector<pid_t>&)> fault;
  } cases[] = {
      {"SIGKILL to three of four idle evaluators", "4",
       [](const running_server&, const std::vector<pid_t>& pids) {
         for (size_t i = 0; i < 3; ++i) ::kill(pids[i], SIGKILL);
         return effect{3, 3};
       }},
      {"SIGSTOP, then SIGCONT, to the one idle evaluator", "1",
       [](const running_server&, const std::vector<pid_t>& pids) {
         ::kill(pids[0], SIGSTOP);
         EXPECT_TRUE(eventually([&] { return state_of(pids[0]) == 'T'; }));
         ::kill(pids[0], SIGCONT);
         EXPECT_TRUE(eventually([&] { return state_of(pids[0]) != 'T'; }));
         return effect{0, 0};
       }},
      {"a request to the one evaluator while it is stopped", "1",
       [](const running_server& server, const std::vector<pid_t>& pids) {
         ::kill(pids[0], SIGSTOP);
         EXPECT_TRUE(eventually([&] { return state_of(pids[0]) == 'T'; }));
         size_t accepted = count_of(server.process->stdout_text(), "1\n");
         auto reply = std::async(std::launch::async, [&] { return talk(server.port, "6*7"); });
         EXPECT_TRUE(server.process->wait_for_stdout("1\n", accepted + 1));
         ::kill(pids[0], SIGCONT);
         EXPECT_EQ(reply.get().reply, "42");
         EXPECT_EQ(evaluators_of(server.process->pid()), pids);
         return effect{0, 0};
       }},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    running_server server = start_with_evaluators(dir.path(), c.evaluators);
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    pid_t pid = server.process->pid();
    size_t size = static_cast<size_t>(std::atoi(c.evaluators));
    ASSERT_TRUE(eventually([&] { return evaluators_of(pid).size() == size; })) << c.what;
    std::vector<pid_t> before = evaluators_of(pid);
    effect done = c.fault(server, before);
    EXPECT_TRUE(eventually([&] {
      std::vector<pid_t> now = evaluators_of(pid);
      std::vector<pid_t> kept;
      std::set_intersection(now.begin(), now.end(), before.begin(), before.end(),
                            std::back_inserter(kept));
      return now.size() == size && kept.size() == size - done.gone;
    })) << c.what;
    if (done.restarts > 0) {
      EXPECT_TRUE(server.process->wait_for_stderr("(signal 9, Killed); a new one took its place",
                                                  done.restarts))
          << c.what << ": " << server.process->stderr_text();
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(talk(server.port, "1+1").reply, "2") << c.what;
    EXPECT_EQ(count_of(server.process->stderr_text(), "took its place"), done.restarts)
        << c.what << ": " << server.process->stderr_text();
  }
}

// However many runaways arrive (here 12 beside a pool of 2), each moves to
// the long lane once it has run a moment and a new evaluator takes its
// place: an ordinary evaluation sent while they run is answered while they
// still run. (How soon all of them are in the long lane depends on how busy
// the machine is: each move starts a process.)
TEST(EvaluatorPoolTest, RunawaysDoNotHoldUpAnOrdinaryEvaluation) {
  temp_dir dir;
  running_server server = start_with_evaluators(dir.path(), "2");
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  constexpr size_t kRunaways = 12;
  std::vector<std::future<std::pair<std::string, clock_type::time_point>>> runaways;
  for (size_t i = 0; i < kRunaways; ++i) {
    runaways.push_back(std::async(std::launch::async, [&, i] {
      // Stopped at their processor-time limit: on a busy host, long after.
      exchange x =
          talk(server.port, i % 2 == 0 ? "(function() while true do end end)()" : kStuckInC, 120s);
      return std::make_pair(x.reply, clock_type::now());
    }));
  }
  // All of them evaluating, in the long lane beside the pool's two.
  EXPECT_TRUE(eventually(
      [&] {
        return evaluators_of(server.process->pid()).size() >=
               evaluators_beside_runaways(2, kRunaways);
      },
      15s));
  exchange ordinary = talk(server.port, "6*7");
  auto answered = clock_type::now();
  EXPECT_EQ(ordinary.reply, "42");
  size_t still_running = 0;
  for (auto& runaway : runaways) {
    auto [reply, done] = runaway.get();
    EXPECT_EQ(reply, kTimeLimitReply);
    if (answered < done) ++still_running;
  }
  EXPECT_GT(still_running, 0u) << "the ordinary evaluation waited for every runaway";
  // The long lane empties; the pool keeps its two.
  EXPECT_TRUE(eventually([&] { return evaluators_of(server.process->pid()).size() == 2; }));
}

// An evaluation that leaves a million objects behind (the collector
// stopped, tables up to the memory limit): its evaluator gives them up
// whole, and the evaluations after it are answered as usual, one evaluator
// or two.
TEST(EvaluatorPoolTest, AnEvaluationThatLeavesMuchGarbageIsFollowedAsUsual) {
  for (const char* evaluators : {"1", "2"}) {
    temp_dir dir;
    running_server server = start_with_evaluators(dir.path(), evaluators);
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    for (int round = 0; round < 3; ++round) {
      // The memory limit, or where sanitizers make it slow, the time limit.
      std::string reply = talk(server.port,
                               "(function(t) collectgarbage('stop') while true do "
                               "table.insert(t, {}) end end)({})")
                              .reply;
      EXPECT_TRUE(reply == kMemoryLimitReply || reply == kTimeLimitReply) << reply;
      for (int i = 0; i < 10; ++i) EXPECT_EQ(talk(server.port, "1+1").reply, "2") << evaluators;
    }
    EXPECT_EQ(count_of(server.process->stderr_text(), "evaluator "), 0u)
        << server.process->stderr_text();
  }
}

// Clients that send a runaway and reset their connections at once: their
// evaluations are stopped (the log says so), the long lane empties, and the
// server answers as before. (The loop reports a reset of an evaluating
// connection to the pool, which stops its evaluation.)
TEST(EvaluatorPoolTest, RunawaysOfClientsThatHaveGoneAreStopped) {
  temp_dir dir;
  running_server server = start_with_evaluators(dir.path(), "2");
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  constexpr size_t kClients = 20;
  std::vector<int> sockets;
  for (size_t i = 0; i < kClients; ++i) {
    int fd = connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, kStuckInC, std::strlen(kStuckInC), MSG_NOSIGNAL),
              static_cast<ssize_t>(std::strlen(kStuckInC)));
    sockets.push_back(fd);
  }
  ASSERT_TRUE(eventually(
      [&] {
        return evaluators_of(server.process->pid()).size() >=
               evaluators_beside_runaways(2, kClients);
      },
      5s));
  for (int fd : sockets) {
    linger reset{1, 0};  // closing sends a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  EXPECT_TRUE(server.process->wait_for_stderr("because its client had gone", 1))
      << server.process->stderr_text();
  EXPECT_TRUE(eventually([&] { return evaluators_of(server.process->pid()).size() == 2; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(talk(server.port, "1+1").reply, "2");
}

// Clients that ask for large replies and do not read them: the replies
// waiting beyond the reply budget (256 MiB; here 24 of 16 MiB) are not
// kept, and their connections are reset; the others come whole once read,
// and then the server answers as before. (The loop gives a reply's share back
// once it is sent.)
TEST(EvaluatorPoolTest, UnreadLargeRepliesStayWithinTheReplyBudget) {
  temp_dir dir;
  running_server server = start_with_evaluators(dir.path(), "4");
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  constexpr size_t kClients = 24;
  constexpr size_t kReplySize = size_t{1} << 24;
  const std::string request = "('x'):rep(2^12):rep(2^12)";  // quick, also under sanitizers
  std::vector<int> sockets;
  for (size_t i = 0; i < kClients; ++i) {
    int fd = connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    sockets.push_back(fd);
  }
  // Those beyond the budget are reset (each connection's close is a "0"
  // mark); the others are held until read. (Meanwhile the budget is full:
  // any reply would be refused.)
  // Large replies may hold the budget but for the sixteenth kept for small
  // ones: 15 of these fit.
  const size_t kFit = ((size_t{256} << 20) - (size_t{16} << 20)) / kReplySize;
  const size_t kBeyond = kClients - kFit;
  EXPECT_TRUE(server.process->wait_for_stdout("0\n", kBeyond)) << server.process->stdout_text();
  size_t whole = 0;
  size_t reset = 0;
  size_t stopped = 0;  // on a busy machine a reply may not be made within the time limit
  for (int fd : sockets) {
    std::string reply;
    bool was_reset = false;
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        was_reset = n < 0;
        break;
      }
      reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (was_reset) {
      ++reset;
    } else if (reply.size() == kReplySize && reply.find_first_not_of('x') == std::string::npos) {
      ++whole;
    } else if (reply == kTimeLimitReply) {
      ++stopped;
    } else {
      ADD_FAILURE() << "a reply of " << reply.size() << " bytes: " << reply.substr(0, 100);
    }
  }
  EXPECT_EQ(whole + reset + stopped, kClients);
  EXPECT_LE(whole, kFit);
  EXPECT_GE(reset + stopped, kBeyond);
  EXPECT_GE(whole, 1u);
  EXPECT_EQ(talk(server.port, "1+1").reply, "2");
}

// By default, one evaluator per processor the server may run on, at least 2.
TEST(EvaluatorPoolTest, HasOneEvaluatorPerProcessorByDefault) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  for (size_t confined : {size_t{1}, size_t{3}}) {
    if (cpus.size() < confined) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < confined; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    temp_dir dir;
    running_server server = start_with_evaluators(dir.path(), nullptr);
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    size_t expected = std::max<size_t>(confined, 2);
    EXPECT_TRUE(eventually([&] {
      return evaluators_of(server.process->pid()).size() == expected;
    })) << confined;
  }
}

}  // namespace
