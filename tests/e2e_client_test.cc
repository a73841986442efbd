// value-client end to end: against the real server for the protocol's two
// kinds of request, and against a scripted one-connection server for exact
// reply bytes and for failures the real server does not produce on demand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_runner.h"
#include "server_harness.h"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Running the client

struct client_run {
  int exit_code = -1;  // -1: killed by a signal or by the time-out below
  std::string out;
  std::string err;
};

// Runs value-client with args, with an empty environment; it is killed (by
// its pid) if it has not ended within 30 s, well past its own 10 s time-outs.
client_run run_client(const std::vector<std::string>& args) {
  command_run run = run_program(VALUE_CLIENT_PATH, args, {});
  return {run.exit_status, std::move(run.out), std::move(run.err)};
}

// A port on 127.0.0.1 that nobody listens on: bound by the system, then freed.
uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------
// A scripted server for one connection on 127.0.0.1: it reads the request
// until the client ends its sending side, then either sends `reply` and
// closes, or resets the connection. It gives up after 10 s without a client.

class scripted_server {
 public:
  enum class ending { reply, reset };

  scripted_server(ending how, std::string reply) : how_(how), reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~scripted_server() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  scripted_server(const scripted_server&) = delete;
  scripted_server& operator=(const scripted_server&) = delete;

  uint16_t port() const { return port_; }
  // Every byte the client sent; call after the client has ended.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      request_.append(buffer, static_cast<size_t>(n));
    }
    if (how_ == ending::reset) {
      linger abort_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    } else {
      ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  ending how_;
  std::string reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A listener on 127.0.0.1 that never accepts: a client's connection waits
// in its backlog, where has_connection() sees it.
class idle_listener {
 public:
  idle_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~idle_listener() { ::close(fd_); }
  idle_listener(const idle_listener&) = delete;
  idle_listener& operator=(const idle_listener&) = delete;

  uint16_t port() const { return port_; }
  bool has_connection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

bool is_one_client_line(const std::string& text) {
  return text.starts_with("value-client: ") && text.find('\n') == text.size() - 1;
}

// ---------------------------------------------------------------------------
// Against the real server

class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server(dir_.path());
    ASSERT_NE(server_.port, 0) << server_.process->stderr_text();
    port_ = std::to_string(server_.port);
  }
  temp_dir dir_;
  running_server server_;
  std::string port_;
};

