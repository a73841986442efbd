// The sandboxed Lua 5.2 state that evaluates one expression, and the
// evaluator's supply of them.
//
// A sandbox holds one fresh state at a time, prepared ahead of its request
// so that the cost of preparing is off the request's path, and each state
// serves exactly one evaluation: run() evaluates in it, prepare_next() puts
// a fresh one in its place. Nothing survives from one evaluation to the
// next. The state lives in an arena (lua_arena.h): preparing the next one
// drops the used state whole and copies the bytes of a pristine one, taken
// once when the sandbox was made, back to the same addresses, which costs a
// few microseconds whatever the evaluation left behind; where no such copy
// could be taken, each state is built anew. A used state is never closed, so
// a finalizer (__gc) runs only if the evaluation itself collects its object.
//
// The state holds the standard safe libraries only: the base library without
// dofile, loadfile and print, with load (and loadstring where the library
// offers it) limited to text chunks; string, table, math, bit32 and
// coroutine; and of os only time, clock, date and difftime. Nothing in it
// reaches files, processes, the environment, the locale or standard output.
//
// Bounds: every allocation of the state counts against kMemoryLimit, and a
// count hook stops Lua code once run() has used kTimeLimit of this thread's
// processor time (not wall time: on a busy machine an evaluation within the
// limit is answered later, but answered), raising again at every later
// instruction so that pcall cannot swallow it (and skipping xpcall's message
// handler, which would run hookless). The hook cannot interrupt a C function
// (a long pattern match, for instance), nor a finalizer, which Lua runs with
// hooks off, so a run can overrun the time limit; the evaluator process stops
// itself for that (evaluator_main.h), and the server keeps a wall-clock
// bound far above it.
//
// Lua raises errors by longjmp. Every step that can raise runs inside a
// protected call of plain C-style code, so no C++ destructor is ever skipped
// and an out-of-memory error cannot reach the panic function.
//
// Not thread-safe; distinct sandboxes may be used by distinct threads.
#ifndef VALUE_EVAL_SANDBOX_H_
#define VALUE_EVAL_SANDBOX_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// How an evaluation ended; the reply's text says the rest.
enum class ending : uint8_t {
  value,         // the text of the last value
  error,         // Lua's error message, for a syntax or run-time error
  time_limit,    // kTimeLimitReply
  memory_limit,  // kMemoryLimitReply
  failure,       // no state could be prepared: a failure text
};

struct evaluation {
  eval::ending ending;
  std::string text;
};

struct hook_limits;  // the hook's bookkeeping
class lua_arena;

class sandbox {
 public:
  // Reserves the arena and prepares the first state. Never throws a Lua
  // error; a sandbox whose state cannot be prepared ends every run() with
  // ending::failure.
  sandbox();
  ~sandbox();
  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;

  // Whether a state is prepared; if not, setup_error() says why.
  bool prepared() const { return state_ != nullptr; }
  const std::string& setup_error() const { return setup_error_; }

  // Evaluates "return " + expression in the fresh state.
  // REQUIRES: the state is fresh (no run() since it was prepared).
  evaluation run(std::string_view expression);

  // Whether prepare_next() is now only the copy of the pristine state and a
  // few frees (microseconds), rather than giving pages back or building a
  // state anew (up to milliseconds).
  bool next_is_cheap() const;
  // Puts a fresh state in place of the used one.
  void prepare_next();

 private:
  void build();

  // A used state may leave this much before preparing the next is no
  // longer cheap.
  static constexpr size_t kCheapOutsideBlocks = 64;
  static constexpr size_t kCheapBytesPastSnapshot = size_t{4} << 20;

  std::unique_ptr<hook_limits> limits_;  // at a fixed address: the arena names it
  std::unique_ptr<lua_arena> arena_;
  lua_State* state_ = nullptr;  // in the arena; the same one after every restore
  std::string setup_error_;     // why state_ is null
};

// A fresh sandbox for one expression: sandbox().run(expression).
evaluation run_in_sandbox(std::string_view expression);

}  // namespace eval

#endif  // VALUE_EVAL_SANDBOX_H_
