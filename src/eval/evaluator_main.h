// The evaluator process: `value-server --evaluator [SLICE_MS]`.
//
// It is the server's own binary executed again by the evaluator pool
// (evaluator_pool.h), with an empty environment, only its standard
// descriptors and "/" as its working directory, so neither the store nor the
// cipher key is within reach of the interpreter; it dies with the server. It
// runs in a process group of its own and ignores the terminal's signals
// (SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU), so a Ctrl-C or a
// hangup of the server's terminal, or a signal to the server's process
// group, reaches the server alone, which ends its evaluators itself.
//
// It runs every expression in a fresh sandboxed Lua state (sandbox.h),
// prepared before its request arrives, under a system-call filter
// (syscall_filter.h), and answers in frames (frame.h): `ready` once its
// first state is prepared, then a reply per expression, flagged ready when
// the next state was prepared before it (the common case, a few
// microseconds), else followed by `ready` once it is. It reads its requests
// blocking: an evaluator that waits costs no processor time.
//
// Processor time, counted by the process's own timer (ITIMER_PROF, user and
// system time): once an evaluation has used SLICE_MS (default 10 ms), the
// evaluator says so with a `slice_over` frame and goes on (the server may
// move it to its long lane); the sandbox's hook stops Lua code at
// kTimeLimit; and should the evaluation still run kHardStopAfter past that
// (a C function the hook cannot interrupt), the evaluator writes the
// time-limit reply itself and exits, so that a runaway never outlives its
// limit by more than that, however busy the machine.
#ifndef VALUE_EVAL_EVALUATOR_MAIN_H_
#define VALUE_EVAL_EVALUATOR_MAIN_H_

#include <chrono>

namespace eval {

// The exit status of an evaluator that could not set itself up: one that
// cannot be made to die with the server, or cannot close the descriptors it
// inherited, does not serve. The reason is one line on standard error.
inline constexpr int kEvaluatorSetupFailed = 3;

// The slice when none is given.
inline constexpr std::chrono::milliseconds kDefaultSlice{10};
// Processor time past kTimeLimit after which an evaluation the hook did not
// stop ends its evaluator.
inline constexpr std::chrono::milliseconds kHardStopAfter{250};

// Serves evaluations framed on standard input and output until the server
// closes them or goes away. slice_argument: the SLICE_MS argument, or null.
// Returns 0 then, kEvaluatorSetupFailed if it could not start (or the slice
// is not a whole number of milliseconds from 1 to 1000).
int evaluator_main(const char* slice_argument);

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_MAIN_H_
