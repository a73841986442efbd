// Many clients at once, end to end: nobody waits for another's silence or
// runaway evaluation, what one client sets the next one sees, a batch whose
// save fails is taken back as a whole, and a thousand connections at once
// are all served.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "server_harness.h"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

// Every request on its own connection, all open at once: connected first,
// then each sent in one write with the sending side shut, then every
// connection read until the server closes it (or `limit` passes).
std::vector<exchange> talk_all(uint16_t port, const std::vector<std::string>& requests,
                               std::chrono::milliseconds limit = 30s) {
  std::vector<exchange> results(requests.size());
  std::vector<unique_fd> sockets;
  for (size_t i = 0; i < requests.size(); ++i) {
    sockets.emplace_back(connect_loopback(port));
    results[i].connected = static_cast<bool>(sockets.back());
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!sockets[i]) continue;
    // A send that fails has met a reset, which a receive would not report
    // again (it would see only the end of the stream).
    if (::send(sockets[i].get(), requests[i].data(), requests[i].size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(requests[i].size()))
      results[i].reset = true;
    ::shutdown(sockets[i].get(), SHUT_WR);
  }
  auto deadline = clock_type::now() + limit;
  size_t open = 0;
  for (const unique_fd& s : sockets) open += s ? 1 : 0;
  std::vector<pollfd> watched;
  std::vector<size_t> index;
  char buffer[4096];
  while (open > 0 && clock_type::now() < deadline) {
    watched.clear();
    index.clear();
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!sockets[i]) continue;
      watched.push_back({sockets[i].get(), POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (size_t w = 0; w < watched.size(); ++w) {
      if (watched[w].revents == 0) continue;
      size_t i = index[w];
      ssize_t n = ::recv(sockets[i].get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        results[i].reply.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      results[i].reset = results[i].reset || (n < 0 && errno == ECONNRESET);
      sockets[i].reset();
      --open;
    }
  }
  for (size_t i = 0; i < sockets.size(); ++i) results[i].timed_out = static_cast<bool>(sockets[i]);
  return results;
}

// A runaway in Lua, one stuck in a C function, and twenty silent clients
// are all held while ordinary sets and evaluations are answered: every
// ordinary request is done before the runaways are stopped (at 1 s and
// 1.25 s of processor time, later in wall time on a busy host) and long
// before the silent ones are dropped (5 s).
TEST(ConcurrencyTest, SilentClientsAndRunawaysDoNotDelayOthers) {
  temp_dir dir;
  running_server server = start_with_evaluators(dir.path(), "3");
  ASSERT_NE(server.port, 0) << server.process->stderr_text();

  std::vector<unique_fd> silent;
  for (int i = 0; i < 20; ++i) silent.emplace_back(connect_loopback(server.port));
  auto started = clock_type::now();
  auto lua_loop = std::async(std::launch::async, [&] {
    return talk(server.port, "(function() while true do end end)()", 120s).reply;
  });
  auto c_match = std::async(std::launch::async, [&] {
    return talk(server.port, "string.find(('a'):rep(2000), 'a*a*a*b')", 120s).reply;
  });
  ASSERT_TRUE(server.process->wait_for_stdout("1\n", 22));

  for (int i = 0; i < 10; ++i) {
    exchange set = talk(server.port, key_text(2, 2, i) + "=" + std::to_string(i) + ";");
    EXPECT_FALSE(set.reset || set.timed_out) << i;
    EXPECT_EQ(talk(server.port, key_text(2, 2, i) + "*2").reply, std::to_string(2 * i)) << i;
  }
  auto ordinary_done = clock_type::now();
  EXPECT_EQ(lua_loop.wait_for(0s), std::future_status::timeout)
      << "ordinary requests waited for a runaway evaluation";
  EXPECT_LT(ordinary_done - started, 4s) << "ordinary requests waited for the silent clients";
  if (clock_type::now() - started < 4s) {
    for (const unique_fd& s : silent) {
      pollfd p{s.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "a silent client was dropped before its time-out";
    }
  }
  EXPECT_EQ(lua_loop.get(), "evaluation stopped: time limit of 1 second exceeded");
  EXPECT_EQ(c_match.get(), "evaluation stopped: time limit of 1 second exceeded");
}

// What one client's set did, the next client's evaluation sees, whatever
// else is in flight: pairs of clients, each pair one after the other, many
// pairs at once.
TEST(ConcurrencyTest, SetThenEvaluationFromTwoClientsSeesTheValue) {
  temp_dir dir;
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  constexpr int kPairs = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> pairs;
  std::vector<int> mismatches(kPairs, 0);
  for (int p = 0; p < kPairs; ++p) {
    pairs.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        // The same key every round: each value replaces the last one.
        std::string key = key_text(3, p, 7);
        exchange set = talk(server.port, key + "=" + std::to_string(round) + ";");
        exchange read = talk(server.port, key + "+0");
        if (set.reset || read.reply != std::to_string(round)) ++mismatches[p];
      }
    });
  }
  for (std::thread& t : pairs) t.join();
  for (int p = 0; p < kPairs; ++p) EXPECT_EQ(mismatches[p], 0) << "pair " << p;
}

