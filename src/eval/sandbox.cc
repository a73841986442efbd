#include "eval/sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <lua.hpp>

#include "eval/lua_arena.h"

namespace eval {

// The hook's bookkeeping, reached through the arena's owner (so the hook
// needs no global). The allocator's part, the bytes held and whether a
// request was refused, is the arena's.
struct hook_limits {
  // The run's processor time is at most its wall time, so the processor
  // clock (a system call) is read only once the wall clock (read without
  // one) says the limit may have been reached; wall_deadline then moves on
  // by what is left.
  std::chrono::steady_clock::time_point wall_deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::nanoseconds cpu_start{0};
  bool time_over = false;
};

namespace {

// The hook looks at the clock once per this many VM instructions.
constexpr int kHookInstructions = 1000;

// This thread's processor time.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether the run has used kTimeLimit of processor time.
bool time_is_over(hook_limits* limits) {
  auto now = std::chrono::steady_clock::now();
  if (now < limits->wall_deadline) return false;
  auto used = thread_cpu_time() - limits->cpu_start;
  if (used >= kTimeLimit) return true;
  limits->wall_deadline = now + (kTimeLimit - used);
  return false;
}

hook_limits* limits_of(lua_State* state) {
  void* data = nullptr;
  lua_getallocf(state, &data);
  return static_cast<hook_limits*>(lua_arena::owner_of(data));
}

// ---------------------------------------------------------------------------
// The hook. It runs inside Lua, so it holds no C++ objects with destructors:
// it leaves by longjmp.

// Count hook. Once the run has used its processor time it runs at every
// instruction and
// raises every time: a pcall that catches the error returns into code whose
// next instruction raises again, so each raise leaves one protected call
// more, and the error reaches the top however deeply pcall is nested.
void stop_after_deadline(lua_State* state, lua_Debug*) {
  hook_limits* limits = limits_of(state);
  if (!limits->time_over && !time_is_over(limits)) return;
  limits->time_over = true;
  lua_sethook(state, stop_after_deadline, LUA_MASKCOUNT,
              1);  // this coroutine; others follow at their next check
  lua_pushlstring(state, kTimeLimitReply.data(), kTimeLimitReply.size());
  lua_error(state);
}

// ---------------------------------------------------------------------------
// Sandbox construction (runs as a protected call).

// Argument errors worded as luaL_argerror words them, raised from the
// wrapper's own frame so that they carry its caller's position. Where the
// call site gives no name (a call from pcall or string.gsub), the function is
// named by its global name: luaL_argerror would search the globals, whose
// order depends on the state's random hash seed.
int raise_argument_error(lua_State* state, int argument, const char* function_name,
                         const char* message) {
  lua_Debug call{};
  if (lua_getstack(state, 0, &call) && lua_getinfo(state, "n", &call) && call.namewhat != nullptr &&
      std::strcmp(call.namewhat, "method") == 0) {
    --argument;  // the self argument does not count
    if (argument == 0) {
      return luaL_error(state, "calling '%s' on bad self (%s)", call.name, message);
    }
  }
  const char* name = call.name != nullptr ? call.name : function_name;
  return luaL_error(state, "bad argument #%d to '%s' (%s)", argument, name, message);
}

int raise_type_error(lua_State* state, int argument, const char* function_name,
                     const char* expected) {
  const char* message =
      lua_pushfstring(state, "%s expected, got %s", expected, luaL_typename(state, argument));
  return raise_argument_error(state, argument, function_name, message);
}

// luaL_optstring with the error raised as above.
const char* optional_string(lua_State* state, int argument, const char* function_name,
                            const char* fallback) {
  if (lua_isnoneornil(state, argument)) return fallback;
  const char* text = lua_tostring(state, argument);
  if (text == nullptr) raise_type_error(state, argument, function_name, "string");
  return text;
}

// What one load reads from: a string, handed over in one piece, or the
// reader function at index 1, called once per piece.
struct chunk_source {
  bool from_function = false;
  const char* text = nullptr;  // the string, until it has been handed over
  size_t size = 0;
  bool first_piece = true;
  const char* refused_mode = "t";  // the mode that the binary refusal names
};

// The stack slot that keeps the reader function's latest piece referenced
// while Lua reads it (the base library's own layout).
constexpr int kPieceSlot = 5;

// lua_Reader of load. A binary chunk is recognised by its first byte, as Lua
// recognises it, and refused in the words of Lua's own mode check.
const char* read_chunk_piece(lua_State* state, void* data, size_t* size) {
  auto* source = static_cast<chunk_source*>(data);
  const char* piece = source->text;
  *size = source->size;
  source->text = nullptr;
  source->size = 0;
  if (source->from_function) {
    luaL_checkstack(state, 2, "too many nested functions");
    lua_pushvalue(state, 1);
    lua_call(state, 0, 1);
    if (lua_isnil(state, -1)) {
      lua_pop(state, 1);
      return nullptr;
    }
    if (!lua_isstring(state, -1)) luaL_error(state, "reader function must return a string");
    lua_replace(state, kPieceSlot);
    piece = lua_tolstring(state, kPieceSlot, size);
  }
  if (source->first_piece) {
    source->first_piece = false;
    if (*size > 0 && piece[0] == LUA_SIGNATURE[0]) {
      lua_pushfstring(state, "attempt to load a binary chunk (mode is '%s')", source->refused_mode);
      lua_error(state);
    }
  }
  return piece;
}

// load(chunk [, chunkname [, mode [, env]]]) as the base library's, except
// that a binary chunk, which can break the VM's assumptions, is never loaded,
// whatever the mode says. A mode that leaves text out refuses text chunks, as
// in Lua. Errors name the function function_name unless the call site names it.
int load_text_chunk(lua_State* state, const char* function_name) {
  size_t size = 0;
  const char* text = lua_tolstring(state, 1, &size);
  const char* mode = optional_string(state, 3, function_name, "bt");
  int environment = lua_isnone(state, 4) ? 0 : 4;
  chunk_source source;
  // A mode without "b" refuses a binary chunk in any case: name it, as Lua
  // does. Otherwise the refusal is the sandbox's, whose mode is text only.
  if (std::strchr(mode, 'b') == nullptr) source.refused_mode = mode;
  const char* chunk_name = nullptr;
  if (text != nullptr) {
    chunk_name = optional_string(state, 2, function_name, text);
    source.text = text;
    source.size = size;
  } else {
    chunk_name = optional_string(state, 2, function_name, "=(load)");
    if (!lua_isfunction(state, 1)) raise_type_error(state, 1, function_name, "function");
    source.from_function = true;
    lua_settop(state, kPieceSlot);
  }
  if (lua_load(state, read_chunk_piece, &source, chunk_name, mode) != LUA_OK) {
    lua_pushnil(state);
    lua_insert(state, -2);
    return 2;  // nil and the message
  }
  if (environment != 0) {
    lua_pushvalue(state, environment);
    if (lua_setupvalue(state, -2, 1) == nullptr) lua_pop(state, 1);
  }
  return 1;
}

int load_in_sandbox(lua_State* state) { return load_text_chunk(state, "load"); }
int loadstring_in_sandbox(lua_State* state) { return load_text_chunk(state, "loadstring"); }

// Installs replacement as global name if the library defined that name.
void replace_global(lua_State* state, const char* name, lua_CFunction replacement) {
  lua_getglobal(state, name);
  bool defined = !lua_isnil(state, -1);
  lua_pop(state, 1);
  if (!defined) return;
  lua_pushcfunction(state, replacement);
  lua_setglobal(state, name);
}

// An xpcall message handler, upvalue 1, that is skipped once the time is
// over. The hook raises from inside itself, where hooks are off, and Lua
// calls the handler right there: a handler that loops would never be stopped.
int handler_unless_time_over(lua_State* state) {
  if (!limits_of(state)->time_over) {
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, 1);
  }
  lua_settop(state, 1);
  return 1;
}

int finish_xpcall(lua_State* state, int succeeded) {
  if (!lua_checkstack(state, 1)) {
    lua_settop(state, 0);
    lua_pushboolean(state, 0);
    lua_pushliteral(state, "stack overflow");
    return 2;
  }
  lua_pushboolean(state, succeeded);
  lua_replace(state, 1);
  return lua_gettop(state);
}

int continue_xpcall(lua_State* state) {
  return finish_xpcall(state, lua_getctx(state, nullptr) == LUA_YIELD);
}

// xpcall(f, handler, ...) as the base library's, with the handler wrapped.
int xpcall_bounded(lua_State* state) {
  int arguments = lua_gettop(state);
  luaL_argcheck(state, arguments >= 2, 2, "value expected");
  lua_pushvalue(state, 2);
  lua_pushcclosure(state, handler_unless_time_over, 1);
  lua_replace(state, 2);  // f, wrapped handler, ...
  lua_pushvalue(state, 1);
  lua_copy(state, 2, 1);
  lua_replace(state, 2);  // wrapped handler, f, ...
  int status = lua_pcallk(state, arguments - 2, LUA_MULTRET, 1, 0, continue_xpcall);
  return finish_xpcall(state, status == LUA_OK);
}

// setmetatable(table, metatable) as the base library's, with its argument
// errors named as the other wrappers name them: the base library's, called
// from C, would name itself by searching the globals in hash order.
int setmetatable_in_sandbox(lua_State* state) {
  constexpr const char* kName = "setmetatable";
  int metatable_type = lua_type(state, 2);
  if (!lua_istable(state, 1)) raise_type_error(state, 1, kName, "table");
  if (metatable_type != LUA_TNIL && metatable_type != LUA_TTABLE) {
    raise_argument_error(state, 2, kName, "nil or table expected");
  }
  if (luaL_getmetafield(state, 1, "__metatable")) {
    return luaL_error(state, "cannot change a protected metatable");
  }
  lua_settop(state, 2);
  lua_setmetatable(state, 1);
  return 1;
}

int open_sandbox(lua_State* state) {
  static const luaL_Reg kLibraries[] = {
      {"_G", luaopen_base},
      {LUA_STRLIBNAME, luaopen_string},
      {LUA_TABLIBNAME, luaopen_table},
      {LUA_MATHLIBNAME, luaopen_math},
      {LUA_BITLIBNAME, luaopen_bit32},
      {LUA_COLIBNAME, luaopen_coroutine},
  };
  for (const luaL_Reg& library : kLibraries) {
    luaL_requiref(state, library.name, library.func, 1);
    lua_pop(state, 1);
  }

  // dofile and loadfile read files; print writes to standard output, which
  // carries the frames to the server.
  for (const char* name : {"dofile", "loadfile", "print"}) {
    lua_pushnil(state);
    lua_setglobal(state, name);
  }
  replace_global(state, "load", load_in_sandbox);
  replace_global(state, "loadstring", loadstring_in_sandbox);  // the alias, where built in
  lua_pushcfunction(state, xpcall_bounded);
  lua_setglobal(state, "xpcall");
  lua_pushcfunction(state, setmetatable_in_sandbox);
  lua_setglobal(state, "setmetatable");

  // os: a fresh table with the four harmless functions. The full library
  // table is referenced from nowhere and is collected.
  lua_pushcfunction(state, luaopen_os);
  lua_call(state, 0, 1);
  lua_createtable(state, 0, 4);
  for (const char* name : {"clock", "date", "difftime", "time"}) {
    lua_getfield(state, -2, name);
    lua_setfield(state, -2, name);
  }
  lua_setglobal(state, LUA_OSLIBNAME);
  lua_pop(state, 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Evaluation (runs as a protected call).

struct evaluation_job {
  const char* source;   // "return " + expression, zero-terminated
  int status = LUA_OK;  // of the load, or of the run if the load succeeded
};

// Pushes the reply text of the value at index. Values without a text form
// give their type name: what tostring gives, minus the address, which would
// only help an attacker. A __tostring metamethod is honoured.
void push_reply_text(lua_State* state, int index) {
  int type = lua_type(state, index);
  bool has_text =
      type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING;
  if (!has_text) {
    if (!luaL_getmetafield(state, index, "__tostring")) {
      lua_pushstring(state, lua_typename(state, type));
      return;
    }
    lua_pop(state, 1);
  }
  luaL_tolstring(state, index, nullptr);
  // This Lua's luaL_tolstring passes on whatever __tostring returned.
  if (lua_type(state, -1) != LUA_TSTRING) luaL_error(state, "'__tostring' must return a string");
}

// Argument 1: the evaluation (light userdata). Result: the reply text.
int evaluate_protected(lua_State* state) {
  auto* job = static_cast<evaluation_job*>(lua_touserdata(state, 1));
  lua_settop(state, 0);
  job->status = luaL_loadstring(state, job->source);
  if (job->status == LUA_OK) {
    job->status = lua_pcallk(state, 0, LUA_MULTRET, 0, 0, nullptr);
    if (job->status == LUA_OK && lua_gettop(state) == 0) {
      lua_pushliteral(state, "");  // an expression list with no value
      return 1;
    }
  }
  push_reply_text(state, lua_gettop(state));
  return 1;
}

// The text of the value on top of the stack, for a string or a number as Lua
// writes it, otherwise its type name. Only reads, so it cannot raise.
std::string top_text(lua_State* state) {
  switch (lua_type(state, -1)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(state, -1, &length);
      return std::string(text, length);
    }
    case LUA_TNUMBER: {
      char text[LUAI_MAXNUMBER2STR];
      int length = std::snprintf(text, sizeof text, LUA_NUMBER_FMT, lua_tonumber(state, -1));
      return std::string(text, static_cast<size_t>(length));
    }
    default:
      return lua_typename(state, lua_type(state, -1));
  }
}

}  // namespace

sandbox::sandbox() : limits_(std::make_unique<hook_limits>()) {
  result<std::unique_ptr<lua_arena>> arena = lua_arena::create(kMemoryLimit);
  if (!arena) {
    setup_error_ = "evaluation failed: " + arena.error().message();
    return;
  }
  arena_ = std::move(*arena);
  arena_->set_owner(limits_.get());
  build();
}

sandbox::~sandbox() = default;  // the arena goes whole, the state with it

void sandbox::build() {
  state_ = lua_newstate(lua_arena::allocate, arena_->allocator_data());
  if (state_ == nullptr) {
    setup_error_ = "evaluation failed: cannot create a Lua state";
    return;
  }
  lua_pushcfunction(state_, open_sandbox);
  if (lua_pcall(state_, 0, 0, 0) != LUA_OK) {
    setup_error_ = "evaluation failed: cannot prepare a Lua state: " + top_text(state_);
    state_ = nullptr;
    arena_->drop();
    return;
  }
  // What opening left behind (the os library's full table) goes before the
  // snapshot, which is then as small as the state.
  lua_gc(state_, LUA_GCCOLLECT, 0);
  (void)arena_->take_snapshot();  // without one, each state is built anew
}

evaluation sandbox::run(std::string_view expression) {
  if (state_ == nullptr) return {ending::failure, setup_error_};
  std::string source = "return ";
  source.append(expression);
  evaluation_job job{source.c_str()};

  limits_->time_over = false;
  limits_->cpu_start = thread_cpu_time();
  limits_->wall_deadline = std::chrono::steady_clock::now() + kTimeLimit;
  lua_sethook(state_, stop_after_deadline, LUA_MASKCOUNT, kHookInstructions);
  lua_pushcfunction(state_, evaluate_protected);
  lua_pushlightuserdata(state_, &job);
  int status = lua_pcall(state_, 1, 1, 0);

  bool out_of_memory = status == LUA_ERRMEM || job.status == LUA_ERRMEM;
  if (limits_->time_over) return {ending::time_limit, std::string(kTimeLimitReply)};
  if (out_of_memory && arena_->refused())
    return {ending::memory_limit, std::string(kMemoryLimitReply)};
  bool failed = status != LUA_OK || job.status != LUA_OK;
  return {failed ? ending::error : ending::value, top_text(state_)};
}

bool sandbox::next_is_cheap() const {
  return arena_ != nullptr && arena_->has_snapshot() &&
         arena_->outside_blocks() <= kCheapOutsideBlocks &&
         arena_->bytes_past_snapshot() <= kCheapBytesPastSnapshot;
}

void sandbox::prepare_next() {
  if (arena_ == nullptr) return;
  if (state_ != nullptr && arena_->has_snapshot()) {
    arena_->restore();  // the same state, at the same address, as it was when prepared
    return;
  }
  arena_->drop();
  setup_error_.clear();
  build();
}

evaluation run_in_sandbox(std::string_view expression) { return sandbox().run(expression); }

}  // namespace eval
