// The pool with real evaluator processes: the built value-server run as
// `value-server --evaluator` (VALUE_SERVER_PATH), driven by a small loop of
// the test's own, as the server's store thread drives it.
#include "eval/evaluator_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/captured_stderr.h"
#include "common/temp_dir.h"
#include "eval/pool_state.h"

namespace eval {
namespace {

using clock_type = std::chrono::steady_clock;

pool_settings test_settings(size_t evaluators) {
  pool_settings settings;
  settings.evaluators = evaluators;
  settings.long_runners = 4;
  settings.program = VALUE_SERVER_PATH;
  return settings;
}

// How long a test waits for what it expects: runaways end at their
// processor-time limit, which the long lane's low priority can stretch to
// many seconds on a machine whose every core is busy.
constexpr auto kPatience = std::chrono::milliseconds(90s);

// The loop of a test, as an I/O thread drives the pool: `clients` epoll
// sets, each a client of the pool, turned until a condition holds or a
// deadline passes. Outcomes are kept by ticket, whichever client's.
class pool_driver {
 public:
  explicit pool_driver(const pool_settings& settings, size_t clients = 1) {
    result<std::unique_ptr<evaluator_pool>> started = evaluator_pool::start(settings);
    if (!started) {
      error_ = started.error().message();
      return;
    }
    pool_ = std::move(*started);
    posted_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<pool_client> links;
    for (size_t i = 0; i < clients; ++i) {
      epolls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
      links.push_back({epolls_.back(), [this](finished f) {
                         std::lock_guard<std::mutex> lock(mutex_);
                         posts_.push_back(std::move(f));
                         uint64_t one = 1;
                         (void)!::write(posted_, &one, sizeof one);
                       }});
    }
    if (status served = pool_->serve(std::move(links)); !served) error_ = served.message();
  }
  ~pool_driver() {
    pool_.reset();
    for (int fd : epolls_) ::close(fd);
    if (posted_ >= 0) ::close(posted_);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  evaluator_pool& pool() { return *pool_; }

  void submit(uint64_t ticket, std::string expression, size_t client = 0) {
    std::vector<finished> out;
    pool_->submit(client, ticket, std::move(expression), clock_type::now(), &out);
    pool_->flush(client);
    keep(&out);
  }
  void cancel(uint64_t ticket, size_t client = 0) {
    pool_->cancel(client, ticket);
  }

  // Turns until done() or the time-out; done() at the end.
  bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    auto give_up = clock_type::now() + timeout;
    while (!done()) {
      if (clock_type::now() >= give_up) return false;
      std::vector<pollfd> watched;
      for (int fd : epolls_) watched.push_back({fd, POLLIN, 0});
      watched.push_back({posted_, POLLIN, 0});
      ::poll(watched.data(), watched.size(), 20);
      std::vector<finished> out;
      for (size_t client = 0; client < epolls_.size(); ++client) {
        epoll_event events[16];
        int ready = ::epoll_wait(epolls_[client], events, 16, 0);
        auto now = clock_type::now();
        for (int i = 0; i < ready; ++i) pool_->on_readable(client, events[i].data.u64, now, &out);
        pool_->flush(client);
      }
      uint64_t count;
      (void)!::read(posted_, &count, sizeof count);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (finished& f : posts_) out.push_back(std::move(f));
        posts_.clear();
      }
      keep(&out);
    }
    return true;
  }

  void turn_for(std::chrono::milliseconds time) { turn_until([] { return false; }, time); }

  // Waits for the outcome of ticket.
  const finished* outcome_of(uint64_t ticket, std::chrono::milliseconds timeout = kPatience) {
    turn_until([&] { return done_.count(ticket) != 0; }, timeout);
    auto found = done_.find(ticket);
    return found == done_.end() ? nullptr : &found->second;
  }

