// load_bench: what one connection per request costs, and what the value
// server adds to it.
//
// Part one drives three servers over loopback TCP, each a child process of
// this bench on a port the system picks, in a fresh temporary folder:
//   null   a floor server with the same single-threaded blocking loop and
//          listener (backlog 5): accept, one receive, a one-byte reply, close;
//   set    value-server with set requests, each for a key not set before, so
//          every request adds a key (and is persisted before the close);
//   eval   value-server with the evaluation request "|1|2|3|*2".
// For each server and 1, 4 and 16 concurrent client threads it measures
// requests per second and the latency of each request from connect to close,
// and compares the rate with the null server's at the same concurrency. A set
// request gets no reply at all, so sets cheap enough to cost less than the
// floor's one-byte reply come out slightly above it.
//
// Part two applies 10,000, 100,000 and 1,000,000 distinct keys in this
// process through store::apply_record, to show that the cost per key does not
// grow with the number of keys already held.
//
// Usage: load_bench            runs both parts (well under a minute)
//        load_bench --null-server   the floor server (started by the bench)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/unique_fd.h"
#include "server/net.h"
#include "store/record.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Settings, all in one place

constexpr int kClientCounts[] = {1, 4, 16};
// Each configuration stops at whichever comes first.
constexpr auto kMeasureTime = 2s;
constexpr uint64_t kMaxRequests = 20'000;
// Requests before the measurement, so the first connections' set-up costs
// (page faults, the evaluator's start) are not measured.
constexpr uint64_t kWarmupRequests = 50;
// One request may take this long before it counts as failed.
constexpr auto kRequestTimeout = 10s;
// A refused connect (a full listen backlog) is retried after this pause.
constexpr auto kRefusedPause = 200us;
// A request this slow is counted as stalled (see load_result::stalls).
constexpr int64_t kStallMicros = 1'000'000;
constexpr auto kStartTimeout = 10s;
// The floor server ends itself after this long even if nobody kills it.
constexpr unsigned kNullServerLifetimeSeconds = 600;
constexpr const char kCipherKey[] = "benchkeyz";
constexpr const char kEvaluationRequest[] = "|1|2|3|*2";
constexpr const char kPortMarker[] = "listening on port ";

constexpr int kStoreKeyCounts[] = {10'000, 100'000, 1'000'000};

// ---------------------------------------------------------------------------
// The floor server

// The real loop's shape with no request handling: accept (with bounded
// receive and send), receive once, reply one byte, close.
int null_server_main() {
  return 1;
}

// ---------------------------------------------------------------------------
// Child processes

