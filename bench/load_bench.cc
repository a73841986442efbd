// load_bench: what one connection per request costs, what the value server
// adds to it, and how both hold up with many clients at once and beside
// slow syncs, runaways, killed evaluators and busy cores.
//
// Every server measured runs confined to the server's processors
// (BENCH_SERVER_CPUS, default 0-3, as `taskset -c` does), each a child
// process of this bench in a fresh temporary folder; the bench pins itself,
// and so its client threads, to the other processors.
//
// Part "table" drives these targets over loopback TCP at C = 1, 4, 16, 64
// and 256 concurrent client threads, one connection per request:
//   null        the floor: an epoll server written here, one thread
//               (non-blocking listener with a backlog of SOMAXCONN, every
//               pending connection accepted at once), that receives once,
//               replies one byte and closes;
//   null-N      the same loop on N threads, N the server's thread count
//               (VALUE_IO_THREADS, else the server's processors), each with
//               its own epoll, sharing one listener through EPOLLEXCLUSIVE
//               (or, with BENCH_NULL_MODE=reuseport, each with its own
//               SO_REUSEPORT listener; both: a row each);
//   null_iso    the floor of a server that evaluates in other processes:
//               null-N's threads, each handing every request to a worker
//               process of its own over a socketpair and sending the
//               worker's reply (floor_servers.h);
//   eval        value-server with the evaluation request "|1|2|3|*2";
//   redis-eval  redis-server (Debian's) with EVAL "return 2*2.5" 0;
//   redis-set   redis-server with SET of a new key, appendonly yes and
//               appendfsync always (each write durable before its reply);
//   set         value-server with set requests, each for a key not set
//               before, so every request adds a key and is durable before
//               its connection closes.
// Every row also gives the processor time per request of the server and
// all its processes (user + system, from /proc, over the measured runs).
// With BENCH_BASELINE_BINARY=/path/to/value-server, "eval main" and "set
// main" rows run that binary beside ours, in the same mirrored order.
// Besides the table it writes load.csv and load.svg (gnuplot) into
// BENCH_OUT (default build/bench-results).
//
// Part "beside": 16 clients setting new keys beside 240 clients evaluating.
// Part "big-store": a three-key set at a store of 9,999,000 keys, and
// evaluations alone and beside it.
// Part "apply": 10,000 to 1,000,000 distinct keys applied in this process,
// to show that the cost per key does not grow with the keys already held.
// Part "overrun": an evaluation that overruns and the request after it.
// Part "held": ordinary requests while 100 silent connections and two
// runaway evaluations are held open.
// Parts "slow-sync", "runaways", "killed", "busy": evaluations beside syncs
// that take 20 ms, beside runaways on all evaluators but one, while
// evaluators are killed or stopped or the server's group is signalled, and
// on cores shared with spinning processes (eval_goal_parts.h).
// Every reply of the value server is checked; the goals of every part are
// printed at the end, with the count of wrong replies and dropped requests.
//
// Usage: load_bench                 every part selected by BENCH_ONLY
//        load_bench --row TARGET C [PORT]   one row alone, for a profiler
//        load_bench --null-server THREADS reuseport|exclusive   (internal)
//        load_bench --null-iso-server THREADS                   (internal)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/gcc12_restrict.h"
#include "eval_goal_parts.h"
#include "floor_servers.h"
#include "load_rows.h"
#include "store/record.h"
#include "store/store.h"

namespace {

using namespace bench;

// ---------------------------------------------------------------------------
// Settings, all in one place

constexpr int kClientCounts[] = {1, 4, 16, 64, 256};
// Each run stops at whichever comes first.
constexpr auto kMeasureTime = 1s;
constexpr uint64_t kMaxRequests = 200'000;
// Requests before the measurement, so the first connections' set-up costs
// (page faults, the evaluators' start) are not measured.
constexpr uint64_t kWarmupRequests = 50;
constexpr const char kStuckMatch[] = "string.find(('a'):rep(2000),'a*a*a*b')";

// Goals, checked in the summary.
constexpr double kEvalOverNullIsoGoal = 0.9;     // every C
constexpr double kEvalOverNullNGoal = 0.8;       // C >= 16, over the N-thread null
constexpr double kEvalCpuOverNullIsoGoal = 1.5;  // processor time per request, at most
constexpr double kSetCpuOverRedisGoal = 1.5;     // processor time per request, at most
constexpr double kEvalMedianOverNullGoal = 1.2;  // C = 1, p50 over the one-thread null's, at most
constexpr double kSetOverRedisGoal = 2.0;        // C >= 16
constexpr double kSetOverRedisAtOneGoal = 1.0;   // C = 1
// "Not slower than main": a ratio within run-to-run noise of 1 counts.
constexpr double kNotSlowerGoal = 0.95;

// Part "beside".
constexpr int kBesideSetClients = 16;
constexpr int kBesideEvalClients = 240;
constexpr auto kBesideTime = 3s;

// Part "big-store": 1,000 keys short of the table's 10,000,000, so that the
// three-key sets add keys.
constexpr int32_t kBigStoreKeys = 9'999'000;
constexpr int kBigSets = 300;  // at most, three new keys each
constexpr auto kBigSetPause = 10ms;
constexpr auto kBigTime = 3s;
constexpr int kBigEvalClients = 4;
// (9, 9, 99999) is key 9,999,999 of the generated store: never set here.
constexpr const char kBigEvaluationRequest[] = "|9|9|99999|*2";

// Part "held".
constexpr int kSilentConnections = 100;
constexpr int kHeldOpenClients = 4;
// Each row; the two held rows together stay below the server's 5 s receive
// time-out, so the silent connections are held throughout.
constexpr auto kHeldOpenTime = 1500ms;

constexpr int kStoreKeyCounts[] = {10'000, 100'000, 1'000'000};

// ---------------------------------------------------------------------------
// Targets

std::string evaluation_request(uint64_t) { return kEvaluationRequest; }

// RESP: an array of bulk strings.
std::string redis_command(const std::vector<std::string>& words) {
  // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  std::string command = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& word : words) {
    command += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
  }
  VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
  return command;
}