// The store file may not grow (RLIMIT_FSIZE at its size): every save that
// adds a key fails, whichever way it would write. A burst of sets of new
// keys, with evaluations of the same keys among them, is reset as a whole;
// no evaluation ever shows a value that was not saved; the file stays as it
// was; and once the file may grow, the next save writes the whole state.
TEST(ConcurrencyTest, BatchWhoseSaveFailsIsResetAndTakenBack) {
  temp_dir dir;
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  ASSERT_FALSE(talk(server.port, "|1|1|1|=1;").reset);
  std::optional<std::string> before = read_file(dir.file("db.qeldb"));
  ASSERT_TRUE(before);

  pid_t pid = server.process->pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &original), 0);
  rlimit no_growth = original;
  no_growth.rlim_cur = before->size();
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &no_growth, nullptr), 0);

  std::vector<std::string> requests;
  for (int i = 0; i < 40; ++i) {
    requests.push_back(key_text(4, 0, i) + "=5;");
    requests.push_back(key_text(4, 0, i) + "+" + key_text(1, 1, 1));
  }
  std::vector<exchange> results = talk_all(server.port, requests);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(results[i].reset) << requests[i];
    } else {
      EXPECT_EQ(results[i].reply, "1") << requests[i];
    }
  }
  EXPECT_EQ(read_file(dir.file("db.qeldb")), before);
  EXPECT_EQ(talk(server.port, key_text(4, 0, 0) + "+" + key_text(4, 0, 39)).reply, "0");

  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &original, nullptr), 0);
  ASSERT_FALSE(talk(server.port, "|1|1|1|=2;").reset);
  server.process->kill_now();
  running_server restarted = start_server(dir.path());
  ASSERT_NE(restarted.port, 0) << restarted.process->stderr_text();
  EXPECT_EQ(talk(restarted.port, "|1|1|1|").reply, "2");
  EXPECT_EQ(talk(restarted.port, key_text(4, 0, 0)).reply, "0");
}

// A thousand connections at once, sets and evaluations mixed: every one is
// answered, every set is stored, and the marks add up.
TEST(ConcurrencyTest, ThousandConnectionsAtOnceAreAllServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200 && limit.rlim_max >= 1200) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "this process may not open 1,000 connections";

  temp_dir dir;
  running_server server = start_server(dir.path());
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  constexpr int kConnections = 1000;
  std::vector<std::string> requests;
  for (int i = 0; i < kConnections; ++i) {
    requests.push_back(i % 2 == 0 ? key_text(5, i / 1000, i % 1000) + "=" + std::to_string(i) + ";"
                                  : std::to_string(i) + "*2");
  }
  std::vector<exchange> results = talk_all(server.port, requests);
  for (int i = 0; i < kConnections; ++i) {
    const exchange& r = results[static_cast<size_t>(i)];
    ASSERT_TRUE(r.connected && !r.reset && !r.timed_out)
        << requests[static_cast<size_t>(i)] << ": connected " << r.connected << ", reset "
        << r.reset << ", timed out " << r.timed_out;
    EXPECT_EQ(r.reply, i % 2 == 0 ? "" : std::to_string(2 * i)) << requests[static_cast<size_t>(i)];
  }
  for (int i = 0; i < kConnections; i += 50) {
    EXPECT_EQ(talk(server.port, key_text(5, i / 1000, i % 1000)).reply, std::to_string(i));
  }
  constexpr size_t kAll = kConnections + kConnections / 50;
  ASSERT_TRUE(server.process->wait_for_stdout("0\n", kAll));
  std::string marks = server.process->stdout_text();
  EXPECT_EQ(count_of(marks, "1\n"), kAll);
  EXPECT_EQ(count_of(marks, "0\n"), kAll);
  EXPECT_EQ(marks.size(), 4 + 4 * kAll);  // "...\n" and nothing but marks
}

