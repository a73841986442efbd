// tls_bench: what the server's own TLS costs, beside Redis over TLS on the
// same cores. One connection per request, as on the plain port: a client
// connects, does the handshake (a full one, or resumed from the session of
// its previous connection), sends the request, reads to the end and closes.
//
// Rows, each at C concurrent client threads:
//   plain-eval          value-server, "|1|2|3|*2" on its plain port (the
//                       floor the TLS rows add to);
//   tls-eval-full       the same over TLS, a full handshake every time;
//   tls-eval-resumed    ... resumed from the client's last session ticket;
//   tls-set-full,       sets of new keys over TLS, each durable before its
//   tls-set-resumed     close_notify;
//   redis-tls-eval-*    Debian's redis-server with --tls-port, client
//                       certificates required, EVAL "return 2*2.5" 0, a
//                       connection per request, full or resumed;
//   redis-tls-set-resumed  SET of a new key, appendonly yes, appendfsync
//                       always.
// Every reply is checked (for value-server also that it ended with the
// server's close_notify); every row gives the processor time per request of
// the server and all its processes. The goals: TLS evaluations with
// resumption at least as fast as Redis's EVAL over TLS at C = 16 and 64, and
// a resumed handshake costing the server at most half of a full one.
//
// Part "tls-hostile": ordinary clients (plain evaluations, and resumed TLS
// evaluations, 4 threads each) alone, then beside 5,000 TLS connections
// held in their handshake (silent, half a ClientHello, garbage after a
// record header) and two threads that keep sending garbage and asking to
// renegotiate: the ordinary clients' p99 and failures, and whether the
// server is still up. Goal: the plain clients' p99 under 5 ms.
//
// Servers are confined to BENCH_SERVER_CPUS (default 0-3); the bench pins
// itself to the other processors. BENCH_ONLY=tls selects it (a part's name,
// tls-table or tls-hostile, one part).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/openssl_owned.h"
#include "common/temp_dir.h"
#include "common/test_certificates.h"

namespace {

using namespace bench;

constexpr auto kMeasureTime = std::chrono::milliseconds(2000);
constexpr auto kWarmupTime = std::chrono::milliseconds(300);
constexpr int kClientCounts[] = {16, 64};
constexpr const char kGroups[] = "X25519:P-256";

enum class wire { plain, tls };
enum class peer { value, redis };

std::string redis_command(const std::vector<std::string>& words) {
  std::string command = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& word : words) {
    command += "$";
    command += std::to_string(word.size());
    command += "\r\n";
    command += word;
    command += "\r\n";
  }
  return command;
}

struct row {
  std::string name;
  peer server = peer::value;
  wire over = wire::tls;
  bool resume = false;
  bool sets = false;
};

std::string request_of(const row& r, uint64_t n) {
  if (r.server == peer::redis) {
    return r.sets ? redis_command({"SET", "key:" + std::to_string(n), "1.5"})
                  : redis_command({"EVAL", "return 2*2.5", "0"});
  }
  return r.sets ? set_request(n) : std::string("|1|2|3|*2");
}

std::string expected_of(const row& r) {
  if (r.server == peer::redis) return r.sets ? "+OK\r\n" : ":5\r\n";
  return r.sets ? "" : "0";
}

