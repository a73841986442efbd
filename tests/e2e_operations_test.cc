// The server as an operator runs it: where it listens (--listen, systemd's
// sockets), what it refuses to start with, when it says it is ready, the key
// out of its environment block, a key file readable through an ACL, a console nobody reads, and
// the metrics page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"
#include "common/unique_fd.h"
#include "server_harness.h"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Helpers


// "127.0.0.1:7000" or "[::1]:7000" as a socket address.
std::optional<sockaddr_storage> socket_address(const std::string& text, socklen_t* length) {
  sockaddr_storage storage{};
  size_t colon = text.rfind(':');
  uint16_t port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  std::string host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1)
      return std::nullopt;
    std::memcpy(&storage, &v6, sizeof v6);
    *length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    std::memcpy(&storage, &v4, sizeof v4);
    *length = sizeof v4;
  }
  return storage;
}

unique_fd connect_to(const std::string& address) {
  socklen_t length = 0;
  std::optional<sockaddr_storage> target = socket_address(address, &length);
  if (!target) return {};
  unique_fd fd(::socket(target->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*target), length) != 0) return {};
  return fd;
}

// Sends request in one write, ends the sending side, and reads until the
// server closes: what it said, "(reset)" appended on a reset, "(no
// connection)" when none could be made, "(timed out)".
std::string talk_at(const std::string& address, std::string_view request) {
  unique_fd fd = connect_to(address);
  if (!fd) return "(no connection)";
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buffer[65536];
  auto deadline = clock_type::now() + 10s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    pollfd ready{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0)
      return reply + "(timed out)";
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == ECONNRESET) reply += "(reset)";
    return reply;
  }
}

bool has_ipv6_loopback() {
  unique_fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A port that nothing listens on at the moment, on both loopbacks.
uint16_t free_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    unique_fd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(v4.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    socklen_t length = sizeof address;
    ::getsockname(v4.get(), reinterpret_cast<sockaddr*>(&address), &length);
    uint16_t port = ntohs(address.sin_port);
    if (!has_ipv6_loopback()) return port;
    unique_fd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_addr = in6addr_loopback;
    address6.sin6_port = htons(port);
    if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0) return port;
  }
  return 0;
}

// The addresses of the start line: "listening on A, B; ..." gives {A, B}.
std::vector<std::string> listening_addresses(const std::string& text) {
  static constexpr std::string_view kMarker = "listening on ";
  std::vector<std::string> addresses;
  size_t at = text.find(kMarker);
  if (at == std::string::npos) return addresses;
  size_t end = text.find_first_of(";\n", at);
  std::string list = text.substr(at + kMarker.size(), end - at - kMarker.size());
  for (size_t from = 0; from < list.size();) {
    size_t comma = list.find(", ", from);
    if (comma == std::string::npos) comma = list.size();
    addresses.push_back(list.substr(from, comma - from));
    from = comma + 2;
  }
  return addresses;
}

// ---------------------------------------------------------------------------
// Where it listens

// Each case's --listen addresses; every one serves a set and then an
// evaluation that reads it.
TEST(OperationsListen, OnEachAddressGiven) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> hosts;  // the start line's addresses, without ports
    bool needs_ipv6;
  } cases[] = {
      {{"--listen", "127.0.0.1:0"}, {"127.0.0.1"}, false},
      {{"--listen=[::1]:0"}, {"[::1]"}, true},
      {{"--listen", "127.0.0.1:0", "--listen", "[::1]:0"}, {"127.0.0.1", "[::1]"}, true},
      {{"0", "--listen", "[::1]:0"}, {"0.0.0.0", "[::1]"}, true},
  };
  bool ipv6 = has_ipv6_loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    if (c.needs_ipv6 && !ipv6) {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: case not run";
      continue;
    }
    temp_dir dir;
    server_process process(dir.path(), c.args);
    ASSERT_TRUE(process.wait_for_port().has_value()) << process.stderr_text();
    std::vector<std::string> addresses = listening_addresses(process.stderr_text());
    ASSERT_EQ(addresses.size(), c.hosts.size()) << process.stderr_text();
    for (size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_EQ(addresses[i].substr(0, addresses[i].rfind(':')), c.hosts[i]);
      std::string address = addresses[i];
      // PORT listens on every IPv4 interface: reach it through loopback.
      if (c.hosts[i] == "0.0.0.0") address = "127.0.0.1" + address.substr(address.rfind(':'));
      std::string value = std::to_string(i + 2);
      EXPECT_EQ(talk_at(address, "|1|2|3|=" + value + ";"), "") << address;
      EXPECT_EQ(talk_at(address, "|1|2|3|"), value) << address;
    }
  }
}

