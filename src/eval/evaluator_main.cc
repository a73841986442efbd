#include "eval/evaluator_main.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "common/log.h"
#include "eval/frame.h"
#include "eval/sandbox.h"
#include "eval/syscall_filter.h"

namespace eval {
namespace {

using namespace std::chrono_literals;

int setup_failed(const char* step) {
  logging::error(std::string("evaluator: ") + step + ": " + std::strerror(errno) +
                 "; this evaluator does not start");
  return kEvaluatorSetupFailed;
}

constexpr frame_kind frame_kind_of(ending how) {
  switch (how) {
    case ending::value:
      return frame_kind::value;
    case ending::error:
      return frame_kind::error;
    case ending::time_limit:
      return frame_kind::time_limit;
    case ending::memory_limit:
      return frame_kind::memory_limit;
    case ending::failure:
      break;
  }
  return frame_kind::failure;
}

}  // namespace

spin_policy::spin_policy() = default;

std::chrono::microseconds spin_policy::next_spin() const { return spin_; }

void spin_policy::learn(std::chrono::microseconds gap) {
  // The gap between a reply and the next request, smoothed over the last
  // few; a gap of more than the longest spin counts as that, so one long
  // pause does not outweigh many short ones for long.
  auto clamped = std::min(gap, kLongestSpin);
  average_ = (average_ * 3 + clamped) / 4;
  if (average_ * 2 > kLongestSpin) {
    // Requests come further apart than a spin can bridge: sleeping costs
    // the wake-up only, spinning would cost all of the gap.
    spin_ = 0us;
  } else {
    spin_ = std::clamp(average_ * 2, kShortestSpin, kLongestSpin);
  }
}

int evaluator_main() {
  // Ends with the server even when stuck in a C function; a server already
  // gone shows as end of input. Without it an evaluator stuck in a C
  // function would outlive the server, so it does not serve at all.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return setup_failed("prctl(PR_SET_PDEATHSIG)");
  ::prctl(PR_SET_NAME, "value-eval");  // cosmetic: not "exe", after the path it was run by
  // Only the channel and standard error may stay open.
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) return setup_failed("close_range");
  // Nothing here opens files; should a flaw let a script try, the store file
  // is not even in its working directory.
  if (::chdir("/") != 0) return setup_failed("chdir /");
  std::signal(SIGPIPE, SIG_IGN);
  // os.date needs the time zone; it is read now, while files can be opened.
  ::tzset();
  // The filter is a second wall behind the sandbox: on a kernel that lacks
  // it, evaluations go on inside the sandbox alone, and the server says so.
  if (status filtered = restrict_system_calls(); !filtered)
    logging::error("evaluator: " + filtered.message() + "; going on without it");

  sandbox box;
  if (!box.prepared()) {
    errno = 0;
    logging::error("evaluator: " + box.setup_error() + "; this evaluator does not start");
    return kEvaluatorSetupFailed;
  }
  if (!write_frame(STDOUT_FILENO, frame_kind::ready, {})) return 0;

  spin_policy spin;
  frame_header header;
  std::string expression;
  for (;;) {
    auto replied = std::chrono::steady_clock::now();
    read_result read = read_frame(STDIN_FILENO, {spin.next_spin(), std::nullopt}, &header,
                                  &expression);
    if (read != read_result::complete) return 0;  // the server closed the channel, or has gone
    spin.learn(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - replied));
    if (header.kind != frame_kind::expression) {
      logging::error("evaluator: a frame that is not an expression; this evaluator ends");
      return 0;
    }
    evaluation done = box.run(expression);
    frame_kind kind = frame_kind_of(done.ending);
    // The next state is ready before the reply leaves when that is cheap;
    // otherwise the reply goes first and `ready` follows, so the server
    // hands this evaluator nothing until then.
    if (box.next_is_cheap()) {
      box.prepare_next();
      if (!write_frame(STDOUT_FILENO, kind, done.text, kReadyFlag)) return 0;
    } else {
      if (!write_frame(STDOUT_FILENO, kind, done.text)) return 0;
      done = evaluation{};
      box.prepare_next();
      if (!write_frame(STDOUT_FILENO, frame_kind::ready, {})) return 0;
    }
  }
}

}  // namespace eval
