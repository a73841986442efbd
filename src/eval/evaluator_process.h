// One evaluator process and the server's ends of its channel: how it is
// started, how its end is seen, and how it is told apart from any later
// process that might get its number.
//
// start_evaluator() executes PROGRAM --evaluator SLICE_MS (evaluator_main.h)
// with an empty environment, clean memory, the child's ends of two pipes as
// its standard input and output, standard error shared, no signal blocked,
// and a process group of its own (so a signal to the server's group, such
// as a terminal's Ctrl-C, does not reach it). The server's ends are
// close-on-exec and non-blocking; the child's reading end blocks, so a
// waiting evaluator costs nothing.
//
// A process is known by a pidfd (pidfd_open) from its start to its reaping:
// the pidfd becomes readable when it ends, and the pid is only signalled
// before it is reaped (by whoever holds the evaluator pool's lock), so a
// signal never reaches a process that later got the same number.
#ifndef VALUE_EVAL_EVALUATOR_PROCESS_H_
#define VALUE_EVAL_EVALUATOR_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace eval {

// The server's side of one evaluator: its process (pid and pidfd) and its
// channel's ends (requests: write end, replies: read end).
struct evaluator_ends {
  pid_t pid = -1;
  unique_fd pidfd;
  unique_fd requests;
  unique_fd replies;
};

// Starts program as an evaluator with the given slice. Blocks for the
// spawn (milliseconds under load). A failure names the step and the reason.
result<evaluator_ends> start_evaluator(const std::string& program,
                                       std::chrono::milliseconds slice);

// What waitpid's status says of a process's end: "exit status 3",
// "signal 9, Killed".
std::string describe_end(int wait_status);

// The status of the ended process behind pidfd, reaping it (WNOHANG): true
// and *wait_status once it has ended; false while it runs. A process that
// cannot be waited for (not ours any more) counts as ended with status 0.
bool reap_if_ended(pid_t pid, int pidfd, int* wait_status);

// Kills and reaps, blocking: for a process nobody else will wait for.
void kill_and_reap(pid_t pid);

// The processor time a running child has used (all its threads), or none
// when it cannot be read (it has ended and been reaped).
std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid);

// Moves a process to the long lane's priority: nice 10.
void lower_priority(pid_t pid);

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_PROCESS_H_