TEST(OperationsListen, RefusesWhatItCannotListenOn) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    const char* message;
  } cases[] = {
      {{"--listen", "localhost:7000"}, 2, "not an address to listen on: \"localhost:7000\""},
      {{"--listen", "127.0.0.1:65536"}, 2, "\"127.0.0.1:65536\""},
      {{"--listen", "127.0.0.1:-1"}, 2, "\"127.0.0.1:-1\""},
      {{"--listen", "::1:7000"}, 2, "\"::1:7000\""},
      {{"--listen", "[::1]"}, 2, "\"[::1]\""},
      {{"--listen"}, 2, "--listen needs ADDRESS:PORT"},
      {{"0", "--metrics", "7000"}, 2, "--metrics: not an address to listen on: \"7000\""},
      {{"--load-loose-records"}, 2, "usage: value-server PORT"},
      // 192.0.2.1 is for documentation: no interface here has it.
      {{"--listen", "192.0.2.1:0"}, 255, "bind on 192.0.2.1:0: "},
      {{"0", "--metrics", "192.0.2.1:0"}, 255, "metrics: bind on 192.0.2.1:0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    temp_dir dir;
    server_process process(dir.path(), c.args);
    EXPECT_EQ(process.wait_for_exit(), c.exit_status);
    EXPECT_NE(process.stderr_text().find(c.message), std::string::npos) << process.stderr_text();
    EXPECT_EQ(process.stdout_text(), "");  // no mark: it never listened
  }
}