// One client's connection: true when the reply was the expected one and
// (for value-server over TLS) ended with the server's close_notify.
bool one_exchange(SSL_CTX* context, const row& r, uint16_t port, const std::string& request,
                  const std::string& expected, owned_ssl_session* last) {
  uint32_t refusals = 0;
  auto deadline = clock_type::now() + 10s;
  unique_fd socket = connect_loopback(port, deadline, &refusals);
  if (!socket) return false;
  timeval limit{10, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (r.over == wire::plain) {
    if (!send_all(socket.get(), request, deadline)) return false;
    ::shutdown(socket.get(), SHUT_WR);
    std::string reply;
    char buffer[256];
    for (;;) {
      ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        reply.append(buffer, static_cast<size_t>(n));
        continue;
      }
      return n == 0 && reply == expected;
    }
  }
  owned_ssl ssl(SSL_new(context));
  SSL_set_fd(ssl.get(), socket.get());
  if (r.resume && *last) SSL_set_session(ssl.get(), last->get());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  size_t written = 0;
  if (SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1) {
    ERR_clear_error();
    return false;
  }
  std::string reply;
  char buffer[256];
  bool ended_well = false;
  for (;;) {
    size_t got = 0;
    int returned = SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got);
    if (returned == 1) {
      reply.append(buffer, got);
      // Redis answers one line and keeps the connection: the line ends it.
      if (r.server == peer::redis && reply.ends_with("\r\n")) {
        ended_well = true;
        break;
      }
      continue;
    }
    ended_well = SSL_get_error(ssl.get(), returned) == SSL_ERROR_ZERO_RETURN;
    break;
  }
  ERR_clear_error();
  if (ended_well) {
    // The session stays resumable without a close_notify of ours.
    SSL_set_quiet_shutdown(ssl.get(), 1);
    SSL_shutdown(ssl.get());
    if (r.resume) last->reset(SSL_get1_session(ssl.get()));
  }
  return ended_well && reply == expected;
}

owned_ssl_ctx client_context(const test_certificates& made) {
  owned_ssl_ctx context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* c = context.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // The key exchange most clients offer first, whatever this machine's
  // OpenSSL configuration prefers (a system default of P-384 costs a server
  // about a millisecond a handshake, Redis's as much as ours).
  SSL_CTX_set1_groups_list(c, kGroups);
  SSL_CTX_load_verify_locations(c, made.ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(c), "127.0.0.1");
  SSL_CTX_use_certificate_chain_file(c, made.client.certificate_file.c_str());
  SSL_CTX_use_PrivateKey_file(c, made.client.key_file.c_str(), SSL_FILETYPE_PEM);
  return context;
}

