// The sandboxed Lua 5.2 state that evaluates one expression.
//
// A prepared_state is created ahead of its request, so that the cost of
// opening the libraries is off the request's path, and it serves exactly one
// evaluation. Nothing survives from one evaluation to the next. Closing is
// also kept off the path where it is safe: a state is closed when it is
// destroyed, after its reply has been sent, unless the evaluation set a
// finalizer (__gc), which runs at close without hooks and so must count
// against the evaluation: then run() closes it.
//
// The state holds the standard safe libraries only: the base library without
// dofile, loadfile and print, with load (and loadstring where the library
// offers it) limited to text chunks; string, table, math, bit32 and
// coroutine; and of os only time, clock, date and difftime. Nothing in it
// reaches files, processes, the environment, the locale or standard output.
//
// Bounds: every allocation of the state counts against kMemoryLimit, and a
// count hook stops Lua code once kTimeLimit has passed since run() began,
// raising again at every later instruction so that pcall cannot swallow it
// (and skipping xpcall's message handler, which would run hookless). The
// hook cannot interrupt a C function (a long pattern match, for instance), so
// a run can overrun the time limit; the evaluator process is killed for that
// from outside (see evaluator_pool.h).
//
// Lua raises errors by longjmp. Every step that can raise runs inside a
// protected call of plain C-style code, so no C++ destructor is ever skipped
// and an out-of-memory error cannot reach the panic function.
//
// Not thread-safe; distinct states may be used by distinct threads.
#ifndef VALUE_EVAL_SANDBOX_H_
#define VALUE_EVAL_SANDBOX_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct lua_State;

namespace eval {

inline constexpr size_t kMemoryLimit = size_t{64} << 20;
inline constexpr std::chrono::milliseconds kTimeLimit{1000};

inline constexpr std::string_view kTimeLimitReply =
    "evaluation stopped: time limit of 1 second exceeded";
inline constexpr std::string_view kMemoryLimitReply =
    "evaluation stopped: memory limit of 64 MiB exceeded";

struct state_limits;  // the allocator's and the hook's bookkeeping

class prepared_state {
 public:
  // Creates the state and opens the sandbox. Never throws a Lua error; a
  // state that cannot be created makes run() reply an error text.
  prepared_state();
  ~prepared_state();
  prepared_state(const prepared_state&) = delete;
  prepared_state& operator=(const prepared_state&) = delete;

  // Evaluates "return " + expression. The reply is the text of the last
  // value, Lua's error message, or one of the limit replies above.
  // REQUIRES: run() has not been called before on this state.
  std::string run(std::string_view expression);

 private:
  void close();

  std::unique_ptr<state_limits> limits_;
  lua_State* state_ = nullptr;
  std::string setup_error_;  // why state_ is null
};

// A fresh state for one expression: prepared_state().run(expression).
std::string run_in_sandbox(std::string_view expression);

}  // namespace eval

#endif  // VALUE_EVAL_SANDBOX_H_
