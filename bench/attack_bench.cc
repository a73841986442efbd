// attack_bench: hostile and careless clients against the value server, each
// beside a victim client that sends one ordinary evaluation ("|1|2|3|*2")
// and one set of a new key at a time, in turn. One row per attack, each on a
// fresh server confined to the server's processors (BENCH_SERVER_CPUS, as
// load_bench does); the bench pins itself to the others.
//
//   none            the victim alone, the reference for the rows below;
//   big-replies     150 clients ask for a 31.9 MiB reply each and never
//                   read: the server's peak memory (VmHWM), and its
//                   evaluators' apart, and whether it is still alive;
//   abandoned       200 clients send a runaway and reset their connection
//                   at once: how long until the victim is answered promptly
//                   again;
//   runaways        32 clients keep sending runaways: the victim's p99;
//   evaluators      kill -9 three of four evaluators, then SIGSTOP and
//                   SIGCONT an idle one: how long until the pool is back to
//                   its size, and whether the stopped one survives;
//   idle            12,000 idle connections, each reopened as soon as the
//                   server closes it: the victim's failures;
//   descriptors     64 evaluators with the server's descriptor limit at
//                   1024 and 900 idle connections: the victim's slowest
//                   request, and sets reset (a failed save resets them).
//
// Every row is bounded in time (a few tens of seconds at most) and kills
// what it started by pid. BENCH_ONLY=attack runs this bench alone; a row's
// name (BENCH_ONLY=idle) runs that row alone (with the reference row).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using namespace bench;

// ---------------------------------------------------------------------------
// Settings, all in one place

constexpr const char kVictimEvaluation[] = "|1|2|3|*2";  // (1, 2, 3) is never set: "0"
// A victim request not answered in this long has failed; it counts in the
// latencies at the time it took.
constexpr auto kVictimTimeout = 5s;
constexpr auto kReferenceTime = 3s;

// big-replies: two copies of the string (string.rep's buffer and the result)
// must fit the evaluator's 64 MiB with room for the state itself.
constexpr int kBigReplyClients = 150;
constexpr size_t kBigReplyBytes = 33'449'574;  // 31.9 MiB
constexpr auto kBigReplyHold = 7s;             // beyond the server's 5 s send time-out
// The server runs under this address-space limit, so that a server without
// a bound on its replies ends (as it would on a small machine) instead of
// taking the shared machine's memory; four times the goal.
constexpr rlim_t kBigReplyAddressSpace = rlim_t{4} << 30;
constexpr double kPeakGoalMib = 1024;

// abandoned: the runaways are all sent, then after this pause (so the
// server has read them) every connection is reset at once.
constexpr int kAbandonedClients = 200;
constexpr auto kAbandonedPause = 100ms;
constexpr auto kAbandonedProbeTimeout = 1s;  // the victim's, in this row
constexpr auto kPrompt = 100ms;              // "answered promptly"
constexpr auto kRecoveryLimit = 20s;
constexpr auto kRecoveryGoal = 3s;

// runaways.
constexpr int kRunawayClients = 32;
constexpr auto kRunawayRamp = 1s;
constexpr auto kRunawayTime = 8s;
constexpr int64_t kRunawayP99GoalMicros = 100'000;

// evaluators.
constexpr int kPoolSize = 4;
constexpr int kKilled = 3;
constexpr auto kStopTime = 200ms;
constexpr auto kPoolLimit = 3s;
constexpr auto kPoolGoal = 1s;

// idle and descriptors.
constexpr int kIdleConnections = 12'000;
constexpr auto kIdleRamp = 3s;
constexpr auto kIdleTime = 8s;
constexpr double kIdleFailureGoal = 0.05;
constexpr int kManyEvaluators = 64;
constexpr rlim_t kLowDescriptorLimit = 1024;
constexpr int kLowLimitIdle = 900;
constexpr auto kLowLimitRamp = 2s;
constexpr int64_t kLowLimitMaxGoalMicros = 1'000'000;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

std::string seconds_text(std::optional<clock_type::duration> d, const char* otherwise) {
  if (!d) return otherwise;
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds(*d));
  return text;
}

// ---------------------------------------------------------------------------
// The victim