// `clients` threads for `duration`, request numbers from `first` on.
load_result run(SSL_CTX* context, const row& r, uint16_t port, int clients,
                std::chrono::milliseconds duration, uint64_t first, pid_t server) {
  std::vector<load_result> tallies(static_cast<size_t>(clients));
  std::atomic<uint64_t> next{first};
  std::latch ready(clients + 1);
  clock_type::time_point deadline;
  std::string expected = expected_of(r);
  std::vector<std::thread> threads;
  for (load_result& tally : tallies) {
    threads.emplace_back([&, t = &tally] {
      owned_ssl_session last;
      ready.arrive_and_wait();
      while (clock_type::now() < deadline) {
        std::string request = request_of(r, next.fetch_add(1));
        auto start = clock_type::now();
        bool ok = one_exchange(context, r, port, request, expected, &last);
        auto took = clock_type::now() - start;
        if (ok) {
          t->latencies_us.push_back(
              std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        } else {
          ++t->dropped;
        }
      }
    });
  }
  std::optional<double> cpu_before = tree_cpu_seconds(server);
  auto start = clock_type::now();
  deadline = start + duration;
  ready.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  auto wall = clock_type::now() - start;
  std::optional<double> cpu_after = tree_cpu_seconds(server);
  load_result result = combined_tallies(tallies, wall);
  if (cpu_before && cpu_after) {
    result.cpu_seconds = *cpu_after - *cpu_before;
    result.cpu_requests = result.completed;
  }
  return result;
}

struct started {
  std::unique_ptr<server_child> child;
  uint16_t plain_port = 0;
  uint16_t tls_port = 0;
};

std::optional<started> start_value(const test_certificates& made) {
  started s;
  s.tls_port = free_port();
  s.child = std::make_unique<server_child>(
      launch{server_binary(),
             {"0", "--tls-listen", "127.0.0.1:" + std::to_string(s.tls_port), "--tls-cert",
              made.server.certificate_file, "--tls-key", made.server.key_file, "--tls-client-ca",
              made.ca_file}});
  // The start line names the plain listener first ("listening on
  // 0.0.0.0:P, 127.0.0.1:T (TLS)"); the TLS port is the one chosen here.
  auto deadline = clock_type::now() + 10s;
  while (clock_type::now() < deadline && s.child->alive()) {
    std::string log = s.child->log_text();
    size_t at = log.find("listening on ");
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      size_t colon = log.find(':', at + 13);
      s.plain_port = static_cast<uint16_t>(std::atoi(log.c_str() + colon + 1));
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (s.plain_port == 0 || !s.child->wait_for_listener(s.tls_port)) {
    std::fprintf(stderr, "tls_bench: value-server did not start (%s): %s\n",
                 s.child->ending().c_str(), s.child->log_text().c_str());
    return std::nullopt;
  }
  return s;
}

std::optional<started> start_redis(const test_certificates& made, bool durable) {
  std::string redis = redis_binary();
  if (redis.empty()) return std::nullopt;
  started s;
  s.tls_port = free_port();
  std::vector<std::string> args = {"--port",
                                   "0",
                                   "--tls-port",
                                   std::to_string(s.tls_port),
                                   "--bind",
                                   "127.0.0.1",
                                   "--tls-cert-file",
                                   made.server.certificate_file,
                                   "--tls-key-file",
                                   made.server.key_file,
                                   "--tls-ca-cert-file",
                                   made.ca_file,
                                   "--tls-auth-clients",
                                   "yes",
                                   "--dir",
                                   ".",
                                   "--save",
                                   "",
                                   "--protected-mode",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--maxclients",
                                   "10000"};
  if (durable) {
    args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", "always"});
  } else {
    args.insert(args.end(), {"--appendonly", "no"});
  }
  s.child = std::make_unique<server_child>(launch{redis, args});
  if (!s.child->wait_for_listener(s.tls_port)) {
    std::fprintf(stderr, "tls_bench: redis-server did not start (%s): %s\n",
                 s.child->ending().c_str(), s.child->log_text().c_str());
    return std::nullopt;
  }
  return s;
}

}  // namespace

// One hostile TLS 1.2 client: the handshake, then a request to
// renegotiate, which the server refuses.
void renegotiate_once(SSL_CTX* context, uint16_t port) {
  uint32_t refusals = 0;
  unique_fd socket = connect_loopback(port, clock_type::now() + 2s, &refusals);
  if (!socket) return;
  timeval limit{2, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  owned_ssl ssl(SSL_new(context));
  SSL_set_fd(ssl.get(), socket.get());
  SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
  if (SSL_connect(ssl.get()) == 1) {
    SSL_renegotiate(ssl.get());
    SSL_do_handshake(ssl.get());
  }
  ERR_clear_error();
}

void garbage_once(uint16_t port) {
  static const std::string garbage = std::string("\x16\x03\x01\x00\x40", 5) + std::string(64, 'x');
  uint32_t refusals = 0;
  unique_fd socket = connect_loopback(port, clock_type::now() + 2s, &refusals);
  if (!socket) return;
  send_all(socket.get(), garbage, clock_type::now() + 2s);
  char buffer[64];
  timeval limit{2, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (::recv(socket.get(), buffer, sizeof buffer, 0) > 0) {
  }
}

// The hostile part; false when it could not run.
bool run_hostile(const test_certificates& made, SSL_CTX* context, std::vector<goal_line>* goals) {
  constexpr int kHeld = 5000;
  constexpr int kVictims = 4;
  constexpr auto kTime = std::chrono::milliseconds(3000);  // well within the receive time-out
  std::optional<started> s = start_value(made);
  if (!s) return false;
  const row plain = {"plain-eval", peer::value, wire::plain, false, false};
  const row resumed = {"tls-eval-resumed", peer::value, wire::tls, true, false};
  std::printf(
      "\ntls-hostile: %d ordinary clients of each kind alone, then beside %d TLS "
      "connections held in their handshake and two threads of garbage and "
      "renegotiation\n",
      kVictims, kHeld);
  print_load_header();
  uint64_t number = 50'000'000;
  auto victims = [&](const char* suffix) {
    std::vector<load_result> results;
    for (const row* r : {&plain, &resumed}) {
      uint16_t port = r->over == wire::plain ? s->plain_port : s->tls_port;
      run(context, *r, port, kVictims, kWarmupTime, number, s->child->pid());
      load_result result = run(context, *r, port, kVictims, kTime, number, s->child->pid());
      print_load_row(r->name + suffix, kVictims, result);
      std::fflush(stdout);
      results.push_back(result);
    }
    return results;
  };
  std::vector<load_result> alone = victims("");

  static const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  static const std::string garbage = std::string("\x16\x03\x01\x00\x20", 5) + std::string(32, 'x');
  std::vector<unique_fd> held;
  for (int i = 0; i < kHeld; ++i) {
    uint32_t refusals = 0;
    unique_fd socket = connect_loopback(s->tls_port, clock_type::now() + 2s, &refusals);
    if (!socket) break;
    if (i % 3 == 1) send_all(socket.get(), half_hello, clock_type::now() + 1s);
    if (i % 3 == 2) send_all(socket.get(), garbage, clock_type::now() + 1s);
    held.push_back(std::move(socket));
  }
  std::atomic<bool> stop{false};
  std::thread garbage_thread([&] {
    while (!stop.load()) garbage_once(s->tls_port);
  });
  std::thread renegotiation_thread([&] {
    while (!stop.load()) renegotiate_once(context, s->tls_port);
  });
  std::vector<load_result> beside = victims(" beside");
  stop.store(true);
  garbage_thread.join();
  renegotiation_thread.join();
  size_t opened = held.size();
  held.clear();
  bool alive = s->child->alive();

  char line[200];
  std::snprintf(line, sizeof line,
                "tls-hostile: plain clients' p99 beside %zu held handshakes %s ms (alone %s ms)  "
                "(goal < 5 ms)",
                opened, ms_text(beside[0].percentile(0.99)).c_str(),
                ms_text(alone[0].percentile(0.99)).c_str());
  goals->push_back({line, beside[0].percentile(0.99) < 5'000 && beside[0].completed > 0});
  std::snprintf(
      line, sizeof line, "tls-hostile: resumed TLS clients' p99 beside them %s ms (alone %s ms)",
      ms_text(beside[1].percentile(0.99)).c_str(), ms_text(alone[1].percentile(0.99)).c_str());
  goals->push_back({line, beside[1].completed > 0});
  uint64_t failed = beside[0].dropped + beside[1].dropped;
  std::snprintf(line, sizeof line,
                "tls-hostile: ordinary requests failed %llu, server %s  (goal: none failed, up)",
                static_cast<unsigned long long>(failed), alive ? "up" : "DOWN");
  goals->push_back({line, failed == 0 && alive && opened == kHeld});
  return true;
}

// The table and its goals (into goals); the value server's dropped or
// wrong requests, or nullopt when it did not start.
std::optional<uint64_t> run_table(const test_certificates& made_ref, SSL_CTX* context,
                                  std::vector<goal_line>* goals) {
  const test_certificates* made = &made_ref;
  const row value_rows[] = {
      {"plain-eval", peer::value, wire::plain, false, false},
      {"tls-eval-full", peer::value, wire::tls, false, false},
      {"tls-eval-resumed", peer::value, wire::tls, true, false},
      {"tls-set-full", peer::value, wire::tls, false, true},
      {"tls-set-resumed", peer::value, wire::tls, true, true},
  };
  const row redis_rows[] = {
      {"redis-tls-eval-full", peer::redis, wire::tls, false, false},
      {"redis-tls-eval-resumed", peer::redis, wire::tls, true, false},
  };
  const row redis_set_row = {"redis-tls-set-resumed", peer::redis, wire::tls, true, true};

  struct measured {
    std::string name;
    int clients;
    load_result result;
  };
  std::vector<measured> all;
  print_load_header();
  uint64_t number = 1;
  auto measure = [&](const row& r, const started& s, int clients) {
    uint16_t port = r.over == wire::plain ? s.plain_port : s.tls_port;
    run(context, r, port, clients, kWarmupTime, number, s.child->pid());
    number += 1'000'000;
    load_result result = run(context, r, port, clients, kMeasureTime, number, s.child->pid());
    number += 1'000'000;
    print_load_row(r.name, clients, result);
    std::fflush(stdout);
    all.push_back({r.name, clients, result});
  };
  {
    std::optional<started> value = start_value(*made);
    if (!value) return std::nullopt;
    for (int clients : kClientCounts) {
      for (const row& r : value_rows) measure(r, *value, clients);
    }
  }
  if (std::optional<started> redis = start_redis(*made, false)) {
    for (int clients : kClientCounts) {
      for (const row& r : redis_rows) measure(r, *redis, clients);
    }
  } else {
    std::printf(
        "redis-server: not installed or did not start (apt-get install -y "
        "redis-server), rows n/a\n");
  }
  if (std::optional<started> redis = start_redis(*made, true)) {
    for (int clients : kClientCounts) measure(redis_set_row, *redis, clients);
  }

  auto find = [&](const std::string& name, int clients) -> const load_result* {
    for (const measured& m : all) {
      if (m.name == name && m.clients == clients) return &m.result;
    }
    return nullptr;
  };
  uint64_t dropped = 0;
  for (const measured& m : all) {
    if (m.name.rfind("redis", 0) != 0) dropped += m.result.dropped;
  }
  for (int clients : kClientCounts) {
    const load_result* ours = find("tls-eval-resumed", clients);
    const load_result* theirs = find("redis-tls-eval-resumed", clients);
    if (ours != nullptr && theirs != nullptr && theirs->rate() > 0) {
      double ratio = ours->rate() / theirs->rate();
      char line[200];
      std::snprintf(line, sizeof line,
                    "tls-eval-resumed / redis-tls-eval-resumed at C=%d: %.2fx  (goal: >= 1x)",
                    clients, ratio);
      goals->push_back({line, ratio >= 1.0});
    }
    const load_result* full = find("tls-eval-full", clients);
    const load_result* resumed = find("tls-eval-resumed", clients);
    if (full != nullptr && resumed != nullptr && full->cpu_us_per_request() > 0) {
      double ratio = resumed->cpu_us_per_request() / full->cpu_us_per_request();
      char line[200];
      std::snprintf(line, sizeof line,
                    "server cpu of a resumed TLS evaluation / a full one at C=%d: %.2f "
                    "(%.0f / %.0f us)  (goal: <= 0.5)",
                    clients, ratio, resumed->cpu_us_per_request(), full->cpu_us_per_request());
      goals->push_back({line, ratio <= 0.5});
    }
  }
  return dropped;
}

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  bool table = selected("tls", "tls-table");
  bool hostile = selected("tls", "tls-hostile");
  if (!table && !hostile) {
    std::printf("tls_bench: not selected by BENCH_ONLY=%s\n", only_text().c_str());
    return 0;
  }
  raise_descriptor_limit();
  std::string pinned = pin_load_generator();
  std::printf("value-server: %s\nservers on CPUs %s (%d server threads); %s\n",
              server_binary().c_str(), server_cpus_text().c_str(), server_thread_count(),
              pinned.c_str());
  temp_dir dir("tls-bench");
  std::optional<test_certificates> made;
  try {
    made.emplace(dir.path());
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "tls_bench: cannot make certificates: %s\n", failed.what());
    return 1;
  }
  owned_ssl_ctx context = client_context(*made);
  std::printf(
      "TLS: P-256 certificates, client certificates required, the clients offering "
      "%s; one connection per request; %lld ms a row\n\n",
      kGroups, static_cast<long long>(kMeasureTime.count()));

  std::vector<goal_line> goals;
  uint64_t dropped = 0;
  bool ok = true;
  if (table) {
    std::optional<uint64_t> table_dropped = run_table(*made, context.get(), &goals);
    ok = table_dropped.has_value();
    dropped = table_dropped.value_or(0);
  }
  if (hostile) ok = run_hostile(*made, context.get(), &goals) && ok;
  if (table) {
    char line[200];
    std::snprintf(line, sizeof line, "value-server: %llu requests dropped or wrong  (goal: none)",
                  static_cast<unsigned long long>(dropped));
    goals.push_back({line, dropped == 0});
    ok = ok && dropped == 0;
  }
  std::printf("\nGoals, from this run:\n");
  print_goals(goals);
  return ok ? 0 : 1;
}
