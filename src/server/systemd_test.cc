/*
 * Runs the systemd code against real sockets and a real environment instead of mocks. Listener
 * cases fork a child, lay sockets out at the numbers systemd uses and read the outcome back as
 * text through a pipe. Notification cases bind a datagram socket, name it in NOTIFY_SOCKET and
 * compare the messages that arrive. The notifier is driven with made-up times, so its intervals
 * are checked without waiting.
 */
#include "server/systemd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "server/net.h"

namespace server {
namespace {

enum class given { tcp_listener, tcp_not_listening, udp };

// The listener leaves its port at 0, so the kernel picks a free one and test runs at the same time
// do not clash.
int make_socket(given kind) {
  if (kind == given::udp) return ::socket(AF_INET, SOCK_DGRAM, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (kind == given::tcp_listener) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 1);
  }
  return fd;
}

// Runs take_activated_listeners in a child that holds `sockets` at 3, 4, ...
// as systemd would pass them (no variables when there are none); what it found, as text: "ok N" (N
// sockets, all non-blocking and close-on-exec, the variables gone; then, when any is to be
// served over TLS, " tls:" and a 1 or 0 for each) or the failure. names: LISTEN_FDNAMES, if
// not null.
std::string take_in_child(const std::vector<given>& sockets, bool for_this_process,
                          const char* names = nullptr) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  // The call under test edits the environment and takes over descriptors from 3 up, which would
  // disturb the test process itself, so it happens in a child.
  pid_t child = ::fork();
  if (child == 0) {
    // The pipe may itself sit at 3 or 4, which the dup2 calls below overwrite; the report's end is
    // copied to 100, out of their way.
    int out = ::dup2(report[1], 100);
    std::vector<int> made;
    for (given kind : sockets) made.push_back(::dup(make_socket(kind)));
    for (size_t i = 0; i < made.size(); ++i) ::dup2(made[i], 3 + static_cast<int>(i));
    // One more than the child's own pid is certain to differ from it, so the sockets look meant
    // for another process.
    std::string pid = std::to_string(for_this_process ? ::getpid() : ::getpid() + 1);
    if (!sockets.empty()) {
      ::setenv("LISTEN_PID", pid.c_str(), 1);
      ::setenv("LISTEN_FDS", std::to_string(sockets.size()).c_str(), 1);
      if (names != nullptr) ::setenv("LISTEN_FDNAMES", names, 1);
    }
    result<std::vector<activated_listener>> taken = take_activated_listeners();
    std::string text;
    if (!taken) {
      text = taken.error().message();
    } else {
      bool all_set = true;
      bool any_tls = false;
      std::string tls;
      for (const activated_listener& listener : *taken) {
        int fd = listener.socket.get();
        all_set = all_set && (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 &&
                  (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        any_tls = any_tls || listener.tls;
        tls += listener.tls ? "1" : "0";
      }
      // Checked for every successful outcome, with sockets or without: the variables must be gone
      // even when LISTEN_PID named another process.
      bool gone = std::getenv("LISTEN_FDS") == nullptr && std::getenv("LISTEN_PID") == nullptr &&
                  std::getenv("LISTEN_FDNAMES") == nullptr;
      // Deviations are added as notes, so two plain sockets give exactly "ok 2" when all is well,
      // while one left blocking gives "ok 2 not all set".
      text = "ok " + std::to_string(taken->size()) + (all_set ? "" : " not all set") +
             (gone ? "" : " variables left") + (any_tls ? " tls:" + tls : "");
    }
    // The child leaves by _exit, so it runs none of the exit handlers and flushes none of the
    // buffers it inherited from the test process.
    ssize_t written = ::write(out, text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // Ends when no write end is left open: the parent's is closed above and the child's copies go
  // when it exits. Reading comes before waitpid, so a child with much to write cannot block for
  // good on a full pipe.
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
    const char* names = nullptr;  // LISTEN_FDNAMES
  } cases[] = {
      {"named: the one called tls is TLS",
       {given::tcp_listener, given::tcp_listener},
       true,
       "ok 2 tls:01",
       "value-server.socket:tls"},
      {"named otherwise: plain", {given::tcp_listener}, true, "ok 1", "tls-front"},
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
    std::string text = take_in_child(c.sockets, c.for_this_process, c.names);
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    // A success must match whole, or a trailing note such as " variables left" would slip through;
    // a failure is compared by its start alone, as its message goes on.
    if (std::string(c.expected).rfind("ok", 0) == 0) {
      EXPECT_EQ(text, c.expected);
    }
  }
}

// A socket standing in for systemd's: NOTIFY_SOCKET names it while it
// lives.
class fake_notify_socket {
 public:
  fake_notify_socket() {
    std::string path = dir_.file("notify");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, as the copy below takes the terminating null too.
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~fake_notify_socket() { ::unsetenv("NOTIFY_SOCKET"); }
  fake_notify_socket(const fake_notify_socket&) = delete;
  fake_notify_socket& operator=(const fake_notify_socket&) = delete;

  // The notifications sent so far and not yet taken, in their order
  // (sd_notify has sent each by the time it returns).
  std::vector<std::string> take() {
    std::vector<std::string> sent;
    char buffer[512];
    // Each recv returns one datagram, so notifications stay apart; MSG_DONTWAIT makes the call
    // fail once the queue is empty, which ends the loop instead of blocking.
    for (ssize_t n; (n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      sent.emplace_back(buffer, static_cast<size_t>(n));
    return sent;
  }

 private:
  // Declared before socket_, so it is destroyed after it: the directory outlasts the socket bound
  // in it.
  temp_dir dir_;
  unique_fd socket_{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
};

using sent = std::vector<std::string>;

TEST(Notify, SendsTheStateToNotifySocketOrNothingWithoutIt) {
  ::unsetenv("NOTIFY_SOCKET");
  notify_ready(0);  // nowhere to send: nothing happens

  fake_notify_socket systemd;
  notify_status("loading");
  notify_ready(3);
  notify_ready(1);
  notify_stopping();
  EXPECT_EQ(systemd.take(),
            (sent{"STATUS=loading", "READY=1\nSTATUS=serving with 3 keys",
                  "READY=1\nSTATUS=serving with 1 key", "STOPPING=1\nSTATUS=stopping"}));
}

// What a service_notifier sends at each of a series of turns, with the
// times given (no clock is read), and the deadline it gives the loop after
// each.
TEST(ServiceNotifier, WatchdogAtHalfItsIntervalAndTheCountOfKeysAtMostEveryFewSeconds) {
  // Turn times count up from 0, so no real deadline is negative.
  constexpr int kNever = -1;
  struct turn {
    int at_ms;
    size_t keys;  // the store's count at that turn
    sent expected;
    int next_ms;        // next_deadline() after it, from the start; kNever: none
    bool stop = false;  // stopping() after the turn
  };
  struct Case {
    const char* name;
    const char* watchdog_usec;  // nullptr: WATCHDOG_USEC unset
    const char* watchdog_pid;   // "self", "other" or nullptr (unset)
    // Each case starts at 0 with 5 keys said, so a new count can be sent from 3000 ms on; a
    // WATCHDOG_USEC of 1000000 is one second and gives a WATCHDOG=1 every 500 ms.
    std::vector<turn> turns;
  } cases[] = {
      {"no watchdog, no change", nullptr, nullptr, {{0, 5, {}, kNever}, {10'000, 5, {}, kNever}}},
      {"a change waits for the rest of the interval since READY",
       nullptr,
       nullptr,
       {{1000, 6, {}, 3000},
        {2000, 7, {}, 3000},
        {3000, 7, {"STATUS=serving with 7 keys"}, kNever},
        {3500, 7, {}, kNever}}},
      {"a change long after the last is said at once",
       nullptr,
       nullptr,
       {{10'000, 1, {"STATUS=serving with 1 key"}, kNever},
        {11'000, 2, {}, 13'000},
        {12'000, 5, {}, 13'000},
        {12'500, 5, {}, 13'000}}},
      {"a count that comes back is not said",
       nullptr,
       nullptr,
       {{1000, 6, {}, 3000}, {2000, 5, {}, kNever}, {4000, 5, {}, kNever}}},
      {"watchdog every half of WATCHDOG_USEC, the first at the first turn",
       "1000000",
       nullptr,
       {{0, 5, {"WATCHDOG=1"}, 500},
        {100, 5, {}, 500},
        {500, 5, {"WATCHDOG=1"}, 1000},
        {1200, 5, {"WATCHDOG=1"}, 1700}}},
      {"watchdog and status in one notification",
       "1000000",
       nullptr,
       {{0, 5, {"WATCHDOG=1"}, 500},
        {400, 6, {}, 500},
        {3000, 6, {"WATCHDOG=1\nSTATUS=serving with 6 keys"}, 3500}}},
      {"the watchdog for this process", "2000000", "self", {{0, 5, {"WATCHDOG=1"}, 1000}}},
      {"the watchdog for another process", "2000000", "other", {{0, 5, {}, kNever}}},
      {"stopping: the status stays, the watchdog goes on",
       "1000000",
       nullptr,
       {{0, 5, {"WATCHDOG=1"}, 500, true},
        {10, 9, {}, 500},
        {3500, 9, {"WATCHDOG=1"}, 4000},
        {4000, 9, {"WATCHDOG=1"}, 4500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_notify_socket systemd;
    // Set or removed explicitly in each case, so that values the test run itself inherited cannot
    // change the result.
    if (c.watchdog_usec != nullptr) {
      ::setenv("WATCHDOG_USEC", c.watchdog_usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (c.watchdog_pid != nullptr) {
      pid_t pid = std::string(c.watchdog_pid) == "self" ? ::getpid() : ::getpid() + 1;
      ::setenv("WATCHDOG_PID", std::to_string(pid).c_str(), 1);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    const service_notifier::clock::time_point start{};
    // The constructor reads the watchdog variables, so they must be set before it and can go right
    // after.
    service_notifier notifier(5, start);
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    for (const turn& t : c.turns) {
      SCOPED_TRACE(t.at_ms);
      notifier.on_turn(t.keys, start + std::chrono::milliseconds(t.at_ms));
      // take empties the queue, so each turn is compared with its own notifications alone; an
      // empty list means the turn sent nothing.
      EXPECT_EQ(systemd.take(), t.expected);
      if (t.stop) {
        notifier.stopping();
        EXPECT_EQ(systemd.take(), sent{"STOPPING=1\nSTATUS=stopping"});
      }
      if (t.next_ms == kNever) {
        EXPECT_EQ(notifier.next_deadline(), service_notifier::clock::time_point::max());
      } else {
        EXPECT_EQ(notifier.next_deadline(), start + std::chrono::milliseconds(t.next_ms));
      }
    }
  }
}

}  // namespace
}  // namespace server
