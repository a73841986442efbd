// Load and faults end to end: many clients at once, thousands of random
// requests, and a client that holds its connection open without a word.
//
// Every exchange here is bounded on the client side too: a connection the
// listener does not admit within kAdmitLimit counts as refused by the backlog,
// and an admitted one that is not answered and closed within kAnswerLimit has
// hung, which is always a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/gcc12_restrict.h"
#include "common/unique_fd.h"
#include "server_harness.h"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

// The server drops a silent client after 5 s and stops an evaluation after
// about 1 s; every limit below leaves room for both and for a slow
// (sanitizer) build.
constexpr auto kAdmitLimit = 20s;
constexpr auto kAnswerLimit = 20s;

enum class outcome {
  answered,  // the server sent its reply (possibly none) and closed cleanly
  refused,   // the connection was refused, or not admitted within kAdmitLimit
  reset,     // the server reset the connection
  hung,      // admitted, but not answered within kAnswerLimit
};

const char* name_of(outcome o) {
  switch (o) {
    case outcome::answered: return "answered";
    case outcome::refused: return "refused";
    case outcome::reset: return "reset";
    case outcome::hung: return "hung";
  }
  return "?";
}

struct bounded_exchange {
  outcome result = outcome::hung;
  std::string reply;
};

int milliseconds_until(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for events on fd until the deadline; false on time-out.
bool wait_for(int fd, short events, clock_type::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the next call on fd reports the error
  }
}

// Connects to 127.0.0.1:port without blocking past kAdmitLimit. The socket,
// or an empty one with *result set to refused.
unique_fd connect_bounded(uint16_t port, outcome* result) {
  *result = outcome::refused;
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return {};
    if (!wait_for(fd.get(), POLLOUT, clock_type::now() + kAdmitLimit)) return {};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  }
  return fd;
}

// Reads until the server closes the connection, resets it or kAnswerLimit passes.
void read_to_close(int fd, bounded_exchange* exchange) {
  auto deadline = clock_type::now() + kAnswerLimit;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) {
      exchange->result = outcome::hung;
      return;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      exchange->reply.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      exchange->result = outcome::answered;
      return;
    } else if (errno != EINTR && errno != EAGAIN) {
      exchange->result = errno == ECONNRESET ? outcome::reset : outcome::hung;
      return;
    }
  }
}

// One request (at most 128 bytes, so it fits one send on a fresh socket).
bounded_exchange talk_bounded(uint16_t port, std::string_view request) {
  bounded_exchange exchange;
  unique_fd fd = connect_bounded(port, &exchange.result);
  if (!fd) return exchange;
  if (!request.empty() &&
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    exchange.result = errno == ECONNRESET || errno == EPIPE ? outcome::reset : outcome::hung;
    return exchange;
  }
  read_to_close(fd.get(), &exchange);
  return exchange;
}

// Lua's text for a number (its "%.14g" conversion).
std::string lua_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.14g", value);
  return text;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes) {
    if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
      out += escaped;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Many clients at once

TEST(LoadTest, FiftyClientsAtOnceAreAnsweredOrRefusedNoneHangs) {
  temp_dir dir;
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();

  // Even clients set (0, 0, i) to i; odd ones evaluate i * 3.
  constexpr int kClients = 50;
  auto request_of = [](int i) {
    return i % 2 == 0 ? "|0|0|" + std::to_string(i) + "|=" + std::to_string(i) + ";"
                      : std::to_string(i) + "*3";
  };
  std::vector<bounded_exchange> results(kClients);
  std::latch start(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = talk_bounded(server.port, request_of(i));
    });
  }
  for (std::thread& client : clients) client.join();

  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    const bounded_exchange& r = results[i];
    EXPECT_TRUE(r.result == outcome::answered || r.result == outcome::refused)
        << request_of(i) << ": " << name_of(r.result);
    if (r.result != outcome::answered) continue;
    ++answered;
    EXPECT_EQ(r.reply, i % 2 == 0 ? "" : lua_number(i * 3)) << request_of(i);
  }
  // The listener admits at least its backlog's worth; the rest may wait or
  // be refused.
  EXPECT_GE(answered, 6);

  // Every set that was answered is stored; the server goes on serving.
  for (int i = 0; i < kClients; i += 2) {
    if (results[i].result != outcome::answered) continue;
    EXPECT_EQ(talk_bounded(server.port, "|0|0|" + std::to_string(i) + "|").reply, lua_number(i));
  }
  EXPECT_EQ(talk_bounded(server.port, "1+1").reply, "2");
}