  bool has_outcome(uint64_t ticket) const { return done_.count(ticket) != 0; }
  const std::vector<uint64_t>& order() const { return order_; }
  void forget(uint64_t ticket) { done_.erase(ticket); }
  // Every entry handed out for ticket (exactly one for any ticket not cancelled).
  size_t entries_for(uint64_t ticket) const {
    return static_cast<size_t>(std::count(order_.begin(), order_.end(), ticket));
  }

  // Until the pool has `count` evaluators ready for work (each answers).
  bool back_to_size(size_t count) {
    return turn_until([&] { return pool_->pids().size() == count && !pool_->busy(); });
  }

 private:
  void keep(std::vector<finished>* out) {
    for (finished& f : *out) {
      order_.push_back(f.ticket);
      done_.insert_or_assign(f.ticket, std::move(f));
    }
  }

  std::string error_;
  std::unique_ptr<evaluator_pool> pool_;
  std::vector<int> epolls_;
  int posted_ = -1;
  std::mutex mutex_;
  std::vector<finished> posts_;
  std::map<uint64_t, finished> done_;
  std::vector<uint64_t> order_;
};

// A process's processor time so far, from the scheduler's own count.
std::chrono::nanoseconds processor_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long nanoseconds = 0;
  in >> nanoseconds;
  return std::chrono::nanoseconds(nanoseconds);
}

constexpr const char* kForever = "(function() while true do end end)()";
// A C function that the hook cannot stop: its evaluator stops itself.
constexpr const char* kStuckInC = "string.find(('a'):rep(5000), 'a*a*a*a*b')";

// How each evaluation ends is what its evaluator said, not read from the text.
TEST(EvaluatorPool, OutcomesAreWhatTheEvaluatorSays) {
  pool_driver driver(test_settings(4));
  ASSERT_TRUE(driver.ok()) << driver.error();
  // The longest expression a channel takes, as a string literal, and one
  // byte more.
  const std::string longest = "'" + std::string(kExpressionLimit - 2, 'a') + "'";
  const struct {
    std::string expression;
    outcome how;
    std::string reply;
  } cases[] = {
      {"2.5*2", outcome::reply, "5"},
      {longest, outcome::reply, std::string(kExpressionLimit - 2, 'a')},
      {longest + " ", outcome::evaluator_failure,
       "evaluation failed: the expression is longer than " + std::to_string(kExpressionLimit) +
           " bytes"},
      {"'evaluation stopped: time limit of 1 second exceeded'", outcome::reply,
       std::string(kTimeLimitReply)},
      {"error('x', 0)", outcome::error, "x"},
      {"1+", outcome::error, "[string \"return 1+\"]:1: unexpected symbol near <eof>"},
      {"('x'):rep(2^30)", outcome::memory_limit, std::string(kMemoryLimitReply)},
      {kForever, outcome::time_limit, std::string(kTimeLimitReply)},
      {kStuckInC, outcome::time_limit, std::string(kTimeLimitReply)},
      {"('z'):rep(5000000)", outcome::reply, std::string(5000000, 'z')},
  };
  uint64_t ticket = 0;
  for (const auto& c : cases) driver.submit(++ticket, c.expression);
  ticket = 0;
  for (const auto& c : cases) {
    const finished* done = driver.outcome_of(++ticket);
    ASSERT_NE(done, nullptr) << c.expression;
    EXPECT_EQ(done->outcome, c.how) << c.expression;
    EXPECT_EQ(done->reply, c.reply) << c.expression;
    EXPECT_EQ(driver.entries_for(ticket), 1u) << c.expression;
  }
  // The two runaways (and the long string, perhaps) went to the long lane;
  // none died; the pool is back to its size.
  EXPECT_GE(driver.pool().counts().moved_to_long_lane, 2u);
  EXPECT_EQ(driver.pool().counts().restarts_died, 0u);
  EXPECT_TRUE(driver.back_to_size(4));
}