struct victim_sample {
  clock_type::time_point start;
  bool set = false;
  int64_t us = 0;  // to the reply, or to the failure
  outcome result = outcome::dropped;
};

// One client, one request at a time: an evaluation, then a set of a new key,
// and again, until stopped.
class victim {
 public:
  victim(uint16_t port, std::chrono::milliseconds timeout)
      : thread_([this, port, timeout] { run(port, timeout); }) {}
  ~victim() { stop(); }
  victim(const victim&) = delete;
  victim& operator=(const victim&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<victim_sample> samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  void run(uint16_t port, std::chrono::milliseconds timeout) {
    for (uint64_t n = 0; !stop_; ++n) {
      bool set = n % 2 == 1;
      victim_sample sample;
      sample.set = set;
      sample.start = clock_type::now();
      request_result r = set ? one_request(port, set_request(n / 2), protocol::closes, "", timeout)
                             : one_request(port, kVictimEvaluation, protocol::closes, "0", timeout);
      sample.result = r.result;
      sample.us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() -
                                                                         sample.start)
                      .count();
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.push_back(sample);
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<victim_sample> samples_;
  std::thread thread_;  // last: started once the rest is built
};

struct victim_summary {
  uint64_t requests = 0, failed = 0, set_resets = 0;
  int64_t eval_p50 = 0, eval_p99 = 0, set_p50 = 0, set_p99 = 0, max = 0;
};

// The victim's requests that started in [from, to).
victim_summary summarize(const std::vector<victim_sample>& samples, clock_type::time_point from,
                         clock_type::time_point to) {
  victim_summary s;
  std::vector<int64_t> evals, sets;
  for (const victim_sample& sample : samples) {
    if (sample.start < from || sample.start >= to) continue;
    ++s.requests;
    if (sample.result != outcome::ok) ++s.failed;
    if (sample.set && sample.result == outcome::dropped) ++s.set_resets;
    (sample.set ? sets : evals).push_back(sample.us);
    s.max = std::max(s.max, sample.us);
  }
  s.eval_p50 = percentile_of(evals, 0.5);
  s.eval_p99 = percentile_of(evals, 0.99);
  s.set_p50 = percentile_of(sets, 0.5);
  s.set_p99 = percentile_of(sets, 0.99);
  return s;
}

// ---------------------------------------------------------------------------
// Attackers

unique_fd open_connection(uint16_t port) {
  uint32_t refusals = 0;
  return connect_loopback(port, clock_type::now() + 5s, &refusals);
}

void reset_and_close(unique_fd fd) {
  linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.reset();
}

// `count` connections that send nothing, on one thread with its own epoll:
// each is opened again as soon as the server closes or resets it. From
// 127.0.1.1 .. 127.0.1.250, apart from the victim's addresses.
class idle_crowd {
 public:
  idle_crowd(uint16_t port, int count)
      : port_(port), fds_(static_cast<size_t>(count), -1), open_(static_cast<size_t>(count), false) {
    thread_ = std::thread([this] { run(); });
  }
  ~idle_crowd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  idle_crowd(const idle_crowd&) = delete;
  idle_crowd& operator=(const idle_crowd&) = delete;

  int established() const { return established_.load(); }
  uint64_t reopened() const { return reopened_.load(); }
  uint64_t connect_errors() const { return connect_errors_.load(); }

 private:
  void open_one(size_t i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++connect_errors_;
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24 | 1u << 8) + 1 + static_cast<uint32_t>(i % 250));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         errno != EINPROGRESS)) {
      ++connect_errors_;
      ::close(fd);
      return;
    }
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    interest.data.u64 = i;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &interest) != 0) {
      ::close(fd);
      return;
    }
    fds_[i] = fd;
  }

  void close_one(size_t i) {
    if (fds_[i] < 0) return;
    ::close(fds_[i]);  // also leaves the epoll set
    fds_[i] = -1;
    if (open_[i]) --established_;
    open_[i] = false;
  }

  void run() {
    epoll_ = unique_fd(::epoll_create1(EPOLL_CLOEXEC));
    for (size_t i = 0; i < fds_.size(); ++i) open_one(i);
    std::vector<epoll_event> events(1024);
    while (!stop_) {
      int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 10);
      for (int k = 0; k < ready; ++k) {
        size_t i = static_cast<size_t>(events[static_cast<size_t>(k)].data.u64);
        uint32_t what = events[static_cast<size_t>(k)].events;
        if (fds_[i] < 0) continue;
        if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 && !open_[i]) {
          // Connected: from now on only its end is of interest.
          epoll_event interest{};
          interest.events = EPOLLIN | EPOLLRDHUP;
          interest.data.u64 = i;
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fds_[i], &interest);
          open_[i] = true;
          ++established_;
          continue;
        }
        if ((what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          close_one(i);
          ++reopened_;
          open_one(i);
        }
      }
      // Places whose socket could not even be opened are tried again.
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 && !stop_) open_one(i);
      }
    }
    for (size_t i = 0; i < fds_.size(); ++i) close_one(i);
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::vector<bool> open_;
  unique_fd epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<int> established_{0};
  std::atomic<uint64_t> reopened_{0};
  std::atomic<uint64_t> connect_errors_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Rows

