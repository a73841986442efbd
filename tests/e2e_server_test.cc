// The server loop end to end: marks, framing of requests, and clients that
// misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "server_harness.h"

namespace {

using namespace harness;

void close_with_reset(int fd) {
  linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server(dir_.path());
    ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
  }
  temp_dir dir_;
  running_server server_;
};

TEST_F(ServerTest, MarksAppearLiveThroughAPipe) {
  ASSERT_TRUE(server_.process->wait_for_stdout("...\n", 1));
  talk(server_.port, "");
  talk(server_.port, "1+1");
  // The server is still running: the marks were flushed, not buffered.
  EXPECT_TRUE(server_.process->wait_for_stdout("1\n0\n", 2));
  EXPECT_EQ(server_.process->stdout_text(), "...\n1\n0\n1\n0\n");
}

TEST_F(ServerTest, RequestsWithAnEqualsSignAnywhereGetNoReply) {
  for (const char* request : {"|1|2|3|=2.5;", "1==1", "2<=3", "=", "|1|2|3|~=4"}) {
    exchange result = talk(server_.port, request);
    EXPECT_TRUE(result.connected) << request;
    EXPECT_EQ(result.reply, "") << request;
    EXPECT_FALSE(result.reset) << request;
    EXPECT_FALSE(result.timed_out) << request;
  }
  // The last one was a set too: "~=4" gives its value text.
  EXPECT_EQ(talk(server_.port, "|1|2|3|").reply, "4");
}

