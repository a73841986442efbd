// replication_bench: a primary and its replicas on loopback, against the
// goals of replication (doc/replication.md). Parts (BENCH_ONLY names them):
//
//   catch-up    a new replica (an empty folder) of a primary of 10,000,000
//               keys: seconds until it serves the primary's last key; then a
//               replica whose own store is of another history (a full copy);
//   lag         8 clients setting on the primary, and beside them one probe
//               that sets a key on the primary and reads it on a replica
//               until it is there: the time from the acknowledgement to the
//               value seen, p50 and p99;
//   compaction  a primary of 3,000,000 keys compacts under a set every 2 ms,
//               each read on a replica until it is there: the time from
//               the acknowledgement to the value seen, p50, p99 and most;
//   throughput  8 clients setting on the primary for a few seconds, with no
//               replica, then with two (whose files are in memory when it can:
//               they stand for other hosts, with disks of their own);
//   evaluations 16 clients evaluating on a replica while its primary is idle,
//               and while the primary takes a stream of 10,000 sets a second,
//               against the same server without replication (a plain
//               server), in mirrored order: plain, idle, following,
//               following, idle, plain, each pair summed into one row.
//
// The measured server runs confined to the bench's server processors, the
// others outside them (they stand for other hosts): in the first three
// parts the primary is measured, in "evaluations" the replica (and the plain
// server in its place). Each runs in a folder of its own, killed by pid when
// its part ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "persist/store_file.h"