// Runaways that hold every evaluator move to the long lane once they have
// run a moment, and new evaluators take their places: an evaluation that
// comes after them is answered before they end.
TEST(ConcurrencyTest, EvaluationsDoNotWaitForRunawaysThatHoldEveryEvaluator) {
  temp_dir dir;
  running_server server = start_with_evaluators(dir.path(), "2");
  ASSERT_NE(server.port, 0) << server.process->stderr_text();
  auto runaway = [&] {
    exchange x = talk(server.port, "string.find(('a'):rep(2000), 'a*a*a*b')", 120s);
    return std::make_pair(x.reply, clock_type::now());
  };
  auto first = std::async(std::launch::async, runaway);
  auto second = std::async(std::launch::async, runaway);
  ASSERT_TRUE(server.process->wait_for_stdout("1\n", 2));
  std::this_thread::sleep_for(100ms);  // both are with an evaluator
  exchange waiting = talk(server.port, "6*7");
  auto answered = clock_type::now();
  auto [first_reply, first_done] = first.get();
  auto [second_reply, second_done] = second.get();
  EXPECT_EQ(waiting.reply, "42");
  EXPECT_EQ(first_reply, "evaluation stopped: time limit of 1 second exceeded");
  EXPECT_EQ(second_reply, "evaluation stopped: time limit of 1 second exceeded");
  EXPECT_LT(answered, std::min(first_done, second_done));
}

TEST(ConcurrencyTest, EvaluatorCountSettingIsCheckedAtStart) {
  for (const char* wrong : {"0", "65", "two", "", "3x"}) {
    temp_dir dir;
    std::map<std::string, std::string> environment = default_environment();
    environment["VALUE_EVALUATORS"] = wrong;
    server_process process(dir.path(), {"0"}, environment);
    EXPECT_EQ(process.wait_for_exit(), 1) << wrong;
    EXPECT_NE(process.stderr_text().find("VALUE_EVALUATORS"), std::string::npos) << wrong;
    EXPECT_EQ(process.stdout_text(), "") << wrong;
  }
}

// At the connection cap (set by a low descriptor limit: the server keeps
// room for its own files and channels), a new connection takes the place of
// the oldest one that has sent nothing, which is reset, and connections that
// send nothing get less than the usual 5 s while the server is near its cap:
// a flood of idle sockets cannot lock out clients that send. The server goes on serving.
TEST(ConcurrencyTest, AtTheCapSilentConnectionsGoFirst) {
  temp_dir dir;
  server_process process(dir.path(), {"0"}, default_environment(), {{}, {}, 200});
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port) << process.stderr_text();
  // The cap the server says it has, from what its descriptors allow.
  ASSERT_TRUE(process.wait_for_stderr(" connections at once", 1)) << process.stderr_text();
  std::string said = process.stderr_text();
  size_t at = said.rfind("up to ");
  ASSERT_NE(at, std::string::npos) << said;
  const size_t kHeld = std::stoul(said.substr(at + 6));
  ASSERT_GT(kHeld, 16u);
  ASSERT_LT(kHeld, 200u);
  std::vector<unique_fd> held;
  for (size_t i = 0; i < kHeld; ++i) held.emplace_back(connect_loopback(*port));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(process.wait_for_stdout("1\n", kHeld));
  // Clients that send a moment after their connect, as on a busy machine,
  // are not taken for silent, whichever thread has let them in.
  for (int i = 0; i < 4; ++i) {
    exchange set = talk(*port, "|6|6|" + std::to_string(i) + "|=1;", 10s, 5ms);
    EXPECT_EQ(set.reply, "") << i;
    EXPECT_FALSE(set.reset) << i;
  }
  exchange read = talk(*port, "|6|6|0|+|6|6|1|+|6|6|2|+|6|6|3|");
  EXPECT_EQ(read.reply, "4");
  EXPECT_FALSE(read.reset);
  // The silent ones are reset, the first ones long before the usual 5 s
  // (the time-out grows back as the pressure eases).
  size_t early = 0;
  std::vector<pollfd> waiting;
  for (const unique_fd& fd : held) waiting.push_back({fd.get(), POLLIN, 0});
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!waiting.empty() && std::chrono::steady_clock::now() < give_up) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    bool soon = std::chrono::steady_clock::now() - started < 4s;
    std::erase_if(waiting, [&](const pollfd& p) {
      if (p.revents == 0) return false;
      char byte;
      EXPECT_EQ(::recv(p.fd, &byte, 1, 0), -1);
      EXPECT_EQ(errno, ECONNRESET);
      early += soon ? 1 : 0;
      return true;
    });
  }
  EXPECT_TRUE(waiting.empty());
  EXPECT_GT(early, 0u);
  ASSERT_TRUE(process.wait_for_stdout("0\n", kHeld + 5));
  std::string marks = process.stdout_text();
  EXPECT_EQ(count_of(marks, "1\n"), kHeld + 5);
  EXPECT_EQ(count_of(marks, "0\n"), kHeld + 5);
}

