#include "eval/evaluator_main.h"

#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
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

// ---------------------------------------------------------------------------
// The processor-time alarm of the evaluation in hand. It is the process's
// interval timer, so its state is the process's too: these statics are read
// by the SIGPROF handler, and written by the main flow only while the timer
// is stopped or before it is started.

volatile sig_atomic_t in_evaluation = 0;  // the timer belongs to an evaluation
volatile sig_atomic_t slice_said = 0;     // its slice_over frame has been written
std::chrono::microseconds hard_stop_after_slice{0};

void arm(std::chrono::microseconds after) {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(after.count() % 1'000'000);
  ::setitimer(ITIMER_PROF, &timer, nullptr);
}

// Writes all of bytes, as async-signal-safe code may.
void write_whole(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void write_frame_from_handler(frame_kind kind, std::string_view payload) {
  char header[kFrameHeaderSize];
  encode_header({static_cast<uint32_t>(payload.size()), kind, 0}, header);
  write_whole(header, sizeof header);
  write_whole(payload.data(), payload.size());
}

// The first time: the slice is used; the server is told, and the timer is
// set for the hard stop. The second: the hook did not stop the evaluation
// within kHardStopAfter of its limit, so it is answered here and the process
// ends (nothing of it is reused).
void on_processor_time(int) {
  if (in_evaluation == 0) return;
  int saved = errno;
  if (slice_said == 0) {
    slice_said = 1;
    write_frame_from_handler(frame_kind::slice_over, {});
    arm(hard_stop_after_slice);
    errno = saved;
    return;
  }
  write_frame_from_handler(frame_kind::time_limit, kTimeLimitReply);
  ::_exit(0);
}

class evaluation_alarm {
 public:
  explicit evaluation_alarm(std::chrono::milliseconds slice) : slice_(slice) {
    hard_stop_after_slice = kTimeLimit + kHardStopAfter - slice;
  }
  void start() {
    slice_said = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_evaluation = 1;
    arm(slice_);
  }
  void stop() {
    in_evaluation = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    arm(0us);
  }

 private:
  std::chrono::microseconds slice_;
};

bool parse_slice(const char* text, std::chrono::milliseconds* slice) {
  if (text == nullptr) return true;
  long value = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > 1000) return false;
    value = value * 10 + (*c - '0');
  }
  if (value < 1 || value > 1000) return false;
  *slice = std::chrono::milliseconds(value);
  return true;
}

// Reads one whole frame from the blocking descriptor fd into reader; false
// at the end of input or on a read error or a bad frame.
bool read_next_frame(int fd, frame_reader* reader) {
  if (status more = reader->received(0); !more) return false;
  while (!reader->complete()) {
    std::span<char> space = reader->space();
    ssize_t n = ::read(fd, space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (status taken = reader->received(static_cast<size_t>(n)); !taken) return false;
  }
  return true;
}

}  // namespace

int evaluator_main(const char* slice_argument) {
  std::chrono::milliseconds slice = kDefaultSlice;
  if (!parse_slice(slice_argument, &slice)) {
    errno = EINVAL;
    return setup_failed("the slice must be 1 to 1000 ms");
  }
  // Ends with the server even when stuck in a C function; a server already
  // gone shows as end of input. Without it an evaluator stuck in a C
  // function would outlive the server, so it does not serve at all.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return setup_failed("prctl(PR_SET_PDEATHSIG)");
  ::prctl(PR_SET_NAME, "value-eval");  // cosmetic: not "exe", after the path it was run by
  // The server alone ends its evaluators: a terminal's or a process group's
  // signals are not for them.
  for (int number : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    std::signal(number, SIG_IGN);
  struct sigaction on_time{};
  on_time.sa_handler = on_processor_time;
  on_time.sa_flags = SA_RESTART;
  sigemptyset(&on_time.sa_mask);
  if (::sigaction(SIGPROF, &on_time, nullptr) != 0) return setup_failed("sigaction(SIGPROF)");
  // Only the channel and standard error may stay open.
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) return setup_failed("close_range");
  // Nothing here opens files; should a flaw let a script try, the store file
  // is not even in its working directory.
  if (::chdir("/") != 0) return setup_failed("chdir /");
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

  evaluation_alarm alarm(slice);
  frame_reader requests;
  for (;;) {
    // The server closed the channel, has gone, or broke the exchange.
    if (!read_next_frame(STDIN_FILENO, &requests)) return 0;
    frame request = requests.take();
    if (request.header.kind != frame_kind::expression) {
      logging::error("evaluator: a frame that is not an expression; this evaluator ends");
      return 0;
    }
    alarm.start();
    evaluation done = box.run(request.payload);
    alarm.stop();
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
