#include "eval/evaluator_main.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "eval/frame.h"
#include "eval/sandbox.h"
#include "eval/syscall_filter.h"

namespace eval {
namespace {

using namespace std::chrono_literals;

// The evaluator reads without sleeping for this long once its next state is
// ready, so that a busy server finds it awake (waking a sleeping process
// costs about 10 µs, more than a whole evaluation); when the server is idle
// that costs half a millisecond of processor time per request.
constexpr auto kEvaluatorSpin = 500us;

int setup_failed(const char* step) {
  std::fprintf(stderr, "value-server: evaluator: %s: %s; this evaluator does not start\n", step,
               std::strerror(errno));
  return kEvaluatorSetupFailed;
}

}  // namespace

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
  if (status filtered = restrict_system_calls(); !filtered) {
    std::fprintf(stderr, "value-server: evaluator: %s; going on without it\n",
                 filtered.message().c_str());
  }

  // The next state is prepared while the server has no request for it.
  std::optional<prepared_state> next;
  next.emplace();
  std::string expression;
  while (read_frame(STDIN_FILENO, kEvaluatorSpin, std::nullopt, &expression) ==
         read_result::complete) {
    std::string reply = next->run(expression);
    if (!write_frame(STDOUT_FILENO, reply)) return 0;
    next.emplace();  // closes the used state, then prepares its successor
  }
  return 0;
}

}  // namespace eval