std::string redis_set_request(uint64_t n) {
  return redis_command({"SET", "key:" + std::to_string(n), "1.5"});
}

std::string redis_eval_request(uint64_t) { return redis_command({"EVAL", "return 2*2.5", "0"}); }

std::string own_binary() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

enum class server_kind { null, value, redis };

struct target {
  std::string name;
  server_kind server;
  std::vector<std::string> args;  // of the null server, or the value-server binary (value)
  std::string binary;             // value-server's
  request_source source;
  protocol kind;
  std::string expected;  // the reply every request must get
  bool ours = false;     // the value-server under test (counted in the tally)
};

const char* null_mode_text(bool exclusive) {
  return exclusive ? "one listener shared with EPOLLEXCLUSIVE"
                   : "a SO_REUSEPORT listener per thread";
}

// BENCH_NULL_MODE: exclusive (the default: the faster of the two on the
// development machine, by a fifth at C = 1 to 64), reuseport, or both.
std::vector<bool> null_modes() {
  const char* mode = std::getenv("BENCH_NULL_MODE");
  std::string_view text = mode != nullptr ? mode : "";
  if (text == "reuseport") return {false};
  if (text == "both") return {false, true};
  return {true};
}

std::vector<target> table_targets() {
  int threads = server_thread_count();
  std::vector<target> targets;
  targets.push_back({"null", server_kind::null, {"--null-server", "1", "reuseport"}, "",
                     evaluation_request, protocol::closes, "5"});
  // With one server thread the N-thread floor is the one-thread floor.
  std::vector<bool> modes = threads > 1 ? null_modes() : std::vector<bool>{};
  for (bool exclusive : modes) {
    std::string name = "null-" + std::to_string(threads);
    if (modes.size() > 1) name += exclusive ? "x" : "r";
    targets.push_back({name,
                       server_kind::null,
                       {"--null-server", std::to_string(threads), exclusive ? "exclusive" : "reuseport"},
                       "",
                       evaluation_request,
                       protocol::closes,
                       "5"});
  }
  targets.push_back({"null_iso", server_kind::null, {"--null-iso-server", std::to_string(threads)},
                     "", evaluation_request, protocol::closes, "5"});
  // (1, 2, 3) is never set.
  targets.push_back({"eval", server_kind::value, {}, server_binary(), evaluation_request,
                     protocol::closes, kEvaluationReply, true});
  if (!baseline_binary().empty()) {
    targets.push_back({"eval main", server_kind::value, {}, baseline_binary(), evaluation_request,
                       protocol::closes, "0"});
  }
  targets.push_back({"redis-eval", server_kind::redis, {}, "", redis_eval_request, protocol::redis,
                     ":5\r\n"});
  targets.push_back({"redis-set", server_kind::redis, {}, "", redis_set_request, protocol::redis,
                     "+OK\r\n"});
  targets.push_back({"set", server_kind::value, {}, server_binary(), set_request, protocol::closes,
                     "", true});
  if (!baseline_binary().empty()) {
    targets.push_back(
        {"set main", server_kind::value, {}, baseline_binary(), set_request, protocol::closes, ""});
  }
  return targets;
}

// A started target and its port; nullopt (with a message) if it did not
// start, or is not installed (Redis).
std::optional<running_target> start_target(const target& t) {
  running_target running;
  if (t.server == server_kind::redis) {
    std::string redis = redis_binary();
    if (redis.empty()) return std::nullopt;
    uint16_t chosen = free_port();
    running.child = std::make_unique<server_child>(
        launch{redis,
               {"--port", std::to_string(chosen), "--bind", "127.0.0.1", "--dir", ".",
                "--appendonly", "yes", "--appendfsync", "always", "--save", "",
                "--protected-mode", "no", "--daemonize", "no", "--maxclients", "10000"}});
    if (running.child->wait_for_listener(chosen)) running.port = chosen;
  } else {
    std::string binary = t.server == server_kind::null ? own_binary() : t.binary;
    std::vector<std::string> args = t.server == server_kind::null ? t.args : std::vector<std::string>{"0"};
    running.child = std::make_unique<server_child>(launch{binary, args});
    if (std::optional<uint16_t> port = running.child->wait_for_port()) running.port = *port;
  }
  if (running.port == 0) {
    std::fprintf(stderr, "load_bench: %s did not start (%s): %s\n", t.name.c_str(),
                 running.child->ending().c_str(), running.child->log_text().c_str());
    return std::nullopt;
  }
  return running;
}