// ---------------------------------------------------------------------------
// Random requests

// Deterministic requests of at most 128 bytes, mostly cheap to evaluate,
// that stress framing and parsing: raw bytes, zero bytes, long digit runs,
// runs of delimiters, exactly 128 bytes, and well-formed sets and
// evaluations. Draws use the engine's raw output only, so the sequence is
// the same with every standard library.
class request_source {
 public:
  explicit request_source(uint32_t seed) : engine_(seed) {}

  std::string next() {
    switch (below(7)) {
      case 0: return raw_bytes(1 + below(128), /*zero_bytes=*/false);
      case 1: return raw_bytes(1 + below(128), /*zero_bytes=*/true);
      case 2: return long_digit_runs();
      case 3: return many_delimiters();
      case 4: return exactly_128_bytes();
      case 5: return well_formed_set();
      default: return well_formed_evaluation();
    }
  }

 private:
  uint32_t below(uint32_t bound) { return static_cast<uint32_t>(engine_() % bound); }

  std::string raw_bytes(uint32_t length, bool zero_bytes) {
    std::string bytes;
    for (uint32_t i = 0; i < length; ++i) {
      char byte = static_cast<char>(below(256));
      if (zero_bytes && below(4) == 0) byte = '\0';
      bytes += byte;
    }
    return bytes;
  }

  std::string digits(uint32_t length) {
    std::string run(length, '0');
    for (char& digit : run) digit = static_cast<char>('0' + below(10));
    if (below(3) == 0) run.insert(run.begin(), '-');
    return run;
  }

  // A key or a value of digit runs up to 30 long, as a set or a reference.
  std::string long_digit_runs() {
    // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    std::string text = "|" + digits(1 + below(30)) + "|" + digits(1 + below(30)) + "|" +
                       digits(1 + below(30)) + "|";
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
    return below(2) == 0 ? text + "=" + digits(1 + below(30)) + ";" : text + "*2";
  }

  // Delimiters with short fields between them, sometimes none; a set if an
  // "=" lands in it.
  std::string many_delimiters() {
    static constexpr char kAlphabet[] = "||||||||0123456789-=; +";
    std::string text;
    uint32_t length = 1 + below(128);
    for (uint32_t i = 0; i < length; ++i) text += kAlphabet[below(sizeof kAlphabet - 1)];
    return text;
  }

  std::string exactly_128_bytes() {
    std::string text = below(2) == 0 ? well_formed_set() : well_formed_evaluation();
    while (text.size() < 128) text += below(2) == 0 ? ' ' : '|';
    text.resize(128);
    return text;
  }

  std::string small_key() {
    // "literal" + a temporary string: GCC 12's false -Wrestrict (common/gcc12_restrict.h).
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
    return "|" + std::to_string(below(10)) + "|" + std::to_string(below(10)) + "|" +
           std::to_string(below(100)) + "|";
    VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
  }

  std::string well_formed_set() {
    return small_key() + "=" + std::to_string(static_cast<int>(below(20001)) - 10000) + "." +
           std::to_string(below(100)) + ";";
  }

  std::string well_formed_evaluation() {
    static constexpr const char* kOperators[] = {"+", "-", "*", "/", "%", "^", ".."};
    return small_key() + kOperators[below(7)] + small_key();
  }

  std::mt19937 engine_;
};

