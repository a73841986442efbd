// The store's syncs held by the test (sync_gate_preload.cc in front of the
// server): evaluations never wait for a sync, and see a set only once it is
// durable; sets are acknowledged only once durable, and every acknowledged
// one is in the file after a restart; reads of a key being set are
// linearizable; a second stop signal ends the server at once, whatever sync
// is held.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "key_history.h"
#include "process_tree.h"
#include "server_harness.h"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

// The gate of the preloaded library: while it is closed, every sync of the
// server waits. Opened again when it goes out of scope, so that a failed
// test leaves no server held.
class sync_gate {
 public:
  sync_gate() : gate_(files_.file("gate")), held_(files_.file("held")) {}
  ~sync_gate() { open(); }
  sync_gate(const sync_gate&) = delete;
  sync_gate& operator=(const sync_gate&) = delete;

  void close() { write_file(gate_, ""); }
  void open() { ::unlink(gate_.c_str()); }
  // How many syncs have found the gate closed so far, and how many of them
  // have since seen it open.
  size_t held() const { return count_of(read_file(held_).value_or(""), "held\n"); }
  size_t released() const { return count_of(read_file(held_).value_or(""), "released\n"); }

  // The environment of a server with the gate in front of its syncs.
  std::map<std::string, std::string> environment(
      std::initializer_list<std::pair<const char*, const char*>> settings = {}) const {
    std::map<std::string, std::string> environment = default_environment();
    environment["LD_PRELOAD"] = SYNC_GATE_PRELOAD_PATH;
    environment["VALUE_TEST_SYNC_GATE"] = gate_;
    environment["VALUE_TEST_SYNC_HELD"] = held_;
    // A sanitizer build wants its runtime first among the loaded
    // libraries; the gate comes before it and intercepts nothing of its.
    environment["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    for (const auto& [name, value] : settings) environment[name] = value;
    return environment;
  }

 private:
  temp_dir files_;
  std::string gate_;
  std::string held_;
};

// The plain lines of the store file in dir, read by value-store (which a
// stopped server has let go of).
std::string dumped_store(const std::string& dir) {
  command_run dumped =
      run_program(VALUE_STORE_PATH, {"dump", "db.qeldb"}, default_environment(), {}, dir);
  EXPECT_EQ(dumped.exit_status, 0) << dumped.err;
  return dumped.out;
}

bool acknowledged(const exchange& e) {
  return e.connected && !e.reset && !e.timed_out && e.reply.empty();
}

// With the sync of a batch held: evaluations of an unrelated key, of the
// key being set and of none are answered meanwhile, the key with its old,
// durable value, also once a set of it waits in the next batch; the sets
// are acknowledged only once the gate opens, in order, and then seen; after
// a restart every one of them is in the file.
TEST(SyncGateTest, EvaluationsAreAnsweredWhileASyncIsHeld) {
  temp_dir dir;
  sync_gate gate;
  running_server server = start_server(dir.path(), gate.environment({{"VALUE_IO_THREADS", "2"}}));
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  ASSERT_TRUE(acknowledged(talk(server.port, "|1|1|1|=1;")));
  ASSERT_TRUE(acknowledged(talk(server.port, "|2|2|2|=5;")));

  gate.close();
  size_t held_before = gate.held();
  auto first = std::async(std::launch::async, [&] { return talk(server.port, "|1|1|1|=2;", 30s); });
  ASSERT_TRUE(eventually([&] { return gate.held() > held_before; }, 30s))
      << "no sync was held; " << server.process->stderr_text();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(talk(server.port, "|2|2|2|*2").reply, "10") << i;
    EXPECT_EQ(talk(server.port, "|1|1|1|").reply, "1") << i;
    EXPECT_EQ(talk(server.port, "6*7").reply, "42") << i;
  }
  // The next batch gathers while the first one's sync is held.
  auto second =
      std::async(std::launch::async, [&] { return talk(server.port, "|1|1|1|=3;", 30s); });
  auto other = std::async(std::launch::async, [&] { return talk(server.port, "|3|3|3|=4;", 30s); });
  ASSERT_TRUE(server.process->wait_for_stdout("1\n", 2 + 60 + 3));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(talk(server.port, "|1|1|1|+|3|3|3|").reply, "1") << i;
  }
  // Nothing may acknowledge them while the gate is closed.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);

  gate.open();
  EXPECT_TRUE(acknowledged(first.get()));
  EXPECT_TRUE(acknowledged(second.get()));
  EXPECT_TRUE(acknowledged(other.get()));
  EXPECT_EQ(talk(server.port, "|1|1|1|*10+|3|3|3|").reply, "34");

  ::kill(server.process->pid(), SIGTERM);
  ASSERT_EQ(server.process->wait_for_exit(30s), 0) << server.process->stderr_text();
  std::string plain = dumped_store(dir.path());
  for (const char* line : {"|1|1|1|=3.000000;\n", "|2|2|2|=5.000000;\n", "|3|3|3|=4.000000;\n"})
    EXPECT_NE(plain.find(line), std::string::npos) << line << " in\n" << plain;
  running_server restarted = start_server(dir.path());
  ASSERT_NE(restarted.port, 0) << restarted.process->stderr_text();
  EXPECT_EQ(talk(restarted.port, "|1|1|1|*10+|3|3|3|+|2|2|2|*100").reply, "534");
}