namespace bench {
namespace {

constexpr int32_t kCatchUpKeys = 10'000'000;
constexpr auto kCatchUpGoal = 10s;
constexpr int kSetters = 8;
constexpr int kProbes = 500;
constexpr int64_t kLagGoalMicros = 10'000;
constexpr double kThroughputGoal = 0.9;
constexpr auto kThroughputTime = 4s;
constexpr int kEvalClients = 16;
constexpr auto kEvalTime = 3s;
constexpr double kStreamSetsPerSecond = 10'000;
constexpr int kStreamSetters = 16;
constexpr double kFollowingGoal = 0.9;
constexpr int32_t kEvalStoreKeys = 100'000;
constexpr int32_t kCompactionKeys = 3'000'000;

std::string key_text(store::store_key key) {
  return "|" + std::to_string(key.a) + "|" + std::to_string(key.b) + "|" + std::to_string(key.c) +
         "|";
}

struct node {
  std::unique_ptr<server_child> process;
  uint16_t port = 0;
  uint16_t replication_port = 0;
};

// What start_node starts.
enum class role { primary, replica, plain };

// A server in dir: a primary with its replication listener, a replica of
// the primary whose replication listener is replica_of, or a server without
// replication. confined: on the server's processors (the one measured);
// unset, the primary is and the replicas are not.
std::optional<node> start_node(const std::string& dir, uint16_t replica_of,
                               std::optional<bool> confined = std::nullopt,
                               role kind = role::primary,
                               std::vector<std::string> environment = {}) {
  if (replica_of != 0) kind = role::replica;
  std::vector<std::string> args = {"0"};
  if (kind == role::primary) {
    args.insert(args.end(), {"--replication", "127.0.0.1:0"});
  } else if (kind == role::replica) {
    args.insert(args.end(), {"--replica-of", "127.0.0.1:" + std::to_string(replica_of)});
  }
  launch how(server_binary(), args);
  how.dir = dir;
  // Replicas stand for other hosts: not on the primary's processors.
  how.confined = confined.value_or(kind == role::primary);
  how.environment = {"VALUE_COMPACT_MIN_BYTES=1099511627776", "VALUE_COMPACT_IDLE_MS=86400000"};
  how.environment.insert(how.environment.end(), environment.begin(), environment.end());
  node started;
  started.process = std::make_unique<server_child>(how);
  std::optional<uint16_t> port = started.process->wait_for_port(60s);
  if (!port) {
    std::fprintf(stderr, "replication_bench: a server did not start: %s\n",
                 started.process->log_text().c_str());
    return std::nullopt;
  }
  started.port = *port;
  if (kind == role::primary) {
    std::string log = started.process->log_text();
    constexpr std::string_view kSaid = "replication on 127.0.0.1:";
    size_t at = log.find(kSaid);
    if (at == std::string::npos) return std::nullopt;
    started.replication_port = static_cast<uint16_t>(std::stoi(log.substr(at + kSaid.size())));
  }
  return started;
}

std::string reads(uint16_t port, const std::string& expression) {
  return one_request(port, expression, protocol::closes, std::nullopt).reply;
}

// Seconds until the replica reads `expected` for `expression`, or a negative
// number when it did not within `limit`; it asks again `every` so long.
double seconds_until(uint16_t port, const std::string& expression, const std::string& expected,
                     clock_type::time_point since, std::chrono::seconds limit,
                     std::chrono::microseconds every = 2ms) {
  while (clock_type::now() - since < limit) {
    if (reads(port, expression) == expected)
      return std::chrono::duration<double>(clock_type::now() - since).count();
    std::this_thread::sleep_for(every);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Part "catch-up"

bool run_catch_up(std::vector<goal_line>* goals) {
  temp_dir primary_dir("value-bench-primary");
  if (!generate_store_file(primary_dir.path(), kCatchUpKeys)) return false;
  std::optional<node> primary = start_node(primary_dir.path(), 0);
  if (!primary) return false;
  std::string last = key_text(generated_key(kCatchUpKeys - 1));
  std::string expected = reads(primary->port, last);

  temp_dir empty_dir("value-bench-replica");
  clock_type::time_point started = clock_type::now();
  std::optional<node> replica = start_node(empty_dir.path(), primary->replication_port);
  if (!replica) return false;
  double fresh = seconds_until(replica->port, last, expected, started, 120s);
  replica.reset();

  // A replica whose store is of another history: all of it is copied.
  temp_dir other_dir("value-bench-other");
  if (!generate_store_file(other_dir.path(), 1000)) return false;
  started = clock_type::now();
  std::optional<node> other = start_node(other_dir.path(), primary->replication_port);
  if (!other) return false;
  double copied = seconds_until(other->port, last, expected, started, 120s);

  std::printf("\nA primary of %d keys; a new replica serves its last key after:\n",
              kCatchUpKeys);
  std::printf("  from an empty folder:                 %.2f s\n", fresh);
  std::printf("  from a store of another history:      %.2f s (a full copy)\n\n", copied);
  char line[200];
  std::snprintf(line, sizeof line,
                "a new replica of %d keys serves them after %.2f s, %.2f s with a full copy "
                "(goal < %lld s)",
                kCatchUpKeys, fresh, copied, static_cast<long long>(kCatchUpGoal.count()));
  double goal = std::chrono::duration<double>(kCatchUpGoal).count();
  goals->push_back({line, fresh >= 0 && copied >= 0 && fresh < goal && copied < goal});
  return fresh >= 0 && copied >= 0;
}

// ---------------------------------------------------------------------------
// Part "lag"

bool run_lag(std::vector<goal_line>* goals) {
  temp_dir primary_dir("value-bench-primary");
  temp_dir replica_dir("value-bench-replica");
  std::optional<node> primary = start_node(primary_dir.path(), 0);
  if (!primary) return false;
  std::optional<node> replica = start_node(replica_dir.path(), primary->replication_port);
  if (!replica) return false;

  std::atomic<bool> stop{false};
  load_plan setters;
  setters.port = primary->port;
  setters.source = set_request;
  setters.expected = std::string();
  setters.clients = kSetters;
  setters.max_requests = 100'000'000;
  setters.duration = 600s;
  setters.stop = &stop;
  load_result background;
  std::thread load([&] { background = run_load(setters); });

  std::vector<int64_t> lags;
  int missed = 0;
  const std::string probe = "|9|9|9|";
  for (int i = 1; i <= kProbes; ++i) {
    std::string value = std::to_string(i);
    request_result set = one_request(primary->port, probe + "=" + value + ";", protocol::closes,
                                     std::string());
    if (set.result != outcome::ok) {
      ++missed;
      continue;
    }
    clock_type::time_point acknowledged = clock_type::now();
    // Asked again every 100 µs: the lag itself is of that order.
    double seconds = seconds_until(replica->port, probe, value, acknowledged, 10s, 100us);
    if (seconds < 0) {
      ++missed;
      continue;
    }
    lags.push_back(static_cast<int64_t>(seconds * 1e6));
  }
  stop.store(true);
  load.join();
  int64_t p50 = percentile_of(lags, 0.5);
  int64_t p99 = percentile_of(lags, 0.99);
  std::printf("Beside %d clients setting on the primary (%.0f sets/s): a set on the primary seen\n"
              "on the replica after p50 %s ms, p99 %s ms (%d probes, %d missed)\n\n",
              kSetters, background.rate(), ms_text(p50).c_str(), ms_text(p99).c_str(), kProbes,
              missed);
  char line[200];
  std::snprintf(line, sizeof line,
                "a set seen on a replica after p99 %s ms beside %d setting clients (goal <= %lld "
                "ms)",
                ms_text(p99).c_str(), kSetters, static_cast<long long>(kLagGoalMicros / 1000));
  goals->push_back({line, missed == 0 && p99 <= kLagGoalMicros});
  return missed == 0;
}

// ---------------------------------------------------------------------------
// Part "compaction"

// A set on the primary, then its value read on the replica: microseconds
// from the acknowledgement to the value seen, or -1 when the set failed or
// was not seen within 10 s.
int64_t lag_of_one_set(const node& primary, const node& replica, const std::string& key,
                       int value) {
  std::string text = std::to_string(value);
  request_result set =
      one_request(primary.port, key + "=" + text + ";", protocol::closes, std::string());
  if (set.result != outcome::ok) return -1;
  clock_type::time_point acknowledged = clock_type::now();
  double seconds = seconds_until(replica.port, key, text, acknowledged, 10s, 100us);
  return seconds < 0 ? -1 : static_cast<int64_t>(seconds * 1e6);
}

bool run_compaction(std::vector<goal_line>* goals) {
  temp_dir primary_dir("value-bench-primary");
  temp_dir replica_dir("value-bench-replica");
  if (!generate_store_file(primary_dir.path(), kCompactionKeys)) return false;
  // The primary compacts once its file has been left non-canonical for
  // 300 ms without a save; the replica compacts only as its primary does.
  std::optional<node> primary =
      start_node(primary_dir.path(), 0, std::nullopt, role::primary,
                 {"VALUE_COMPACT_MIN_BYTES=0", "VALUE_COMPACT_IDLE_MS=300"});
  if (!primary) return false;
  std::string last = key_text(generated_key(kCompactionKeys - 1));
  std::string expected = reads(primary->port, last);
  std::optional<node> replica = start_node(replica_dir.path(), primary->replication_port);
  if (!replica) return false;
  if (seconds_until(replica->port, last, expected, clock_type::now(), 120s) < 0) return false;

  // One set makes the file non-canonical: the compaction begins 300 ms
  // after it, and a set every 2 ms then goes on until it has ended.
  const std::string probe = "|9|9|9|";
  int value = 1;
  if (lag_of_one_set(*primary, *replica, probe, value) < 0) return false;
  std::string compacting = primary_dir.file(persist::kCompactionFileName);
  clock_type::time_point asked = clock_type::now();
  std::error_code ignored;
  while (!std::filesystem::exists(compacting, ignored)) {
    if (clock_type::now() - asked > 30s) return false;
    std::this_thread::sleep_for(100us);
  }
  clock_type::time_point began = clock_type::now();
  std::vector<int64_t> lags;
  int missed = 0;
  clock_type::time_point ended = clock_type::time_point::max();
  while (clock_type::now() - began < 120s) {
    int64_t lag = lag_of_one_set(*primary, *replica, probe, ++value);
    if (lag < 0) {
      ++missed;
    } else {
      lags.push_back(lag);
    }
    if (ended == clock_type::time_point::max() && !std::filesystem::exists(compacting, ignored))
      ended = clock_type::now();
    if (clock_type::now() - ended > 1s) break;
    std::this_thread::sleep_for(2ms);
  }
  double seconds = std::chrono::duration<double>(ended - began).count();
  int64_t p50 = percentile_of(lags, 0.5);
  int64_t p99 = percentile_of(lags, 0.99);
  int64_t most = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
  std::printf("A primary of %d keys compacts (%.2f s) under a set every 2 ms: each set seen on\n"
              "the replica after p50 %s ms, p99 %s ms, at most %s ms (%zu sets, %d missed)\n\n",
              kCompactionKeys, seconds, ms_text(p50).c_str(), ms_text(p99).c_str(),
              ms_text(most).c_str(), lags.size(), missed);
  char line[200];
  std::snprintf(line, sizeof line,
                "a set seen on a replica after at most %s ms while its primary of %d keys "
                "compacts (no goal; the replica compacts in step)",
                ms_text(most).c_str(), kCompactionKeys);
  goals->push_back({line, missed == 0});
  return missed == 0;
}

// ---------------------------------------------------------------------------
// Part "throughput"

// Where the replicas of "throughput" keep their files: replicas stand for
// other hosts, with disks of their own, but this machine has one, whose
// syncs are shared (a journalling file system commits one file's sync with
// the others'), so replicas there would slow the primary's own syncs. Memory
// (/dev/shm) is used when there is one; else the same disk, which the
// table's header then says.
std::string other_disk() {
  std::error_code ignored;
  return std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm" : "";
}

std::optional<load_result> sets_with_replicas(int replicas) {
  temp_dir primary_dir("value-bench-primary");
  std::optional<node> primary = start_node(primary_dir.path(), 0);
  if (!primary) return std::nullopt;
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<node> followers;
  for (int r = 0; r < replicas; ++r) {
    dirs.push_back(std::make_unique<temp_dir>("value-bench-replica", other_disk()));
    std::optional<node> replica = start_node(dirs.back()->path(), primary->replication_port);
    if (!replica) return std::nullopt;
    followers.push_back(std::move(*replica));
  }
  load_plan sets;
  sets.port = primary->port;
  sets.source = set_request;
  sets.expected = std::string();
  sets.clients = kSetters;
  sets.max_requests = 100'000'000;
  sets.duration = std::chrono::duration_cast<std::chrono::milliseconds>(kThroughputTime);
  sets.cpu_of = primary->process->pid();
  return run_load(sets);
}

bool run_throughput(std::vector<goal_line>* goals) {
  std::string replicas_at = other_disk().empty() ? "the primary's disk" : other_disk();
  std::printf("%d clients setting new keys on the primary for %lld s (replicas' files in %s):\n\n",
              kSetters, static_cast<long long>(kThroughputTime.count()), replicas_at.c_str());
  print_load_header();
  std::optional<load_result> alone = sets_with_replicas(0);
  print_load_row("no replica", kSetters, alone);
  std::optional<load_result> two = sets_with_replicas(2);
  print_load_row("2 replicas", kSetters, two);
  if (!alone || !two) return false;
  double ratio = alone->rate() > 0 ? two->rate() / alone->rate() : 0;
  char line[200];
  std::snprintf(line, sizeof line,
                "sets with two replicas at %.2fx the throughput without (goal >= %.1fx)", ratio,
                kThroughputGoal);
  goals->push_back({line, alone->failures() == 0 && two->failures() == 0 &&
                              ratio >= kThroughputGoal});
  return true;
}

// ---------------------------------------------------------------------------
// Part "evaluations"

// Sets on `port` at `per_second` in all, from `setters` threads each on its
// own schedule (a set that is late is sent at once, so the rate holds while
// the sets' latency stays below the threads' spacing), until *stop.
class set_stream {
 public:
  set_stream(uint16_t port, double per_second, int setters) {
    auto spacing = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(setters / per_second));
    for (int t = 0; t < setters; ++t) {
      threads_.emplace_back([this, port, spacing, t, setters] {
        clock_type::time_point next = clock_type::now() + spacing * t / setters;
        for (uint64_t n = static_cast<uint64_t>(t); !stop_.load();
             n += static_cast<uint64_t>(setters)) {
          std::this_thread::sleep_until(next);
          next += spacing;
          request_result done = one_request(port, set_request(n), protocol::closes, std::string());
          (done.result == outcome::ok ? sets_ : failures_).fetch_add(1);
        }
      });
    }
  }
  ~set_stream() { stop(); }
  set_stream(const set_stream&) = delete;
  set_stream& operator=(const set_stream&) = delete;
  void stop() {
    stop_.store(true);
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  uint64_t sets() const { return sets_.load(); }
  uint64_t failures() const { return failures_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sets_{0};
  std::atomic<uint64_t> failures_{0};
  std::vector<std::thread> threads_;
};

// An evaluation of a key of the generated store, which the stream leaves alone.
constexpr char kEvaluation[] = "|1|2|3|*2";
std::string evaluation_request(uint64_t) { return kEvaluation; }

std::optional<load_result> evaluations_on(const node& server, const std::string& expected) {
  load_plan plan;
  plan.port = server.port;
  plan.source = evaluation_request;
  plan.expected = expected;
  plan.clients = kEvalClients;
  plan.max_requests = 100'000'000;
  plan.duration = std::chrono::duration_cast<std::chrono::milliseconds>(kEvalTime);
  plan.cpu_of = server.process->pid();
  load_result result = run_load(plan);
  if (result.completed == 0) return std::nullopt;
  return result;
}

bool run_evaluations(std::vector<goal_line>* goals) {
  temp_dir plain_dir("value-bench-plain");
  temp_dir primary_dir("value-bench-primary");
  temp_dir replica_dir("value-bench-replica");
  if (!generate_store_file(plain_dir.path(), kEvalStoreKeys) ||
      !generate_store_file(primary_dir.path(), kEvalStoreKeys))
    return false;
  // The replica and the plain server are measured, on the server's
  // processors, one at a time; the primary stands for another host.
  std::optional<node> plain = start_node(plain_dir.path(), 0, true, role::plain);
  std::optional<node> primary = start_node(primary_dir.path(), 0, false);
  if (!plain || !primary) return false;
  std::optional<node> replica = start_node(replica_dir.path(), primary->replication_port, true);
  if (!replica) return false;
  std::string last = key_text(generated_key(kEvalStoreKeys - 1));
  if (seconds_until(replica->port, last, reads(primary->port, last), clock_type::now(), 60s) < 0) {
    std::fprintf(stderr, "replication_bench: the replica did not catch up: %s\n",
                 replica->process->log_text().c_str());
    return false;
  }

  std::optional<load_result> alone;
  std::optional<load_result> idle;
  std::optional<load_result> following;
  std::string expected = reads(plain->port, kEvaluation);
  auto measure_into = [&expected](std::optional<load_result>* sum, const node& server) {
    std::optional<load_result> one = evaluations_on(server, expected);
    if (!one) {
      std::fprintf(stderr, "replication_bench: no evaluation was answered: %s\n",
                   server.process->log_text().c_str());
      return false;
    }
    if (*sum) {
      (*sum)->add(*one);
    } else {
      *sum = std::move(one);
    }
    return true;
  };
  bool ok = measure_into(&alone, *plain) && measure_into(&idle, *replica);
  double stream_rate = 0;
  uint64_t stream_failures = 0;
  if (ok) {
    set_stream stream(primary->port, kStreamSetsPerSecond, kStreamSetters);
    std::this_thread::sleep_for(1s);  // the stream settles
    uint64_t sets_before = stream.sets();
    clock_type::time_point began = clock_type::now();
    ok = measure_into(&following, *replica) && measure_into(&following, *replica);
    stream_rate = static_cast<double>(stream.sets() - sets_before) /
                  std::chrono::duration<double>(clock_type::now() - began).count();
    stream.stop();
    stream_failures = stream.failures();
  }
  ok = ok && measure_into(&idle, *replica) && measure_into(&alone, *plain);

  std::printf(
      "\n%d clients evaluating for 2 x %lld s on a server on the bench's server "
      "processors:\n\n",
      kEvalClients, static_cast<long long>(kEvalTime.count()));
  print_load_header();
  print_load_row("plain", kEvalClients, alone);
  print_load_row("replica", kEvalClients, idle);
  char notes[100];
  std::snprintf(notes, sizeof notes, "  primary: %.0f sets/s, %llu failed", stream_rate,
                static_cast<unsigned long long>(stream_failures));
  print_load_row("following", kEvalClients, following, notes);
  std::printf(
      "\nplain: the server without replication; replica: a replica, its primary idle;\n"
      "following: the same replica while its primary takes %.0f sets/s\n\n",
      kStreamSetsPerSecond);
  if (!ok || !alone || !idle || !following) return false;
  double ratio = alone->rate() > 0 ? following->rate() / alone->rate() : 0;
  double to_idle = idle->rate() > 0 ? following->rate() / idle->rate() : 0;
  char line[240];
  std::snprintf(line, sizeof line,
                "evaluations on a replica following %.0f sets/s at %.2fx the server without "
                "replication (%.2fx the same replica, primary idle) (goal >= %.1fx)",
                stream_rate, ratio, to_idle, kFollowingGoal);
  bool stream_held = stream_rate >= 0.95 * kStreamSetsPerSecond && stream_failures == 0;
  goals->push_back({line, stream_held && alone->failures() == 0 && idle->failures() == 0 &&
                              following->failures() == 0 && ratio >= kFollowingGoal});
  return true;
}

}  // namespace
}  // namespace bench

int main(int argc, char**) {
  using namespace bench;
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  std::string pinned = pin_load_generator();
  if (argc != 1) {
    std::fprintf(stderr,
                 "usage: replication_bench (BENCH_ONLY=catch-up,lag,compaction,throughput,evaluations)\n");
    return 2;
  }
  std::printf("value-server: %s\nservers on CPUs %s; %s\n", server_binary().c_str(),
              server_cpus_text().c_str(), pinned.c_str());
  std::fflush(stdout);
  std::vector<goal_line> goals;
  struct part {
    const char* name;
    bool (*run)(std::vector<goal_line>*);
  } parts[] = {{"catch-up", run_catch_up},
               {"lag", run_lag},
               {"compaction", run_compaction},
               {"throughput", run_throughput},
               {"evaluations", run_evaluations}};
  bool ok = true;
  int ran = 0;
  for (const part& p : parts) {
    if (!selected("replication", p.name)) continue;
    ++ran;
    if (!p.run(&goals)) {
      std::printf("(part %s did not complete)\n", p.name);
      ok = false;
    }
    std::fflush(stdout);
  }
  if (ran == 0) {
    std::printf("replication_bench: nothing selected by BENCH_ONLY=%s\n", only_text().c_str());
    return 0;
  }
  std::printf("\nGoals, from this run:\n");
  print_goals(goals);
  return ok ? 0 : 1;
}