// The server cuts the request at its first zero byte, then an "=" makes it a set.
bool is_set_request(std::string_view request) {
  return request.substr(0, request.find('\0')).find('=') != std::string_view::npos;
}

TEST(LoadTest, RandomRequestsLeaveTheServerAnsweringAndTheStoreFileLoadable) {
  temp_dir dir;
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();

  constexpr int kRequests = 3000;
  request_source source(20'240'605);
  int failures = 0;
  for (int i = 0; i < kRequests && failures < 5; ++i) {
    std::string request = source.next();
    ASSERT_LE(request.size(), 128u);
    bounded_exchange r = talk_bounded(server.port, request);
    bool ok = r.result == outcome::answered && (!is_set_request(request) || r.reply.empty());
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "request " << i << " \"" << printable(request) << "\": " << name_of(r.result)
                    << ", reply \"" << printable(r.reply) << "\"";
    }
  }
  ASSERT_EQ(failures, 0);
  EXPECT_EQ(talk_bounded(server.port, "1+1").reply, "2");

  // Values written after the noise, exact in binary32 and in six decimals,
  // must come back from a new server that loads the same store file.
  struct probe {
    std::string key;
    double value;
  };
  std::vector<probe> probes;
  for (int i = 0; i < 20; ++i) {
    probes.push_back({"|3|" + std::to_string(i % 10) + "|" + std::to_string(1000 + i) + "|",
                      (i * 997 % 4001 - 2000) / 8.0});
    std::string set = probes.back().key + "=" + lua_number(probes.back().value) + ";";
    ASSERT_EQ(talk_bounded(server.port, set).result, outcome::answered) << set;
  }
  server.process->kill_now();

  running_server restarted = start_server(dir.path());
  ASSERT_NE(restarted.port, 0) << "the store file no longer loads: "
                               << restarted.process->stderr_text();
  EXPECT_EQ(talk_bounded(restarted.port, "1+1").reply, "2");
  for (const probe& p : probes) {
    EXPECT_EQ(talk_bounded(restarted.port, p.key).reply, lua_number(p.value)) << p.key;
  }
}

// ---------------------------------------------------------------------------
// A silent client

TEST(LoadTest, ClientsQueuedBehindASilentOneAreServedAndItsLateBytesIgnored) {
  temp_dir dir;
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();

  outcome connected;
  unique_fd silent = connect_bounded(server.port, &connected);
  ASSERT_TRUE(silent);
  // The server has accepted it and waits for its request.
  ASSERT_TRUE(server.process->wait_for_stdout("1\n", 1));

  // Four more (within the backlog) queue behind it meanwhile.
  const std::vector<std::string> queued = {"|5|5|1|=1;", "|5|5|2|=2;", "6*7", "'a'..'b'"};
  const std::vector<std::string> replies = {"", "", "42", "ab"};
  std::vector<bounded_exchange> results(queued.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < queued.size(); ++i) {
    clients.emplace_back([&, i] { results[i] = talk_bounded(server.port, queued[i]); });
  }
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(results[i].result, outcome::answered) << queued[i] << ": " << name_of(results[i].result);
    EXPECT_EQ(results[i].reply, replies[i]) << queued[i];
  }

  // The silent client was reset when its receive timed out, so a request
  // it sends afterwards is never taken for carried out, and never read.
  bounded_exchange silent_end;
  read_to_close(silent.get(), &silent_end);
  EXPECT_EQ(silent_end.result, outcome::reset);
  EXPECT_EQ(silent_end.reply, "");
  std::string late = "|9|9|9|=1;";
  ::send(silent.get(), late.data(), late.size(), MSG_NOSIGNAL);
  silent.reset();

  EXPECT_EQ(talk_bounded(server.port, "|5|5|1|+|5|5|2|").reply, "3");
  EXPECT_EQ(talk_bounded(server.port, "|9|9|9|").reply, "0");
}

}  // namespace