// The pool holds no more reply bytes than the budget: a reply that does not
// fit beside the replies not yet dropped is read and discarded (too_large),
// and once those are dropped the next fits again.
TEST(EvaluatorPool, RepliesStayWithinTheBudget) {
  memory_budget budget(size_t{1} << 20);
  pool_settings settings = test_settings(2);
  settings.reply_budget = &budget;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const char* kLarge = "('r'):rep(600000)";
  driver.submit(1, kLarge);
  const finished* first = driver.outcome_of(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->outcome, outcome::reply);
  EXPECT_EQ(budget.held(), 600000u);

  driver.submit(2, kLarge);
  const finished* second = driver.outcome_of(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->outcome, outcome::too_large);
  EXPECT_EQ(second->reply, "");
  EXPECT_FALSE(has_reply(second->outcome));
  EXPECT_EQ(budget.held(), 600000u);
  // Larger than the whole budget.
  driver.submit(3, "('r'):rep(2000000)");
  const finished* third = driver.outcome_of(3);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->outcome, outcome::too_large);

  driver.forget(1);  // its reply was sent
  EXPECT_EQ(budget.held(), 0u);
  driver.submit(4, kLarge);
  const finished* fourth = driver.outcome_of(4);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth->outcome, outcome::reply);
  EXPECT_EQ(fourth->reply.size(), 600000u);
  // Dropping replies took nothing from the evaluators: none was replaced.
  EXPECT_EQ(driver.pool().counts().restarts_died, 0u);
}

// Runaways move to the long lane after the slice and a new evaluator takes
// their place, so an ordinary evaluation behind them is answered first.
// When the long lane is full, a runaway keeps its place in the pool and
// what comes after it waits.
TEST(EvaluatorPool, RunawaysMoveToTheLongLaneUntilItIsFull) {
  for (size_t long_runners : {size_t{2}, size_t{1}}) {
    pool_settings settings = test_settings(1);
    settings.long_runners = long_runners;
    pool_driver driver(settings);
    ASSERT_TRUE(driver.ok()) << driver.error();
    driver.submit(1, kForever);
    driver.submit(2, kForever);
    driver.submit(3, "1+1");
    const finished* ordinary = driver.outcome_of(3);
    ASSERT_NE(ordinary, nullptr);
    EXPECT_EQ(ordinary->reply, "2");
    ASSERT_TRUE(driver.turn_until([&] { return driver.has_outcome(1) && driver.has_outcome(2); }));
    const std::vector<uint64_t>& order = driver.order();
    if (long_runners == 2) {
      EXPECT_EQ(order.front(), 3u) << "answered before both runaways";
      EXPECT_EQ(driver.pool().counts().moved_to_long_lane, 2u);
    } else {
      // Waited until a runaway ended. (Which one ends first depends on the
      // machine: the long lane runs at a low priority, so on a busy machine
      // the one in it may get little processor time.)
      EXPECT_NE(order.front(), 3u);
      EXPECT_GE(driver.pool().counts().moved_to_long_lane, 1u);
    }
    // Long runners that replied are gone; the pool has its one evaluator.
    EXPECT_TRUE(driver.turn_until([&] { return driver.pool().long_runner_pids().empty(); }));
    EXPECT_TRUE(driver.back_to_size(1));
  }
}

// An evaluation queued past the queue deadline is given up (not_run),
// while the evaluation ahead of it still ends with its own outcome. The
// second is submitted once the first has run for a while (20 ms of
// processor time): a channel takes an evaluation behind one that has only
// just begun, and that one would wait in the channel, not in the queue.
TEST(EvaluatorPool, QueuedEvaluationsHaveADeadline) {
  pool_settings settings = test_settings(1);
  settings.long_runners = 0;
  settings.queue_deadline = 200ms;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  pid_t evaluator = driver.pool().pids().at(0);
  std::chrono::nanoseconds before = processor_time(evaluator);
  driver.submit(1, kForever);
  ASSERT_TRUE(driver.turn_until([&] { return processor_time(evaluator) >= before + 20ms; }));
  driver.submit(2, "1+1");
  const finished* waited = driver.outcome_of(2);
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->outcome, outcome::not_run);
  EXPECT_FALSE(driver.has_outcome(1));
  const finished* runaway = driver.outcome_of(1);
  ASSERT_NE(runaway, nullptr);
  EXPECT_EQ(runaway->outcome, outcome::time_limit);
}

