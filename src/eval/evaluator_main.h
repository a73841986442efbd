// The evaluator process: `value-server --evaluator`.
//
// It is the server's own binary executed again by the evaluator pool
// (evaluator_pool.h), with an empty environment, only its standard
// descriptors and "/" as its working directory, so neither the store nor the
// cipher key is within reach of the interpreter; it dies with the server. It
// runs every expression in a fresh sandboxed Lua state (sandbox.h), prepared
// before its request arrives, under a system-call filter
// (syscall_filter.h), and answers in frames (frame.h): `ready` once its
// first state is prepared, then a reply per expression, flagged ready when
// the next state was prepared before it (the common case, a few
// microseconds), else followed by `ready` once it is.
#ifndef VALUE_EVAL_EVALUATOR_MAIN_H_
#define VALUE_EVAL_EVALUATOR_MAIN_H_

#include <chrono>

namespace eval {

// The exit status of an evaluator that could not set itself up: one that
// cannot be made to die with the server, or cannot close the descriptors it
// inherited, does not serve. The reason is one line on standard error.
inline constexpr int kEvaluatorSetupFailed = 3;

// How long the evaluator reads without sleeping after a reply. Waking a
// sleeping process costs more than a whole evaluation, so when requests
// follow each other closely, spinning a little saves their wake-ups; when
// they do not, spinning only takes processor time from the server's threads
// (on a server confined to a few cores, from its I/O). So the spin follows
// the gaps between a reply and the next request: twice their recent
// average, within [kShortestSpin, kLongestSpin], and none at all while that
// average is over half the longest spin; and a spin ends early once other
// threads want its processor (read_frame's spin yields, and stops when it
// gets less than three quarters of the time).
class spin_policy {
 public:
  static constexpr std::chrono::microseconds kLongestSpin{500};
  static constexpr std::chrono::microseconds kShortestSpin{20};

  spin_policy();
  std::chrono::microseconds next_spin() const;
  // The last request came this long after the reply before it.
  void learn(std::chrono::microseconds gap);

 private:
  std::chrono::microseconds average_ = kLongestSpin;
  std::chrono::microseconds spin_{0};
};

// Serves evaluations framed on standard input and output until the server
// closes them or goes away. Returns 0 then, kEvaluatorSetupFailed if it
// could not start.
int evaluator_main();

}  // namespace eval

#endif  // VALUE_EVAL_EVALUATOR_MAIN_H_
