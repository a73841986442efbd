#include "eval_goal_parts.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {
namespace {

// ---------------------------------------------------------------------------
// Settings, all in one place

// A short load first, so that the evaluators have started.
constexpr auto kWarmTime = 300ms;

// slow-sync. The delay is slow_sync_preload's.
constexpr auto kSyncDelay = 20ms;
constexpr int kSlowSyncSetters = 8;
constexpr int kSlowSyncEvaluators = 4;  // clients of each kind of evaluation
constexpr auto kSlowSyncTime = 3s;
// The key the setters set again and again (every other set), and its
// evaluation. No other part's load reaches (7, 7, 7).
constexpr const char kHotKey[] = "|7|7|7|";

// runaways.
constexpr auto kRunawayAloneTime = 2s;
constexpr auto kRunawayRamp = 300ms;  // every runaway is running before the measurement
constexpr auto kRunawayBesideTime = 3s;
constexpr auto kRunawayTimeout = 5s;
constexpr double kRunawayThroughputGoal = 0.8;

// killed.
constexpr auto kHarmTime = 3s;
constexpr auto kHarmPeriod = 100ms;
constexpr int kKilledEvalClients = 2;
constexpr int kKilledSetClients = 1;
// A request not answered within this counts as failed (a dead server's
// refusals are retried until then).
constexpr auto kKilledTimeout = 3s;
constexpr int kGroupSignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH};

// busy.
constexpr int kSpinnersPerCpu = 2;
constexpr auto kHeavyTarget = 20ms;  // of processor time, on an idle server
constexpr uint64_t kHeavyFirstGuess = 20'000;
constexpr uint64_t kHeavyMin = 1'000;
// Each match is an entry of the table, 16 bytes: a million stays well
// inside the evaluator's 64 MiB.
constexpr uint64_t kHeavyMax = 1'000'000;
constexpr int kCalibrationRounds = 4;
constexpr uint64_t kCalibrationSamples = 3;
constexpr uint64_t kHeavyTries = 20;
constexpr auto kBusyTime = 6s;  // the heavy tries stop at this, done or not
constexpr auto kBusyTimeout = 3s;
constexpr auto kSpinnersSettle = 200ms;
constexpr int kTrivialClients = 2;
constexpr const char kTrivialRequest[] = "1+1";

// ---------------------------------------------------------------------------
// Shared

std::string evaluation_request(uint64_t) { return kEvaluationRequest; }

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// "3 failed of 2345 (2 wrong, 2 of them failure texts; 1 dropped)".
std::string failure_text(const load_result& r) {
  char text[160];
  std::snprintf(text, sizeof text,
                "%llu failed of %llu (%llu wrong, %llu of them failure texts; %llu dropped)",
                static_cast<unsigned long long>(r.failures()),
                static_cast<unsigned long long>(r.completed + r.failures()),
                static_cast<unsigned long long>(r.wrong),
                static_cast<unsigned long long>(r.error_texts),
                static_cast<unsigned long long>(r.dropped));
  return text;
}

// A p99 goal line: met when every request was answered right and the p99
// is under the goal.
goal_line p99_goal(const std::string& what, const load_result& r) {
  char line[200];
  std::snprintf(line, sizeof line, "%s p99 %s ms, max %s ms  (goal p99 < %lld ms)", what.c_str(),
                ms_text(r.percentile(0.99)).c_str(), ms_text(r.max()).c_str(),
                static_cast<long long>(kP99GoalMicros / 1000));
  return {line, r.completed > 0 && r.failures() == 0 && r.percentile(0.99) < kP99GoalMicros};
}

std::optional<uint64_t> whole_number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The evaluators the server would start: VALUE_EVALUATORS, else one per
// processor it may run on, at least 2 and at most 64.
int evaluator_count() {
  if (const char* text = std::getenv("VALUE_EVALUATORS"); text != nullptr && *text != '\0') {
    int count = std::atoi(text);
    if (count >= 1 && count <= 64) return count;
  }
  return std::clamp(static_cast<int>(server_cpus().size()), 2, 64);
}

}  // namespace

// ---------------------------------------------------------------------------
// slow-sync