// A client that has gone: its queued evaluation is dropped, a short running
// one is left to finish with its reply discarded, and one that has run past
// the slice (in the pool or the long lane) is stopped and its evaluator
// replaced at once. Nothing comes back for any of them.
TEST(EvaluatorPool, CancelledEvaluationsStop) {
  const char* kBusyFor100ms =
      "(function() local t = os.clock() while os.clock() - t < 0.1 do end "
      "return ('s'):rep(1000) end)()";
  {
    pool_settings settings = test_settings(1);
    settings.slice = 1000ms;
    pool_driver driver(settings);
    ASSERT_TRUE(driver.ok()) << driver.error();
    driver.submit(1, kBusyFor100ms);
    driver.submit(2, "1+1");  // queued behind it
    driver.cancel(2);
    driver.cancel(1);
    driver.submit(3, "2+2");
    const finished* after = driver.outcome_of(3);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->reply, "4");
    EXPECT_EQ(driver.pool().counts().restarts_cancelled, 0u);
    for (uint64_t ticket : {1, 2}) EXPECT_EQ(driver.entries_for(ticket), 0u) << ticket;
  }
  pool_settings settings = test_settings(1);
  settings.long_runners = 1;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  captured_stderr log;
  driver.submit(4, kForever);
  ASSERT_TRUE(driver.turn_until([&] { return driver.pool().long_runner_pids().size() == 1; }));
  driver.submit(5, kForever);  // keeps the pool's place: the long lane is full
  // The replacement is started by the keeper; it takes the second runaway
  // once it is ready, which then runs past its slice (its processor time
  // says so), and says so.
  ASSERT_TRUE(driver.turn_until([&] { return driver.pool().counts().moved_to_long_lane == 1 &&
                                             driver.pool().pids().size() == 1; }));
  pid_t in_pool = driver.pool().pids().at(0);
  ASSERT_TRUE(driver.turn_until([&] { return processor_time(in_pool) > 50ms; }));
  driver.turn_for(50ms);
  driver.cancel(4);
  driver.cancel(5);
  EXPECT_TRUE(driver.turn_until([&] { return driver.pool().counts().restarts_cancelled == 2; }));
  EXPECT_TRUE(driver.pool().long_runner_pids().empty());
  EXPECT_TRUE(driver.back_to_size(1));
  EXPECT_NE(driver.pool().pids().at(0), in_pool);
  for (uint64_t ticket : {4, 5}) EXPECT_EQ(driver.entries_for(ticket), 0u) << ticket;
  EXPECT_TRUE(driver.turn_until([&] { return log.count("because its client had gone") == 2; }))
      << log.text();
}

// An evaluator killed from outside is replaced at once, with one line that
// says which, how it ended and that it was replaced. One stopped and
// continued is not: it answers again.
TEST(EvaluatorPool, KeepsItsSizeWhenEvaluatorsAreKilledOrStopped) {
  pool_driver driver(test_settings(3));
  ASSERT_TRUE(driver.ok()) << driver.error();
  captured_stderr log;
  std::vector<pid_t> before = driver.pool().pids();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);
  ASSERT_EQ(::kill(before[1], SIGKILL), 0);
  EXPECT_TRUE(driver.turn_until([&] {
    std::vector<pid_t> now = driver.pool().pids();
    return now.size() == 3 && std::count(now.begin(), now.end(), before[0]) == 0 &&
           std::count(now.begin(), now.end(), before[1]) == 0 &&
           log.count("a new one took its place") == 2;
  })) << log.text();
  EXPECT_EQ(driver.pool().counts().restarts_died, 2u);
  EXPECT_EQ(log.count("evaluator " + std::to_string(before[0]) +
                      " ended between evaluations (signal 9, Killed); a new one took its place"),
            1u)
      << log.text();

}