// A set exits 0 once served; one that names no complete key is served the
// same way by the server, which stores nothing, and exits 3 with one line.
TEST_F(ClientServerTest, SetExitsZeroOnceServedAndThreeWhenItStoresNothing) {
  const struct {
    const char* request;
    int exit_code;
  } cases[] = {
      {"|1|2|3|=2.5;", 0}, {"|4|5|6|=-1;", 0}, {"|1|2|77=5;", 3},
      {"local t=1", 3},    {"1==1", 3},        {"|1|2|3|*2", 0},
  };
  for (const auto& c : cases) {
    client_run run = run_client({"127.0.0.1", port_, c.request});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.request << ": " << run.err;
    if (c.exit_code == 3) {
      EXPECT_TRUE(is_one_client_line(run.err)) << run.err;
      EXPECT_NE(run.err.find("stored nothing"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "") << c.request;
    }
  }
  // Each run ended after the server had closed its connection, and the
  // keyless sets changed nothing.
  EXPECT_TRUE(server_.process->wait_for_stdout("0\n", std::size(cases)));
  EXPECT_EQ(talk(server_.port, "|1|2|3|+|4|5|6|+|1|2|77|").reply, "1.5");
}

TEST_F(ClientServerTest, EvaluationPrintsTheSameBytesTheServerSends) {
  ASSERT_EQ(run_client({"127.0.0.1", port_, "|1|2|3|=2.5;"}).exit_code, 0);
  // From HOST on, arguments are taken as they are: a request may start with
  // "-", even "--".
  for (const char* request : {"|1|2|3|*2", "|9|9|9|+1", "1+1", "'a'..'b'", "nil", "error('x')",
                              "-|1|2|3|", "--help", "-1"}) {
    client_run run = run_client({"127.0.0.1", port_, request});
    EXPECT_EQ(run.exit_code, 0) << request << ": " << run.err;
    EXPECT_EQ(run.err, "") << request;
    EXPECT_EQ(run.out, talk(server_.port, request).reply) << request;
  }
  client_run after_the_end = run_client({"--", "127.0.0.1", port_, "-|1|2|3|"});
  EXPECT_EQ(after_the_end.exit_code, 0) << after_the_end.err;
  EXPECT_EQ(after_the_end.out, talk(server_.port, "-|1|2|3|").reply);
}

TEST_F(ClientServerTest, EvaluationOfAStoredValueIsPrintedWithoutLineEnd) {
  if (talk(server_.port, "1+1").reply.empty())
    GTEST_SKIP() << "this build's evaluator replies nothing";
  ASSERT_EQ(run_client({"127.0.0.1", port_, "|1|2|3|=2.5;"}).exit_code, 0);
  client_run run = run_client({"127.0.0.1", port_, "|1|2|3|*2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "5");
}

// ---------------------------------------------------------------------------
// Against the scripted server

TEST(ClientReplyTest, PrintsEveryReplyByteAndNothingElse) {
  const std::string replies[] = {
      "5",
      "no line end",
      "two\nlines\n",
      "\r\n",
      std::string("zero\0byte", 9),
      std::string(200'000, 'x'),  // more than one receive
  };
  for (const std::string& reply : replies) {
    scripted_server server(scripted_server::ending::reply, reply);
    ASSERT_NE(server.port(), 0);
    client_run run = run_client({"127.0.0.1", std::to_string(server.port()), "|1|2|3|*2"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, reply) << "reply of " << reply.size() << " bytes";
    EXPECT_EQ(server.request(), "|1|2|3|*2");
  }
}

TEST(ClientRequestTest, SendsARequestOfUpTo128BytesWhole) {
  for (size_t length : {0, 1, 128}) {
    std::string request(length, 'r');
    scripted_server server(scripted_server::ending::reply, "ok");
    ASSERT_NE(server.port(), 0);
    client_run run = run_client({"127.0.0.1", std::to_string(server.port()), request});
    EXPECT_EQ(run.exit_code, 0) << length << ": " << run.err;
    EXPECT_EQ(run.out, "ok") << length;
    EXPECT_EQ(run.err, "") << length;
    EXPECT_EQ(server.request(), request) << length;
  }
}

// The server would refuse it, so a longer request is not sent at all: the
// client does not even connect.
TEST(ClientRequestTest, RefusesALongerRequestWithoutConnecting) {
  for (size_t length : {129, 300}) {
    idle_listener listener;
    ASSERT_NE(listener.port(), 0);
    client_run run =
        run_client({"127.0.0.1", std::to_string(listener.port()), std::string(length, 'r')});
    EXPECT_EQ(run.exit_code, 2) << length;
    EXPECT_EQ(run.out, "") << length;
    EXPECT_TRUE(is_one_client_line(run.err)) << run.err;
    EXPECT_NE(run.err.find(std::to_string(length)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("128"), std::string::npos) << run.err;
    EXPECT_FALSE(listener.has_connection()) << length;
  }
}

TEST(ClientFailureTest, ResetIsAnErrorNotAnEmptyReply) {
  scripted_server server(scripted_server::ending::reset, "");
  ASSERT_NE(server.port(), 0);
  client_run run = run_client({"127.0.0.1", std::to_string(server.port()), "|1|2|3|=2.5;"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(is_one_client_line(run.err)) << run.err;
  EXPECT_NE(run.err.find("reset"), std::string::npos) << run.err;
  EXPECT_EQ(server.request(), "|1|2|3|=2.5;");
}

TEST(ClientFailureTest, RefusedConnectionIsAnError) {
  client_run run = run_client({"127.0.0.1", std::to_string(unused_port()), "1+1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(is_one_client_line(run.err)) << run.err;
  EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
}

// Nothing at all: the usage. A mistake: one line that names it. Either way
// exit 2, nothing on standard output, no connection.
TEST(ClientUsageTest, WrongArgumentsExitTwoWithOneLineOnStandardError) {
  client_run nothing = run_client({});
  EXPECT_EQ(nothing.exit_code, 2);
  EXPECT_EQ(nothing.out, "");
  EXPECT_TRUE(nothing.err.starts_with("usage: value-client HOST PORT REQUEST\n")) << nothing.err;
  const struct {
    std::vector<std::string> args;
    const char* names;  // what the line says
  } cases[] = {
      {{"127.0.0.1"}, "takes HOST PORT REQUEST, not 1 argument"},
      {{"127.0.0.1", "7000"}, "not 2 arguments"},
      {{"127.0.0.1", "7000", "1+1", "extra"}, "not 4 arguments"},
      {{"127.0.0.1", "0", "1+1"}, "not a port (1 to 65535): '0'"},
      {{"127.0.0.1", "70000", "1+1"}, "'70000'"},
      {{"127.0.0.1", "port", "1+1"}, "'port'"},
      {{"127.0.0.1", "", "1+1"}, "''"},
      {{"--timeout=5", "127.0.0.1", "7000", "1+1"}, "unknown option --timeout"},
      {{"--version=2"}, "--version takes no value"},
  };
  for (const auto& c : cases) {
    client_run run = run_client(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.names;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(is_one_client_line(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(see value-client --help)"), std::string::npos) << run.err;
  }
}

TEST(ClientUsageTest, HelpGoesToStandardOutput) {
  client_run run = run_client({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.out.starts_with("usage: value-client HOST PORT REQUEST\n")) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
