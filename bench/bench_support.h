// bench_support: what the benchmarks share. The settings they read from the
// environment, the servers they start (confined to the server's cores, in a
// folder of their own, killed by pid), the clients they run (one connection
// per request over loopback, each reply checked and each failure counted by
// kind), and a look at a server's processes through /proc.
//
// Everything here is for the bench programs only: it talks to 127.0.0.1, every
// wait has a deadline, and nothing is left running when its owner goes.
// Failures come back as empty or false values; no function throws.
//
// Processor time: a load can sample the processor time of a server and all
// its descendants just before and after its measured interval (load_plan's
// cpu_of), so that every row can say what a request costs the server, not
// only how long it took.
#ifndef VALUE_BENCH_BENCH_SUPPORT_H_
#define VALUE_BENCH_BENCH_SUPPORT_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/unique_fd.h"
#include "store/store.h"

namespace bench {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

inline constexpr const char kCipherKey[] = "benchkeyz";
inline constexpr const char kPortMarker[] = "listening on port ";
inline constexpr const char kDefaultServerCpus[] = "0-3";

// ---------------------------------------------------------------------------
// Settings, from the environment (doc/benchmarks.md lists them, at its top)

// "0-3,6" as the processors it names, in order; empty if the text is not
// such a list.
std::vector<int> parse_cpu_list(std::string_view text);
// BENCH_SERVER_CPUS, or kDefaultServerCpus: the processors every measured
// server is confined to.
std::string server_cpus_text();
std::vector<int> server_cpus();
// The server's I/O thread count as the server chooses it: VALUE_IO_THREADS
// if set, else the processors it may run on (those of server_cpus()).
int server_thread_count();
// VALUE_SERVER_BINARY, or the value-server built beside the benchmarks.
std::string server_binary();
// BENCH_BASELINE_BINARY: a second value-server measured row by row beside
// the first; empty when not set.
std::string baseline_binary();
// BENCH_OUT, or build/bench-results: where tables go as CSV and SVG.
std::string results_dir();
// Whether the part `part` of the bench `bench` runs: BENCH_ONLY is a list of
// words separated by commas or spaces, each the name of a bench (load,
// store, attack) or of one of its parts; unset runs everything.
bool selected(std::string_view bench_name, std::string_view part);
// The words of BENCH_ONLY (empty when unset), for messages.
std::string only_text();

// Pins this process, and so every thread it starts from now on, to the
// processors it may run on outside server_cpus(). A line for the table's
// header says what was done (or why nothing was: no processor left).
std::string pin_load_generator();
// Raises the soft descriptor limit to the hard one; returns the soft limit.
rlim_t raise_descriptor_limit();

// ---------------------------------------------------------------------------
// Child processes

struct launch {
  launch(std::string binary_path, std::vector<std::string> arguments)
      : binary(std::move(binary_path)), args(std::move(arguments)) {}

  std::string binary;
  std::vector<std::string> args;
  // NAME=value entries, after STORE_CIPHER_KEY, PATH and every VALUE_*
  // variable of the bench's own environment (so VALUE_IO_THREADS,
  // VALUE_EVALUATORS or VALUE_REPLY_BUDGET_MIB reach the server); a later
  // entry of the same name wins.
  std::vector<std::string> environment;
  // The folder to run in; empty: a fresh temporary folder of the child's.
  std::string dir;
  // Confined to server_cpus(), as `taskset -c` would.
  bool confined = true;
  std::optional<rlim_t> descriptor_limit;     // RLIMIT_NOFILE, soft and hard
  std::optional<rlim_t> address_space_limit;  // RLIMIT_AS, soft and hard
  // A process group of its own (setpgid(0, 0) before it executes), whose
  // id is then its pid: a signal to that group reaches the server and its
  // children, never the bench.
  bool own_process_group = false;
};

// A server started from a launch: standard output discarded, standard error
// kept in a file. stop() (and the destructor) kills it and the children it
// had, by pid, and reaps it; it also dies with the bench (PR_SET_PDEATHSIG).
class server_child {
 public:
  explicit server_child(const launch& how);
  ~server_child() { stop(); }
  server_child(const server_child&) = delete;
  server_child& operator=(const server_child&) = delete;

