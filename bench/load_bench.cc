// load_bench: what one connection per request costs, what the value server
// adds to it, and how both hold up with many clients at once.
//
// Part one drives five targets over loopback TCP, each a child process of
// this bench in a fresh temporary folder, at C = 1, 4, 16, 64 and 256
// concurrent client threads, one connection per request:
//   null        the floor: an epoll server written here (non-blocking
//               listener with a backlog of SOMAXCONN, every pending
//               connection accepted at once), that receives once, replies
//               one byte and closes;
//   eval        value-server with the evaluation request "|1|2|3|*2";
//   redis-eval  redis-server (Debian's) with EVAL "return 2*2.5" 0;
//   set         value-server with set requests, each for a key not set
//               before, so every request adds a key and is durable before
//               its connection closes;
//   redis-set   redis-server with SET of a new key, appendonly yes and
//               appendfsync always (each write durable before its reply).
// For each it prints requests per second and the latency of each request
// from connect to its reply (the close, for value-server), and the goals
// side by side: eval over null, set over redis-set, the slowest request at
// C = 256. Without redis-server installed the peer rows are n/a.
//
// Part two applies 10,000, 100,000 and 1,000,000 distinct keys in this
// process through store::apply_record, to show that the cost per key does
// not grow with the number of keys already held.
//
// Part three times an evaluation that overruns and the request after it, and
// part four the latency of ordinary requests while 100 silent connections
// and two runaway evaluations are held open.
//
// Usage: load_bench                 runs every part (about two minutes)
//        load_bench --null-server   the floor server (started by the bench)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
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

constexpr int kClientCounts[] = {1, 4, 16, 64, 256};
// Each configuration stops at whichever comes first.
constexpr auto kMeasureTime = 1s;
constexpr uint64_t kMaxRequests = 60'000;
// Requests before the measurement, so the first connections' set-up costs
// (page faults, the evaluators' start) are not measured.
constexpr uint64_t kWarmupRequests = 50;
// One request may take this long before it counts as failed.
constexpr auto kRequestTimeout = 10s;
// A refused connect is retried after this pause.
constexpr auto kRefusedPause = 200us;
// A request this slow is counted as slow (see load_result::slow): a dropped
// SYN costs a second, a stall of the server this much.
constexpr int64_t kSlowMicros = 100'000;
constexpr auto kStartTimeout = 10s;
// The floor server ends itself after this long even if nobody kills it.
constexpr unsigned kNullServerLifetimeSeconds = 600;
constexpr const char kCipherKey[] = "benchkeyz";
constexpr const char kEvaluationRequest[] = "|1|2|3|*2";
constexpr const char kPortMarker[] = "listening on port ";

// Goals, checked in the summary.
constexpr double kEvalOverNullGoal = 0.8;  // at C = 4 .. 256
constexpr double kSetOverRedisGoal = 1.5;  // at C = 16 and 64
constexpr double kSetOverRedisAtOneGoal = 1.0;
constexpr int64_t kMaxAt256GoalMicros = 100'000;
constexpr int64_t kHeldOpenP99GoalMicros = 5'000;

// Part four.
constexpr int kSilentConnections = 100;
constexpr int kHeldOpenClients = 4;
// Each row; the two held rows together stay below the server's 5 s receive
// time-out, so the silent connections are held throughout.
constexpr auto kHeldOpenTime = 1500ms;

constexpr int kStoreKeyCounts[] = {10'000, 100'000, 1'000'000};

// ---------------------------------------------------------------------------
// The floor server