TEST_F(ServerTest, RequestIsOneReceiveOfAtMost128Bytes) {
  // Exactly 128 bytes: the value text runs to the last byte.
  std::string head = "|1|2|3|=";
  std::string request = head + std::string(128 - head.size() - 4, ' ') + "1234";
  ASSERT_EQ(request.size(), 128u);
  exchange full = talk(server_.port, request);
  EXPECT_FALSE(full.reset);
  EXPECT_EQ(talk(server_.port, "|1|2|3|").reply, "1234");

  // One byte more is refused with a reset, and nothing of it is applied.
  for (const std::string& too_long : {request + "5", "|4|5|6|=9;" + std::string(119, ' '),
                                      "|4|5|6|=9;" + std::string(4000, ' ')}) {
    exchange refused = talk(server_.port, too_long);
    EXPECT_TRUE(refused.reset) << too_long.size();
    EXPECT_EQ(refused.reply, "") << too_long.size();
  }
  EXPECT_EQ(talk(server_.port, "|1|2|3|").reply, "1234");
  EXPECT_EQ(talk(server_.port, "|4|5|6|").reply, "0");
  EXPECT_EQ(talk(server_.port, std::string(129, ' ') + "1+1").reply, "");

  // A request written in two parts is what its first receive held.
  int split = connect_loopback(server_.port);
  ASSERT_GE(split, 0);
  ASSERT_EQ(::send(split, "|1|2|3|=7", 9, MSG_NOSIGNAL), 9);
  std::this_thread::sleep_for(300ms);
  ::send(split, "5;", 2, MSG_NOSIGNAL);
  pollfd p{split, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  ::close(split);
  EXPECT_EQ(talk(server_.port, "|1|2|3|").reply, "7");
}

TEST_F(ServerTest, TextEndsAtTheFirstZeroByte) {
  talk(server_.port, std::string("|1|2|3|=5;\0|1|2|4|=6;", 21));
  EXPECT_EQ(talk(server_.port, "|1|2|3|+|1|2|4|").reply, "5");
  EXPECT_EQ(talk(server_.port, std::string("1+1\0junk", 8)).reply, "2");
}

TEST_F(ServerTest, SilentClientIsDroppedAndOthersAreServed) {
  int silent = connect_loopback(server_.port);
  ASSERT_GE(silent, 0);
  // Answered while the silent client is still held (the next one is
  // e2e_concurrency_test's timing of this).
  exchange next = talk(server_.port, "1+1", 4s);
  EXPECT_EQ(next.reply, "2");
  EXPECT_FALSE(next.timed_out);
  // Reset once its receive time-out has passed: a request it sent later
  // must not look carried out.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(silent);
}

TEST_F(ServerTest, ClientsThatResetDoNotStopTheServer) {
  // Reset before the request is read, and reset while a long reply is sent.
  int early = connect_loopback(server_.port);
  ASSERT_GE(early, 0);
  close_with_reset(early);
  int late = connect_loopback(server_.port);
  ASSERT_GE(late, 0);
  std::string big = "('x'):rep(4000000)";
  ASSERT_EQ(::send(late, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  close_with_reset(late);
  EXPECT_EQ(talk(server_.port, "1+1").reply, "2");
}

TEST_F(ServerTest, SlowReaderCannotHoldTheServer) {
  // A long reply read a few KiB at a time would take minutes to send.
  int slow = connect_loopback(server_.port);
  ASSERT_GE(slow, 0);
  std::string request = "('x'):rep(20000000)";
  ASSERT_EQ(::send(slow, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::shutdown(slow, SHUT_WR);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[4096];
    for (int i = 0; i < 300 && !done; ++i) {
      if (::recv(slow, buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  exchange next = talk(server_.port, "1+1", 25s);
  done = true;
  reader.join();
  ::close(slow);
  EXPECT_EQ(next.reply, "2");
  EXPECT_FALSE(next.timed_out);
}

// The lowest descriptor number the process does not use: its next socket's.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> used;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  int fd = 0;
  while (used.count(fd) != 0) ++fd;
  return fd;
}

// User plus system processor time of a process, in clock ticks.
long processor_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

TEST_F(ServerTest, FailedAcceptPrintsNoMarksDoesNotSpinAndIsRetried) {
  pid_t pid = server_.process->pid();
  ASSERT_TRUE(server_.process->wait_for_stdout("...\n", 1));
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit exhausted = original;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(pid));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);
  // A connection waits in the backlog while every accept fails.
  int waiting = connect_loopback(server_.port);
  ASSERT_GE(waiting, 0);
  long ticks_before = processor_ticks(pid);
  std::this_thread::sleep_for(1s);
  long ticks_used = processor_ticks(pid) - ticks_before;
  EXPECT_EQ(server_.process->stdout_text(), "...\n");
  EXPECT_LT(ticks_used, ::sysconf(_SC_CLK_TCK) / 4) << "accept is retried without a pause";

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  ASSERT_EQ(::send(waiting, "1+1", 3, MSG_NOSIGNAL), 3);
  ::shutdown(waiting, SHUT_WR);
  std::string reply;
  char buffer[16];
  pollfd p{waiting, POLLIN, 0};
  while (::poll(&p, 1, 10000) == 1) {
    ssize_t n = ::recv(waiting, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(waiting);
  EXPECT_EQ(reply, "2");
  EXPECT_TRUE(server_.process->wait_for_stdout("0\n", 1));
  EXPECT_EQ(server_.process->stdout_text(), "...\n1\n0\n");
}

TEST(ServerStart, UsageHelpAndMissingKey) {
  temp_dir dir;
  {
    server_process process(dir.path(), {});
    EXPECT_EQ(process.wait_for_exit(), 2);
    EXPECT_NE(process.stderr_text().find("usage: value-server PORT"), std::string::npos);
  }
  {
    server_process process(dir.path(), {"--help"});
    EXPECT_EQ(process.wait_for_exit(), 0);
    EXPECT_NE(process.stdout_text().find("usage: value-server PORT"), std::string::npos);
  }
  {
    std::map<std::string, std::string> no_key = default_environment();
    no_key.erase("STORE_CIPHER_KEY");
    server_process process(dir.path(), {"0"}, no_key);
    EXPECT_NE(process.wait_for_exit(), 0);
    EXPECT_NE(process.stderr_text().find("STORE_CIPHER_KEY"), std::string::npos);
    EXPECT_EQ(process.stdout_text(), "");  // refused before listening
  }
}

// PORT is decimal digits: anything else is refused before anything listens,
// in one line that names it.
TEST(ServerStart, PortThatIsNotADecimalNumberIsRefused) {
  for (const char* port : {"seven", "7000x", "-", "", "+7000", "0x1b58"}) {
    SCOPED_TRACE(std::string("'") + port + "'");
    temp_dir dir;
    server_process process(dir.path(), {port});
    EXPECT_EQ(process.wait_for_exit(), 2);
    EXPECT_EQ(process.stdout_text(), "");  // no mark: it never listened
    std::string err = process.stderr_text();
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_NE(err.find(std::string("PORT must be a number in decimal digits, not '") + port + "'"),
              std::string::npos)
        << err;
  }
}

// A number outside 1 to 65535 gives its value modulo 65,536, and the start
// line says which number gave the port.
TEST(ServerStart, PortNumberModulo65536IsNamedInTheStartLine) {
  temp_dir dir;
  {
    server_process process(dir.path(), {"0"});
    std::optional<uint16_t> port = process.wait_for_port();
    ASSERT_TRUE(port.has_value()) << process.stderr_text();
    EXPECT_NE(process.stderr_text().find("listening on port " + std::to_string(*port) +
                                         " (from 0); store "),
              std::string::npos)
        << process.stderr_text();
  }
  // A port free a moment ago, plus 65,536; tried again should another
  // program take the port in between (exit 255: it cannot listen).
  for (int attempt = 0; attempt < 5; ++attempt) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    uint16_t free = ntohs(address.sin_port);
    std::string given = std::to_string(free + 65536);
    server_process process(dir.path(), {given});
    std::optional<uint16_t> port = process.wait_for_port();
    if (!port && process.wait_for_exit() == 255) continue;
    ASSERT_EQ(port, free) << process.stderr_text();
    EXPECT_NE(process.stderr_text().find("listening on port " + std::to_string(free) + " (from " +
                                         given + "); store "),
              std::string::npos)
        << process.stderr_text();
    EXPECT_EQ(talk(free, "|1|2|3|*2").reply, "0");
    return;
  }
  FAIL() << "no free port could be listened on in five attempts";
}

TEST(ServerStart, ListenerFailureExitsWithMinusOneAndNoMark) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);

  temp_dir dir;
  server_process process(dir.path(), {std::to_string(ntohs(address.sin_port))});
  EXPECT_EQ(process.wait_for_exit(), 255);
  EXPECT_EQ(process.stdout_text(), "");
  ::close(taken);
}

}  // namespace