// systemd-socket-activate opens the sockets, waits for a first connection,
// and then execs the server in its own process with LISTEN_FDS.
TEST(OperationsListen, OnTheSocketsSystemdPasses) {
  std::optional<std::string> activate = find_program("systemd-socket-activate");
  if (!activate) GTEST_SKIP() << "systemd-socket-activate is not installed (Debian's systemd)";
  bool ipv6 = has_ipv6_loopback();
  struct Case {
    std::vector<std::string> server_args;
    bool serves;  // otherwise a usage error
  } cases[] = {{{}, true},
               {{"--load-loose-records"}, true},
               {{"0"}, false},
               {{"--listen", "127.0.0.1:0"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_args.empty() ? "no arguments" : c.server_args.front());
    temp_dir dir;
    uint16_t port = free_port();
    ASSERT_NE(port, 0);
    std::string v4 = "127.0.0.1:" + std::to_string(port);
    std::string v6 = "[::1]:" + std::to_string(port);
    child_launch launch;
    launch.launcher = {*activate, "-l", v4};
    if (ipv6) launch.launcher.insert(launch.launcher.end(), {"-l", v6});
    for (const auto& [name, value] : default_environment())
      launch.launcher.push_back("--setenv=" + name + "=" + value);
    server_process process(dir.path(), c.server_args, default_environment(), {}, launch);
    ASSERT_TRUE(process.wait_for_stderr("Listening on " + v4)) << process.stderr_text();
    // The first connection starts the server, which then takes it.
    std::string first = talk_at(v4, "|1|2|3|=4;");
    if (!c.serves) {
      EXPECT_EQ(process.wait_for_exit(), 2);
      EXPECT_NE(process.stderr_text().find("systemd passed listening sockets"), std::string::npos)
          << process.stderr_text();
      continue;
    }
    EXPECT_EQ(first, "");
    ASSERT_TRUE(process.wait_for_port().has_value()) << process.stderr_text();
    std::vector<std::string> expected{v4};
    if (ipv6) expected.push_back(v6);
    EXPECT_EQ(listening_addresses(process.stderr_text()), expected) << process.stderr_text();
    for (const std::string& address : expected) EXPECT_EQ(talk_at(address, "|1|2|3|*2"), "8");
  }
}

// ---------------------------------------------------------------------------
// Readiness, status and watchdog

// A socket standing in for systemd's, for NOTIFY_SOCKET: what the server
// sent, line by line, in order.
class notify_listener {
 public:
  notify_listener() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  const std::string& path() const { return path_; }

  // Takes notifications until `line` has come `count` times in all, or
  // the time-out; true when it has.
  bool wait_for(const std::string& line, size_t count = 1,
                std::chrono::milliseconds timeout = 10s) {
    auto deadline = clock_type::now() + timeout;
    for (;;) {
      if (static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count) return true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      pollfd ready{socket_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
      take_one();
    }
  }
  // The lines taken so far, and any that have come since.
  const std::vector<std::string>& lines() {
    pollfd ready{socket_.get(), POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1) take_one();
    return lines_;
  }
  // Where line first came among lines(), or -1.
  long first(const std::string& line) {
    const std::vector<std::string>& all = lines();
    auto at = std::find(all.begin(), all.end(), line);
    return at == all.end() ? -1 : at - all.begin();
  }

 private:
  void take_one() {
    char message[512];
    ssize_t n = ::recv(socket_.get(), message, sizeof message, MSG_DONTWAIT);
    if (n <= 0) return;
    std::istringstream text(std::string(message, static_cast<size_t>(n)));
    for (std::string line; std::getline(text, line);) lines_.push_back(line);
  }
  temp_dir dir_;
  std::string path_ = dir_.file("notify");
  unique_fd socket_{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::vector<std::string> lines_;
};

// READY=1 reaches NOTIFY_SOCKET once the store is loaded and the server
// serves, never for a start that is then refused (here: the store is held
// by another server).
TEST(OperationsReadiness, ReadyOnlyOnceItServes) {
  struct Case {
    const char* name;
    bool store_held;
  } cases[] = {{"serves", false}, {"store held by another server", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    notify_listener systemd;
    std::unique_ptr<server_process> holder;
    if (c.store_held) {
      holder = std::make_unique<server_process>(dir.path(), std::vector<std::string>{"0"});
      ASSERT_TRUE(holder->wait_for_port().has_value()) << holder->stderr_text();
    }
    std::map<std::string, std::string> environment = default_environment();
    environment["NOTIFY_SOCKET"] = systemd.path();
    server_process process(dir.path(), {"0"}, environment);
    if (c.store_held) {
      EXPECT_EQ(process.wait_for_exit(), 1);
      EXPECT_EQ(systemd.lines(), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(process.wait_for_port().has_value()) << process.stderr_text();
    ASSERT_TRUE(systemd.wait_for("READY=1")) << process.stderr_text();
  }
}

// What `systemctl status` shows: "loading", then with READY=1 "serving with
// N keys", a new count after sets (at most every few seconds), and
// "stopping" with STOPPING=1. With WATCHDOG_USEC set, WATCHDOG=1 comes over
// and over (every half of it) until the server stops.
TEST(OperationsReadiness, StatusAndWatchdog) {
  temp_dir dir;
  {
    running_server first = start_server(dir.path());
    for (const char* set : {"|1|2|3|=1;", "|1|2|4|=2;"}) EXPECT_EQ(talk(first.port, set).reply, "");
  }
  notify_listener systemd;
  std::map<std::string, std::string> environment = default_environment();
  environment["NOTIFY_SOCKET"] = systemd.path();
  environment["WATCHDOG_USEC"] = "400000";
  server_process process(dir.path(), {"0"}, environment);
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port) << process.stderr_text();
  ASSERT_TRUE(systemd.wait_for("STATUS=serving with 2 keys")) << process.stderr_text();
  EXPECT_GE(systemd.first("STATUS=loading"), 0);
  EXPECT_LT(systemd.first("STATUS=loading"), systemd.first("READY=1"));
  EXPECT_EQ(systemd.first("READY=1") + 1, systemd.first("STATUS=serving with 2 keys"));

  EXPECT_EQ(talk(*port, "|1|2|5|=3;").reply, "");
  EXPECT_TRUE(systemd.wait_for("STATUS=serving with 3 keys")) << process.stderr_text();
  EXPECT_TRUE(systemd.wait_for("WATCHDOG=1", 3)) << process.stderr_text();
  EXPECT_LT(systemd.first("READY=1"), systemd.first("WATCHDOG=1"));

  ::kill(process.pid(), SIGTERM);
  EXPECT_EQ(process.wait_for_exit(), 0);
  EXPECT_TRUE(systemd.wait_for("STOPPING=1"));
  EXPECT_EQ(systemd.first("STOPPING=1") + 1, systemd.first("STATUS=stopping"));
  std::vector<std::string> all = systemd.lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1);
}

// ---------------------------------------------------------------------------
// The key

// /proc/PID/environ is the block the server started with; once it has the
// key, neither the key nor (with a key file) its path is there.
TEST(OperationsKey, NotInTheEnvironmentBlockOfTheRunningServer) {
  struct Case {
    const char* name;
    bool from_file;
  } cases[] = {{"STORE_CIPHER_KEY", false}, {"STORE_CIPHER_KEY_FILE", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::map<std::string, std::string> environment = default_environment();
    std::string key_path = dir.file("store.key");
    if (c.from_file) {
      write_file(key_path, std::string(kTestKey) + "\n");
      ASSERT_EQ(::chmod(key_path.c_str(), 0600), 0);
      environment.erase("STORE_CIPHER_KEY");
      environment["STORE_CIPHER_KEY_FILE"] = key_path;
    }
    server_process process(dir.path(), {"0"}, environment);
    ASSERT_TRUE(process.wait_for_port().has_value()) << process.stderr_text();
    std::optional<std::string> block =
        read_file("/proc/" + std::to_string(process.pid()) + "/environ");
    ASSERT_TRUE(block.has_value());
    EXPECT_NE(block->find("PATH="), std::string::npos);  // the block is there
    EXPECT_EQ(block->find(kTestKey), std::string::npos);
    EXPECT_EQ(block->find(key_path), std::string::npos);
  }
}

// A key file of root's, mode 0400, readable by the server's user through an
// ACL entry, as systemd hands a credential over (stat then shows 0440).
TEST(OperationsKey, KeyFileReadableThroughAnAcl) {
  std::optional<std::string> setfacl = find_program("setfacl");
  if (!setfacl) GTEST_SKIP() << "setfacl is not installed (Debian's acl)";
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  std::string me = user->pw_name;
  std::string someone_else = std::to_string(::geteuid() + 4242);
  struct Case {
    std::string entries;      // for setfacl -m
    const char* refused_for;  // nullptr: it starts
  } cases[] = {
      {"u:" + me + ":r", nullptr},
      {"u:" + someone_else + ":r", "readable by user "},
      {"g::r", "readable by its group"},
      {"u:" + me + ":r,o::r", "readable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    temp_dir dir;
    std::string key_path = dir.file("store.key");
    write_file(key_path, std::string(kTestKey) + "\n");
    ASSERT_EQ(::chmod(key_path.c_str(), 0400), 0);
    command_run acl = run_program(*setfacl, {"-m", c.entries, key_path}, {});
    if (acl.exit_status != 0 && acl.err.find("not supported") != std::string::npos)
      GTEST_SKIP() << "no ACLs on " << dir.path() << ": " << acl.err;
    ASSERT_EQ(acl.exit_status, 0) << acl.err;
    std::map<std::string, std::string> environment = default_environment();
    environment.erase("STORE_CIPHER_KEY");
    environment["STORE_CIPHER_KEY_FILE"] = key_path;
    server_process process(dir.path(), {"0"}, environment);
    if (c.refused_for == nullptr) {
      std::optional<uint16_t> port = process.wait_for_port();
      ASSERT_TRUE(port.has_value()) << process.stderr_text();
      EXPECT_EQ(talk(*port, "|1|2|3|=1;").reply, "");
      continue;
    }
    EXPECT_EQ(process.wait_for_exit(), 1);
    EXPECT_NE(process.stderr_text().find(c.refused_for), std::string::npos)
        << process.stderr_text();
    EXPECT_EQ(process.stdout_text(), "");
  }
}

// ---------------------------------------------------------------------------
// The console

// With standard output a pipe that nobody reads, the server goes on serving;
// once the pipe is read, what was kept arrives and one line says how many
// marks were dropped, so that the two add up to every mark.
TEST(OperationsConsole, AStandardOutputNobodyReadsHoldsNothingUp) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);
  ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
  temp_dir dir;
  child_launch launch;
  launch.standard_output = write_end.get();
  server_process process(dir.path(), {"0"}, default_environment(), {}, launch);
  write_end.reset();
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port.has_value()) << process.stderr_text();

  // Each connection's "1\n0\n" is 4 bytes: 24,000 of them are more than the
  // console's 64 KiB, the pipe's 4 KiB and a piece being written. A set of
  // no complete key is the cheapest request: the file is not touched.
  constexpr int kClients = 8;
  constexpr int kEach = 3000;
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        exchange result = talk(*port, "|1|2|=5;");
        ++(result.connected && !result.reset && !result.timed_out ? served : failed);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(served, kClients * kEach);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(process.stderr_text().find("marks dropped"), std::string::npos);

  // Now read: every mark is either read or counted as dropped.
  constexpr long kMarks = 1 + 2L * kClients * kEach;  // "..." and each connection's two
  std::regex dropped_line("console: ([0-9]+) marks dropped");
  long read_marks = 0;
  long dropped = 0;
  auto deadline = clock_type::now() + 30s;
  char buffer[65536];
  while (read_marks + dropped < kMarks && clock_type::now() < deadline) {
    pollfd ready{read_end.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20) > 0) {
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) read_marks += std::count(buffer, buffer + n, '\n');
    }
    std::string text = process.stderr_text();
    dropped = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), dropped_line), end; it != end; ++it)
      dropped += std::stol((*it)[1]);
  }
  EXPECT_GT(dropped, 0) << process.stderr_text();
  EXPECT_EQ(read_marks + dropped, kMarks) << process.stderr_text();
  EXPECT_EQ(talk(*port, "1+1").reply, "2");
}

