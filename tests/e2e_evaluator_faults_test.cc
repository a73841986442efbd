// Ordinary evaluations against what happens to their evaluators from outside:
// a SIGINT to the server's whole process group (Ctrl-C in its terminal), an
// evaluator killed while it runs one, and processors shared with busy
// processes. Each evaluation gets its exact reply.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_tree.h"
#include "server_harness.h"

namespace {

using namespace harness;

// An ordinary evaluation of some 100-200 ms of processor time that ends by
// itself and returns 7 (a match per byte of a string of 2,000,000; "=" would
// make it a set).
constexpr const char* kTenthsOfASecond =
    "(function() for _ in string.gmatch(string.rep('a', 2e6), 'a') do end return 7 end)()";

// The first of the server's evaluators seen to have used `ticks` clock ticks
// of processor time since the call (the one running an evaluation), or -1
// after the time-out.
pid_t evaluator_at_work(pid_t server, long ticks, std::chrono::milliseconds timeout = 20s) {
  std::map<pid_t, long> first_seen;
  pid_t found = -1;
  eventually(
      [&] {
        for (pid_t evaluator : evaluators_of(server)) {
          long now = processor_ticks(evaluator);
          if (now < 0) continue;
          auto [at, fresh] = first_seen.emplace(evaluator, now);
          if (!fresh && now - at->second >= ticks) {
            found = evaluator;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::map<std::string, std::string> environment_with(
    std::initializer_list<std::pair<const char*, const char*>> settings) {
  std::map<std::string, std::string> environment = default_environment();
  for (const auto& [name, value] : settings) environment[name] = value;
  return environment;
}

// SIGINT to the server's process group, as Ctrl-C in its terminal sends it,
// while an evaluation runs: the evaluators are not in that group and ignore
// terminal signals, so the evaluation is answered with its result; the
// server stops in order ("stopped", exit 0) and leaves no evaluator behind.
TEST(EvaluatorFaultsTest, InterruptToTheProcessGroupLetsTheEvaluationFinish) {
  temp_dir dir;
  child_setup setup;
  setup.own_process_group = true;
  server_process process(dir.path(), {"0"}, environment_with({{"VALUE_EVALUATORS", "2"}}), setup);
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port) << process.stderr_text();
  ASSERT_EQ(::getpgid(process.pid()), process.pid());
  EXPECT_EQ(talk(*port, "1+1").reply, "2");

  auto evaluation =
      std::async(std::launch::async, [&] { return talk(*port, kTenthsOfASecond, 60s); });
  pid_t busy = evaluator_at_work(process.pid(), 2);
  ASSERT_GT(busy, 0) << "no evaluator took up the evaluation";
  EXPECT_NE(::getpgid(busy), process.pid());
  std::vector<pid_t> evaluators = evaluators_of(process.pid());
  EXPECT_EQ(evaluation.wait_for(0s), std::future_status::timeout) << "answered before the signal";
  ASSERT_EQ(::kill(-process.pid(), SIGINT), 0);

  exchange reply = evaluation.get();
  EXPECT_EQ(reply.reply, "7");
  EXPECT_FALSE(reply.reset || reply.timed_out);
  EXPECT_EQ(process.wait_for_exit(30s), 0) << process.stderr_text();
  EXPECT_NE(process.stderr_text().find("stopped"), std::string::npos) << process.stderr_text();
  for (pid_t evaluator : evaluators)
    EXPECT_TRUE(eventually([&] { return has_ended(evaluator); }, 10s)) << evaluator;
}

// kill -9 of the evaluator that is running an ordinary evaluation: the
// evaluation is tried again on another evaluator, and its client gets the
// exact reply, each of several times.
TEST(EvaluatorFaultsTest, EvaluatorKilledDuringAnEvaluationIsRetried) {
  temp_dir dir;
  running_server server = start_with_evaluators(dir.path(), "2");
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  EXPECT_EQ(talk(server.port, "1+1").reply, "2");
  int killed_in_flight = 0;
  for (int round = 0; round < 12 && killed_in_flight < 3; ++round) {
    SCOPED_TRACE(round);
    auto evaluation =
        std::async(std::launch::async, [&] { return talk(server.port, kTenthsOfASecond, 60s); });
    pid_t busy = evaluator_at_work(server.process->pid(), 2);
    ASSERT_GT(busy, 0) << "no evaluator took up the evaluation";
    // Counted only if the reply had not come yet: then the kill met it.
    bool in_flight = evaluation.wait_for(0s) == std::future_status::timeout;
    ASSERT_EQ(::kill(busy, SIGKILL), 0);
    exchange reply = evaluation.get();
    EXPECT_EQ(reply.reply, "7");
    EXPECT_FALSE(reply.reset || reply.timed_out);
    killed_in_flight += in_flight ? 1 : 0;
  }
  EXPECT_EQ(killed_in_flight, 3);
  EXPECT_EQ(talk(server.port, "6*7").reply, "42");
}

// ---------------------------------------------------------------------------
// Processors shared with busy processes.

// This thread's processor affinity set to the first `count` processors it
// may use, for as long as the object lives (processes started meanwhile
// inherit it), then restored.
class confined_to_processors {
 public:
  explicit confined_to_processors(int count) {
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= count;
    if (!ok_) return;
    CPU_ZERO(&chosen_);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen_) < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &chosen_);
    }
    ok_ = ::sched_setaffinity(0, sizeof chosen_, &chosen_) == 0;
  }
  ~confined_to_processors() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  confined_to_processors(const confined_to_processors&) = delete;
  confined_to_processors& operator=(const confined_to_processors&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  cpu_set_t saved_{};
  cpu_set_t chosen_{};
};

// Child processes that only spin, each using all the processor it gets;
// killed (by pid) and reaped when the object goes.
class busy_processes {
 public:
  explicit busy_processes(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Only async-signal-safe work in the child of a threaded process.
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~busy_processes() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  busy_processes(const busy_processes&) = delete;
  busy_processes& operator=(const busy_processes&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The server on two processors that four busy processes share with it:
// evaluations of about 20 ms and of a few ms of processor time (far below
// the 1 s limit even at a third of a processor) and trivial ones, from a
// few clients at once, each get their exact reply: never a time-limit text,
// never a reset, however long the processors keep them waiting.
TEST(EvaluatorFaultsTest, EvaluationsOnSaturatedProcessorsGetTheirReplies) {
  temp_dir dir;
  std::unique_ptr<server_process> process;
  std::unique_ptr<busy_processes> busy;
  {
    confined_to_processors two(2);
    if (!two.ok()) GTEST_SKIP() << "fewer than two processors to confine the server to";
    process = std::make_unique<server_process>(dir.path(), std::vector<std::string>{"0"},
                                               default_environment());
    busy = std::make_unique<busy_processes>(4);
  }
  ASSERT_EQ(busy->size(), 4u);
  std::optional<uint16_t> port = process->wait_for_port(30s);
  ASSERT_TRUE(port) << process->stderr_text();
  cpu_set_t server_processors;
  ASSERT_EQ(::sched_getaffinity(process->pid(), sizeof server_processors, &server_processors), 0);
  EXPECT_EQ(CPU_COUNT(&server_processors), 2);
  // One evaluator per processor it may use.
  EXPECT_NE(process->stderr_text().find(" 2 evaluators"), std::string::npos)
      << process->stderr_text();

  struct request {
    const char* expression;
    const char* reply;
  };
  const request kinds[] = {
      // About 20 ms: a match per byte of 200,000.
      {"(function() for _ in string.gmatch(string.rep('a', 2e5), 'a') do end return 7 end)()", "7"},
      // A few ms.
      {"(function() for _ in string.gmatch(string.rep('a', 3e4), 'a') do end return 3 end)()", "3"},
      {"6*7", "42"},
  };
  constexpr int kClients = 4;
  constexpr int kRequestsEach = 9;
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kRequestsEach; ++n) {
        const request& r = kinds[static_cast<size_t>(c + n) % std::size(kinds)];
        exchange e = talk(*port, r.expression, 60s);
        if (e.reply != r.reply || e.reset || e.timed_out) {
          std::lock_guard<std::mutex> lock(mutex);
          wrong.push_back(std::string(r.expression) + ": '" + e.reply + "'" +
                          (e.reset ? " (reset)" : "") + (e.timed_out ? " (timed out)" : ""));
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong replies, the first: " << wrong.front();
  busy.reset();
  ::kill(process->pid(), SIGTERM);
  EXPECT_EQ(process->wait_for_exit(30s), 0) << process->stderr_text();
}

// As above, with an ordinary evaluation of some 300 ms of processor time:
// well within its 1 s limit, so it is answered, later but right, however
// little of the processors it gets.
TEST(EvaluatorFaultsTest, LongerEvaluationOnSaturatedProcessorsGetsItsReply) {
  temp_dir dir;
  std::unique_ptr<server_process> process;
  std::unique_ptr<busy_processes> busy;
  {
    confined_to_processors two(2);
    if (!two.ok()) GTEST_SKIP() << "fewer than two processors to confine the server to";
    process = std::make_unique<server_process>(dir.path(), std::vector<std::string>{"0"},
                                               default_environment());
    busy = std::make_unique<busy_processes>(4);
  }
  ASSERT_EQ(busy->size(), 4u);
  std::optional<uint16_t> port = process->wait_for_port(30s);
  ASSERT_TRUE(port) << process->stderr_text();
  exchange e = talk(
      *port, "(function() for _ in string.gmatch(string.rep('a', 4e6), 'a') do end return 7 end)()",
      60s);
  EXPECT_EQ(e.reply, "7");
  EXPECT_FALSE(e.reset || e.timed_out) << process->stderr_text();
}

}  // namespace
