/*
 * Checks socket activation and state messages against real sockets. The activation cases each run
 * in a forked child, because they need fixed descriptor numbers and change the environment; the
 * child sends its finding through a pipe as text, which the parent compares. The notification test
 * stays in one process and plays systemd's part with a bound datagram socket.
 */
#include "server/systemd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "server/net.h"

namespace server {
namespace {

enum class given { tcp_listener, tcp_not_listening, udp };

int make_socket(given kind) {
  if (kind == given::udp) return ::socket(AF_INET, SOCK_DGRAM, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (kind == given::tcp_listener) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
  }
  return fd;
}

// Runs take_activated_listeners in a child that holds `sockets` at 3, 4, ...
// as systemd would pass them (no variables when there are none); what it found, as text: "ok N" (N
// sockets, all non-blocking and close-on-exec, the variables gone) or the failure.
std::string take_in_child(const std::vector<given>& sockets, bool for_this_process) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    // The sockets are about to be placed at 3, 4, ..., where the pipe's own ends may lie, so the
    // report end moves out of the way first.
    int out = ::dup2(report[1], 100);
    std::vector<int> made;
    for (given kind : sockets) made.push_back(::dup(make_socket(kind)));
    for (size_t i = 0; i < made.size(); ++i) ::dup2(made[i], 3 + static_cast<int>(i));
    // A pid that is not the child's makes sd_listen_fds report no sockets, as if they were meant
    // for another process.
    std::string pid = std::to_string(for_this_process ? ::getpid() : ::getpid() + 1);
    if (!sockets.empty()) {
      ::setenv("LISTEN_PID", pid.c_str(), 1);
      ::setenv("LISTEN_FDS", std::to_string(sockets.size()).c_str(), 1);
    }
    result<std::vector<unique_fd>> taken = take_activated_listeners();
    std::string text;
    if (!taken) {
      text = taken.error().message();
    } else {
      bool all_set = true;
      for (const unique_fd& fd : *taken) {
        all_set = all_set && (::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) != 0 &&
                  (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0;
      }
      bool gone = std::getenv("LISTEN_FDS") == nullptr && std::getenv("LISTEN_PID") == nullptr;
      text = "ok " + std::to_string(taken->size()) + (all_set ? "" : " not all set") +
             (gone ? "" : " variables left");
    }
    // _exit keeps the child from returning into the test runner or running its exit handlers.
    ssize_t written = ::write(out, text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which can come only because the parent has closed its own write end;
  // the child's copies go when it exits.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(ActivatedListeners, TakesListeningTcpSocketsAndRefusesOthers) {
  struct Case {
    const char* name;
    std::vector<given> sockets;
    bool for_this_process;
    const char* expected;  // the start of take_in_child's text
  } cases[] = {
      {"none", {}, true, "ok 0"},
      {"one", {given::tcp_listener}, true, "ok 1"},
      {"two", {given::tcp_listener, given::tcp_listener}, true, "ok 2"},
      {"for another process", {given::tcp_listener}, false, "ok 0"},
      {"not listening",
       {given::tcp_not_listening},
       true,
       "socket 3 from systemd is not a listening"},
      {"a datagram socket second",
       {given::tcp_listener, given::udp},
       true,
       "socket 4 from systemd is not a listening"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = take_in_child(c.sockets, c.for_this_process);
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    // A success must match in full, so that a trailing " not all set" or " variables left" fails
    // it; a failure message is compared by its beginning only.
    if (std::string(c.expected).rfind("ok", 0) == 0) {
      EXPECT_EQ(text, c.expected);
    }
  }
}

TEST(Notify, SendsTheStateToNotifySocketOrNothingWithoutIt) {
  ::unsetenv("NOTIFY_SOCKET");
  notify_ready();  // nowhere to send: nothing happens

  temp_dir dir;
  std::string path = dir.file("notify");
  unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, since the copy below takes the terminating zero too.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  notify_ready();
  notify_stopping();
  ::unsetenv("NOTIFY_SOCKET");
  for (const char* expected : {"READY=1", "STOPPING=1"}) {
    char buffer[64];
    // A sent datagram is already queued here, so not waiting turns a missing message into a
    // failure instead of a hang.
    ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), expected);
  }
}

}  // namespace
}  // namespace server