load_plan spec_for(const target& t, uint16_t port, int clients) {
  load_plan plan;
  plan.port = port;
  plan.source = t.source;
  plan.kind = t.kind;
  plan.expected = t.expected;
  plan.clients = clients;
  plan.first_number = kWarmupRequests;
  plan.max_requests = kMaxRequests;
  plan.duration = kMeasureTime;
  return plan;
}

// One run on a freshly started server, so each starts from an empty store
// (or an empty Redis).
std::optional<load_result> measure(const target& t, int clients) {
  std::optional<running_target> running = start_target(t);
  if (!running) return std::nullopt;
  load_plan warmup = spec_for(t, running->port, 1);
  warmup.first_number = 0;
  warmup.max_requests = kWarmupRequests;
  run_load(warmup);
  load_plan plan = spec_for(t, running->port, clients);
  plan.cpu_of = running->child->pid();
  return run_load(plan);
}

// ---------------------------------------------------------------------------
// Results: CSV and SVG

struct table_row {
  std::string target;
  int clients;
  std::optional<load_result> result;
};

std::string csv_name(std::string name) {
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// cpu_us_per_req is the server's processor time per request (empty when
// it could not be taken).
bool write_csv(const std::string& path, const std::vector<table_row>& rows) {
  std::ofstream out(path);
  out << "target,clients,requests,failed,wrong,error_texts,dropped,slow,req_per_s,p50_us,p99_us,"
         "max_us,cpu_us_per_req\n";
  for (const table_row& row : rows) {
    if (!row.result) continue;
    const load_result& r = *row.result;
    char cpu[32] = "";
    if (double us = r.cpu_us_per_request(); us >= 0) std::snprintf(cpu, sizeof cpu, "%.1f", us);
    char line[256];
    std::snprintf(line, sizeof line, "%s,%d,%llu,%llu,%llu,%llu,%llu,%llu,%.0f,%lld,%lld,%lld,%s\n",
                  csv_name(row.target).c_str(), row.clients,
                  static_cast<unsigned long long>(r.completed),
                  static_cast<unsigned long long>(r.failures()),
                  static_cast<unsigned long long>(r.wrong),
                  static_cast<unsigned long long>(r.error_texts),
                  static_cast<unsigned long long>(r.dropped),
                  static_cast<unsigned long long>(r.slow), r.rate(),
                  static_cast<long long>(r.percentile(0.5)),
                  static_cast<long long>(r.percentile(0.99)), static_cast<long long>(r.max()), cpu);
    out << line;
  }
  return static_cast<bool>(out);
}

bool have_gnuplot() {
  for (const char* candidate : {"/usr/bin/gnuplot", "/usr/local/bin/gnuplot"}) {
    if (::access(candidate, X_OK) == 0) return true;
  }
  return false;
}

// Throughput, p99 and processor time per request by C, one line per target,
// side by side; the data goes into the script as gnuplot data blocks, so
// the script stands alone.
bool write_svg(const std::string& dir, const std::vector<table_row>& rows,
               const std::vector<target>& targets, const std::string& title) {
  std::string script_path = dir + "/load.gp";
  std::ofstream script(script_path);
  std::vector<std::string> plotted;
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string block;
    for (const table_row& row : rows) {
      if (row.target != targets[i].name || !row.result) continue;
      // A processor time not taken is gnuplot's missing value.
      char cpu[32] = "NaN";
      if (double us = row.result->cpu_us_per_request(); us >= 0)
        std::snprintf(cpu, sizeof cpu, "%.1f", us);
      char line[128];
      std::snprintf(line, sizeof line, "%d %.0f %.3f %s\n", row.clients, row.result->rate(),
                    static_cast<double>(row.result->percentile(0.99)) / 1000.0, cpu);
      block += line;
    }
    if (block.empty()) continue;
    script << "$t" << i << " << EOD\n" << block << "EOD\n";
    // The floors dashed, the servers solid.
    plotted.push_back("$t" + std::to_string(i) + " using 1:COLUMN with linespoints lt " +
                      std::to_string(i + 1) + " lw 2 pt " + std::to_string(i + 1) +
                      " ps 1.2 dt " + (targets[i].server == server_kind::null ? "2" : "1") +
                      " title '" + targets[i].name + "' noenhanced");
  }
  if (plotted.empty()) return false;
  auto plot_line = [&](const char* column) {
    std::string line = "plot ";
    for (size_t i = 0; i < plotted.size(); ++i) {
      std::string entry = plotted[i];
      entry.replace(entry.find("COLUMN"), 6, column);
      line += (i == 0 ? "" : ", ") + entry;
    }
    return line + "\n";
  };
  script << "set terminal svg size 1500,460 dynamic font 'sans,12' background rgb 'white'\n"
         << "set output '" << dir << "/load.svg'\n"
         << "set multiplot layout 1,3 title '" << title << "'\n"
         << "set logscale x 2\nset xtics (1, 4, 16, 64, 256)\nset xrange [0.8:320]\n"
         << "set grid\nset key top left font ',10'\nset xlabel 'concurrent clients C'\n"
         << "set ylabel 'requests per second'\nset yrange [0:*]\nset format y '%.0s%c'\n"
         << plot_line("2") << "set logscale y\nset yrange [*:*]\nset format y '%g'\n"
         << "set ylabel 'p99 latency, ms'\nset key top left\n"
         << plot_line("3") << "set ylabel 'server processor time per request, \u00b5s'\n"
         << "set key top right\n"
         << plot_line("4") << "unset multiplot\n";
  script.close();
  std::string command = "gnuplot '" + script_path + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

void write_results(const std::vector<table_row>& rows, const std::vector<target>& targets) {
  std::string dir = results_dir();
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  std::string csv = dir + "/load.csv";
  if (error || !write_csv(csv, rows)) {
    std::printf("\n(could not write %s)\n", csv.c_str());
    return;
  }
  if (!have_gnuplot()) {
    std::printf("\nTable written to %s; no plot: gnuplot is not installed "
                "(apt-get install -y gnuplot-nox).\n", csv.c_str());
    return;
  }
  std::string title = "One connection per request; servers on CPUs " + server_cpus_text() +
                      ", " + std::to_string(server_thread_count()) + " server threads";
  if (write_svg(dir, rows, targets, title)) {
    std::printf("\nTable written to %s, plot to %s/load.svg.\n", csv.c_str(), dir.c_str());
  } else {
    std::printf("\nTable written to %s; gnuplot failed on %s/load.gp.\n", csv.c_str(), dir.c_str());
  }
}

// ---------------------------------------------------------------------------
// Part "table": the targets at each concurrency

std::vector<int> client_counts() {
  std::vector<int> counts;
  if (const char* text = std::getenv("BENCH_CLIENTS"); text != nullptr && *text != '\0') {
    // A list of numbers as BENCH_SERVER_CPUS takes it: "1,64" or "1-4".
    for (int c : parse_cpu_list(text)) {
      if (c > 0) counts.push_back(c);
    }
  }
  if (counts.empty()) counts.assign(std::begin(kClientCounts), std::end(kClientCounts));
  return counts;
}

bool run_row(std::string_view name, int clients, uint16_t port) {
  for (const target& t : table_targets()) {
    if (name != t.name) continue;
    std::optional<load_result> r = port == 0 ? measure(t, clients)
                                             : std::optional<load_result>(
                                                   run_load(spec_for(t, port, clients)));
    print_load_row(t.name, clients, r);
    return r.has_value();
  }
  std::fprintf(stderr, "load_bench: no target %.*s\n", static_cast<int>(name.size()), name.data());
  return false;
}

bool run_table(std::vector<goal_line>* goals, reply_tally* tally) {
  if (own_binary().empty()) {
    std::fprintf(stderr, "load_bench: cannot find its own binary\n");
    return false;
  }
  std::vector<target> targets = table_targets();
  int threads = server_thread_count();
  std::string null_n = threads > 1 ? "null-" + std::to_string(threads) : "null";
  std::printf(
      "One connection per request over 127.0.0.1; each row two runs of at most %llu requests or\n"
      "%.1f s, on a fresh server each, the targets in mirrored order.\n"
      "Latency: connect (with retries after refusals) to the reply. >=100ms: requests that\n"
      "took 100 ms or more (a dropped SYN costs a second). failed: wrong replies and dropped\n"
      "requests. cpu: the server's processor time (user + system, its processes and threads\n"
      "together) per request answered.\n%s.\n"
      "null_iso: %d thread%s, each with a worker process of its own on a socketpair.\n"
      "Redis: %s.\n",
      static_cast<unsigned long long>(kMaxRequests),
      std::chrono::duration<double>(kMeasureTime).count(),
      threads == 1 ? "One server thread: the N-thread floor is the one-thread floor, null"
                   : (null_n + ": " + std::to_string(threads) + " threads, " +
                      (null_modes().size() > 1 ? "'r' SO_REUSEPORT listeners, 'x' EPOLLEXCLUSIVE"
                                               : null_mode_text(null_modes()[0])))
                         .c_str(),
      threads, threads == 1 ? "" : "s",
      redis_binary().empty() ? "not installed (apt-get install -y redis-server), rows n/a"
                             : "appendonly yes, appendfsync always, save ''");
  if (!baseline_binary().empty())
    std::printf("main: %s\n", baseline_binary().c_str());
  std::printf("\n");
  print_load_header();
  std::vector<table_row> all_rows;
  bool all_ok = true;
  for (int clients : client_counts()) {
    // Each target twice, in the order A B C D E E D C B A, so that a drift
    // in the machine's speed (the disk's sync time varies by a factor of
    // three from one second to the next here) falls on all of them alike.
    std::map<std::string, std::optional<load_result>> rows;
    for (size_t pass = 0; pass < 2 * targets.size(); ++pass) {
      size_t i = pass < targets.size() ? pass : 2 * targets.size() - 1 - pass;
      const target& t = targets[i];
      std::optional<load_result> r = measure(t, clients);
      if (!r && t.server != server_kind::redis) all_ok = false;
      if (r && t.ours) tally->add(*r);
      if (pass < targets.size()) {
        rows[t.name] = r;
        continue;
      }
      if (r && rows[t.name]) rows[t.name]->add(*r);
      else rows[t.name] = std::nullopt;
    }
    auto rate = [&](const std::string& name) {
      return rows.count(name) != 0 && rows[name] ? rows[name]->rate() : 0.0;
    };
    // Processor time per request; 0 when not measured.
    auto cpu = [&](const std::string& name) {
      return rows.count(name) != 0 && rows[name] ? std::max(rows[name]->cpu_us_per_request(), 0.0)
                                                 : 0.0;
    };
    auto over = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    // The N-thread floor: the faster where both were measured.
    double null_n_rate = std::max({rate(null_n), rate(null_n + "r"), rate(null_n + "x")});
    for (const target& t : targets) {
      std::string notes;
      if (t.name == "eval" || t.name == "eval main") {
        notes = ratio_text(over(rate(t.name), rate("null")), "null") +
                (threads > 1 ? ratio_text(over(rate(t.name), null_n_rate), null_n.c_str()) : "") +
                ratio_text(over(rate(t.name), rate("null_iso")), "null_iso") +
                ratio_text(over(cpu(t.name), cpu("null_iso")), "cpu of null_iso");
      } else if (t.name == "set" || t.name == "set main") {
        notes = ratio_text(over(rate(t.name), rate("redis-set")), "redis-set") +
                ratio_text(over(cpu(t.name), cpu("redis-set")), "cpu of redis-set");
      }
      if ((t.name == "eval" || t.name == "set") && !baseline_binary().empty()) {
        std::string main_row = t.name + " main";
        notes += ratio_text(over(rate(t.name), rate(main_row)), "main") +
                 ratio_text(over(cpu(t.name), cpu(main_row)), "cpu of main");
      }
      print_load_row(t.name, clients, rows[t.name], notes);
      all_rows.push_back({t.name, clients, rows[t.name]});
    }

    // A ratio goal: met when both figures were measured and the ratio is at
    // least (or, for costs, at most) the goal.
    auto ratio_goal = [&](const std::string& what, double ratio, double goal, bool at_most) {
      char figure[32] = "  n/a";
      if (ratio > 0) std::snprintf(figure, sizeof figure, "%5.2fx", ratio);
      char line[200];
      std::snprintf(line, sizeof line, "C=%-3d %-24s %s  (goal %s %gx)", clients, what.c_str(),
                    figure, at_most ? "<=" : ">=", goal);
      goals->push_back({line, ratio > 0 && (at_most ? ratio <= goal : ratio >= goal)});
    };
    ratio_goal("eval/null_iso", over(rate("eval"), rate("null_iso")), kEvalOverNullIsoGoal, false);
    if (clients >= 16) {
      ratio_goal("eval/" + null_n, over(rate("eval"), null_n_rate), kEvalOverNullNGoal, false);
    }
    ratio_goal("eval cpu/null_iso cpu", over(cpu("eval"), cpu("null_iso")),
               kEvalCpuOverNullIsoGoal, true);
    if (clients == 1) {
      auto p50 = [&](const std::string& name) {
        return rows[name] ? static_cast<double>(rows[name]->percentile(0.5)) : 0.0;
      };
      ratio_goal("eval p50/null p50", over(p50("eval"), p50("null")), kEvalMedianOverNullGoal,
                 true);
    }
    if (clients == 1 || clients >= 16) {
      ratio_goal("set/redis-set", over(rate("set"), rate("redis-set")),
                 clients == 1 ? kSetOverRedisAtOneGoal : kSetOverRedisGoal, false);
    }
    ratio_goal("set cpu/redis-set cpu", over(cpu("set"), cpu("redis-set")), kSetCpuOverRedisGoal,
               true);
    if (clients == 256) {
      for (const char* name : {"eval", "set"}) {
        const std::optional<load_result>& r = rows[name];
        uint64_t slow = r ? r->slow + r->dropped : 0;
        char line[200];
        std::snprintf(line, sizeof line, "C=256 %-4s requests of >= 100 ms: %llu, max %s ms  (goal: none)",
                      name, static_cast<unsigned long long>(slow),
                      r ? ms_text(r->max()).c_str() : "n/a");
        goals->push_back({line, r && r->completed > 0 && slow == 0 && r->max() < kSlowMicros});
      }
    }
    if (!baseline_binary().empty()) {
      for (const std::string name : {"eval", "set"}) {
        ratio_goal(name + "/main", over(rate(name), rate(name + " main")), kNotSlowerGoal, false);
      }
    }
    std::printf("\n");
  }
  write_results(all_rows, targets);
  return all_ok;
}

// ---------------------------------------------------------------------------
// Part "beside": sets beside a crowd of evaluating clients

bool run_beside(std::vector<goal_line>* goals, reply_tally* tally) {
  std::optional<running_target> server = start_value_server();
  if (!server) return false;
  run_load(value_spec(server->port, evaluation_request, "0", 1, kMeasureTime));
  std::printf(
      "\n%d clients setting new keys beside %d clients evaluating '%s', together for %.0f s.\n\n",
      kBesideSetClients, kBesideEvalClients, kEvaluationRequest,
      std::chrono::duration<double>(kBesideTime).count());
  print_load_header();
  load_plan sets = value_spec(server->port, set_request, "", kBesideSetClients, kBesideTime);
  load_plan evals =
      value_spec(server->port, evaluation_request, "0", kBesideEvalClients, kBesideTime);
  auto [set_result, eval_result] = run_together(sets, evals);
  print_load_row("set", kBesideSetClients, set_result);
  print_load_row("eval", kBesideEvalClients, eval_result);
  tally->add(set_result);
  tally->add(eval_result);
  char line[200];
  std::snprintf(line, sizeof line, "sets beside %d evaluating: set p99 %s ms  (goal < %lld ms)",
                kBesideEvalClients, ms_text(set_result.percentile(0.99)).c_str(),
                static_cast<long long>(kP99GoalMicros / 1000));
  goals->push_back({line, set_result.completed > 0 && set_result.failures() == 0 &&
                              set_result.percentile(0.99) < kP99GoalMicros});
  return true;
}

// ---------------------------------------------------------------------------
// Part "big-store": a three-key set at 10,000,000 keys

std::string three_key_set(int r) {
  std::string text;
  for (int j = 0; j < 3; ++j) {
    store::store_key key = generated_key(kBigStoreKeys + 3 * r + j);
    // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    text += "|" + std::to_string(key.a) + "|" + std::to_string(key.b) + "|" +
            std::to_string(key.c) + "|";
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
  }
  return text + "=" + std::to_string(r + 1) + ";";
}

// One client sending three-key sets one at a time, a pause between them,
// for `duration` or kBigSets sets.
load_result paced_three_key_sets(uint16_t port, std::chrono::milliseconds duration) {
  load_result result;
  auto start = clock_type::now();
  for (int r = 0; r < kBigSets && clock_type::now() - start < duration; ++r) {
    request_result one = one_request(port, three_key_set(r), protocol::closes, std::string());
    result.refusals += one.refusals;
    if (one.result == outcome::ok) {
      result.latencies_us.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(one.latency).count());
    } else if (one.result == outcome::dropped) {
      ++result.dropped;
    } else {
      ++result.wrong;
    }
    std::this_thread::sleep_for(kBigSetPause);
  }
  result.wall = clock_type::now() - start;
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  result.completed = result.latencies_us.size();
  return result;
}