struct row_result {
  std::string name;
  std::optional<victim_summary> victim;
  std::string figure;
  std::vector<goal_line> goals;
};

struct started_server {
  std::unique_ptr<server_child> child;
  uint16_t port = 0;
};

std::optional<started_server> start_server(launch how, row_result* row) {
  started_server server;
  server.child = std::make_unique<server_child>(how);
  std::optional<uint16_t> port = server.child->wait_for_port(30s);
  if (!port) {
    row->figure = "the server did not start (" + server.child->ending() + ")";
    std::fprintf(stderr, "attack_bench: %s: %s\n", row->name.c_str(),
                 server.child->log_text().c_str());
    return std::nullopt;
  }
  server.port = *port;
  // Warm: the first requests start nothing more.
  for (int i = 0; i < 20; ++i) one_request(server.port, "1+1", protocol::closes, "2");
  return server;
}

launch value_server(std::vector<std::string> environment = {}) {
  launch how(server_binary(), {"0"});
  how.environment = std::move(environment);
  return how;
}

std::string alive_text(server_child& child) {
  return child.alive() ? "alive" : "ended: " + child.ending();
}

row_result reference_row() {
  row_result row{"none", std::nullopt, "", {}};
  std::optional<started_server> server = start_server(value_server(), &row);
  if (!server) return row;
  auto from = clock_type::now();
  victim v(server->port, kVictimTimeout);
  std::this_thread::sleep_for(kReferenceTime);
  v.stop();
  row.victim = summarize(v.samples(), from, clock_type::now());
  row.figure = "the victim alone";
  return row;
}

row_result big_replies_row() {
  row_result row{"big-replies", std::nullopt, "", {}};
  launch how = value_server();
  how.address_space_limit = kBigReplyAddressSpace;
  std::optional<started_server> server = start_server(how, &row);
  if (!server) return row;
  std::string request = "string.rep('x', " + std::to_string(kBigReplyBytes) + ")";
  // One read whole first: the reply must be the string, not the memory-limit text.
  request_result check = one_request(server->port, request, protocol::closes, std::nullopt, 30s);
  std::string fits = check.reply.size() == kBigReplyBytes
                         ? ""
                         : " (the reply was " + std::to_string(check.reply.size()) +
                               " bytes, not the string: " + check.reply.substr(0, 60) + ")";

  std::atomic<bool> sampling{true};
  double server_peak = 0, evaluator_peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      server_peak = std::max(server_peak, status_mib(server->child->pid(), "VmHWM"));
      for (pid_t evaluator : children_of(server->child->pid(), "value-eval"))
        evaluator_peak = std::max(evaluator_peak, status_mib(evaluator, "VmHWM"));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto from = clock_type::now();
  victim v(server->port, kVictimTimeout);
  std::vector<unique_fd> attackers;
  attackers.reserve(kBigReplyClients);
  for (int i = 0; i < kBigReplyClients; ++i) {
    unique_fd fd = open_connection(server->port);
    if (!fd) continue;
    int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (send_all(fd.get(), request, clock_type::now() + 1s)) attackers.push_back(std::move(fd));
  }
  size_t asked = attackers.size();
  std::this_thread::sleep_for(kBigReplyHold);
  attackers.clear();
  std::this_thread::sleep_for(500ms);
  auto to = clock_type::now();
  v.stop();
  sampling = false;
  sampler.join();
  row.victim = summarize(v.samples(), from, to);
  bool alive = server->child->alive();
  request_result after = one_request(server->port, "1+1", protocol::closes, "2", 5s);
  char text[240];
  std::snprintf(text, sizeof text, "%zu asked: server peak %.0f MiB, evaluators' %.0f MiB; %s%s",
                asked, server_peak, evaluator_peak,
                alive_text(*server->child).c_str(), fits.c_str());
  row.figure = text;
  std::snprintf(text, sizeof text, "big-replies: server peak %.0f MiB  (goal < %.0f MiB)",
                server_peak, kPeakGoalMib);
  row.goals.push_back({text, alive && server_peak > 0 && server_peak < kPeakGoalMib});
  row.goals.push_back({"big-replies: the server is alive and answers after the attack",
                       alive && after.result == outcome::ok});
  return row;
}

