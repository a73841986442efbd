// Several I/O threads around the one store thread, end to end: floods of
// evaluations beside setting clients, requests beside back-to-back
// compactions, and stopping with requests in flight. Every reply is checked,
// and every acknowledged set is in the store file afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "key_history.h"
#include "server_harness.h"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

// The plain lines of the store file in dir, read by value-store (which a
// stopped server has let go of).
std::string dumped_store(const std::string& dir) {
  std::map<std::string, std::string> environment = default_environment();
  command_run dumped = run_program(VALUE_STORE_PATH, {"dump", "db.qeldb"}, environment, {}, dir);
  EXPECT_EQ(dumped.exit_status, 0) << dumped.err;
  return dumped.out;
}

// What many clients saw, each sending requests one after another.
struct tally {
  std::mutex mutex;
  std::vector<std::string> wrong;      // replies that were not the expected one
  std::set<std::string> acknowledged;  // sets closed in order ("a|b|c" keys)
  std::atomic<int> resets{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> answered{0};

  void note_wrong(std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (wrong.size() < 10) wrong.push_back(std::move(what));
  }
};

std::map<std::string, std::string> environment_with(
    std::initializer_list<std::pair<const char*, const char*>> settings) {
  std::map<std::string, std::string> environment = default_environment();
  for (const auto& [name, value] : settings) environment[name] = value;
  return environment;
}

// Hundreds of clients evaluating beside a few setting clients, on several
// I/O threads and evaluators: every evaluation gets its exact reply (never a
// time-limit or failure text: the flood must not starve the store thread's
// deadlines), every set is acknowledged and afterwards in the file. Each
// setting client also sets a key of its own to 1, 2, 3, ..., which a quarter
// of the evaluating clients read: every read of it is linearizable
// (key_history.h).
TEST(ThreadsTest, FloodOfEvaluationsBesideSettingClients) {
  temp_dir dir;
  running_server server = start_server(
      dir.path(), environment_with({{"VALUE_IO_THREADS", "4"}, {"VALUE_EVALUATORS", "3"}}));
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  ASSERT_EQ(talk(server.port, "|1|2|3|=2.5;").reply, "");

  constexpr int kEvaluators = 120;
  constexpr int kEvaluationsEach = 40;
  constexpr int kSetters = 8;
  constexpr int kSetsEach = 60;
  tally seen;
  std::vector<std::unique_ptr<key_history>> histories;
  for (int s = 0; s < kSetters; ++s) histories.push_back(std::make_unique<key_history>(0));
  std::vector<std::thread> clients;
  for (int i = 0; i < kEvaluators; ++i) {
    clients.emplace_back([&, i] {
      key_history* read_key =
          i % 4 == 0 ? histories[static_cast<size_t>(i / 4 % kSetters)].get() : nullptr;
      const std::string request = read_key ? key_text(8, i / 4 % kSetters, 0) : "|1|2|3|*2";
      for (int n = 0; n < kEvaluationsEach; ++n) {
        auto sent = clock_type::now();
        exchange e = talk(server.port, request, 20s);
        if (e.reset) ++seen.resets;
        if (e.timed_out) ++seen.timeouts;
        if (read_key) {
          read_key->add_read(e.reply, sent, clock_type::now());
        } else if (e.reply != "5") {
          seen.note_wrong("evaluation: '" + e.reply + "'");
        }
        ++seen.answered;
      }
    });
  }
  for (int s = 0; s < kSetters; ++s) {
    clients.emplace_back([&, s] {
      for (int n = 0; n < kSetsEach; ++n) {
        std::string key = key_text(7, s, n);
        exchange e = talk(server.port, key + "=" + std::to_string(n) + ";", 20s);
        if (e.reset) ++seen.resets;
        if (e.timed_out) ++seen.timeouts;
        if (!e.reply.empty()) seen.note_wrong("set: '" + e.reply + "'");
        if (e.connected && !e.reset && !e.timed_out) {
          std::lock_guard<std::mutex> lock(seen.mutex);
          seen.acknowledged.insert(key + "=" + std::to_string(n) + ".000000;");
        }
        auto sent = clock_type::now();
        exchange own =
            talk(server.port, key_text(8, s, 0) + "=" + std::to_string(n + 1) + ";", 20s);
        bool done = own.connected && !own.reset && !own.timed_out && own.reply.empty();
        histories[static_cast<size_t>(s)]->add_set(n + 1, sent, clock_type::now(), done);
        if (!done) seen.note_wrong("set of " + key_text(8, s, 0) + ": '" + own.reply + "'");
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(seen.resets.load(), 0);
  EXPECT_EQ(seen.timeouts.load(), 0);
  EXPECT_TRUE(seen.wrong.empty()) << seen.wrong.front();
  EXPECT_EQ(seen.acknowledged.size(), static_cast<size_t>(kSetters * kSetsEach));
  for (int s = 0; s < kSetters; ++s) {
    std::vector<std::string> wrong = histories[static_cast<size_t>(s)]->violations();
    EXPECT_TRUE(wrong.empty()) << key_text(8, s, 0) << ": " << wrong.size()
                               << " reads not linearizable, the first: " << wrong.front();
  }

  ::kill(server.process->pid(), SIGTERM);
  EXPECT_EQ(server.process->wait_for_exit(), 0);
  std::string plain = dumped_store(dir.path());
  for (const std::string& line : seen.acknowledged)
    EXPECT_NE(plain.find(line + "\n"), std::string::npos) << line;
  for (int s = 0; s < kSetters; ++s) {
    std::string line = key_text(8, s, 0) + "=" + std::to_string(kSetsEach) + ".000000;\n";
    EXPECT_NE(plain.find(line), std::string::npos) << line;
  }
}

// Compaction after nearly every save: each client sets its own key and
// then evaluates it, and sees its own value; nothing is dropped while the
// compactions come and go (their descriptors come and go with them).
TEST(ThreadsTest, RequestsBesideBackToBackCompactions) {
  temp_dir dir;
  running_server server = start_server(
      dir.path(), environment_with({{"VALUE_IO_THREADS", "3"},
                                    {"VALUE_COMPACT_IDLE_MS", "1"},
                                    {"VALUE_COMPACT_MIN_BYTES", "1"}}));
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  constexpr int kClients = 24;
  constexpr int kRoundsEach = 40;
  tally seen;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 1; n <= kRoundsEach; ++n) {
        std::string key = key_text(3, i, 0);
        exchange set = talk(server.port, key + "=" + std::to_string(n) + ";", 20s);
        exchange read = talk(server.port, key, 20s);
        for (const exchange* e : {&set, &read}) {
          if (e->reset) ++seen.resets;
          if (e->timed_out) ++seen.timeouts;
        }
        if (read.reply != std::to_string(n)) {
          seen.note_wrong(key + " after setting " + std::to_string(n) + ": '" + read.reply + "'");
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(seen.resets.load(), 0);
  EXPECT_EQ(seen.timeouts.load(), 0);
  EXPECT_TRUE(seen.wrong.empty()) << seen.wrong.front();

  ::kill(server.process->pid(), SIGTERM);
  EXPECT_EQ(server.process->wait_for_exit(), 0);
  std::string plain = dumped_store(dir.path());
  for (int i = 0; i < kClients; ++i) {
    std::string line = key_text(3, i, 0) + "=" + std::to_string(kRoundsEach) + ".000000;\n";
    EXPECT_NE(plain.find(line), std::string::npos) << line;
  }
}

// SIGTERM and SIGINT while clients set and evaluate: the server stops
// accepting, finishes what it has, saves, says "stopped" and exits 0. Each
// request was answered, or reset (or never connected); every acknowledged
// set is in the file.
TEST(ThreadsTest, StopSignalsFinishWhatIsInFlight) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    temp_dir dir;
    running_server server =
        start_server(dir.path(), environment_with({{"VALUE_IO_THREADS", "2"}}));
    ASSERT_NE(server.port, 0) << server.process->stderr_text();
    tally seen;
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&, i] {
        // Until the server has gone: requests after the stop are refused.
        for (int n = 0; n < 2000; ++n) {
          std::string key = key_text(5, i, n);
          exchange set = talk(server.port, key + "=1;", 10s);
          if (!set.connected) break;
          EXPECT_FALSE(set.timed_out);
          if (!set.reset && set.reply.empty()) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.acknowledged.insert(key + "=1.000000;");
          }
          exchange read = talk(server.port, "1+1", 10s);
          if (!read.connected) break;
          EXPECT_FALSE(read.timed_out);
          if (!read.reset && read.reply != "2") seen.note_wrong("'" + read.reply + "'");
        }
      });
    }
    // Some requests first, so that the stop finds clients in flight.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(seen.mutex);
        if (seen.acknowledged.size() >= 50) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ::kill(server.process->pid(), number);
    EXPECT_EQ(server.process->wait_for_exit(), 0);
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(seen.wrong.empty()) << seen.wrong.front();
    EXPECT_TRUE(server.process->wait_for_stderr("stopped", 1)) << server.process->stderr_text();
    std::string plain = dumped_store(dir.path());
    for (const std::string& line : seen.acknowledged)
      EXPECT_NE(plain.find(line + "\n"), std::string::npos) << line;
  }
}

// SIGHUP is logged and changes nothing; a second SIGTERM ends the server at
// once, while the first waits for an evaluation in flight (here one that
// runs to its time limit).
TEST(ThreadsTest, HangUpGoesOnAndASecondStopIsImmediate) {
  temp_dir dir;
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  ::kill(server.process->pid(), SIGHUP);
  ASSERT_TRUE(server.process->wait_for_stderr("SIGHUP", 1)) << server.process->stderr_text();
  EXPECT_EQ(talk(server.port, "6*7").reply, "42");

  std::thread runaway([&] { talk(server.port, "(function() while true do end end)()", 10s); });
  ASSERT_TRUE(server.process->wait_for_stdout("1\n", 2));
  ::kill(server.process->pid(), SIGTERM);
  ASSERT_TRUE(server.process->wait_for_stderr("stopping", 1)) << server.process->stderr_text();
  ::kill(server.process->pid(), SIGTERM);
  std::optional<int> status = server.process->wait_for_exit(2s);
  runaway.join();
  EXPECT_NE(status, 0);
  EXPECT_EQ(server.process->stderr_text().find("stopped\n"), std::string::npos);
}

}  // namespace