bool run_big_store(std::vector<goal_line>* goals, reply_tally* tally) {
  temp_dir dir("value-bench-big");
  auto generate_start = clock_type::now();
  if (!generate_store_file(dir.path(), kBigStoreKeys)) return false;
  double generate_s = std::chrono::duration<double>(clock_type::now() - generate_start).count();
  auto load_start = clock_type::now();
  std::optional<running_target> server = start_value_server(dir.path(), 60s);
  if (!server) return false;
  double load_s = std::chrono::duration<double>(clock_type::now() - load_start).count();
  std::printf(
      "\nA store of %d keys (written in %.1f s, the server up %.1f s after its start): %d\n"
      "clients evaluating '%s' alone for %.0f s, then beside one client sending three-key sets\n"
      "('%s', three new keys each) one at a time with %lld ms between them.\n\n",
      kBigStoreKeys, generate_s, load_s, kBigEvalClients, kBigEvaluationRequest,
      std::chrono::duration<double>(kBigTime).count(), three_key_set(0).c_str(),
      static_cast<long long>(kBigSetPause.count()));
  print_load_header();
  run_load(value_spec(server->port, [](uint64_t) { return std::string(kBigEvaluationRequest); },
                      "0", 1, 500ms));
  load_plan evals = value_spec(server->port,
                               [](uint64_t) { return std::string(kBigEvaluationRequest); }, "0",
                               kBigEvalClients, kBigTime);
  load_result alone = run_load(evals);
  print_load_row("eval", kBigEvalClients, alone);
  load_result sets;
  load_result beside;
  std::thread setter([&] { sets = paced_three_key_sets(server->port, kBigTime); });
  beside = run_load(evals);
  setter.join();
  print_load_row("eval+sets", kBigEvalClients, beside);
  print_load_row("3-key set", 1, sets);
  for (const load_result* r : {&alone, &beside, &sets}) tally->add(*r);

  char line[200];
  std::snprintf(line, sizeof line, "three-key set at %s keys: p99 %s ms, max %s ms  (goal < %lld ms)",
                "9,999,000", ms_text(sets.percentile(0.99)).c_str(), ms_text(sets.max()).c_str(),
                static_cast<long long>(kP99GoalMicros / 1000));
  goals->push_back({line, sets.completed > 0 && sets.failures() == 0 &&
                              sets.percentile(0.99) < kP99GoalMicros});
  std::snprintf(line, sizeof line,
                "eval p99 beside three-key sets %s ms, alone %s ms  (goal <= %.0fx or +%lld ms)",
                ms_text(beside.percentile(0.99)).c_str(), ms_text(alone.percentile(0.99)).c_str(),
                kUnaffectedFactor, static_cast<long long>(kUnaffectedSlackMicros / 1000));
  goals->push_back({line, beside.failures() == 0 &&
                              within_unaffected(alone.percentile(0.99), beside.percentile(0.99))});
  return true;
}

