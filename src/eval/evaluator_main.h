// The evaluator process: `value-server --evaluator`.
//
// It is the server's own binary executed again by the evaluator pool
// (evaluator_pool.h), with an empty environment, only its standard
// descriptors and "/" as its working directory, so neither the store nor the
// cipher key is within reach of the interpreter; it dies with the server. It
// runs every expression in a fresh sandboxed Lua state (sandbox.h), prepared
// before its request arrives, under a system-call filter
// (syscall_filter.h), and answers in frames (frame.h).
#ifndef VALUE_EVAL_EVALUATOR_MAIN_H_
#define VALUE_EVAL_EVALUATOR_MAIN_H_

namespace eval {

// The exit status of an evaluator that could not set itself up: one that
// cannot be made to die with the server, or cannot close the descriptors it
// inherited, does not serve. The reason is one line on standard error.
inline constexpr int kEvaluatorSetupFailed = 3;

// Serves evaluations framed on standard input and output until the server
// closes them or goes away. Returns 0 then, kEvaluatorSetupFailed if it
// could not start.
int evaluator_main();

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_MAIN_H_