bool run_slow_sync(std::vector<goal_line>* goals, reply_tally* tally) {
  std::string preload = SLOW_SYNC_PRELOAD_PATH;
  if (::access(preload.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "load_bench: slow-sync: no %s (build the target slow_sync_preload)\n",
                 preload.c_str());
    return false;
  }
  launch how{server_binary(), {"0"}};
  // A server built with AddressSanitizer refuses a library loaded before
  // its runtime unless told that this one is fine.
  how.environment = {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=verify_asan_link_order=0"};
  std::optional<running_target> server = start_value_server(how);
  if (!server) return false;
  uint16_t port = server->port;
  run_load(value_spec(port, evaluation_request, kEvaluationReply, 1, kWarmTime));

  // Every other set is of the hot key, to 1, 2, 3, ...; a reply for the hot
  // key is right if it is a whole number no larger than the largest sent.
  std::atomic<uint64_t> highest{0};
  auto set_source = [&highest](uint64_t n) {
    if (n % 2 == 1) return set_request(n);
    uint64_t value = n / 2 + 1;
    for (uint64_t seen = highest.load();
         value > seen && !highest.compare_exchange_weak(seen, value);) {
    }
    return std::string(kHotKey) + "=" + std::to_string(value) + ";";
  };
  load_plan sets = value_spec(port, set_source, "", kSlowSyncSetters, kSlowSyncTime);
  load_plan unrelated =
      value_spec(port, evaluation_request, kEvaluationReply, kSlowSyncEvaluators, kSlowSyncTime);
  load_plan hot = value_spec(
      port, [](uint64_t) { return std::string(kHotKey); }, "", kSlowSyncEvaluators, kSlowSyncTime);
  hot.check = [&highest](std::string_view reply) {
    std::optional<uint64_t> value = whole_number(reply);
    return value && *value <= highest.load();
  };
  std::printf(
      "\nEvery fsync and fdatasync of the server %lld ms slower (LD_PRELOAD of %s):\n"
      "%d clients setting keys (every other set to %s again, the rest new keys) for %.0f s,\n"
      "beside %d clients evaluating '%s' (unrelated) and %d evaluating '%s' (the key being "
      "set).\n\n",
      static_cast<long long>(kSyncDelay.count()), preload.c_str(), kSlowSyncSetters, kHotKey,
      seconds(kSlowSyncTime), kSlowSyncEvaluators, kEvaluationRequest, kSlowSyncEvaluators,
      kHotKey);
  print_load_header();
  std::vector<load_result> results = run_all({sets, unrelated, hot});
  print_load_row("set", kSlowSyncSetters, results[0]);
  print_load_row("eval", kSlowSyncEvaluators, results[1]);
  print_load_row("eval hot", kSlowSyncEvaluators, results[2]);
  for (const load_result& r : results) tally->add(r);
  // A set waits for a sync: if sets are not slow, the preload did nothing.
  bool slowed = results[0].percentile(0.5) >=
                std::chrono::duration_cast<std::chrono::microseconds>(kSyncDelay).count();
  std::printf("(sets p50 %s ms: the syncs were %s)\n", ms_text(results[0].percentile(0.5)).c_str(),
              slowed ? "slowed" : "NOT slowed; the preload library was not in effect");
  // Unslowed syncs would make the goals meaningless.
  for (auto [what, r] : {std::pair{"slow-sync: eval of an unrelated key", &results[1]},
                         std::pair{"slow-sync: eval of the key being set", &results[2]}}) {
    goals->push_back(p99_goal(what, *r));
    goals->back().met = goals->back().met && slowed;
  }
  return slowed;
}

// ---------------------------------------------------------------------------
// runaways

bool run_runaways(std::vector<goal_line>* goals, reply_tally* tally) {
  int evaluators = evaluator_count();
  int runaway_clients = std::max(0, evaluators - 1);
  std::optional<running_target> server = start_value_server();
  if (!server) return false;
  uint16_t port = server->port;
  run_load(value_spec(port, evaluation_request, kEvaluationReply, 1, kWarmTime));
  std::printf(
      "\nOne client evaluating '%s', alone for %.0f s, then for %.0f s beside %d client%s\n"
      "(E-1 of E = %d evaluators) each sending '%s' again as soon as it is stopped.\n\n",
      kEvaluationRequest, seconds(kRunawayAloneTime), seconds(kRunawayBesideTime), runaway_clients,
      runaway_clients == 1 ? "" : "s", evaluators, kRunaway);
  print_load_header();
  load_result alone =
      run_load(value_spec(port, evaluation_request, kEvaluationReply, 1, kRunawayAloneTime));
  print_load_row("eval", 1, alone);

  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  std::atomic<int> other{0};
  std::vector<std::thread> runaways;
  for (int i = 0; i < runaway_clients; ++i) {
    runaways.emplace_back([&] {
      while (!stop) {
        request_result r =
            one_request(port, kRunaway, protocol::closes, std::nullopt, kRunawayTimeout);
        if (stop) break;
        if (r.reply.find("time limit") != std::string::npos) {
          ++stopped;
        } else {
          ++other;
          std::this_thread::sleep_for(10ms);  // a refused or reset one is not sent again at once
        }
      }
    });
  }
  std::this_thread::sleep_for(kRunawayRamp);
  load_result beside =
      run_load(value_spec(port, evaluation_request, kEvaluationReply, 1, kRunawayBesideTime));
  stop = true;
  // The runaways still running end with the server.
  server->child->stop();
  for (std::thread& t : runaways) t.join();
  double ratio = alone.rate() > 0 ? beside.rate() / alone.rate() : 0.0;
  print_load_row("eval+runs", 1, beside, ratio_text(ratio, "alone"));
  std::printf("(%d runaways stopped by the time limit meanwhile, %d other replies to them)\n",
              stopped.load(), other.load());
  tally->add(alone);
  tally->add(beside);
  char line[200];
  std::snprintf(line, sizeof line,
                "runaways: %d beside, eval throughput %.2fx alone  (goal >= %gx)", runaway_clients,
                ratio, kRunawayThroughputGoal);
  goals->push_back({line, beside.failures() == 0 && ratio >= kRunawayThroughputGoal});
  goals->push_back(p99_goal("runaways: eval beside them", beside));
  return true;
}

// ---------------------------------------------------------------------------
// killed

namespace {

enum class harm { kill, stop, group };

struct harm_row {
  harm kind;
  const char* name;  // the rows' suffix
  const char* what;
};

constexpr harm_row kHarmRows[] = {
    {harm::kill, "kill", "kill -9 of an evaluator every 100 ms"},
    {harm::stop, "stop", "SIGSTOP of an evaluator, SIGCONT of the one before, every 100 ms"},
    {harm::group, "sig", "SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH in turn to the group every 100 ms"},
};

// An evaluator to harm: a running one if there is one (it holds a request),
// else the next in turn; 0 when there is none. Every child of the server
// counts, whatever its name.
pid_t pick_evaluator(pid_t server, uint64_t turn) {
  std::vector<pid_t> children = children_of(server);
  if (children.empty()) return 0;
  for (pid_t child : children) {
    if (process_state(child) == 'R') return child;
  }
  return children[turn % children.size()];
}

bool harm_rows(const harm_row& row, std::vector<goal_line>* goals, reply_tally* tally) {
  launch how{server_binary(), {"0"}};
  how.own_process_group = true;
  std::optional<running_target> server = start_value_server(how);
  if (!server) return false;
  uint16_t port = server->port;
  pid_t pid = server->child->pid();
  // The group must be the server's own, never the bench's.
  if (row.kind == harm::group && (::getpgid(pid) != pid || ::getpgid(pid) == ::getpgid(0))) {
    std::fprintf(stderr, "load_bench: killed: the server is not in a process group of its own\n");
    return false;
  }
  run_load(value_spec(port, evaluation_request, kEvaluationReply, 1, kWarmTime));

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  load_plan evals =
      value_spec(port, evaluation_request, kEvaluationReply, kKilledEvalClients, kHarmTime);
  load_plan sets = value_spec(port, set_request, "", kKilledSetClients, kHarmTime);
  for (load_plan* plan : {&evals, &sets}) {
    plan->stop = &stop;
    plan->timeout = kKilledTimeout;
  }
  std::pair<load_result, load_result> results;
  std::thread loads([&] {
    results = run_together(evals, sets);
    done = true;
  });
  int acts = 0;
  int busy = 0;  // of them, on an evaluator that was running
  pid_t stopped = 0;
  std::string ending;
  auto next = clock_type::now() + kHarmPeriod;
  // Bounded by the loads, which end at kHarmTime (plus one time-out).
  while (!done) {
    std::this_thread::sleep_until(next);
    next += kHarmPeriod;
    if (done) break;
    if (!server->child->alive()) {
      ending = server->child->ending();
      stop = true;  // every request from now on would fail the same way
      break;
    }
    uint64_t turn = static_cast<uint64_t>(acts);
    if (row.kind == harm::group) {
      // The server is ours and not reaped (alive() above), so its pid, and
      // the group of that number, are still its own.
      if (::kill(-pid, kGroupSignals[turn % std::size(kGroupSignals)]) == 0) ++acts;
      continue;
    }
    if (row.kind == harm::stop && stopped != 0) {
      signal_child(pid, stopped, SIGCONT);
      stopped = 0;
    }
    pid_t victim = pick_evaluator(pid, turn);
    if (victim == 0) continue;
    bool running = process_state(victim) == 'R';
    if (signal_child(pid, victim, row.kind == harm::kill ? SIGKILL : SIGSTOP)) {
      ++acts;
      busy += running ? 1 : 0;
      if (row.kind == harm::stop) stopped = victim;
    }
  }
  if (stopped != 0) signal_child(pid, stopped, SIGCONT);
  loads.join();
  if (ending.empty() && !server->child->alive()) ending = server->child->ending();

  print_load_row("eval " + std::string(row.name), kKilledEvalClients, results.first);
  print_load_row("set " + std::string(row.name), kKilledSetClients, results.second);
  char figure[200];
  if (row.kind == harm::group) {
    std::snprintf(figure, sizeof figure, "(%s: %d signals sent; the server %s)", row.what, acts,
                  ending.empty() ? "alive" : ("ended: " + ending).c_str());
  } else {
    std::snprintf(figure, sizeof figure, "(%s: %d, %d of them running; the server %s)", row.what,
                  acts, busy, ending.empty() ? "alive" : ("ended: " + ending).c_str());
  }
  std::printf("%s\n", figure);
  tally->add(results.first);
  tally->add(results.second);
  load_result both = results.first;
  both.add(results.second);
  char line[240];
  std::snprintf(line, sizeof line, "killed, %s: %s  (goal: none)", row.name,
                failure_text(both).c_str());
  goals->push_back({line, ending.empty() && both.completed > 0 && both.failures() == 0});
  return true;
}

}  // namespace

bool run_killed(std::vector<goal_line>* goals, reply_tally* tally) {
  std::printf(
      "\n%d clients evaluating '%s' and %d setting new keys, %.0f s per row on a fresh server\n"
      "(in a process group of its own), while the bench does what the row's line below says.\n"
      "A request not answered within %.0f s has failed.\n\n",
      kKilledEvalClients, kEvaluationRequest, kKilledSetClients, seconds(kHarmTime),
      seconds(kKilledTimeout));
  print_load_header();
  bool all_ok = true;
  for (const harm_row& row : kHarmRows) all_ok = harm_rows(row, goals, tally) && all_ok;
  return all_ok;
}

// ---------------------------------------------------------------------------
// busy

namespace {

// n matches of Lua, each put in a table (about a quarter of a µs each on
// the development machine); the reply is n.
// (No '=' anywhere, which would make it a set.)
std::string heavy_expression(uint64_t n) {
  return "(function(t) for w in string.gmatch(string.rep('a', " + std::to_string(n) +
         "), 'a') do table.insert(t, w) end return #t end)({})";
}

// The n whose expression takes about kHeavyTarget on the idle server, and
// the last measurement (its median latency).
std::pair<uint64_t, load_result> calibrate_heavy(uint16_t port) {
  uint64_t n = kHeavyFirstGuess;
  load_result last;
  for (int round = 0; round < kCalibrationRounds; ++round) {
    load_plan plan = value_spec(
        port, [n](uint64_t) { return heavy_expression(n); }, std::to_string(n), 1, 5s);
    plan.max_requests = kCalibrationSamples;
    last = run_load(plan);
    int64_t median = last.percentile(0.5);
    // The size returned is always the one last measured.
    if (last.failures() > 0 || median <= 0 || round + 1 == kCalibrationRounds) break;
    double target = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(kHeavyTarget).count());
    double scaled = static_cast<double>(n) * target / static_cast<double>(median);
    uint64_t next = std::clamp<uint64_t>(static_cast<uint64_t>(scaled), kHeavyMin, kHeavyMax);
    if (next == n || std::abs(static_cast<double>(median) - target) < target / 10) break;
    n = next;
  }
  return {n, last};
}

}  // namespace