// The sockets the process pid holds, from /proc/PID/fd.
size_t sockets_of(pid_t pid) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* listing = ::opendir(fds.c_str());
  if (listing == nullptr) return 0;
  size_t found = 0;
  char target[64];
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlink((fds + entry->d_name).c_str(), target, sizeof target);
    found += n > 8 && std::string_view(target, static_cast<size_t>(n)).substr(0, 8) == "socket:[";
  }
  ::closedir(listing);
  return found;
}

// The most connections the marks ever show open at once: the greatest
// count of "1" less "0" over every beginning of the marks. A thread writes
// the "0" of a connection it closes before the room is free for another,
// and the "1" of one it admits after, so this never exceeds what was open.
size_t most_open_in_marks(std::string_view marks) {
  size_t open = 0;
  size_t most = 0;
  for (size_t at = 0; at + 1 < marks.size(); at += 2) {
    if (marks.substr(at, 2) == "1\n") most = std::max(most, ++open);
    if (marks.substr(at, 2) == "0\n" && open > 0) --open;
    if (marks[at] == '.') at += 2;  // "...\n": the server is up
  }
  return most;
}

// Many client threads connecting at once, far more than the cap, on a server
// with several I/O threads accepting at once: it never admits more
// connections than the cap (its own marks say so exactly), its sockets,
// sampled all the while, come up to the cap, every request is answered
// exactly or reset, and the server goes on serving.
TEST(ConcurrencyTest, ManyThreadsAcceptingAtOnceNeverPassTheCap) {
  constexpr int kIoThreads = 4;
  temp_dir dir;
  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_IO_THREADS"] = std::to_string(kIoThreads);
  environment["VALUE_EVALUATORS"] = "2";
  server_process process(dir.path(), {"0"}, environment, {{}, {}, 200});
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port) << process.stderr_text();
  ASSERT_TRUE(process.wait_for_stderr(" connections at once", 1)) << process.stderr_text();
  std::string said = process.stderr_text();
  size_t at = said.rfind("up to ");
  ASSERT_NE(at, std::string::npos) << said;
  const size_t kCap = std::stoul(said.substr(at + 6));
  ASSERT_GT(kCap, 16u);
  ASSERT_LT(kCap, 200u);

  // Its own sockets (listeners, evaluators' channels), before any client.
  EXPECT_EQ(talk(*port, "1+1").reply, "2");
  ASSERT_TRUE(process.wait_for_stdout("0\n", 1));
  const size_t kOwnSockets = sockets_of(process.pid());

  constexpr int kClients = 16;
  constexpr int kRounds = 12;
  constexpr int kConnectionsEach = 16;  // all of them: more than the cap
  std::atomic<int> answered{0};
  std::atomic<int> reset{0};
  std::atomic<bool> flooding{true};
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> requests(kConnectionsEach, "1+1");
        for (const exchange& e : talk_all(*port, requests, 30s)) {
          if (e.reply == "2" && !e.reset) {
            ++answered;
          } else if (e.reply.empty() && (e.reset || !e.connected)) {
            ++reset;
          } else {
            std::lock_guard<std::mutex> lock(mutex);
            wrong.push_back("'" + e.reply + "'" + (e.timed_out ? " (timed out)" : ""));
          }
        }
      }
    });
  }
  size_t most_held = 0;
  size_t samples = 0;
  size_t near_the_cap = 0;  // samples with at least three quarters of it open
  std::thread sampler([&] {
    while (flooding) {
      size_t now = sockets_of(process.pid());
      size_t held = now > kOwnSockets ? now - kOwnSockets : 0;
      most_held = std::max(most_held, held);
      near_the_cap += held >= kCap * 3 / 4 ? 1 : 0;
      ++samples;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::thread& client : clients) client.join();
  flooding = false;
  sampler.join();

  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(near_the_cap, 0u) << "sampled " << samples << " times, never near the cap";
  exchange after = talk(*port, "6*7");
  EXPECT_EQ(after.reply, "42");
  // Every connection's "0" is written once it closes.
  ASSERT_TRUE(eventually([&] {
    std::string marks = process.stdout_text();
    return count_of(marks, "1\n") == count_of(marks, "0\n");
  }));
  std::string marks = process.stdout_text();
  size_t most_marked = most_open_in_marks(marks);
  EXPECT_LE(most_marked, kCap);
  EXPECT_GE(most_marked, kCap * 3 / 4) << "the flood did not come near the cap";
}

}  // namespace