// ---------------------------------------------------------------------------
// Part "apply": distinct keys in process

// Record texts for keys 0 .. count-1, back to back, so that building them
// is not part of the time measured.
struct record_texts {
  std::string bytes;
  std::vector<uint32_t> ends;
  std::string_view text(size_t i) const {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

record_texts make_records(int count) {
  record_texts records;
  records.ends.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    records.bytes += set_request(static_cast<uint64_t>(i));
    records.ends.push_back(static_cast<uint32_t>(records.bytes.size()));
  }
  return records;
}

struct apply_timing {
  double seconds = 0;
  double first_chunk_us_per_key = 0;  // the first tenth of the keys
  double last_chunk_us_per_key = 0;   // the last tenth
  int keys_added = 0;
};

apply_timing time_apply(const record_texts& records) {
  store::reset_store();
  size_t count = records.ends.size();
  size_t chunk = std::max<size_t>(count / 10, 1);
  apply_timing timing;
  auto start = clock_type::now();
  auto chunk_start = start;
  for (size_t i = 0; i < count; ++i) {
    timing.keys_added += store::apply_record(records.text(i)).keys_added;
    if ((i + 1) % chunk == 0) {
      auto now = clock_type::now();
      double us = std::chrono::duration<double, std::micro>(now - chunk_start).count();
      if (i + 1 == chunk) timing.first_chunk_us_per_key = us / static_cast<double>(chunk);
      timing.last_chunk_us_per_key = us / static_cast<double>(chunk);
      chunk_start = now;
    }
  }
  timing.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  store::reset_store();
  return timing;
}

bool run_apply() {
  std::printf(
      "\nDistinct keys applied in process through store::apply_record, from an empty store,\n"
      "after one untimed pass of the largest count (so first-touch page faults of the\n"
      "statically reserved tables are not counted).\n\n");
  std::printf("     keys   seconds  \u00b5s/key  first 10%% \u00b5s/key  last 10%% \u00b5s/key\n");
  time_apply(make_records(kStoreKeyCounts[std::size(kStoreKeyCounts) - 1]));
  bool all_ok = true;
  std::map<int, double> seconds;
  for (int count : kStoreKeyCounts) {
    record_texts records = make_records(count);
    apply_timing t = time_apply(records);
    seconds[count] = t.seconds;
    std::printf("%9d %9.3f %7.3f %17.3f %16.3f\n", count, t.seconds,
                t.seconds * 1e6 / static_cast<double>(count), t.first_chunk_us_per_key,
                t.last_chunk_us_per_key);
    if (t.keys_added != count) {
      std::printf("  (only %d of %d keys were added)\n", t.keys_added, count);
      all_ok = false;
    }
  }
  if (seconds[100'000] > 0) {
    std::printf(
        "\n1,000,000 keys took %.1f times as long as 100,000 (10 is linear, 100 "
        "quadratic).\n",
        seconds[1'000'000] / seconds[100'000]);
  }
  return all_ok;
}

// ---------------------------------------------------------------------------
// Part "overrun": recovery after an evaluation that overruns

// An expression stopped inside Lua by the evaluator's own deadline, and one
// stuck in a C function, for which the server kills and restarts the
// evaluator; each followed at once by an ordinary request.
bool run_overrun() {
  struct overrun {
    const char* name;
    const char* request;
  } overruns[] = {
      {"Lua loop", kRunaway},
      {"C match", kStuckMatch},
  };
  constexpr int kRounds = 3;
  std::optional<running_target> server = start_value_server();
  if (!server) return false;
  std::printf("\nAn evaluation that overruns, then at once '1+1' (median of %d rounds).\n\n",
              kRounds);
  std::printf("%-9s %14s %14s %16s\n", "overrun", "its reply ms", "next reply ms", "ordinary ms");
  bool all_ok = true;
  auto ms = [](const request_result& r) {
    return std::chrono::duration<double, std::milli>(r.latency).count();
  };
  for (const overrun& o : overruns) {
    std::vector<double> stopped, next, ordinary;
    for (int round = 0; round < kRounds; ++round) {
      ordinary.push_back(ms(one_request(server->port, "1+1", protocol::closes, "2")));
      request_result first = one_request(server->port, o.request, protocol::closes, std::nullopt);
      request_result second = one_request(server->port, "1+1", protocol::closes, "2");
      all_ok = all_ok && first.reply.find("time limit") != std::string::npos &&
               second.result == outcome::ok;
      stopped.push_back(ms(first));
      next.push_back(ms(second));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("%-9s %14.1f %14.3f %16.3f\n", o.name, median(stopped), median(next),
                median(ordinary));
  }
  if (!all_ok) std::fprintf(stderr, "load_bench: an overrun was not answered as expected\n");
  return all_ok;
}

// ---------------------------------------------------------------------------
// Part "held": ordinary requests while silent clients and runaways are held

bool run_held_open(std::vector<goal_line>* goals, reply_tally* tally) {
  std::optional<running_target> server = start_value_server();
  if (!server) return false;
  uint16_t port = server->port;
  run_load(value_spec(port, evaluation_request, "0", 1, kMeasureTime));
  std::printf(
      "\nOrdinary requests from %d clients, first alone, then while %d silent connections and 2\n"
      "runaway evaluations (a Lua loop, a C pattern match, each sent again once stopped) are "
      "held.\n\n",
      kHeldOpenClients, kSilentConnections);
  print_load_header();
  uint64_t next_key = 1'000'000;  // sets of keys never set before
  auto ordinary_rows = [&](const char* eval_name, const char* set_name) {
    load_result evals =
        run_load(value_spec(port, evaluation_request, "0", kHeldOpenClients, kHeldOpenTime));
    print_load_row(eval_name, kHeldOpenClients, evals);
    load_plan set_spec = value_spec(port, set_request, "", kHeldOpenClients, kHeldOpenTime);
    set_spec.first_number = next_key;
    load_result sets = run_load(set_spec);
    next_key += sets.completed + sets.failures() + kHeldOpenClients;
    print_load_row(set_name, kHeldOpenClients, sets);
    tally->add(evals);
    tally->add(sets);
    return std::make_pair(evals, sets);
  };
  ordinary_rows("eval", "set");

  std::vector<unique_fd> silent;
  for (int i = 0; i < kSilentConnections; ++i) {
    uint32_t refusals = 0;
    silent.push_back(connect_loopback(port, clock_type::now() + 10s, &refusals));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  std::vector<std::thread> runaways;
  for (const char* request : {kRunaway, kStuckMatch}) {
    runaways.emplace_back([&, request] {
      while (!stop.load()) {
        request_result r = one_request(port, request, protocol::closes, std::nullopt);
        if (r.reply.find("time limit") != std::string::npos) ++stopped;
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  auto [evals, sets] = ordinary_rows("eval held", "set held");
  stop = true;
  for (std::thread& t : runaways) t.join();
  std::printf("(%d runaway evaluations were stopped meanwhile)\n", stopped.load());
  char line[200];
  for (const auto& [name, r] : {std::pair<const char*, const load_result&>{"eval", evals},
                                std::pair<const char*, const load_result&>{"set", sets}}) {
    std::snprintf(line, sizeof line, "held open: %-4s p99 %s ms  (goal < %lld ms)", name,
                  ms_text(r.percentile(0.99)).c_str(),
                  static_cast<long long>(kP99GoalMicros / 1000));
    goals->push_back({line, r.failures() == 0 && r.percentile(0.99) < kP99GoalMicros});
  }
  return evals.failures() == 0 && sets.failures() == 0 && stopped.load() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--null-server") == 0) {
    return null_server_main(std::max(1, std::atoi(argv[2])),
                            std::strcmp(argv[3], "exclusive") == 0);
  }
  if (argc == 3 && std::strcmp(argv[1], "--null-iso-server") == 0) {
    return null_iso_server_main(std::max(1, std::atoi(argv[2])));
  }
  // A server that resets a connection must not end the bench on a send.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  std::string pinned = pin_load_generator();
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--row") == 0) {
    return run_row(argv[2], std::atoi(argv[3]),
                   argc == 5 ? static_cast<uint16_t>(std::atoi(argv[4])) : 0)
               ? 0
               : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: load_bench [--row TARGET C [PORT]]\n");
    return 2;
  }
  std::printf("value-server: %s\nservers on CPUs %s (%d server threads); %s\n", server_binary().c_str(),
              server_cpus_text().c_str(), server_thread_count(), pinned.c_str());
  if (!only_text().empty()) std::printf("BENCH_ONLY=%s\n", only_text().c_str());
  std::printf("\n");
  std::fflush(stdout);

  std::vector<goal_line> goals;
  reply_tally tally;
  bool ok = true;
  struct part {
    const char* name;
    std::function<bool()> run;
  } parts[] = {
      {"table", [&] { return run_table(&goals, &tally); }},
      {"beside", [&] { return run_beside(&goals, &tally); }},
      {"big-store", [&] { return run_big_store(&goals, &tally); }},
      {"apply", [&] { return run_apply(); }},
      {"overrun", [&] { return run_overrun(); }},
      {"held", [&] { return run_held_open(&goals, &tally); }},
      {"slow-sync", [&] { return run_slow_sync(&goals, &tally); }},
      {"runaways", [&] { return run_runaways(&goals, &tally); }},
      {"killed", [&] { return run_killed(&goals, &tally); }},
      {"busy", [&] { return run_busy(&goals, &tally); }},
  };
  int ran = 0;
  for (const part& p : parts) {
    if (!selected("load", p.name)) continue;
    ++ran;
    if (!p.run()) {
      std::printf("(part %s did not complete)\n", p.name);
      ok = false;
    }
  }
  if (ran == 0) {
    std::printf("load_bench: nothing selected by BENCH_ONLY=%s\n", only_text().c_str());
    return 0;
  }
  if (tally.requests > 0) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "value-server: %llu requests, %llu wrong replies (%llu time-limit or failure "
                  "texts), %llu dropped  (goal: none)",
                  static_cast<unsigned long long>(tally.requests),
                  static_cast<unsigned long long>(tally.wrong),
                  static_cast<unsigned long long>(tally.error_texts),
                  static_cast<unsigned long long>(tally.dropped));
    goals.push_back({line, tally.wrong == 0 && tally.dropped == 0});
  }
  std::printf("\nGoals, from this run:\n");
  print_goals(goals);
  return ok ? 0 : 1;
}