// ---------------------------------------------------------------------------
// Metrics

// The page's value of one sample ("value_server_keys",
// "value_server_requests_total{kind=\"set\",outcome=\"done\"}"), or "".
std::string sample(const std::string& page, const std::string& key) {
  size_t at = page.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 2;
  return page.substr(from, page.find('\n', from) - from);
}

// The metrics endpoint's address from the start line.
std::string metrics_address(const std::string& text) {
  static constexpr std::string_view kMarker = "metrics at http://";
  size_t at = text.find(kMarker);
  if (at == std::string::npos) return "";
  size_t from = at + kMarker.size();
  return text.substr(from, text.find("/metrics", from) - from);
}

// The body of GET /metrics, after checking the head.
std::string get_page(const std::string& address) {
  std::string answer = talk_at(address, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4"), std::string::npos);
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

struct metrics_server {
  temp_dir dir;
  std::unique_ptr<server_process> process;
  std::string address;  // of the metrics page
  uint16_t port = 0;    // of the value protocol
};

// A server whose store already holds three keys, started with --metrics.
std::unique_ptr<metrics_server> start_with_metrics() {
  auto server = std::make_unique<metrics_server>();
  {
    running_server first = start_server(server->dir.path());
    for (const char* set : {"|1|2|3|=1;", "|1|2|4|=2;", "|1|2|5|=3;"})
      EXPECT_EQ(talk(first.port, set).reply, "");
  }
  server->process = std::make_unique<server_process>(
      server->dir.path(), std::vector<std::string>{"0", "--metrics", "127.0.0.1:0"});
  server->port = server->process->wait_for_port().value_or(0);
  server->address = metrics_address(server->process->stderr_text());
  return server;
}

TEST(OperationsMetrics, ThePageShowsTheStoreAndMovesWithRequests) {
  std::unique_ptr<metrics_server> server = start_with_metrics();
  ASSERT_NE(server->port, 0) << server->process->stderr_text();
  ASSERT_FALSE(server->address.empty()) << server->process->stderr_text();
  std::string page = get_page(server->address);
  EXPECT_EQ(sample(page, "value_server_keys"), "3") << page;
  EXPECT_NE(sample(page, "value_server_store_file_bytes"), "0");
  EXPECT_FALSE(sample(page, "value_server_load_seconds").empty());

  // Each case: requests made, then the samples that must have grown by the
  // given amounts.
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // on the value protocol; "page" fetches the metrics page
    std::map<std::string, long> grown;
  } cases[] = {
      {"pages", {"page", "page"}, {{"value_server_metrics_pages_total", 2}}},
      // One client after another: each set is its own batch and sync.
      {"sets",
       {"|4|5|6|=1;", "|4|5|7|=2;", "|4|5|6|=3;"},
       {{"value_server_requests_total{kind=\"set\",outcome=\"done\"}", 3},
        {"value_server_keys", 2},
        {"value_server_batch_sets_count", 3},
        {"value_server_sync_seconds_count", 3}}},
      {"evaluations",
       {"1+1", "|4|5|6|*2"},
       {{"value_server_requests_total{kind=\"evaluation\",outcome=\"done\"}", 2},
        {"value_server_evaluations_total{outcome=\"reply\"}", 2}}},
      {"too long",
       {std::string(200, 'x')},
       {{"value_server_requests_total{kind=\"evaluation\",outcome=\"refused\"}", 1},
        {"value_server_resets_total{reason=\"too_long\"}", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = get_page(server->address);
    for (const std::string& request : c.requests) {
      if (request == "page") {
        get_page(server->address);
      } else {
        talk(server->port, request);
      }
    }
    std::string after = get_page(server->address);
    for (const auto& [key, amount] : c.grown) {
      // The page fetched as `after` counts itself too.
      long extra = key == "value_server_metrics_pages_total" ? 1 : 0;
      EXPECT_EQ(std::stol(sample(after, key)) - std::stol(sample(before, key)), amount + extra)
          << key;
    }
  }
  std::string other = talk_at(server->address, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.rfind("HTTP/1.1 404", 0), 0u) << other;
}

// A compaction shows on the page once it has run: counted, timed, and the
// file's size as it left it.
TEST(OperationsMetrics, CompactionsAreCountedAndTimed) {
  temp_dir dir;
  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_COMPACT_IDLE_MS"] = "20";
  environment["VALUE_COMPACT_MIN_BYTES"] = "0";
  server_process process(dir.path(), {"0", "--metrics", "127.0.0.1:0"}, environment);
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port) << process.stderr_text();
  std::string address = metrics_address(process.stderr_text());
  ASSERT_FALSE(address.empty());
  // A value changed: the file is no longer canonical, and is compacted soon.
  EXPECT_EQ(talk(*port, "|1|2|3|=1;").reply, "");
  EXPECT_EQ(talk(*port, "|1|2|3|=2;").reply, "");
  const std::string done = "value_server_compactions_total{outcome=\"done\"}";
  std::string page;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    page = get_page(address);
    if (sample(page, done) != "0" && !sample(page, done).empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(sample(page, done), "1") << page;
  EXPECT_EQ(sample(page, "value_server_compaction_seconds_count"), "1");
  EXPECT_EQ(sample(page, "value_server_store_file_bytes"),
            std::to_string(read_file(dir.path() + "/db.qeldb").value_or("").size()));
}

// VALUE_METRICS serves the page as --metrics does, so that a service needs
// no other command line; --metrics, when given, wins. A value that is no
// address refuses the start, naming the setting.
TEST(OperationsMetrics, FromTheSettingUnlessTheCommandLineGivesOne) {
  struct Case {
    const char* setting;
    std::vector<std::string> args;
    const char* served_on;  // the page's host; nullptr: the start is refused
  } cases[] = {
      {"127.0.0.1:0", {"0"}, "127.0.0.1"},
      // 192.0.2.1 is for documentation: no interface here has it, so the
      // setting's address is never bound.
      {"192.0.2.1:0", {"0", "--metrics", "127.0.0.1:0"}, "127.0.0.1"},
      {"localhost:9100", {"0"}, nullptr},
      {"", {"0", "--metrics", "127.0.0.1:0"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("VALUE_METRICS=") + c.setting);
    temp_dir dir;
    std::map<std::string, std::string> environment = default_environment();
    environment["VALUE_METRICS"] = c.setting;
    server_process process(dir.path(), c.args, environment);
    if (c.served_on == nullptr) {
      EXPECT_EQ(process.wait_for_exit(), 1);
      EXPECT_NE(process.stderr_text().find(std::string("VALUE_METRICS: not an address to listen "
                                                       "on: \"") +
                                           c.setting + "\""),
                std::string::npos)
          << process.stderr_text();
      EXPECT_EQ(process.stdout_text(), "");  // it never listened
      continue;
    }
    ASSERT_TRUE(process.wait_for_port().has_value()) << process.stderr_text();
    std::string address = metrics_address(process.stderr_text());
    EXPECT_EQ(address.rfind(std::string(c.served_on) + ":", 0), 0u) << process.stderr_text();
    EXPECT_FALSE(sample(get_page(address), "value_server_keys").empty());
  }
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The store file's saves on the page: none yet, a good one (with its time),
// failing ones, and a good one again. Here saves fail beyond a file-size
// limit: one key set again and again grows the journal up to it; once a
// save has failed and the file has been left idle, a compaction writes the
// one key alone, and the next save fits.
TEST(OperationsMetrics, SavesFailingAndTheLastGoodOne) {
  temp_dir dir;
  std::map<std::string, std::string> environment = default_environment();
  environment["VALUE_COMPACT_IDLE_MS"] = "20";
  server_process process(dir.path(), {"0", "--metrics", "127.0.0.1:0"}, environment,
                         {{}, 4096, {}});
  std::optional<uint16_t> port = process.wait_for_port();
  ASSERT_TRUE(port) << process.stderr_text();
  std::string address = metrics_address(process.stderr_text());
  ASSERT_FALSE(address.empty());
  const std::string failing = "value_store_save_failing";
  const std::string saved_at = "value_store_last_save_timestamp_seconds";
  std::string page = get_page(address);
  EXPECT_EQ(sample(page, failing), "0");
  EXPECT_EQ(sample(page, saved_at), "0");

  double before = unix_now();
  ASSERT_EQ(talk(*port, "|0|0|1|=1000000.5;").reply, "");
  double after = unix_now();
  page = get_page(address);
  EXPECT_EQ(sample(page, failing), "0");
  double first_save = std::stod(sample(page, saved_at));
  EXPECT_GE(first_save, before);
  EXPECT_LE(first_save, after);

  // Lines of about 30 bytes: the limit is crossed within some 140 sets
  // (more should a compaction come in between).
  bool refused = false;
  for (int c = 1; c < 3000 && !refused; ++c) {
    exchange set = talk(*port, "|0|0|1|=" + std::to_string(1000000 + c) + ".5;");
    ASSERT_TRUE(set.connected && !set.timed_out) << "set " << c;
    refused = set.reset;
  }
  ASSERT_TRUE(refused) << "no save crossed the limit";
  page = get_page(address);
  EXPECT_EQ(sample(page, failing), "1");
  double last_good = std::stod(sample(page, saved_at));
  EXPECT_GE(last_good, first_save);
  EXPECT_LE(last_good, unix_now());

  // The file was near the limit when the save failed; once compacted it
  // holds one record.
  EXPECT_TRUE(eventually([&] {
    return read_file(dir.file("db.qeldb")).value_or(std::string(4096, ' ')).size() < 1000;
  })) << process.stderr_text();
  exchange again = talk(*port, "|0|0|1|=7654321.5;");
  EXPECT_FALSE(again.reset) << process.stderr_text();
  page = get_page(address);
  EXPECT_EQ(sample(page, failing), "0");
  EXPECT_GT(std::stod(sample(page, saved_at)), last_good);
}

// User and system time of a process alone, from its /proc/PID/stat; -1 if
// it cannot be read.
double own_processor_seconds(pid_t pid) {
  std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat || stat->rfind(')') == std::string::npos) return -1;
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The standard process metrics of the running server: its own descriptors
// (at least its listeners and the evaluators' channels), its limit, its
// start; and processor time that grows with an evaluation run in an
// evaluator, a child process, to its time limit, and is never less than the
// server process's own.
TEST(OperationsMetrics, TheServerProcessOnThePage) {
  std::unique_ptr<metrics_server> server = start_with_metrics();
  ASSERT_FALSE(server->address.empty()) << server->process->stderr_text();
  std::string page = get_page(server->address);
  auto value = [&](const std::string& name) {
    std::string text = sample(page, name);
    EXPECT_FALSE(text.empty()) << name << " in " << page;
    return text.empty() ? -1.0 : std::stod(text);
  };
  EXPECT_GE(value("process_open_fds"), 5);
  EXPECT_LE(value("process_open_fds"), value("process_max_fds"));
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_LE(value("process_start_time_seconds"), unix_now() + 1);
  EXPECT_GT(value("process_start_time_seconds"), unix_now() - 120);
  double cpu_before = value("process_cpu_seconds_total");
  exchange runaway = talk(server->port, "(function() while true do end end)()", 60s);
  EXPECT_NE(runaway.reply.find("time limit"), std::string::npos) << runaway.reply;
  double server_alone = own_processor_seconds(server->process->pid());
  ASSERT_GE(server_alone, 0);
  page = get_page(server->address);
  EXPECT_GT(value("process_cpu_seconds_total"), cpu_before) << page;
  EXPECT_GE(value("process_cpu_seconds_total"), server_alone) << page;
}

TEST(OperationsMetrics, PromtoolAcceptsThePage) {
  std::optional<std::string> promtool = find_program("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
  std::unique_ptr<metrics_server> server = start_with_metrics();
  ASSERT_FALSE(server->address.empty()) << server->process->stderr_text();
  talk(server->port, "|1|2|3|*2");
  std::string page = get_page(server->address);
  command_run check = run_program(*promtool, {"check", "metrics"}, {}, page);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");  // not even a lint remark
}

}  // namespace