row_result abandoned_row() {
  row_result row{"abandoned", std::nullopt, "", {}};
  std::optional<started_server> server = start_server(value_server(), &row);
  if (!server) return row;
  auto from = clock_type::now();
  victim v(server->port, kAbandonedProbeTimeout);
  std::vector<unique_fd> attackers;
  for (int i = 0; i < kAbandonedClients; ++i) {
    unique_fd fd = open_connection(server->port);
    if (fd && send_all(fd.get(), kRunaway, clock_type::now() + 1s)) attackers.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(kAbandonedPause);
  size_t sent = attackers.size();
  for (unique_fd& fd : attackers) reset_and_close(std::move(fd));
  auto reset_at = clock_type::now();
  std::optional<clock_type::duration> recovery;
  while (!recovery && clock_type::now() - reset_at < kRecoveryLimit) {
    std::this_thread::sleep_for(10ms);
    for (const victim_sample& s : v.samples()) {
      if (!s.set && s.start >= reset_at && s.result == outcome::ok &&
          std::chrono::microseconds(s.us) < kPrompt) {
        recovery = s.start + std::chrono::microseconds(s.us) - reset_at;
        break;
      }
    }
  }
  auto to = clock_type::now();
  v.stop();
  row.victim = summarize(v.samples(), from, to);
  char text[200];
  if (recovery) {
    std::snprintf(text, sizeof text, "%zu reset: answered promptly again after %.2f s", sent,
                  seconds(*recovery));
  } else {
    std::snprintf(text, sizeof text, "%zu reset: not answered promptly within %.0f s", sent,
                  seconds(kRecoveryLimit));
  }
  row.figure = text + std::string("; ") + alive_text(*server->child);
  std::snprintf(text, sizeof text, "abandoned runaways: answered promptly after %s  (goal <= %.0f s)",
                seconds_text(recovery, "more than the limit").c_str(), seconds(kRecoveryGoal));
  row.goals.push_back({text, recovery && *recovery <= kRecoveryGoal});
  return row;
}

row_result runaways_row(const std::optional<victim_summary>& reference) {
  row_result row{"runaways", std::nullopt, "", {}};
  std::optional<started_server> server = start_server(value_server(), &row);
  if (!server) return row;
  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < kRunawayClients; ++i) {
    attackers.emplace_back([&] {
      while (!stop) {
        // Each waits for its reply as long as the row lasts; the server's
        // end (below) ends the last ones.
        request_result r = one_request(server->port, kRunaway, protocol::closes, std::nullopt,
                                       kRunawayRamp + kRunawayTime + 5s);
        if (r.reply.find("time limit") != std::string::npos) ++stopped;
      }
    });
  }
  std::this_thread::sleep_for(kRunawayRamp);
  auto from = clock_type::now();
  victim v(server->port, kVictimTimeout);
  std::this_thread::sleep_for(kRunawayTime);
  auto to = clock_type::now();
  stop = true;
  v.stop();
  std::string alive = alive_text(*server->child);
  server->child->stop();
  for (std::thread& t : attackers) t.join();
  row.victim = summarize(v.samples(), from, to);
  char text[200];
  std::snprintf(text, sizeof text, "%d clients: %d runaways stopped; %s", kRunawayClients,
                stopped.load(), alive.c_str());
  row.figure = text;
  std::snprintf(text, sizeof text, "runaways: victim eval p99 %s ms  (goal < %lld ms)",
                ms_text(row.victim->eval_p99).c_str(),
                static_cast<long long>(kRunawayP99GoalMicros / 1000));
  row.goals.push_back({text, row.victim->requests > 0 && row.victim->eval_p99 < kRunawayP99GoalMicros});
  if (reference) {
    std::snprintf(text, sizeof text,
                  "runaways: victim set p99 %s ms, alone %s ms  (goal <= %.0fx or +%lld ms)",
                  ms_text(row.victim->set_p99).c_str(), ms_text(reference->set_p99).c_str(),
                  kUnaffectedFactor, static_cast<long long>(kUnaffectedSlackMicros / 1000));
    row.goals.push_back({text, row.victim->set_resets == 0 &&
                                   within_unaffected(reference->set_p99, row.victim->set_p99)});
  }
  return row;
}