bool run_busy(std::vector<goal_line>* goals, reply_tally* tally) {
  std::optional<running_target> server = start_value_server();
  if (!server) return false;
  uint16_t port = server->port;
  run_load(value_spec(port, evaluation_request, kEvaluationReply, 1, kWarmTime));
  auto [n, alone] = calibrate_heavy(port);
  std::vector<int> cpus = server_cpus();
  std::printf(
      "\nAn expression of about %lld ms of processor time (%llu matches of string.gmatch, its\n"
      "size measured alone first) sent one at a time, at most %llu times or for %.0f s, beside %d\n"
      "clients evaluating '%s', on the server's %zu processors shared with %d spinning\n"
      "processes each.\n\n",
      static_cast<long long>(kHeavyTarget.count()), static_cast<unsigned long long>(n),
      static_cast<unsigned long long>(kHeavyTries), seconds(kBusyTime), kTrivialClients,
      kTrivialRequest, cpus.size(), kSpinnersPerCpu);
  print_load_header();
  print_load_row("heavy", 1, alone, "  alone, the last calibration");
  tally->add(alone);

  // A copy of the binding for the lambda (clang 14 does not capture
  // structured bindings).
  uint64_t matches = n;
  load_plan heavy = value_spec(
      port, [matches](uint64_t) { return heavy_expression(matches); }, std::to_string(n), 1,
      kBusyTime);
  heavy.max_requests = kHeavyTries;
  heavy.timeout = kBusyTimeout;
  std::atomic<bool> heavy_done{false};
  load_plan trivial = value_spec(
      port, [](uint64_t) { return std::string(kTrivialRequest); }, "2", kTrivialClients, kBusyTime);
  trivial.stop = &heavy_done;
  trivial.timeout = heavy.timeout;
  load_result heavy_result;
  load_result trivial_result;
  size_t spinning = 0;
  {
    spinners busy(cpus, kSpinnersPerCpu);
    spinning = busy.count();
    std::this_thread::sleep_for(kSpinnersSettle);
    std::thread trivial_thread([&] { trivial_result = run_load(trivial); });
    heavy_result = run_load(heavy);
    heavy_done = true;
    trivial_thread.join();
  }  // the spinners are killed and reaped here
  print_load_row("heavy busy", 1, heavy_result);
  print_load_row("trivial", kTrivialClients, trivial_result);
  std::printf("(%zu spinning processes)\n", spinning);
  tally->add(heavy_result);
  tally->add(trivial_result);
  std::string heavy_name = "the " + std::to_string(kHeavyTarget.count()) + " ms expression";
  for (const auto& [what, r] :
       {std::pair<const char*, const load_result&>{heavy_name.c_str(), heavy_result},
        std::pair<const char*, const load_result&>{"trivial expressions", trivial_result}}) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "busy: %s exact in %llu of %llu, %llu time-limit or failure texts  (goal: all)",
                  what, static_cast<unsigned long long>(r.completed),
                  static_cast<unsigned long long>(r.completed + r.failures()),
                  static_cast<unsigned long long>(r.error_texts));
    goals->push_back({line, r.completed > 0 && r.failures() == 0});
  }
  return spinning == cpus.size() * kSpinnersPerCpu;
}

}  // namespace bench