// Stopped and continued (between evaluations), an evaluator goes on: the
// pool's one evaluator answers as before.
TEST(EvaluatorPool, AnEvaluatorStoppedAndContinuedGoesOn) {
  pool_driver driver(test_settings(1));
  ASSERT_TRUE(driver.ok()) << driver.error();
  pid_t evaluator = driver.pool().pids().at(0);
  ASSERT_EQ(::kill(evaluator, SIGSTOP), 0);
  driver.turn_for(50ms);
  ASSERT_EQ(::kill(evaluator, SIGCONT), 0);
  driver.turn_for(50ms);
  driver.submit(1, "1+1");
  const finished* done = driver.outcome_of(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->reply, "2");
  EXPECT_EQ(driver.pool().pids(), std::vector<pid_t>{evaluator});
  EXPECT_EQ(driver.pool().counts().restarts_died, 0u);
}

// A program that cannot serve: refused at start with how it ended; and one
// that stops starting later is tried again with a backoff (not in a loop),
// said once, while evaluations fail with a clear reply, until it starts again.
TEST(EvaluatorPool, StartFailuresAreRefusedOrRetriedWithABackoff) {
  pool_settings missing = test_settings(1);
  missing.program = "/nonexistent/value-server";
  result<std::unique_ptr<evaluator_pool>> none = evaluator_pool::start(missing);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("No such file"), std::string::npos)
      << none.error().message();
  pool_settings failing = test_settings(1);
  failing.program = "/bin/false";
  result<std::unique_ptr<evaluator_pool>> ends = evaluator_pool::start(failing);
  ASSERT_FALSE(ends);
  EXPECT_NE(ends.error().message().find("ended before it was ready (exit status 1)"),
            std::string::npos)
      << ends.error().message();

  // A program that serves while a marker file exists.
  temp_dir dir;
  std::string marker = dir.file("serve");
  std::string script = dir.file("evaluator.sh");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n[ -e " << marker << " ] && exec " << VALUE_SERVER_PATH
        << " \"$@\"\nexit 7\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  { std::ofstream(marker).put('1'); }
  pool_settings settings = test_settings(1);
  settings.program = script;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  captured_stderr log;
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_EQ(::kill(driver.pool().pids().at(0), SIGKILL), 0);
  ASSERT_TRUE(driver.turn_until([&] { return driver.pool().counts().start_failures >= 3; }));
  driver.submit(1, "1+1");
  const finished* failed = driver.outcome_of(1);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->outcome, outcome::evaluator_failure);
  EXPECT_NE(failed->reply.find("no evaluator can be started"), std::string::npos) << failed->reply;
  // Tried again after growing waits: a few times in half a second, not thousands.
  driver.turn_for(500ms);
  EXPECT_LT(driver.pool().counts().start_failures, 15u);
  EXPECT_EQ(log.count("cannot start an evaluator"), 1u) << log.text();
  EXPECT_EQ(log.count("(exit status 7)"), 1u) << log.text();

  { std::ofstream(marker).put('1'); }
  EXPECT_TRUE(driver.back_to_size(1));
  driver.submit(2, "1+1");
  const finished* served = driver.outcome_of(2);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->reply, "2");
  EXPECT_EQ(log.count("evaluators start again"), 1u) << log.text();
}

// A replacement whose program can no longer be executed fails on the
// keeper's thread, with no process to reap: said once, with its reason.
TEST(EvaluatorPool, AReplacementThatCannotBeExecutedIsSaidOnceWithItsReason) {
  temp_dir dir;
  std::string program = dir.file("evaluator");
  ASSERT_EQ(::symlink(VALUE_SERVER_PATH, program.c_str()), 0);
  pool_settings settings = test_settings(1);
  settings.program = program;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  captured_stderr log;
  ASSERT_EQ(::unlink(program.c_str()), 0);
  ASSERT_EQ(::kill(driver.pool().pids().at(0), SIGKILL), 0);
  ASSERT_TRUE(driver.turn_until([&] { return driver.pool().counts().start_failures >= 3; }));
  EXPECT_EQ(log.count("cannot start an evaluator"), 1u) << log.text();
  EXPECT_EQ(log.count("No such file or directory"), 1u) << log.text();
}