  // The port from the server's start-up line; nullopt if it ended first or
  // did not say within `limit`.
  std::optional<uint16_t> wait_for_port(std::chrono::milliseconds limit = 10s);
  // Waits until port takes connections (for a server that prints no port).
  bool wait_for_listener(uint16_t port, std::chrono::milliseconds limit = 10s);
  bool alive();
  // How it ended ("exit 1", "signal 6 (Aborted)"), or "running".
  std::string ending();
  pid_t pid() const { return pid_; }
  std::string log_text() const;
  void stop();

 private:
  std::optional<temp_dir> own_dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  int wait_status_ = 0;
  bool reaped_ = false;
};

std::string redis_binary();  // empty when Redis is not installed
uint16_t free_port();        // a loopback port free at the moment (0 if none)

// ---------------------------------------------------------------------------
// Processes, through /proc

// The live (not zombie) children of `parent` whose name is `comm` (every
// child when comm is empty).
std::vector<pid_t> children_of(pid_t parent, std::string_view comm = {});
// A /proc/PID/status figure in MiB ("VmHWM", "VmRSS"), -1 if it is gone.
double status_mib(pid_t pid, const char* field);
// The state letter of /proc/PID/stat ('S', 'R', 'T', 'Z'), or 0 if gone.
char process_state(pid_t pid);
// Every live descendant of `pid` (children, theirs, ...), not pid itself:
// through /proc/PID/task/TID/children where the kernel has those files,
// else from the parent of every process in /proc/*/stat.
std::vector<pid_t> descendants_of(pid_t pid);
// The processor time (user + system, in seconds) that `pid` and its
// descendants have used so far: for pid and each live descendant its own
// (every thread's) and that of its children it has reaped (cutime and
// cstime), so a child that ended and was reaped inside the tree still
// counts. nullopt if pid is gone. Resolution: one clock tick per process.
std::optional<double> tree_cpu_seconds(pid_t pid);
// Sends `signal` to `child` if it is still a child of `parent` (read just
// before, so a pid the parent reaped and the system gave to another
// process is left alone, but for a window of microseconds).
bool signal_child(pid_t parent, pid_t child, int signal);

// Processes that do nothing but spin, `per_cpu` pinned to each of `cpus`
// (stand-ins for the other programs of a busy host). They end with the
// bench (PR_SET_PDEATHSIG) and are killed by pid and reaped by stop() or
// the destructor.
class spinners {
 public:
  spinners(const std::vector<int>& cpus, int per_cpu);
  ~spinners() { stop(); }
  spinners(const spinners&) = delete;
  spinners& operator=(const spinners&) = delete;
  size_t count() const { return pids_.size(); }
  void stop();

 private:
  std::vector<pid_t> pids_;
};

// ---------------------------------------------------------------------------
// Requests: one connection each

// value-server and the null servers close the connection after the reply;
// Redis sends one reply line and keeps it open.
enum class protocol { closes, redis };

enum class outcome {
  ok,
  wrong_reply,  // a reply, not the expected one
  error_text,   // a time-limit or evaluator-failure text ("evaluation stopped/failed: ...")
  dropped,      // reset, time-out, early end, or no connection
};

struct request_result {
  outcome result = outcome::dropped;
  uint32_t refusals = 0;  // refused connects before the one that was accepted
  std::chrono::nanoseconds latency{};
  std::string reply;
};

// A connected blocking socket from one of 127.0.0.2 .. 127.0.0.251 in turn
// (from one address, tens of thousands of connections a second would reuse
// ports the server still holds in TIME_WAIT, and such a connect can wait a
// second for a SYN retransmission: the client's limit, not the server's).
// Refused connects are retried until the deadline; empty on failure.
unique_fd connect_loopback(uint16_t port, clock_type::time_point deadline, uint32_t* refusals);
bool send_all(int fd, std::string_view data, clock_type::time_point deadline);

// The texts a value server sends in place of a result when an evaluation
// was stopped or its evaluator failed ("evaluation stopped: time limit
// ...", "evaluation failed: ...").
bool is_error_text(std::string_view reply);

// Connects, sends the request in one write, reads the reply (until the
// server closes, or for Redis one line) within `timeout`, and compares it
// with `expected` (nullopt: any reply is right).
request_result one_request(uint16_t port, std::string_view request, protocol kind,
                           const std::optional<std::string>& expected,
                           std::chrono::milliseconds timeout = 10s);

// Requests that take this long count as slow: a dropped SYN costs a second,
// a stalled server this much.
inline constexpr int64_t kSlowMicros = 100'000;

struct load_result {
  uint64_t completed = 0;  // right replies
  uint64_t wrong = 0;      // other replies, error texts included
  uint64_t error_texts = 0;
  uint64_t dropped = 0;
  uint64_t refusals = 0;
  uint64_t slow = 0;  // right replies that took kSlowMicros or more
  std::chrono::duration<double> wall{};
  std::vector<int64_t> latencies_us;  // of the right replies, sorted
  // The server's processor time over the measured intervals (load_plan's
  // cpu_of), and the requests it answered in them; both 0 when not taken.
  double cpu_seconds = 0;
  uint64_t cpu_requests = 0;