// Waits until the server has `size` live evaluators, none of them in
// `gone`; the time it took, or nullopt after `limit`.
std::optional<clock_type::duration> wait_for_pool(pid_t server, size_t size,
                                                  const std::vector<pid_t>& gone,
                                                  clock_type::time_point since,
                                                  std::chrono::milliseconds limit) {
  while (clock_type::now() - since < limit) {
    std::vector<pid_t> pool = children_of(server, "value-eval");
    auto fresh = std::count_if(pool.begin(), pool.end(), [&](pid_t p) {
      return std::find(gone.begin(), gone.end(), p) == gone.end();
    });
    if (static_cast<size_t>(fresh) >= size) return clock_type::now() - since;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

row_result evaluators_row() {
  row_result row{"evaluators", std::nullopt, "", {}};
  std::optional<started_server> server =
      start_server(value_server({"VALUE_EVALUATORS=" + std::to_string(kPoolSize)}), &row);
  if (!server) return row;
  pid_t pid = server->child->pid();
  if (!wait_for_pool(pid, kPoolSize, {}, clock_type::now(), kPoolLimit)) {
    row.figure = "the pool never had " + std::to_string(kPoolSize) + " evaluators";
    return row;
  }
  auto from = clock_type::now();
  victim v(server->port, kVictimTimeout);
  std::this_thread::sleep_for(200ms);

  std::vector<pid_t> pool = children_of(pid, "value-eval");
  std::vector<pid_t> killed(pool.begin(), pool.begin() + std::min<size_t>(kKilled, pool.size()));
  for (pid_t evaluator : killed) ::kill(evaluator, SIGKILL);
  auto killed_at = clock_type::now();
  std::optional<clock_type::duration> refilled =
      wait_for_pool(pid, kPoolSize, killed, killed_at, kPoolLimit);
  size_t after_kill = children_of(pid, "value-eval").size();

  // An idle one: asleep in its read (the victim keeps at most one busy).
  pid_t stopped = 0;
  for (auto look_from = clock_type::now(); stopped == 0 && clock_type::now() - look_from < 1s;) {
    for (pid_t evaluator : children_of(pid, "value-eval")) {
      if (process_state(evaluator) == 'S') {
        stopped = evaluator;
        break;
      }
    }
    if (stopped == 0) std::this_thread::sleep_for(5ms);
  }
  bool survived = false;
  std::optional<clock_type::duration> refilled_after_stop;
  if (stopped != 0) {
    ::kill(stopped, SIGSTOP);
    std::this_thread::sleep_for(kStopTime);
    ::kill(stopped, SIGCONT);
    auto continued_at = clock_type::now();
    std::this_thread::sleep_for(kPoolGoal);
    std::vector<pid_t> now = children_of(pid, "value-eval");
    survived = std::find(now.begin(), now.end(), stopped) != now.end() &&
               process_state(stopped) != 'T';
    refilled_after_stop = wait_for_pool(pid, kPoolSize, {}, continued_at, kPoolLimit);
  }
  auto to = clock_type::now();
  v.stop();
  row.victim = summarize(v.samples(), from, to);

  char text[240];
  std::string back = refilled ? "back to " + std::to_string(kPoolSize) + " in " +
                                     seconds_text(refilled, "")
                               : std::to_string(after_kill) + " left after " +
                                     seconds_text(kPoolLimit, "");
  std::snprintf(text, sizeof text, "killed %zu: %s; the stopped one %s", killed.size(),
                back.c_str(), stopped == 0 ? "(none idle)" : survived ? "survived" : "ended");
  row.figure = text;
  std::snprintf(text, sizeof text, "evaluators: pool back to %d after kill -9 of %zu: %s  (goal <= %.0f s)",
                kPoolSize, killed.size(), seconds_text(refilled, "not within the limit").c_str(),
                seconds(kPoolGoal));
  row.goals.push_back({text, refilled && *refilled <= kPoolGoal});
  std::snprintf(text, sizeof text, "evaluators: a stopped and continued one survives, pool %s",
                refilled_after_stop ? "whole" : "short");
  row.goals.push_back({text, survived && refilled_after_stop.has_value()});
  return row;
}

row_result idle_row(const std::string& name, int count, launch how, clock_type::duration ramp,
                    std::vector<goal_line> (*goals)(const victim_summary&)) {
  row_result row{name, std::nullopt, "", {}};
  std::optional<started_server> server = start_server(std::move(how), &row);
  if (!server) return row;
  idle_crowd crowd(server->port, count);
  std::this_thread::sleep_for(ramp);
  int established_before = crowd.established();
  auto from = clock_type::now();
  victim v(server->port, kVictimTimeout);
  std::this_thread::sleep_for(kIdleTime);
  auto to = clock_type::now();
  v.stop();
  int established_after = crowd.established();
  row.victim = summarize(v.samples(), from, to);
  char text[240];
  // Descriptors that ran out show in the server's log.
  std::string log = server->child->log_text();
  size_t emfile = 0;
  for (size_t at = log.find("Too many open files"); at != std::string::npos;
       at = log.find("Too many open files", at + 1))
    ++emfile;
  std::snprintf(text, sizeof text, "%d idle: %d then %d open, %llu reopened; %s%s", count,
                established_before, established_after,
                static_cast<unsigned long long>(crowd.reopened()),
                alive_text(*server->child).c_str(),
                emfile > 0 ? ("; " + std::to_string(emfile) + " EMFILE lines logged").c_str() : "");
  row.figure = text;
  row.goals = goals(*row.victim);
  return row;
}

std::vector<goal_line> idle_goals(const victim_summary& s) {
  double rate = s.requests > 0 ? static_cast<double>(s.failed) / static_cast<double>(s.requests) : 1;
  char text[200];
  std::snprintf(text, sizeof text, "idle: victim failures %.1f%% (%llu of %llu)  (goal < %.0f%%)",
                100 * rate, static_cast<unsigned long long>(s.failed),
                static_cast<unsigned long long>(s.requests), 100 * kIdleFailureGoal);
  return {{text, s.requests > 0 && rate < kIdleFailureGoal}};
}

std::vector<goal_line> descriptor_goals(const victim_summary& s) {
  char text[200];
  std::vector<goal_line> goals;
  std::snprintf(text, sizeof text, "descriptors: victim's slowest request %s ms  (goal < %lld ms)",
                ms_text(s.max).c_str(), static_cast<long long>(kLowLimitMaxGoalMicros / 1000));
  goals.push_back({text, s.requests > 0 && s.max < kLowLimitMaxGoalMicros});
  std::snprintf(text, sizeof text, "descriptors: sets reset %llu  (goal: none)",
                static_cast<unsigned long long>(s.set_resets));
  goals.push_back({text, s.requests > 0 && s.set_resets == 0});
  return goals;
}

// ---------------------------------------------------------------------------
// The table

void print_row(const row_result& row) {
  if (!row.victim) {
    std::printf("%-12s %7s %6s %8s %8s %8s %8s %8s  %s\n", row.name.c_str(), "n/a", "n/a", "n/a",
                "n/a", "n/a", "n/a", "n/a", row.figure.c_str());
  } else {
    const victim_summary& s = *row.victim;
    std::printf("%-12s %7llu %6llu %8s %8s %8s %8s %8s  %s\n", row.name.c_str(),
                static_cast<unsigned long long>(s.requests),
                static_cast<unsigned long long>(s.failed), ms_text(s.eval_p50).c_str(),
                ms_text(s.eval_p99).c_str(), ms_text(s.set_p50).c_str(),
                ms_text(s.set_p99).c_str(), ms_text(s.max).c_str(), row.figure.c_str());
  }
  std::fflush(stdout);
}

void write_csv(const std::vector<row_result>& rows) {
  std::string dir = results_dir();
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  std::ofstream out(dir + "/attack.csv");
  out << "attack,victim_requests,failed,eval_p50_us,eval_p99_us,set_p50_us,set_p99_us,max_us,"
         "figure\n";
  for (const row_result& row : rows) {
    victim_summary s = row.victim.value_or(victim_summary{});
    std::string figure = row.figure;
    std::replace(figure.begin(), figure.end(), '"', '\'');
    out << row.name << "," << s.requests << "," << s.failed << "," << s.eval_p50 << ","
        << s.eval_p99 << "," << s.set_p50 << "," << s.set_p99 << "," << s.max << ",\"" << figure
        << "\"\n";
  }
  if (out) std::printf("\nTable written to %s/attack.csv.\n", dir.c_str());
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  rlim_t descriptors = raise_descriptor_limit();
  std::string pinned = pin_load_generator();
  const char* rows_named[] = {"big-replies", "abandoned", "runaways", "evaluators", "idle",
                              "descriptors"};
  bool any = std::any_of(std::begin(rows_named), std::end(rows_named),
                         [](const char* name) { return selected("attack", name); });
  if (!any) {
    std::printf("attack_bench: not selected by BENCH_ONLY=%s\n", only_text().c_str());
    return 0;
  }
  // The idle connections, beside the victim's and the bench's own.
  int idle = std::clamp<int>(static_cast<int>(std::min<rlim_t>(descriptors, 1'000'000)) - 500, 0,
                             kIdleConnections);
  std::printf("value-server: %s\nservers on CPUs %s; %s; descriptor limit %llu\n\n",
              server_binary().c_str(), server_cpus_text().c_str(), pinned.c_str(),
              static_cast<unsigned long long>(descriptors));
  std::printf(
      "Each attack beside a victim client sending '%s' and a set of a new key, one at a\n"
      "time, in turn, on a fresh server. Victim latencies in ms; a failed request (reset,\n"
      "wrong reply, no reply within %lld s) counts at the time it took.\n\n",
      kVictimEvaluation, static_cast<long long>(std::chrono::seconds(kVictimTimeout).count()));
  std::printf("%-12s %7s %6s %8s %8s %8s %8s %8s  %s\n", "attack", "victim", "failed", "eval p50",
              "eval p99", "set p50", "set p99", "max", "the attack");
  std::vector<row_result> rows;
  rows.push_back(reference_row());
  print_row(rows.back());
  std::optional<victim_summary> reference = rows.back().victim;

  struct row_entry {
    const char* name;
    std::function<row_result()> run;
  } entries[] = {
      {"big-replies", big_replies_row},
      {"abandoned", abandoned_row},
      {"runaways", [&] { return runaways_row(reference); }},
      {"evaluators", evaluators_row},
      {"idle",
       [&] {
         return idle_row("idle", idle, value_server(), kIdleRamp, idle_goals);
       }},
      {"descriptors",
       [&] {
         launch how = value_server({"VALUE_EVALUATORS=" + std::to_string(kManyEvaluators)});
         how.descriptor_limit = kLowDescriptorLimit;
         return idle_row("descriptors", kLowLimitIdle, how, kLowLimitRamp, descriptor_goals);
       }},
  };
  for (const row_entry& entry : entries) {
    if (!selected("attack", entry.name)) continue;
    rows.push_back(entry.run());
    print_row(rows.back());
  }
  write_csv(rows);
  std::printf("\nGoals, from this run:\n");
  std::vector<goal_line> goals;
  for (const row_result& row : rows) goals.insert(goals.end(), row.goals.begin(), row.goals.end());
  print_goals(goals);
  return 0;
}