// An evaluation that leaves garbage up to the memory limit: the evaluator
// replies, gives its pages back, and says ready; the next evaluation waits
// for that, or goes to another evaluator.
TEST(EvaluatorPool, AnEvaluatorIsHandedWorkOnlyWhenItsNextStateIsReady) {
  pool_driver driver(test_settings(1));
  ASSERT_TRUE(driver.ok()) << driver.error();
  // Tables up to the limit: a million objects, which closing the state
  // would walk one by one.
  driver.submit(1, "(function() collectgarbage('stop') local t = {} for i = 1, 1e8 do "
                   "t[i] = {} end end)()");
  driver.submit(2, "1+1");
  const finished* garbage = driver.outcome_of(1);
  ASSERT_NE(garbage, nullptr);
  EXPECT_EQ(garbage->outcome, outcome::memory_limit);
  const finished* next = driver.outcome_of(2);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->reply, "2");
  EXPECT_EQ(driver.pool().counts().restarts_died + driver.pool().counts().restarts_runaway, 0u);
}

// An evaluation of this much processor time, then 7.
std::string busy_for(double seconds) {
  return "(function() local t = os.clock() while os.clock() - t < " + std::to_string(seconds) +
         " do end return 7 end)()";
}

// The pid of the pool's one evaluator once it is evaluating.
pid_t busy_evaluator(pool_driver& driver) {
  pid_t pid = -1;
  driver.turn_until([&] {
    std::vector<pid_t> pids = driver.pool().pids();
    if (!driver.pool().busy() || pids.size() != 1) return false;
    pid = pids[0];
    return true;
  });
  return pid;
}

// An evaluator killed from outside in the middle of an evaluation: the
// evaluation is tried once more, on its replacement, and answered.
TEST(EvaluatorPool, AnEvaluationWhoseEvaluatorIsKilledIsTriedAgain) {
  pool_settings settings = test_settings(1);
  settings.slice = 1000ms;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  driver.submit(1, busy_for(0.2));
  pid_t first = busy_evaluator(driver);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const finished* done = driver.outcome_of(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->outcome, outcome::reply);
  EXPECT_EQ(done->reply, "7");
  EXPECT_EQ(driver.pool().counts().retried, 1u);
  EXPECT_EQ(driver.entries_for(1), 1u);
}

// An evaluation that ends its second evaluator too: by a fault of its own
// (the expression caused it twice), the failure text; killed from outside,
// not carried out (its connection is reset, and the client may try again).
TEST(EvaluatorPool, AnEvaluationThatEndsTwoEvaluatorsIsJudgedByHowTheSecondEnded) {
  const struct {
    int signal;
    outcome how;
  } cases[] = {{SIGSEGV, outcome::evaluator_failure}, {SIGKILL, outcome::not_run}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    pool_settings settings = test_settings(1);
    settings.slice = 1000ms;
    pool_driver driver(settings);
    ASSERT_TRUE(driver.ok()) << driver.error();
    driver.submit(1, busy_for(0.5));
    pid_t first = busy_evaluator(driver);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, c.signal), 0);
    ASSERT_TRUE(driver.turn_until([&] { return driver.pool().counts().retried == 1; }));
    // The replacement, once it evaluates: while it starts, the evaluation
    // waits in the queue (and a start takes some 20 ms of processor time,
    // more under the sanitizers), so it must have run well past that.
    pid_t second = -1;
    ASSERT_TRUE(driver.turn_until([&] {
      second = busy_evaluator(driver);
      return second > 0 && second != first && processor_time(second) >= 100ms;
    }));
    ASSERT_EQ(::kill(second, c.signal), 0);
    const finished* done = driver.outcome_of(1);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->outcome, c.how);
    if (c.how == outcome::evaluator_failure) {
      EXPECT_NE(done->reply.find("the evaluator process ended unexpectedly"), std::string::npos);
    }
    EXPECT_EQ(driver.entries_for(1), 1u);
    EXPECT_TRUE(driver.back_to_size(1));
  }
}