// One client sets a key to 1, 2, 3, ... one set after another, another sets
// keys of its own, and readers read the first key all the while; the gate
// closes and opens meanwhile, so that many of the sets wait for a held
// sync. Every read is linearizable, and after a restart every acknowledged
// set is in the file.
TEST(SyncGateTest, ReadsOfAKeyBeingSetAreLinearizable) {
  temp_dir dir;
  sync_gate gate;
  running_server server = start_server(dir.path(), gate.environment({{"VALUE_IO_THREADS", "3"}}));
  ASSERT_NE(server.port, 0) << server.process->stderr_text();

  constexpr long kSets = 200;
  constexpr int kReaders = 4;
  const std::string key = "|4|4|4|";
  key_history history(0);
  std::atomic<bool> setting{true};
  std::mutex mutex;
  std::set<std::string> acknowledged_lines;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() < 10) failures.push_back(std::move(what));
  };

  std::thread setter([&] {
    for (long value = 1; value <= kSets; ++value) {
      auto sent = clock_type::now();
      exchange e = talk(server.port, key + "=" + std::to_string(value) + ";", 60s);
      history.add_set(value, sent, clock_type::now(), acknowledged(e));
      if (!acknowledged(e)) fail("set " + std::to_string(value) + ": '" + e.reply + "'");
    }
    setting = false;
  });
  std::thread other_setter([&] {
    for (int n = 0; setting && n < 1000; ++n) {
      std::string other = key_text(5, 5, n);
      exchange e = talk(server.port, other + "=" + std::to_string(n) + ";", 60s);
      if (!acknowledged(e)) {
        fail(other + ": '" + e.reply + "'");
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      acknowledged_lines.insert(other + "=" + std::to_string(n) + ".000000;\n");
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; setting && n < 100'000; ++n) {
        auto sent = clock_type::now();
        exchange e = talk(server.port, key, 30s);
        history.add_read(e.reply, sent, clock_type::now());
        if (e.reset || e.timed_out) fail("read: reset or timed out");
      }
    });
  }
  // Holds the syncs a moment at a time: the gate closes until a sync finds
  // it closed, stays so a little, then opens for a moment.
  size_t holds = 0;
  while (setting) {
    size_t before = gate.held();
    gate.close();
    if (eventually([&] { return gate.held() > before || !setting; }, 30s) && setting) ++holds;
    std::this_thread::sleep_for(20ms);
    gate.open();
    // Every held sync sees the gate open before it closes again (it looks
    // every millisecond, which a short opening could fall between).
    EXPECT_TRUE(eventually([&] { return gate.released() >= gate.held(); }, 10s));
    std::this_thread::sleep_for(2ms);
  }
  setter.join();
  other_setter.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(holds, 0u);
  EXPECT_GT(history.reads(), static_cast<size_t>(kSets));
  std::vector<std::string> wrong = history.violations();
  EXPECT_TRUE(wrong.empty()) << wrong.size()
                             << " reads not linearizable, the first: " << wrong.front();

  ::kill(server.process->pid(), SIGTERM);
  ASSERT_EQ(server.process->wait_for_exit(30s), 0) << server.process->stderr_text();
  std::string plain = dumped_store(dir.path());
  EXPECT_NE(plain.find(key + "=" + std::to_string(kSets) + ".000000;\n"), std::string::npos);
  for (const std::string& line : acknowledged_lines)
    EXPECT_NE(plain.find(line), std::string::npos) << line;
  running_server restarted = start_server(dir.path());
  ASSERT_NE(restarted.port, 0) << restarted.process->stderr_text();
  EXPECT_EQ(talk(restarted.port, key).reply, std::to_string(kSets));
}

// The first SIGTERM waits for the set whose sync is held; a second one ends
// the server at once, the sync still held: not by an orderly exit, with no
// "stopped", and the set in flight reset rather than acknowledged. Its
// evaluators end with it.
TEST(SyncGateTest, SecondStopDuringAHeldSyncEndsTheServerAtOnce) {
  temp_dir dir;
  sync_gate gate;
  running_server server = start_server(dir.path(), gate.environment());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  ASSERT_TRUE(acknowledged(talk(server.port, "|1|1|1|=1;")));
  EXPECT_EQ(talk(server.port, "1+1").reply, "2");
  std::vector<pid_t> evaluators = evaluators_of(server.process->pid());
  EXPECT_FALSE(evaluators.empty());

  gate.close();
  size_t held_before = gate.held();
  auto held = std::async(std::launch::async, [&] { return talk(server.port, "|1|1|1|=2;", 20s); });
  ASSERT_TRUE(eventually([&] { return gate.held() > held_before; }, 10s))
      << "no sync was held; " << server.process->stderr_text();
  pid_t pid = server.process->pid();
  ::kill(pid, SIGTERM);
  // Taken by the signal thread (no longer pending), so that the second
  // one is a signal of its own, not merged into the first.
  ASSERT_TRUE(eventually([&] { return !signal_pending(pid, SIGTERM); }, 10s));
  EXPECT_FALSE(server.process->wait_for_exit(0ms)) << "the first stop did not wait for the sync";
  ::kill(server.process->pid(), SIGTERM);
  std::optional<int> status = server.process->wait_for_exit(3s);
  ASSERT_TRUE(status) << "still running 3 s after the second SIGTERM";
  EXPECT_NE(*status, 0);
  EXPECT_EQ(server.process->stderr_text().find("stopped"), std::string::npos)
      << server.process->stderr_text();
  exchange in_flight = held.get();
  EXPECT_FALSE(acknowledged(in_flight));
  EXPECT_TRUE(in_flight.reset);
  for (pid_t evaluator : evaluators)
    EXPECT_TRUE(eventually([&] { return has_ended(evaluator); }, 10s)) << evaluator;
}

}  // namespace