// The loop's shape with no request handling: accept every pending
// connection, receive once (at once, or when the connection is readable),
// reply one byte, close.
int null_server_main() {
  std::signal(SIGPIPE, SIG_IGN);
  ::alarm(kNullServerLifetimeSeconds);
  result<unique_fd> listener = server::open_listener(0);
  if (!listener) {
    std::fprintf(stderr, "null-server: %s\n", listener.error().message().c_str());
    return 1;
  }
  unique_fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = listener->get();
  if (!epoll || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener->get(), &interest) != 0) {
    std::fprintf(stderr, "null-server: epoll: %s\n", std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "null-server: %s%u\n", kPortMarker, server::bound_port(listener->get()));
  // Answers fd if its request is there; false when it must wait.
  auto answer = [](int fd) {
    char buffer[server::kReceiveSize];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ::send(fd, "5", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return true;
  };
  epoll_event events[256];
  for (;;) {
    int ready = ::epoll_wait(epoll.get(), events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd != listener->get()) {
        answer(events[i].data.fd);
        continue;
      }
      for (;;) {
        unique_fd connection = server::accept_connection(listener->get());
        if (!connection) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(1ms);
          break;
        }
        if (answer(connection.get())) {
          connection.release();
          continue;
        }
        epoll_event wait_for{};
        wait_for.events = EPOLLIN | EPOLLONESHOT;
        wait_for.data.fd = connection.get();
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, connection.get(), &wait_for) == 0)
          connection.release();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Child processes

// A server started in its own temporary folder, standard output discarded and
// standard error kept in a file there. The destructor kills it by its pid and
// reaps it; it also dies with this process (PR_SET_PDEATHSIG).
class server_child {
 public:
  server_child(const std::string& binary, const std::vector<std::string>& args,
               std::vector<std::string> environment = {}) {
    log_path_ = dir_.path() + "/stderr.log";
    environment.push_back(std::string("STORE_CIPHER_KEY=") + kCipherKey);
    environment.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    std::vector<std::string> argument_strings{binary};
    argument_strings.insert(argument_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& argument : argument_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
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
    ::execve(binary.c_str(), argv.data(), envp.data());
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
    while (alive() && clock_type::now() < deadline) {
      std::string log = log_text();
      size_t at = log.find(kPortMarker);
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
        return static_cast<uint16_t>(std::atoi(log.c_str() + at + std::strlen(kPortMarker)));
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Waits until port takes connections (for a server that prints no port).
  bool wait_for_listener(uint16_t port) {
    auto deadline = clock_type::now() + kStartTimeout;
    while (alive() && clock_type::now() < deadline) {
      unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string log_text() const {
    std::ifstream in(log_path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  bool alive() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  temp_dir dir_{"value-load-bench"};
  std::string log_path_;
  pid_t pid_ = -1;
};

// A loopback port free at the moment (for redis-server, which is told it).
uint16_t free_port() {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  return server::bound_port(fd.get());
}

std::string redis_binary() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// ---------------------------------------------------------------------------
// One request

// How a target answers: value-server and the floor close the connection;
// Redis sends one reply line and keeps it open.
enum class protocol { closes, redis };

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

// Connections come from 127.0.0.2 to 127.0.0.251 in turn: tens of thousands
// of connections a second from one address would reuse its ports within a
// second, while the server still holds the last connection of that port in
// TIME_WAIT, and such a connect may wait for a SYN retransmission (a
// second). That would be the client's limit, not the server's.
std::atomic<uint32_t> next_source{0};

// A connected blocking socket, retrying refused connects until the deadline.
unique_fd connect_retrying(uint16_t port, clock_type::time_point deadline, uint32_t* refusals) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  while (clock_type::now() < deadline) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next_source.fetch_add(1) % 250);
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
      return unique_fd();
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

// Connects, sends the request in one write, reads the reply: until the
// server closes, or for Redis one line.
request_result one_request(uint16_t port, std::string_view request, protocol kind,
                           std::string* reply = nullptr) {
  request_result result;
  auto start = clock_type::now();
  unique_fd fd = connect_retrying(port, start + kRequestTimeout, &result.refusals);
  if (!fd) return result;
  if (!server::send_all(fd.get(), request, kRequestTimeout)) return result;
  char buffer[512];
  std::string got;
  for (;;) {
    ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (received > 0) {
      got.append(buffer, static_cast<size_t>(received));
      if (kind == protocol::redis && got.size() >= 2 && got.ends_with("\r\n")) break;
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 || kind == protocol::redis) return result;  // reset, time-out, early end
    break;
  }
  result.latency = clock_type::now() - start;
  fd.reset();
  if (reply != nullptr) *reply = std::move(got);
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

// RESP: an array of bulk strings.
std::string redis_command(const std::vector<std::string>& words) {
  std::string command = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& word : words) {
    command += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
  }
  return command;
}

std::string redis_set_request(uint64_t n) {
  return redis_command({"SET", "key:" + std::to_string(n), "1.5"});
}

std::string redis_eval_request(uint64_t) { return redis_command({"EVAL", "return 2*2.5", "0"}); }

struct load_result {
  uint64_t completed = 0;
  uint64_t refusals = 0;
  uint64_t failures = 0;
  uint64_t slow = 0;  // requests that took kSlowMicros or more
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
  int64_t max() const { return latencies_us.empty() ? 0 : latencies_us.back(); }
};

// Two measurements of one configuration as one.
load_result combined(const load_result& a, const load_result& b) {
  load_result both = a;
  both.completed += b.completed;
  both.refusals += b.refusals;
  both.failures += b.failures;
  both.slow += b.slow;
  both.wall += b.wall;
  both.latencies_us.insert(both.latencies_us.end(), b.latencies_us.begin(), b.latencies_us.end());
  std::sort(both.latencies_us.begin(), both.latencies_us.end());
  return both;
}

// `clients` threads send requests first_number, first_number + 1, ... until
// max_requests have been started or `duration` has passed.
load_result run_load(uint16_t port, const request_source& source, protocol kind,
                     const char* expected, int clients, uint64_t first_number,
                     uint64_t max_requests, std::chrono::milliseconds duration) {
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
        std::string reply;
        request_result r = one_request(port, source(first_number + index), kind, &reply);
        t->refusals += r.refusals;
        if (r.ok && (expected == nullptr || reply == expected)) {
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
  result.slow = static_cast<uint64_t>(
      result.latencies_us.end() -
      std::lower_bound(result.latencies_us.begin(), result.latencies_us.end(), kSlowMicros));
  return result;
}

// ---------------------------------------------------------------------------
// Part one: the five targets at each concurrency

struct target {
  const char* name;
  request_source source;
  protocol kind;
  const char* expected;  // the reply every request must get
};

std::string own_binary() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// One configuration on a freshly started server, so each starts from an
// empty store (or an empty Redis). nullopt when the target is not there.
std::optional<load_result> measure(const target& t, int clients) {
  std::optional<server_child> child;
  std::optional<uint16_t> port;
  std::string name = t.name;
  if (name.starts_with("redis")) {
    std::string redis = redis_binary();
    if (redis.empty()) return std::nullopt;
    uint16_t chosen = free_port();
    child.emplace(redis,
                  std::vector<std::string>{"--port", std::to_string(chosen), "--bind", "127.0.0.1",
                                           "--dir", ".", "--appendonly", "yes", "--appendfsync",
                                           "always", "--save", "", "--protected-mode", "no",
                                           "--daemonize", "no", "--maxclients", "10000"});
    if (child->wait_for_listener(chosen)) port = chosen;
  } else if (name == "null") {
    child.emplace(own_binary(), std::vector<std::string>{"--null-server"});
    port = child->wait_for_port();
  } else {
    child.emplace(VALUE_SERVER_PATH, std::vector<std::string>{"0"});
    port = child->wait_for_port();
  }
  if (!port) {
    std::fprintf(stderr, "load_bench: %s did not start: %s\n", t.name, child->log_text().c_str());
    return std::nullopt;
  }
  run_load(*port, t.source, t.kind, t.expected, 1, 0, kWarmupRequests, kMeasureTime);
  return run_load(*port, t.source, t.kind, t.expected, clients, kWarmupRequests, kMaxRequests,
                  kMeasureTime);
}

void print_load_row(const char* name, int clients, const std::optional<load_result>& r,
                    const char* versus, double ratio) {
  if (!r) {
    std::printf("%-10s %3d %9s %7s %6s %9s %9s %9s %9s\n", name, clients, "n/a", "n/a", "n/a",
                "n/a", "n/a", "n/a", "n/a");
    return;
  }
  std::printf("%-10s %3d %9llu %7llu %6llu %9.0f %9lld %9lld %9lld", name, clients,
              static_cast<unsigned long long>(r->completed),
              static_cast<unsigned long long>(r->failures),
              static_cast<unsigned long long>(r->slow), r->rate(),
              static_cast<long long>(r->percentile(0.50)),
              static_cast<long long>(r->percentile(0.99)), static_cast<long long>(r->max()));
  if (versus != nullptr && ratio > 0) std::printf("  %.2fx %s", ratio, versus);
  std::printf("\n");
  std::fflush(stdout);
}

struct goal_line {
  std::string text;
  bool met;
};

const target kTargets[] = {
    {"null", evaluation_request, protocol::closes, "5"},
    {"eval", evaluation_request, protocol::closes, "0"},  // (1, 2, 3) is never set
    {"redis-eval", redis_eval_request, protocol::redis, ":5\r\n"},
    {"redis-set", redis_set_request, protocol::redis, "+OK\r\n"},
    {"set", set_request, protocol::closes, ""},
};

bool run_row(std::string_view name, int clients, uint16_t port) {
  for (const target& t : kTargets) {
    if (name != t.name) continue;
    std::optional<load_result> r =
        port == 0 ? measure(t, clients)
                  : std::optional<load_result>(run_load(port, t.source, t.kind, t.expected, clients,
                                                        0, kMaxRequests, kMeasureTime));
    print_load_row(t.name, clients, r, nullptr, 0);
    return r.has_value();
  }
  std::fprintf(stderr, "load_bench: no target %.*s\n", static_cast<int>(name.size()), name.data());
  return false;
}

bool run_servers(std::vector<goal_line>* goals) {
  if (own_binary().empty()) {
    std::fprintf(stderr, "load_bench: cannot find its own binary\n");
    return false;
  }
  std::printf(
      "One connection per request over 127.0.0.1; each row two runs of at most %llu requests or\n"
      "%.1f s, on a fresh server each.\n"
      "Latency: connect (with retries after refusals) to the reply. >=100ms: requests that\n"
      "took 100 ms or more (a dropped SYN costs a second). Redis: %s.\n\n",
      static_cast<unsigned long long>(kMaxRequests),
      std::chrono::duration<double>(kMeasureTime).count(),
      redis_binary().empty() ? "not installed (apt-get install -y redis-server), rows n/a"
                             : "appendonly yes, appendfsync always, save ''");
  std::printf(
      "target       C  requests  failed >=100ms     req/s    p50 \u00b5s    p99 \u00b5s    max "
      "\u00b5s\n");
  bool all_ok = true;
  for (int clients : kClientCounts) {
    // Each target twice, in the order A B C D E E D C B A, so that a drift
    // in the machine's speed (the disk's sync time varies by a factor of
    // three from one second to the next here) falls on all of them alike.
    std::map<std::string, std::optional<load_result>> rows;
    for (size_t pass = 0; pass < 2 * std::size(kTargets); ++pass) {
      size_t i = pass < std::size(kTargets) ? pass : 2 * std::size(kTargets) - 1 - pass;
      const target& t = kTargets[i];
      std::optional<load_result> r = measure(t, clients);
      if (!r && !std::string_view(t.name).starts_with("redis")) all_ok = false;
      if (pass < std::size(kTargets)) {
        rows[t.name] = r;
        continue;
      }
      if (r && rows[t.name]) r = combined(*rows[t.name], *r);
      rows[t.name] = r;
    }
    for (const target& t : kTargets) {
      const std::optional<load_result>& r = rows[t.name];
      auto rate_of = [&](const char* name) { return rows[name] ? rows[name]->rate() : 0.0; };
      std::string_view n = t.name;
      if (n == "eval") {
        print_load_row(t.name, clients, r, "null",
                       rate_of("eval") / std::max(rate_of("null"), 1.0));
      } else if (n == "set") {
        print_load_row(t.name, clients, r, "redis-set",
                       rate_of("redis-set") > 0 ? rate_of("set") / rate_of("redis-set") : 0.0);
      } else {
        print_load_row(t.name, clients, r, nullptr, 0);
      }
    }
    auto rate = [&](const char* name) { return rows[name] ? rows[name]->rate() : 0.0; };
    char line[200];
    if (clients >= 4) {
      double ratio = rate("eval") / std::max(rate("null"), 1.0);
      std::snprintf(line, sizeof line, "C=%-3d eval/null      %5.2fx   (goal >= %.1fx)", clients,
                    ratio, kEvalOverNullGoal);
      goals->push_back({line, ratio >= kEvalOverNullGoal});
    }
    if (clients == 1 || clients == 16 || clients == 64) {
      double goal = clients == 1 ? kSetOverRedisAtOneGoal : kSetOverRedisGoal;
      if (rows["redis-set"]) {
        double ratio = rate("set") / std::max(rate("redis-set"), 1.0);
        std::snprintf(line, sizeof line, "C=%-3d set/redis-set %5.2fx   (goal >= %.1fx)", clients,
                      ratio, goal);
        goals->push_back({line, ratio >= goal});
      } else {
        std::snprintf(line, sizeof line, "C=%-3d set/redis-set   n/a   (goal >= %.1fx)", clients,
                      goal);
        goals->push_back({line, false});
      }
    }
    if (clients == 256) {
      for (const char* name : {"eval", "set"}) {
        int64_t max = rows[name] ? rows[name]->max() : 0;
        std::snprintf(line, sizeof line, "C=256 %-4s max        %6.1f ms (goal < %lld ms)", name,
                      static_cast<double>(max) / 1000.0,
                      static_cast<long long>(kMaxAt256GoalMicros / 1000));
        goals->push_back({line, rows[name] && rows[name]->completed > 0 &&
                                    rows[name]->failures == 0 && max < kMaxAt256GoalMicros});
      }
    }
    if (clients != kClientCounts[std::size(kClientCounts) - 1]) std::printf("\n");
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
  std::printf("%-9s %14s %14s %16s\n", "overrun", "its reply ms", "next reply ms", "ordinary ms");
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

// ---------------------------------------------------------------------------
// Part four: ordinary requests while silent clients and runaways are held

bool run_held_open(std::vector<goal_line>* goals) {
  server_child child(VALUE_SERVER_PATH, {"0"});
  std::optional<uint16_t> port = child.wait_for_port();
  if (!port) {
    std::fprintf(stderr, "load_bench: value-server did not start: %s\n", child.log_text().c_str());
    return false;
  }
  run_load(*port, evaluation_request, protocol::closes, "0", 1, 0, kWarmupRequests, kMeasureTime);
  std::printf(
      "\nOrdinary requests from %d clients, first alone, then while %d silent connections and 2\n"
      "runaway evaluations (a Lua loop, a C pattern match, each sent again once stopped) are "
      "held.\n\n",
      kHeldOpenClients, kSilentConnections);
  std::printf(
      "target       C  requests  failed >=100ms     req/s    p50 \u00b5s    p99 \u00b5s    max "
      "\u00b5s\n");
  uint64_t next_key = 1'000'000;  // sets of keys never set before
  auto ordinary_rows = [&](const char* eval_name, const char* set_name) {
    load_result evals = run_load(*port, evaluation_request, protocol::closes, "0", kHeldOpenClients,
                                 0, kMaxRequests, kHeldOpenTime);
    print_load_row(eval_name, kHeldOpenClients, evals, nullptr, 0);
    load_result sets = run_load(*port, set_request, protocol::closes, "", kHeldOpenClients,
                                next_key, kMaxRequests, kHeldOpenTime);
    next_key += sets.completed + sets.failures + kHeldOpenClients;
    print_load_row(set_name, kHeldOpenClients, sets, nullptr, 0);
    return std::make_pair(evals, sets);
  };
  ordinary_rows("eval", "set");

  std::vector<unique_fd> silent;
  for (int i = 0; i < kSilentConnections; ++i) {
    uint32_t refusals = 0;
    silent.push_back(connect_retrying(*port, clock_type::now() + kRequestTimeout, &refusals));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  std::vector<std::thread> runaways;
  for (const char* request :
       {"(function() while true do end end)()", "string.find(('a'):rep(2000),'a*a*a*b')"}) {
    runaways.emplace_back([&, request] {
      while (!stop.load()) {
        std::string reply;
        one_request(*port, request, protocol::closes, &reply);
        if (reply.find("time limit") != std::string::npos) ++stopped;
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
    std::snprintf(line, sizeof line, "held open: %-4s p99     %5.2f ms (goal < %lld ms)", name,
                  static_cast<double>(r.percentile(0.99)) / 1000.0,
                  static_cast<long long>(kHeldOpenP99GoalMicros / 1000));
    goals->push_back({line, r.failures == 0 && r.percentile(0.99) < kHeldOpenP99GoalMicros});
  }
  return evals.failures == 0 && sets.failures == 0 && stopped.load() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--null-server") == 0) return null_server_main();
  // One row alone, for a profiler: load_bench --row TARGET C [PORT], the
  // last against a server already listening on 127.0.0.1:PORT.
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--row") == 0) {
    std::signal(SIGPIPE, SIG_IGN);
    return run_row(argv[2], std::atoi(argv[3]),
                   argc == 5 ? static_cast<uint16_t>(std::atoi(argv[4])) : 0)
               ? 0
               : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: load_bench [--row TARGET C]\n");
    return 2;
  }
  // A server that resets a connection must not end the bench on a send.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<goal_line> goals;
  bool servers_ok = run_servers(&goals);
  bool store_ok = run_store();
  bool overrun_ok = run_overrun();
  bool held_ok = run_held_open(&goals);
  std::printf("\nGoals, from this run:\n");
  for (const goal_line& g : goals)
    std::printf("  %-52s %s\n", g.text.c_str(), g.met ? "met" : "MISSED");
  return servers_ok && store_ok && overrun_ok && held_ok ? 0 : 1;
}