  uint64_t failures() const { return wrong + dropped; }
  // Processor time per answered request in µs; negative when not taken.
  double cpu_us_per_request() const;
  double rate() const;
  // Nearest rank: the smallest latency that at least a fraction p of all are
  // at or below; 0 when there is none.
  int64_t percentile(double p) const;
  int64_t max() const { return latencies_us.empty() ? 0 : latencies_us.back(); }
  void add(const load_result& other);  // two measurements as one
};

// The client threads' tallies of one run as one result: their latencies
// sorted and merged, the run's wall time, and completed and slow counted
// from them (the processor time is the caller's to set).
load_result combined_tallies(std::vector<load_result>& tallies,
                             std::chrono::duration<double> wall);

// Request number n of a load.
using request_source = std::function<std::string(uint64_t)>;
// Whether a reply is right, for loads whose replies vary.
using reply_check = std::function<bool(std::string_view)>;

struct load_plan {
  uint16_t port = 0;
  request_source source;
  protocol kind = protocol::closes;
  std::optional<std::string> expected;
  reply_check check;  // when set, it judges the replies instead of `expected`
  int clients = 1;
  uint64_t first_number = 0;  // the first request is source(first_number)
  uint64_t max_requests = 60'000;
  std::chrono::milliseconds duration = 1s;
  std::chrono::milliseconds timeout = 10s;
  // Ends the load early once true (no new request starts).
  const std::atomic<bool>* stop = nullptr;
  // The server whose processor time (tree_cpu_seconds) is taken just
  // before the clients start and just after the last one ends; 0: none.
  pid_t cpu_of = 0;
};

// `clients` threads send requests until max_requests have been started,
// `duration` has passed or *stop is set.
load_result run_load(const load_plan& plan);

// Sets of keys never set before: number n goes to key (n / 1,000,000,
// n / 100,000 % 10, n % 100,000), so keys and their slots are distinct for
// n below 10,000,000.
std::string set_request(uint64_t n);

// A Lua loop that runs until the evaluation's time limit stops it.
inline constexpr const char kRunaway[] = "(function() while true do end end)()";

// Requests beside another load are unaffected when their p99 is at most
// twice, or at most 1 ms above, their p99 alone.
inline constexpr double kUnaffectedFactor = 2.0;
inline constexpr int64_t kUnaffectedSlackMicros = 1'000;
bool within_unaffected(int64_t alone_us, int64_t beside_us);

// Nearest rank over unsorted samples (sorted here); 0 when empty.
int64_t percentile_of(std::vector<int64_t> samples, double p);

// ---------------------------------------------------------------------------
// Store files

// Key i of a generated store: (i % 10, i / 10 % 10, i / 100), so every key
// has its own slot up to 10,000,000.
store::store_key generated_key(int32_t i);
// Values of varied length, exact in binary32 and in six decimals.
double generated_value(int32_t i);
// Writes the store file of keys 0 .. count-1 (one line per key, ciphered
// with kCipherKey, in the store's own encoding) into dir; false with a
// message on standard error on failure.
bool generate_store_file(const std::string& dir, int32_t count);

// ---------------------------------------------------------------------------
// Results

struct goal_line {
  std::string text;
  bool met;
};
void print_goals(const std::vector<goal_line>& goals);
// "12.3" for milliseconds from microseconds.
std::string ms_text(int64_t micros);

// The load table's row: target, C, requests, failed, >=100ms, req/s, p50,
// p99, max, and the processor time per request ("-" when not taken), then
// `notes` as given; a missing result prints n/a.
void print_load_header();
void print_load_row(const std::string& name, int clients, const std::optional<load_result>& r,
                    const std::string& notes = {});

}  // namespace bench

#endif  // VALUE_BENCH_BENCH_SUPPORT_H_
