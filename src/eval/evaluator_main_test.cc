// The evaluator process on its own: the built value-server run as
// `value-server --evaluator SLICE_MS` (VALUE_SERVER_PATH), spoken to in
// frames over its channel.
#include "eval/evaluator_main.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "eval/evaluator_process.h"
#include "eval/frame.h"
#include "eval/sandbox.h"

namespace eval {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Generous: the machine may be busy; every wait ends as soon as it can.
constexpr auto kPatience = 30s;

class evaluator_under_test {
 public:
  explicit evaluator_under_test(std::chrono::milliseconds slice) {
    result<evaluator_ends> started = start_evaluator(VALUE_SERVER_PATH, slice);
    if (!started) {
      error_ = started.error().message();
      return;
    }
    ends_ = std::move(*started);
  }
  ~evaluator_under_test() {
    ends_.requests.reset();
    ends_.replies.reset();
    if (ends_.pid > 0) kill_and_reap(ends_.pid);
  }

  const std::string& error() const { return error_; }
  pid_t pid() const { return ends_.pid; }

  bool send(std::string_view expression) {
    std::string frame = encode_frame(frame_kind::expression, expression);
    return ::write(ends_.requests.get(), frame.data(), frame.size()) ==
           static_cast<ssize_t>(frame.size());
  }

  // The next frame, or nothing once the channel has ended (or after
  // kPatience).
  std::optional<frame> next() {
    auto deadline = clock_type::now() + kPatience;
    for (;;) {
      if (reader_.complete()) {
        frame f = reader_.take();
        if (!reader_.received(0)) return std::nullopt;
        return f;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left <= 0ms) return std::nullopt;
      pollfd channel{ends_.replies.get(), POLLIN, 0};
      if (::poll(&channel, 1, static_cast<int>(left.count())) <= 0) continue;
      std::span<char> space = reader_.space();
      ssize_t n = ::read(ends_.replies.get(), space.data(), space.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;
      if (!reader_.received(static_cast<size_t>(n))) return std::nullopt;
    }
  }

  // Its exit status, once it has ended by itself.
  int wait_for_end() {
    int wait_status = 0;
    while (::waitpid(ends_.pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    ends_.pid = -1;
    return wait_status;
  }

 private:
  std::string error_;
  evaluator_ends ends_;
  frame_reader reader_;
};

TEST(Evaluator, AnswersInFramesAndRunsInAProcessGroupOfItsOwn) {
  evaluator_under_test e(10ms);
  ASSERT_EQ(e.error(), "");
  std::optional<frame> ready = e.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->header.kind, frame_kind::ready);
  EXPECT_EQ(::getpgid(e.pid()), e.pid());
  ASSERT_TRUE(e.send("2.5*2"));
  std::optional<frame> reply = e.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.kind, frame_kind::value);
  EXPECT_EQ(reply->payload, "5");
  EXPECT_EQ(reply->header.flags, kReadyFlag);
}

// A terminal's signals (Ctrl-C, a hangup, a stop key) are for the server:
// the evaluator goes on as if none had come.
TEST(Evaluator, IgnoresTheTerminalsSignals) {
  evaluator_under_test e(10ms);
  ASSERT_EQ(e.error(), "");
  ASSERT_TRUE(e.next());
  for (int number : {SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    ASSERT_EQ(::kill(e.pid(), number), 0);
  ASSERT_TRUE(e.send("'still ' .. 1+1"));
  std::optional<frame> reply = e.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "still 2");
}

// A runaway says when it has used its slice, then is stopped at the time
// limit: by the hook in Lua code, and by the evaluator itself, which then
// ends, inside a C function the hook cannot interrupt.
TEST(Evaluator, SaysItsSliceIsUsedAndStopsRunawaysAtTheTimeLimit) {
  const struct {
    const char* expression;
    bool ends_itself;
  } cases[] = {
      {"(function() while true do end end)()", false},
      {"string.find(('a'):rep(5000), 'a*a*a*a*a*b')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    evaluator_under_test e(5ms);
    ASSERT_EQ(e.error(), "");
    ASSERT_TRUE(e.next());
    ASSERT_TRUE(e.send(c.expression));
    std::optional<frame> slice = e.next();
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->header.kind, frame_kind::slice_over);
    std::optional<frame> reply = e.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.kind, frame_kind::time_limit);
    EXPECT_EQ(reply->payload, kTimeLimitReply);
    if (c.ends_itself) {
      EXPECT_FALSE(e.next());  // the channel ends
      int wait_status = e.wait_for_end();
      EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
    } else {
      ASSERT_TRUE(e.send("1+1"));
      std::optional<frame> after = e.next();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->payload, "2");
    }
  }
}

// The limit counts the evaluation's processor time: stopped for longer
// than the limit in wall time, an evaluation well within it is answered.
TEST(Evaluator, TheTimeLimitCountsProcessorTimeNotWallTime) {
  evaluator_under_test e(1000ms);
  ASSERT_EQ(e.error(), "");
  ASSERT_TRUE(e.next());
  // A few milliseconds of work, with a pause the evaluator cannot see.
  ASSERT_TRUE(e.send("(function() local n = 0 for i = 1, 2e5 do n = n + i end return n end)()"));
  ASSERT_EQ(::kill(e.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(kTimeLimit + 300ms);
  ASSERT_EQ(::kill(e.pid(), SIGCONT), 0);
  std::optional<frame> reply = e.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.kind, frame_kind::value);
  EXPECT_EQ(reply->payload, "20000100000");
}

TEST(Evaluator, RefusesASliceOutOfRange) {
  for (const char* slice : {"0", "1001", "x", ""}) {
    SCOPED_TRACE(slice);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(VALUE_SERVER_PATH, "value-server", "--evaluator", slice, nullptr);
      ::_exit(127);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), kEvaluatorSetupFailed);
  }
}

}  // namespace
}  // namespace eval