// An evaluator that makes no progress (stopped here) is killed at the wall
// clock's bound, and the evaluation goes to its replacement.
TEST(EvaluatorPool, AStoppedEvaluatorIsKilledAtTheWallClocksBound) {
  pool_settings settings = test_settings(1);
  settings.slice = 1000ms;
  settings.wall_backstop = 300ms;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  driver.submit(1, busy_for(0.05));
  pid_t first = busy_evaluator(driver);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  const finished* done = driver.outcome_of(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->reply, "7");
  EXPECT_EQ(driver.pool().counts().restarts_runaway, 1u);
  EXPECT_EQ(driver.pool().counts().retried, 1u);
}

// One that works past the wall clock's bound (as on a busy host, where its
// processor time comes slowly) is not killed for it: it is answered, by its
// first evaluator.
TEST(EvaluatorPool, AWorkingEvaluatorOutlivesTheWallClocksBound) {
  pool_settings settings = test_settings(1);
  settings.slice = 1000ms;
  settings.wall_backstop = 600ms;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  driver.submit(1, busy_for(0.8));
  const finished* done = driver.outcome_of(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->reply, "7");
  EXPECT_EQ(driver.pool().counts().restarts_runaway, 0u);
  EXPECT_EQ(driver.pool().counts().retried, 0u);
}

// However it works, an evaluation still running at six times that bound is
// killed and reset, and not tried again.
TEST(EvaluatorPool, AnEvaluationPastTheFarWallClockLimitIsReset) {
  pool_settings settings = test_settings(1);
  settings.slice = 1000ms;
  settings.wall_backstop = 100ms;
  pool_driver driver(settings);
  ASSERT_TRUE(driver.ok()) << driver.error();
  driver.submit(1, busy_for(0.95));
  const finished* done = driver.outcome_of(1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->outcome, outcome::not_run);
  EXPECT_EQ(driver.pool().counts().retried, 0u);
  driver.submit(2, "6*7");
  ASSERT_NE(driver.outcome_of(2), nullptr);
  EXPECT_EQ(driver.outcome_of(2)->reply, "42");
}

// Evaluations of several clients share the evaluators: one queued by a
// client is handed to the evaluator another client's reply freed, and its
// outcome reaches its own client.
TEST(EvaluatorPool, ClientsShareTheEvaluators) {
  pool_settings settings = test_settings(1);
  settings.slice = 1000ms;
  pool_driver driver(settings, 3);
  ASSERT_TRUE(driver.ok()) << driver.error();
  driver.submit(1, busy_for(0.05), 0);
  driver.submit(2, "'second'", 1);
  driver.submit(3, "'third'", 2);
  ASSERT_TRUE(driver.turn_until([&] {
    return driver.has_outcome(1) && driver.has_outcome(2) && driver.has_outcome(3);
  }));
  EXPECT_EQ(driver.order(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(driver.outcome_of(2)->reply, "second");
  EXPECT_EQ(driver.outcome_of(3)->reply, "third");
}

TEST(EvaluatorPool, CountsItsProcessesAndDescriptors) {
  pool_settings settings;
  settings.evaluators = 8;
  settings.long_runners = 16;
  EXPECT_EQ(evaluator_pool::most_processes(settings), 24u);
  EXPECT_GE(default_evaluator_count(), 2u);
  EXPECT_LE(default_evaluator_count(), kMaxEvaluators);
  EXPECT_GE(default_long_runners(), 4u);
  EXPECT_LE(default_long_runners(), kMaxLongRunners);
}

}  // namespace
}  // namespace eval