// A server started in its own temporary folder, standard output discarded and
// standard error kept in a file there. The destructor kills it by its pid and
// reaps it; it also dies with this process (PR_SET_PDEATHSIG).
class server_child {
 public:
  server_child(const std::string& binary, const std::vector<std::string>& args) {
    log_path_ = dir_.path() + "/stderr.log";
    std::string key = std::string("STORE_CIPHER_KEY=") + kCipherKey;
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    std::vector<std::string> argument_strings{binary};
    argument_strings.insert(argument_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& argument : argument_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* envp[] = {key.data(), path.data(), nullptr};
    pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    int null_out = ::open("/dev/null", O_WRONLY);
    int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_out < 0 || log < 0) ::_exit(126);
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close(null_out);
    ::close(log);
    ::execve(binary.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ~server_child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  server_child(const server_child&) = delete;
  server_child& operator=(const server_child&) = delete;

  // The port from the server's start-up line; nullopt if it ended first or
  // did not say within kStartTimeout.
  std::optional<uint16_t> wait_for_port() {
    auto deadline = clock_type::now() + kStartTimeout;
    while (pid_ > 0 && clock_type::now() < deadline) {
      std::string log = log_text();
      size_t at = log.find(kPortMarker);
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
        return static_cast<uint16_t>(std::atoi(log.c_str() + at + std::strlen(kPortMarker)));
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::string log_text() const {
    std::ifstream in(log_path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  temp_dir dir_{"value-load-bench"};
  std::string log_path_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// One request

struct request_result {
  bool ok = false;
  uint32_t refusals = 0;  // connects refused before the one that was accepted
  std::chrono::nanoseconds latency{};
};

bool set_timeouts(int fd, std::chrono::microseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A connected blocking socket, retrying refused connects until the deadline.
unique_fd connect_retrying(uint16_t port, clock_type::time_point deadline, uint32_t* refusals) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  while (clock_type::now() < deadline) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    // SO_SNDTIMEO also bounds a blocking connect.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
    if (left.count() <= 0 || !set_timeouts(fd.get(), left)) return unique_fd();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno != ECONNREFUSED) return unique_fd();
    ++*refusals;
    std::this_thread::sleep_for(kRefusedPause);
  }
  return unique_fd();
}

// Connects, sends the request in one write, reads until the server closes.
request_result one_request(uint16_t port, std::string_view request) {
  request_result result;
  auto start = clock_type::now();
  unique_fd fd = connect_retrying(port, start + kRequestTimeout, &result.refusals);
  if (!fd) return result;
  if (!server::send_all(fd.get(), request, kRequestTimeout)) return result;
  char buffer[512];
  for (;;) {
    ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (received > 0) continue;
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return result;  // reset or time-out
    break;
  }
  fd.reset();
  result.latency = clock_type::now() - start;
  result.ok = true;
  return result;
}

// ---------------------------------------------------------------------------
// Many requests from concurrent clients

// The request with a given sequence number.
using request_source = std::function<std::string(uint64_t)>;

// Sets for keys that have never been set: number n goes to slot n + 1000,
// so keys are distinct and their slots too (for n below 10,000,000).
std::string set_request(uint64_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "|%llu|%llu|%llu|=1.5;",
                static_cast<unsigned long long>(n / 1'000'000),
                static_cast<unsigned long long>(n / 100'000 % 10),
                static_cast<unsigned long long>(n % 100'000));
  return text;
}

std::string evaluation_request(uint64_t) { return kEvaluationRequest; }

struct load_result {
  uint64_t completed = 0;
  uint64_t refusals = 0;
  uint64_t failures = 0;
  // Requests that took a second or more: on Linux a connect that finds the
  // listen backlog full is not refused, its SYN is dropped and sent again
  // after about one second.
  uint64_t stalls = 0;
  std::chrono::duration<double> wall{};
  std::vector<int64_t> latencies_us;  // sorted

  double rate() const {
    return wall.count() > 0 ? static_cast<double>(completed) / wall.count() : 0;
  }
  // Nearest rank: the smallest latency that at least a fraction p of all are
  // at or below.
  int64_t percentile(double p) const {
    if (latencies_us.empty()) return 0;
    auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(latencies_us.size())));
    return latencies_us[std::clamp<size_t>(rank, 1, latencies_us.size()) - 1];
  }
};

// `clients` threads send requests first_number, first_number + 1, ... until
// max_requests have been started or `duration` has passed.
load_result run_load(uint16_t port, const request_source& source, int clients,
                     uint64_t first_number, uint64_t max_requests,
                     std::chrono::milliseconds duration) {
  struct client_tally {
    std::vector<int64_t> latencies_us;
    uint64_t refusals = 0;
    uint64_t failures = 0;
  };
  std::vector<client_tally> tallies(static_cast<size_t>(clients));
  std::atomic<uint64_t> started{0};
  std::latch ready(clients + 1);
  clock_type::time_point deadline;
  std::vector<std::thread> threads;
  for (client_tally& tally : tallies) {
    threads.emplace_back([&, t = &tally] {
      ready.arrive_and_wait();
      for (;;) {
        uint64_t index = started.fetch_add(1);
        if (index >= max_requests || clock_type::now() >= deadline) break;
        request_result r = one_request(port, source(first_number + index));
        t->refusals += r.refusals;
        if (r.ok) {
          t->latencies_us.push_back(
              std::chrono::duration_cast<std::chrono::microseconds>(r.latency).count());
        } else {
          ++t->failures;
        }
      }
    });
  }
  auto start = clock_type::now();
  deadline = start + duration;  // written before the latch releases the readers
  ready.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();

  load_result result;
  result.wall = clock_type::now() - start;
  for (client_tally& tally : tallies) {
    result.refusals += tally.refusals;
    result.failures += tally.failures;
    result.latencies_us.insert(result.latencies_us.end(), tally.latencies_us.begin(),
                               tally.latencies_us.end());
  }
  result.completed = result.latencies_us.size();
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  result.stalls = static_cast<uint64_t>(
      result.latencies_us.end() -
      std::lower_bound(result.latencies_us.begin(), result.latencies_us.end(), kStallMicros));
  return result;
}

// ---------------------------------------------------------------------------
// Part one: the three servers

struct target {
  const char* name;
  std::string binary;
  std::vector<std::string> args;
  request_source source;
};

std::string own_binary() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// One configuration on a freshly started server, so each starts from an
// empty store.
std::optional<load_result> measure(const target& t, int clients) {
  server_child child(t.binary, t.args);
  std::optional<uint16_t> port = child.wait_for_port();
  if (!port) {
    std::fprintf(stderr, "load_bench: %s did not start: %s\n", t.name, child.log_text().c_str());
    return std::nullopt;
  }
  run_load(*port, t.source, 1, 0, kWarmupRequests, kMeasureTime);
  return run_load(*port, t.source, clients, kWarmupRequests, kMaxRequests, kMeasureTime);
}

void print_load_row(const char* name, int clients, const load_result& r, double null_rate) {
  std::printf(
      "%-6s %3d %9llu %8llu %7llu %6llu %10.0f %9lld %9lld %9lld %9.2f\n", name, clients,
      static_cast<unsigned long long>(r.completed), static_cast<unsigned long long>(r.refusals),
      static_cast<unsigned long long>(r.failures), static_cast<unsigned long long>(r.stalls),
      r.rate(), static_cast<long long>(r.percentile(0.50)),
      static_cast<long long>(r.percentile(0.99)),
      static_cast<long long>(r.latencies_us.empty() ? 0 : r.latencies_us.back()),
      null_rate > 0 ? r.rate() / null_rate : 0.0);
  std::fflush(stdout);
}

bool run_servers() {
  std::string self = own_binary();
  if (self.empty()) {
    std::fprintf(stderr, "load_bench: cannot find its own binary\n");
    return false;
  }
  const target targets[] = {
      {"null", self, {"--null-server"}, evaluation_request},
      {"set", VALUE_SERVER_PATH, {"0"}, set_request},
      {"eval", VALUE_SERVER_PATH, {"0"}, evaluation_request},
  };
  std::printf(
      "One connection per request over 127.0.0.1; each row at most %llu requests or %lld s.\n",
      static_cast<unsigned long long>(kMaxRequests),
      static_cast<long long>(std::chrono::seconds(kMeasureTime).count()));
  std::printf(
      "Latency: connect (with retries after refusals) to close. >=1s: requests that took a\n"
      "second or more. rate/null: req/s over the null server's at the same C.\n\n");
  std::printf(
      "target   C  requests  refused  failed  >=1s      req/s    p50 \u00b5s    p99 \u00b5s    "
      "max \u00b5s rate/null\n");
  // The targets take turns at each concurrency, so a drift in the machine's
  // speed shows in every target's rows rather than in their ratios.
  bool all_ok = true;
  for (int clients : kClientCounts) {
    double null_rate = 0;
    for (const target& t : targets) {
      std::optional<load_result> r = measure(t, clients);
      if (!r) {
        all_ok = false;
        continue;
      }
      if (std::string_view(t.name) == "null") null_rate = r->rate();
      print_load_row(t.name, clients, *r, null_rate);
    }
  }
  return all_ok;
}

// ---------------------------------------------------------------------------
// Part two: distinct keys in process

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

bool run_store() {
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
// Part three: recovery after an evaluation that overruns

// One request whose reply is kept, with its latency.
struct timed_reply {
  std::string reply;
  double ms = 0;
};

timed_reply exchange_once(uint16_t port, std::string_view request) {
  timed_reply result;
  auto start = clock_type::now();
  uint32_t refusals = 0;
  unique_fd fd = connect_retrying(port, start + kRequestTimeout, &refusals);
  if (fd && server::send_all(fd.get(), request, kRequestTimeout)) {
    char buffer[512];
    ssize_t received;
    while ((received = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0 ||
           (received < 0 && errno == EINTR)) {
      if (received > 0) result.reply.append(buffer, static_cast<size_t>(received));
    }
  }
  result.ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  return result;
}

// An expression stopped inside Lua by the evaluator's own deadline, and one
// stuck in a C function, for which the server kills and restarts the
// evaluator; each followed at once by an ordinary request.
bool run_overrun() {
  struct overrun {
    const char* name;
    const char* request;
  } overruns[] = {
      {"Lua loop", "(function() while true do end end)()"},
      {"C match", "string.find(('a'):rep(2000),'a*a*a*b')"},
  };
  constexpr int kRounds = 3;
  server_child child(VALUE_SERVER_PATH, {"0"});
  std::optional<uint16_t> port = child.wait_for_port();
  if (!port) {
    std::fprintf(stderr, "load_bench: value-server did not start: %s\n", child.log_text().c_str());
    return false;
  }
  std::printf("\nAn evaluation that overruns, then at once '1+1' (median of %d rounds).\n\n",
              kRounds);
  std::printf("%-9s %14s %14s %16s\n", "overrun", "its reply ms", "next reply ms",
              "ordinary ms");
  bool all_ok = true;
  for (const overrun& o : overruns) {
    std::vector<double> stopped, next, ordinary;
    for (int round = 0; round < kRounds; ++round) {
      ordinary.push_back(exchange_once(*port, "1+1").ms);
      timed_reply first = exchange_once(*port, o.request);
      timed_reply second = exchange_once(*port, "1+1");
      all_ok = all_ok && first.reply.find("time limit") != std::string::npos && second.reply == "2";
      stopped.push_back(first.ms);
      next.push_back(second.ms);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--null-server") == 0) return null_server_main();
  if (argc != 1) {
    std::fprintf(stderr, "usage: load_bench\n");
    return 2;
  }
  // A server that resets a connection must not end the bench on a send.
  std::signal(SIGPIPE, SIG_IGN);
  bool servers_ok = run_servers();
  bool store_ok = run_store();
  bool overrun_ok = run_overrun();
  return servers_ok && store_ok && overrun_ok ? 0 : 1;
}
